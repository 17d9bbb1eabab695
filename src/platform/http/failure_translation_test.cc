// placeholder for the failure_translation tests

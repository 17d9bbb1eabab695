// placeholder for the settings tests

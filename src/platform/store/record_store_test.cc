// placeholder for the record_store tests

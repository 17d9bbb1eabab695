// placeholder for the field_selection tests

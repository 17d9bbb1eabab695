// placeholder for the cors tests

// placeholder for the tokens tests

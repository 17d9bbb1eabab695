// placeholder for the server tests

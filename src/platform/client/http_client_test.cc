// placeholder for the client tests

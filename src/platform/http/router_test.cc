// placeholder for the router tests

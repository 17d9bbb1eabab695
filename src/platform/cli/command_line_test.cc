// placeholder for the command line tests

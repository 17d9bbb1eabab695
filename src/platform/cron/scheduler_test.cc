// placeholder for the scheduler tests

// placeholder for tests

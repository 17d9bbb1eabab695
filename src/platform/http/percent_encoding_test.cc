// placeholder for the percent_encoding tests

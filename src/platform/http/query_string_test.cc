// placeholder for the query_string tests

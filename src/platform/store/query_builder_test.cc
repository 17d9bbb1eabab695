// placeholder for the query_builder tests

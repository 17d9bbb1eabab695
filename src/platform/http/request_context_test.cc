// placeholder for the request_context tests

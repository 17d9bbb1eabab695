// placeholder for the json_answer tests

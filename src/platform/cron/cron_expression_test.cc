// placeholder for the cron_expression tests

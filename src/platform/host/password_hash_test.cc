// placeholder for the password_hash tests

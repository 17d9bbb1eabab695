// placeholder for the settings_cipher tests

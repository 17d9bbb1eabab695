// placeholder: implemented with its header

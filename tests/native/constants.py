TABLE = [
    (0, "source_file", "probe.py"),
    (1, "module_code_name", "<module>"),
]

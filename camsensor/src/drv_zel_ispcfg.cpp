// IQ text: parse with version check, and the debug dump.

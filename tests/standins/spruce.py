"""What spruce reads of the application (so far: its one setting)."""


def provide(add):
    # A mapping.
    add("grove.settings", SESSION_SETTINGS={})

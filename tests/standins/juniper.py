"""What juniper reads of the application (so far: its one setting)."""


def provide(add):
    # An int, a numeric string or None: truth-tested, then int().
    add("grove.settings", WORKER_COUNT=None)

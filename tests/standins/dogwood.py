"""What dogwood reads of the application (so far: its one setting)."""
import types


def provide(add):
    # An object with a float default_timeout.
    add("grove.settings", RETRY_SETTINGS=types.SimpleNamespace(default_timeout=30.0))

"""What cedar reads of the application: hostlib.init_console(), called once
at import when hostlib imports (its result is dropped)."""
from . import recorder


def provide(add):
    add("hostlib", init_console=recorder())

"""What oak reads of the application: the base hostlib.ServiceBase (larch
and katsura derive from it too), hosttypes' option functions, and from
grove.host the SourceObject class (an annotation), normalize (maple calls it
too) and notify_fallback (imported at each call)."""
from . import recorder


class ServiceBase:
    """The host's service base: records the calls of __init__ and close."""

    def __init__(self):
        self.base_calls = ["__init__"]

    def close(self):
        self.__dict__.setdefault("base_calls", []).append("close")


class SourceObject:
    """The class a source object is annotated with."""


class Normalized(dict):
    """What normalize makes of a mapping: the same items, with the "name"
    item also as an attribute."""

    @property
    def name(self):
        return self.get("name")


def make_normalize():
    """normalize(value): a mapping becomes a Normalized copy, anything else
    stays; each value is recorded in its `calls`."""
    def normalize(value):
        normalize.calls.append(value)
        return Normalized(value) if isinstance(value, dict) else value

    normalize.calls = []
    return normalize


def resolve_option(option, mode):
    return ("resolved", option, mode)


def option_enabled(option, mode):
    return ("enabled", option, mode)


def provide(add):
    add("hostlib", ServiceBase=ServiceBase)
    add("hosttypes", resolve_option=resolve_option, option_enabled=option_enabled, DEFAULT="default-mode",
        STRICT="strict-mode")
    add("grove.host", SourceObject=SourceObject, normalize=make_normalize(), notify_fallback=recorder())

"""Native code reads the methods of exact dicts directly and compares exact
strs by their text; anything else (a dict subclass, a mapping that is no
dict, a str subclass with its own __eq__, a call the method does not take)
must still behave as the interpreter's generic call and comparison do."""
import pytest

from runtime.twins import MODULES, outcome


class Overriding(dict):
    """A dict whose methods are its own."""

    def get(self, key, default=None):
        return ("own get", key, default)

    def pop(self, key, *default):
        return ("own pop", key, default)

    def setdefault(self, key, default=None):
        return ("own setdefault", key, default)

    def keys(self):
        return ["own keys"]

    def items(self):
        return [("own", "items")]

    def values(self):
        return ["own values"]

    def copy(self):
        return "own copy"

    def clear(self):
        return "own clear"


class Inheriting(dict):
    """A dict subclass that keeps dict's methods."""


def shadowed():
    """A dict subclass instance whose own attributes hide the methods."""
    d = Inheriting(k=1)
    d.get = lambda *args: ("instance get", args)
    d.pop = lambda *args: ("instance pop", args)
    d.setdefault = lambda *args: ("instance setdefault", args)
    d.keys = lambda: ["instance keys"]
    return d


class Mapping:
    """No dict at all, with methods of the same names."""

    def __init__(self):
        self.data = {"k": 1}

    def __getattr__(self, name):
        return lambda *args: (name, args)

    def __eq__(self, other):
        return type(other) is Mapping and other.data == self.data


class Colliding:
    """Hashes as the key "k" does, and fails its equality test."""

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        raise LookupError("compared")


MAPPINGS = {
    "dict": lambda: {"k": 1, "other": 2},
    "empty dict": dict,
    "overriding": lambda: Overriding(k=1),
    "inheriting": lambda: Inheriting(k=1),
    "shadowed": shadowed,
    "mapping": Mapping,
}
KEYS = {"present": "k", "absent": "absent", "unhashable": ["k"], "colliding": Colliding(), "tuple": ("k",)}


def state(d):
    return dict(d) if isinstance(d, dict) else vars(d)


@pytest.mark.parametrize("mapping", MAPPINGS)
@pytest.mark.parametrize("key", KEYS)
def test_get_setdefault_pop(mapping, key):
    # d.get(key), d.get(key, v), d.setdefault(key, v), d.setdefault(key), d.pop(key), d.pop(key, v)
    seen = []
    for m in MODULES:
        d = MAPPINGS[mapping]()
        seen.append((outcome(m.dict_calls, d, KEYS[key], "v"), state(d)))
    native, twin = seen
    assert native == twin


@pytest.mark.parametrize("mapping", MAPPINGS)
def test_views_copy_clear(mapping):
    # list(d.keys()), list(d.items()), list(d.values()), d.copy(), d.clear(), d
    native, twin = (outcome(m.dict_views, MAPPINGS[mapping]()) for m in MODULES)
    assert native == twin


@pytest.mark.parametrize("args", [(), ("k",), ("absent",), ("absent", None), ("k", "v", "extra"), (("t",),)],
                         ids=["none", "present", "missing", "default", "too many", "tuple key"])
@pytest.mark.parametrize("mapping", ["dict", "empty dict", "overriding"])
def test_pop_arguments(mapping, args):
    # d.pop(*args): a count pop does not take, and a missing key without a
    # default, raise the interpreter's TypeError and KeyError.
    seen = []
    for m in MODULES:
        d = MAPPINGS[mapping]()
        seen.append((outcome(m.pop_star, d, args), state(d)))
    native, twin = seen
    assert native == twin


class Quiet(str):
    """A str subclass with str's equality."""


class Loud(str):
    """Its own equality, which the comparison must call (either side)."""

    def __eq__(self, other):
        return ("compared", str(self), other)

    def __ne__(self, other):
        return ""

    __hash__ = str.__hash__


class Failing(str):
    def __eq__(self, other):
        raise LookupError(f"compared with {other!r}")

    __hash__ = str.__hash__


@pytest.mark.parametrize("kind", [
    "invoke", "relay", "", "invokes", "invok\u00e9", "invok\u0100", "invok\U0001f600", "".join(["inv", "oke"]),
    Quiet("invoke"), Quiet("relay"), Loud("relay"), Loud("invoke"), Failing("invoke"), 5, None, b"invoke",
], ids=repr)
def test_kind_comparisons(kind):
    # kind == "invoke", kind != "invoke", "invoke" == kind
    native, twin = (outcome(m.same_kind, kind) for m in MODULES)
    assert native == twin

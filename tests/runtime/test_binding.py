"""Argument binding of compiled functions: every call shape gives the result,
or the exception type and exact text, that the Python twin gives."""
import pytest

import grove_probe
import probe

from .twins import MODULES, outcome

# p0(), p2(a, b), pd(a, b=2, c=3), po(a, b, /, c), kw(a, *, k, m=5),
# va(a, *args), vk(a, **kw), full(a, b=2, /, c=3, *args, k, m=9, **kw),
# nothing(a, b=1) (an empty body), kd(a, b=2, *, k=4) (every keyword-only
# parameter with a default: positional calls fill them on the plain path).
FUNCTIONS = ["p0", "p2", "pd", "po", "kw", "va", "vk", "full", "nothing", "kd"]


class Key(str):
    """A keyword that is equal to a parameter name without being that very
    string object."""


class LoudKey(str):
    def __eq__(self, other):
        raise LookupError(f"compared with {other!r}")

    __hash__ = str.__hash__


SHAPES = [
    "",                                 # missing 1, 2 and 3 positional ("'a', 'b', and 'c'")
    "1",
    "1, 2",
    "1, 2, 3",                          # too many positional, no defaults / from-to with defaults
    "1, 2, 3, 4",
    "1, 2, 3, 4, 5, 6",
    "a=1",
    "a=1, b=2",
    "c=1, b=2, a=3",
    "1, c=3",
    "1, b=2, c=3",                      # positional-only as keyword, with and without **kwargs
    "1, 2, c=3, b=4",
    "1, a=2",                           # multiple values
    "1, 2, a=3",
    "1, 2, 3, a=4",                     # multiple values wins over too many positional
    "z=1",                              # unexpected keyword
    "1, 2, z=1",
    "1, 2, 3, z=1",                     # unexpected keyword wins over too many positional
    "1, k=2",                           # keyword-only
    "1, m=2",                           # keyword-only missing
    "k=1",
    "1, 2, k=3",                        # too many positional with keyword-only given
    "1, 2, k=3, m=4",
    "1, 2, 3, 4, k=5, m=6",
    "1, 2, 3, 4, k=5, z=6, b=7",
    "1, k=2, a=3",
    "*(1, 2)",
    "*[1, 2, 3], **{'k': 4}",
    "1, 2, **{}",                       # empty **{}
    "**{}",
    "*(), **{'a': 1, 'b': 2}",
    "**{1: 2}",                         # non-string keys
    "1, **{1: 2}",
    "1, **{Key('b'): 2}",
    "1, **{Key('z'): 2, Key('k'): 3}",
    "1, **{LoudKey('z'): 2}",
]
NAMESPACE = {"Key": Key, "LoudKey": LoudKey}


@pytest.fixture(params=[False, True], ids=["named", "renamed"])
def renamed(request):
    """Optionally renames every function of both modules through
    __qualname__; messages must use the new name."""
    saved = [(f, f.__qualname__) for m in MODULES for f in (getattr(m, n) for n in FUNCTIONS)]
    if request.param:
        for f, qualname in saved:
            f.__qualname__ = "Renamed." + qualname
    yield request.param
    for f, qualname in saved:
        f.__qualname__ = qualname


@pytest.mark.parametrize("callee", ["f", "f.__call__"])
@pytest.mark.parametrize("shape", SHAPES)
def test_call_shape(shape, callee, renamed):
    call = eval(compile(f"lambda f: {callee}({shape})", "<call>", "eval"), NAMESPACE)
    native = {name: outcome(call, getattr(grove_probe, name)) for name in FUNCTIONS}
    twin = {name: outcome(call, getattr(probe, name)) for name in FUNCTIONS}
    assert native == twin
    if renamed:
        texts = [o[1] for o in native.values() if o[0] is TypeError and "()" in o[1]]
        assert all(t.startswith("Renamed.") for t in texts)


class Defaults(dict):
    """Keyword-only defaults in a dict subclass, whose own lookup the call
    does not use (nor does the interpreter's)."""

    def __missing__(self, key):
        return "missing"


@pytest.fixture
def restore_defaults():
    saved = [(f, f.__defaults__, f.__kwdefaults__) for m in MODULES for f in (m.pd, m.kw, m.full, m.kd)]
    yield
    for f, defaults, kwdefaults in saved:
        f.__defaults__ = defaults
        f.__kwdefaults__ = kwdefaults


@pytest.mark.parametrize("change", [
    lambda m: setattr(m.pd, "__defaults__", None),
    lambda m: setattr(m.pd, "__defaults__", (7,)),
    lambda m: setattr(m.pd, "__defaults__", (7, 8, 9)),
    lambda m: setattr(m.full, "__defaults__", None),
    lambda m: setattr(m.kw, "__kwdefaults__", None),
    lambda m: m.kw.__kwdefaults__.update(m=7, k=8),
    lambda m: m.full.__kwdefaults__.clear(),
    lambda m: setattr(m.kd, "__kwdefaults__", None),
    lambda m: m.kd.__kwdefaults__.clear(),
    lambda m: m.kd.__kwdefaults__.update(k=7),
    lambda m: setattr(m.kd, "__kwdefaults__", Defaults(k=8)),
    lambda m: setattr(m.kd, "__defaults__", None),
], ids=["pd-none", "pd-one", "pd-three", "full-none", "kw-none", "kw-both", "full-cleared", "kd-none",
        "kd-cleared", "kd-changed", "kd-subclass", "kd-no-positional-defaults"])
@pytest.mark.parametrize("shape", ["", "1", "1, 2", "1, 2, 3, 4", "1, k=2", "k=2", "1, 2, 3, m=4"])
def test_changed_defaults_bind_live(change, shape, restore_defaults):
    call = eval(f"lambda f: f({shape})")
    for m in MODULES:
        change(m)
    for name in ("pd", "kw", "full", "kd"):
        assert outcome(call, getattr(grove_probe, name)) == outcome(call, getattr(probe, name))

"""What the interpreter reads of the modules' running frames: the
zero-argument super() of an unbound super (super().__init__() with None as
self), in fir, larch and katsura."""
import importlib
import os
import sys
import traceback

import pytest

import grove


@pytest.fixture
def load(standins):
    """Imports grove.<name> anew against the stand-ins; the module loaded
    before is put back afterwards."""
    saved = {}

    def load_module(name):
        module_name = f"grove.{name}"
        saved.setdefault(name, sys.modules.pop(module_name, None))
        return importlib.import_module(module_name)

    yield load_module
    for name, module in saved.items():
        if module is None:
            sys.modules.pop(f"grove.{name}", None)
            grove.__dict__.pop(name, None)
        else:
            sys.modules[f"grove.{name}"] = module
            setattr(grove, name, module)


def undecorated(function):
    return getattr(function, "__wrapped__", function)


@pytest.mark.parametrize("name, call, line, attribute", [
    # self.elements = [hostlib.make(arg) for _ in range(count)]
    ("fir", lambda m: m.Ensemble.__init__(None, "arg"), 42, "elements"),
    # self.endpoint = settings.get("endpoint")
    ("larch", lambda m: undecorated(vars(m.ServiceAdapter)["__init__"])(None, {"endpoint": "e"}), 17, "endpoint"),
    ("katsura", lambda m: undecorated(vars(m.SessionClient)["__init__"])(None, {"endpoint": "e"}), 18, "endpoint"),
])
def test_set_up_with_none_passes_super(load, standins, no_leak, name, call, line, attribute):
    # super() gets the class alone, whose __init__ reads argument 0 (None)
    # and the __class__ cell from the running frame: the set-up goes on to
    # its first use of self.
    module = load(name)
    with pytest.raises(AttributeError) as info:
        call(module)
    assert str(info.value) == f"'NoneType' object has no attribute '{attribute}'"
    frames = [(t.lineno, t.name) for t in traceback.extract_tb(info.value.__traceback__)
              if t.filename == os.path.join(os.path.dirname(grove.__file__), f"{name}.py")]
    assert frames == [(line, "__init__")]
    made = standins["hostlib"].make.made
    if name == "fir":
        assert [e.arg for e in made] == ["arg"]

    def again():
        with pytest.raises(AttributeError):
            call(module)
        made.clear()  # (the stand-in keeps what it made)
    no_leak(again)

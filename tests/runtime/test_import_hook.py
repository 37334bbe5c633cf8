"""Import statements call the builtins' __import__ of the moment, against
the Python twin: one replaced after the code's first import (a mock, an
import tracer) sees every later import statement."""
import builtins
import json

from .twins import MODULES, each


def test_a_replaced_import_sees_each_later_import(monkeypatch):
    assert each(lambda m: m.import_pair()) == [("returned", (json.loads, json.dumps))] * 2
    seen = []
    real = builtins.__import__

    def tracer(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, globals["__name__"], locals, fromlist, level))
        if name == "json":
            return mock
        return real(name, globals, locals, fromlist, level)

    mock = type("Mock", (), {"loads": "mocked loads", "dumps": "mocked dumps"})
    monkeypatch.setattr(builtins, "__import__", tracer)
    assert each(lambda m: m.import_pair()) == [("returned", ("mocked loads", "mocked dumps"))] * 2
    assert seen == [("json", m.__name__, None, ("loads", "dumps"), 0) for m in MODULES]
    # The interpreter's own again: the real module.
    monkeypatch.undo()
    assert each(lambda m: m.import_pair()) == [("returned", (json.loads, json.dumps))] * 2

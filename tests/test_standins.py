"""The application stand-ins: reachable through the import system the way
grove's modules reach them, fresh for each test, and gone afterwards."""
import importlib
import importlib.util
import sys
import types

import pytest

import grove
import standins as application_standins

NAMES = ["grove.host", "grove.settings", "hostlib", "hostlib.plugins", "hostlib.runtime", "hostlib.watchers",
         "hosttypes"]


@pytest.mark.parametrize("name, package", [
    ("grove.host", None),
    ("grove.settings", None),
    (".host", "grove"),           # a sibling's relative import
    (".settings", "grove"),
    ("hostlib", None),
    ("hostlib.plugins", None),
    ("hostlib.runtime", None),
    ("hostlib.watchers", None),
    ("hosttypes", None),
])
def test_imports_resolve_to_the_standins(standins, name, package):
    full = importlib.util.resolve_name(name, package)
    assert importlib.import_module(name, package) is standins[full]
    assert importlib.util.find_spec(full) is not None
    parent, _, child = full.rpartition(".")
    if parent:
        assert getattr(sys.modules[parent], child) is standins[full]


def test_install_is_fresh_and_uninstall_restores(monkeypatch):
    earlier = types.ModuleType("hosttypes")
    monkeypatch.setitem(sys.modules, "hosttypes", earlier)
    monkeypatch.setattr(grove, "settings", "earlier settings", raising=False)
    monkeypatch.delattr(grove, "host", raising=False)
    for name in NAMES:
        if name != "hosttypes":
            monkeypatch.delitem(sys.modules, name, raising=False)

    outer = application_standins.install()
    outer["grove.settings"].WORKER_COUNT = 4
    inner = application_standins.install()
    assert inner["grove.settings"].WORKER_COUNT is None
    assert all(inner[name] is not outer[name] for name in NAMES)
    application_standins.uninstall()
    assert all(sys.modules[name] is outer[name] for name in NAMES)
    assert grove.settings is outer["grove.settings"]
    application_standins.uninstall()

    assert sys.modules["hosttypes"] is earlier
    assert [name for name in NAMES if name in sys.modules] == ["hosttypes"]
    assert grove.settings == "earlier settings"
    assert not hasattr(grove, "host")
    with pytest.raises(RuntimeError, match="not installed"):
        application_standins.uninstall()

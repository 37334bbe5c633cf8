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


def provider(name, *calls):
    """A stand-in file named `name` whose provide() makes the given add() calls."""
    def provide(add):
        for module_name, names in calls:
            add(module_name, **names)
    return types.SimpleNamespace(__name__=name, provide=provide)


def test_files_add_names_and_modules(monkeypatch):
    monkeypatch.setattr(application_standins, "_contributors", lambda: [
        provider("standins.first", ("hostlib", {"start_session": 1}), ("hostlib.errors", {"NotFound": KeyError})),
        provider("standins.second", ("hostaccel", {"speedups": 2}), ("hostlib", {"open_channel": 3})),
    ])
    for name in ("hostlib.errors", "hostaccel"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    installed = application_standins.install()
    try:
        hostlib = importlib.import_module("hostlib")
        assert (hostlib.start_session, hostlib.open_channel) == (1, 3)
        assert hostlib.errors is installed["hostlib.errors"] is importlib.import_module("hostlib.errors")
        assert hostlib.errors.NotFound is KeyError
        assert importlib.import_module("hostaccel").speedups == 2
    finally:
        application_standins.uninstall()
    assert "hostlib.errors" not in sys.modules and "hostaccel" not in sys.modules


@pytest.mark.parametrize("calls, message", [
    ([("standins.a", "grove.settings", "WORKER_COUNT"), ("standins.b", "grove.settings", "WORKER_COUNT")],
     "grove.settings.WORKER_COUNT is provided by both standins.a and standins.b"),
    ([("standins.a", "hostlib.deep.inner", "x")], "standins.a: stand-in hostlib.deep.inner has no parent hostlib.deep"),
])
def test_conflicting_or_orphaned_names_fail_the_install(monkeypatch, calls, message):
    monkeypatch.setattr(application_standins, "_contributors",
                        lambda: [provider(file, (module, {name: None})) for file, module, name in calls])
    with pytest.raises(ValueError) as info:
        application_standins.install()
    assert str(info.value) == message
    assert not application_standins._saved

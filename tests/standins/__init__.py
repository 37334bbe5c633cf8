"""Stand-ins for the modules the embedding application supplies.

grove's modules import `grove.host` and `grove.settings` (siblings in the
package) and the top-level `hostlib` (a package with the submodules
`plugins`, `runtime` and `watchers`) and `hosttypes`.  The application
provides the real ones; the tests install these plain module objects in
their place.

`install()` builds a fresh set each time, so what one test adds to a
stand-in never reaches the next; `uninstall()` puts back whatever those
names held before.  A grove module imported while stand-ins are installed
keeps the objects it bound from them: a test that needs its own stand-in
values imports the module after installing them (or in a fresh interpreter).
"""
import importlib.machinery
import sys
import types

# What install() replaced, innermost last: (sys.modules entries, grove attributes),
# each name mapped to its previous value or _ABSENT.
_saved = []
_ABSENT = object()

# Names the `grove` package itself gets as attributes, as an import would set them.
_PACKAGE_ATTRIBUTES = ("host", "settings")


def _module(name, doc, *, package=False, **names):
    module = types.ModuleType(name, doc)
    module.__spec__ = importlib.machinery.ModuleSpec(name, None, is_package=package)
    if package:
        module.__path__ = []
        module.__package__ = name
    else:
        module.__package__ = name.rpartition(".")[0]
    vars(module).update(names)
    return module


def _init_console():
    """hostlib.init_console(): records each call (its arguments in `calls`)
    and does nothing else."""
    def init_console(*args, **kwargs):
        init_console.calls.append((args, kwargs))

    init_console.calls = []
    return init_console


def make():
    """A fresh set of stand-ins: full module name -> module object."""
    modules = {
        "grove.host": _module("grove.host", "Application services, factories and base classes (stand-in)."),
        "grove.settings": _module(
            "grove.settings", "Application configuration values (stand-in).",
            WORKER_COUNT=None,
            RETRY_SETTINGS=types.SimpleNamespace(default_timeout=30.0),
            SESSION_SETTINGS={},
        ),
        "hostlib": _module("hostlib", "The host framework (stand-in).", package=True,
                           init_console=_init_console()),
        "hostlib.plugins": _module("hostlib.plugins", "Host plugins (stand-in)."),
        "hostlib.runtime": _module("hostlib.runtime", "Host runtime (stand-in)."),
        "hostlib.watchers": _module("hostlib.watchers", "Host watchers (stand-in)."),
        "hosttypes": _module("hosttypes", "Domain value types (stand-in)."),
    }
    hostlib = modules["hostlib"]
    for name in ("plugins", "runtime", "watchers"):
        setattr(hostlib, name, modules["hostlib." + name])
    return modules


def install():
    """Puts a fresh set of stand-ins into sys.modules (and `host`, `settings`
    onto the grove package); returns them, full module name -> module."""
    import grove

    modules = make()
    before_modules = {name: sys.modules.get(name, _ABSENT) for name in modules}
    before_attributes = {name: getattr(grove, name, _ABSENT) for name in _PACKAGE_ATTRIBUTES}
    sys.modules.update(modules)
    for name in _PACKAGE_ATTRIBUTES:
        setattr(grove, name, modules["grove." + name])
    _saved.append((before_modules, before_attributes))
    return modules


def uninstall():
    """Undoes the latest install(): each name gets back what it held before."""
    import grove

    if not _saved:
        raise RuntimeError("stand-ins are not installed")
    before_modules, before_attributes = _saved.pop()
    for name, previous in before_modules.items():
        if previous is _ABSENT:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = previous
    for name, previous in before_attributes.items():
        if previous is _ABSENT:
            if hasattr(grove, name):
                delattr(grove, name)
        else:
            setattr(grove, name, previous)

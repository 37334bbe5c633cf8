"""Stand-ins for the modules the embedding application supplies.

grove's modules import `grove.host` and `grove.settings` (siblings in the
package) and the top-level `hostlib` (a package with the submodules
`plugins`, `runtime` and `watchers`) and `hosttypes`.  The application
provides the real ones; the tests install plain module objects in their
place.

What each stand-in holds comes from the files beside this one, one per
grove module that uses the application (cedar.py for cedar, ...): each
defines `provide(add)` and calls `add("hostlib", init_console=...)` for the
names its module reads.  `add` may name a module that is not one of the
four (a submodule such as "hostlib.errors", or an optional top-level module
such as "hostaccel"): it is made then.  Two files that provide the same
name make install() fail, naming both: a name that several modules read
belongs to one of them (the other's file says so in a comment).

`install()` builds a fresh set each time, so what one test adds to a
stand-in never reaches the next; `uninstall()` puts back whatever those
names held before.  A grove module imported while stand-ins are installed
keeps the objects it bound from them: a test that needs its own stand-in
values imports the module after installing them (or in a fresh interpreter).
"""
import importlib
import importlib.machinery
import pkgutil
import sys
import types

# What install() replaced, innermost last: (sys.modules entries, grove attributes),
# each name mapped to its previous value or _ABSENT.
_saved = []
_ABSENT = object()

# The application's modules: name -> (docstring, is a package).
APPLICATION = {
    "grove.host": ("Application services, factories and base classes (stand-in).", False),
    "grove.settings": ("Application configuration values (stand-in).", False),
    "hostlib": ("The host framework (stand-in).", True),
    "hostlib.plugins": ("Host plugins (stand-in).", False),
    "hostlib.runtime": ("Host runtime (stand-in).", False),
    "hostlib.watchers": ("Host watchers (stand-in).", False),
    "hosttypes": ("Domain value types (stand-in).", False),
}


def recorder(result=None):
    """A callable that records each call's (args, kwargs) in its `calls`
    list and returns `result`."""
    def record(*args, **kwargs):
        record.calls.append((args, kwargs))
        return result

    record.calls = []
    return record


def _module(name, doc, package=False):
    module = types.ModuleType(name, doc)
    module.__spec__ = importlib.machinery.ModuleSpec(name, None, is_package=package)
    if package:
        module.__path__ = []
        module.__package__ = name
    else:
        module.__package__ = name.rpartition(".")[0]
    return module


def _contributors():
    """The files that provide names: every module of this package."""
    return [importlib.import_module(f"{__name__}.{info.name}")
            for info in sorted(pkgutil.iter_modules(__path__), key=lambda info: info.name)
            if not info.name.startswith("_")]


def make():
    """A fresh set of stand-ins: full module name -> module object."""
    modules = {name: _module(name, doc, package) for name, (doc, package) in APPLICATION.items()}
    providers = {}  # (module name, name) -> the file that provided it

    def adder(contributor):
        def add(module_name, **names):
            if module_name not in modules:
                parent, _, child = module_name.rpartition(".")
                if parent and parent not in modules:
                    raise ValueError(f"{contributor}: stand-in {module_name} has no parent {parent}")
                modules[module_name] = _module(module_name, f"{module_name} (stand-in).")
                if parent:
                    setattr(modules[parent], child, modules[module_name])
            for name, value in names.items():
                earlier = providers.setdefault((module_name, name), contributor)
                if earlier != contributor:
                    raise ValueError(f"{module_name}.{name} is provided by both {earlier} and {contributor}")
                setattr(modules[module_name], name, value)
        return add

    for name in APPLICATION:
        parent, _, child = name.rpartition(".")
        if parent in modules:
            setattr(modules[parent], child, modules[name])
    for contributor in _contributors():
        contributor.provide(adder(contributor.__name__))
    return modules


def install():
    """Puts a fresh set of stand-ins into sys.modules (and the `grove.`
    ones onto the grove package); returns them, full module name -> module."""
    import grove

    modules = make()
    attributes = [name.partition(".")[2] for name in modules if name.startswith("grove.")]
    before_modules = {name: sys.modules.get(name, _ABSENT) for name in modules}
    before_attributes = {name: getattr(grove, name, _ABSENT) for name in attributes}
    sys.modules.update(modules)
    for name in attributes:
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

"""Importing a grove module anew in a test (its body runs again), and
putting back the module that was loaded before."""
import importlib
import sys

import grove


def fresh(name):
    """Imports `name` (grove.<module>) anew; returns (the module, the one
    loaded before it, or None)."""
    saved = sys.modules.pop(name, None)
    return importlib.import_module(name), saved


def put_back(name, saved):
    """Makes `saved` the loaded module again, in sys.modules and on the
    package; None: no module of that name stays loaded."""
    attribute = name.rpartition(".")[2]
    if saved is None:
        sys.modules.pop(name, None)
        grove.__dict__.pop(attribute, None)
    else:
        sys.modules[name] = saved
        setattr(grove, attribute, saved)

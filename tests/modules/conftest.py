"""Fixtures shared by the module tests."""
import importlib
import sys

import pytest

import grove


@pytest.fixture
def fresh_import(request):
    """Imports the test module's grove module (its MODULE name) anew, running
    its body again; the module loaded before (if any) is put back in
    sys.modules and on the package afterwards."""
    name = request.module.MODULE
    attribute = name.rpartition(".")[2]
    saved = sys.modules.get(name)

    def load():
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    yield load
    if saved is None:
        sys.modules.pop(name, None)
        grove.__dict__.pop(attribute, None)
    else:
        sys.modules[name] = saved
        setattr(grove, attribute, saved)

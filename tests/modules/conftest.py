"""Fixtures shared by the module tests."""
import importlib
import sys

import pytest

import grove


@pytest.fixture
def fresh_import(request):
    """Imports the test module's grove module (its MODULE name) anew, running
    its body again; the module loaded before is put back in sys.modules and
    on the package afterwards."""
    name = request.module.MODULE
    saved = sys.modules[name]

    def load():
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    yield load
    sys.modules[name] = saved
    setattr(grove, name.rpartition(".")[2], saved)

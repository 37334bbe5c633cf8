"""Fixtures shared by the module tests."""
import importlib
import sys

import pytest

from reimport import put_back


@pytest.fixture
def fresh_import(request):
    """Imports the test module's grove module (its MODULE name) anew, running
    its body again; the module loaded before (if any) is put back in
    sys.modules and on the package afterwards."""
    name = request.module.MODULE
    saved = sys.modules.get(name)

    def load():
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    yield load
    put_back(name, saved)

"""What the built modules link against: the C library, never the C++ one
(the runtime brings the few pieces of it that the modules use, and loading
libstdc++ would cost every process that imports a module)."""
import os
import pathlib
import re
import subprocess

import pytest

import grove

BUILD = pathlib.Path(grove.__file__).resolve().parent.parent
LIBRARIES = sorted((BUILD / "grove").glob("*.so")) + sorted((BUILD / "testmods").glob("*.so"))


@pytest.mark.skipif(bool(os.environ.get("GROVE_SANITIZE")), reason="the sanitizer runtimes need the C++ library")
@pytest.mark.parametrize("library", LIBRARIES, ids=lambda p: p.name.split(".")[0])
def test_no_cxx_library_needed(library):
    dynamic = subprocess.run(["readelf", "-d", "--dyn-syms", str(library)], capture_output=True, text=True,
                             check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert not [name for name in needed if name.startswith("libstdc++")], needed
    exported = re.findall(r"\bGLOBAL\s+DEFAULT\s+\d+\s+(\S+)", dynamic)
    assert exported == ["PyInit_" + library.name.split(".")[0]]

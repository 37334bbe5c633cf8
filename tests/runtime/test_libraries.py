"""What the built libraries link against and export: the modules take the
one runtime library from beside the package's modules and carry none of
its code; nothing needs the C++ library (the runtime brings the few pieces
of it that it uses, and loading libstdc++ would cost every process that
imports a module)."""
import os
import pathlib
import re
import subprocess

import pytest

import grove

BUILD = pathlib.Path(grove.__file__).resolve().parent.parent
[RUNTIME] = (BUILD / "grove").glob("libgrove-runtime.*.so")
MODULES = sorted(p for p in (BUILD / "grove").glob("*.so") if p != RUNTIME) + sorted((BUILD / "testmods").glob("*.so"))


def dynamic(library):
    """(needed libraries, run path, exported symbols) of a library."""
    out = subprocess.run(["readelf", "-d", "--dyn-syms", "-W", str(library)], capture_output=True, text=True,
                         check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    runpath = re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.+?)\]", out)
    exported = re.findall(r"\b(?:FUNC|OBJECT)\s+GLOBAL\s+DEFAULT\s+\d+\s+(\S+)", out)
    return needed, runpath, exported


def defined_functions(library):
    """The functions a library's own code defines (its symbol table)."""
    out = subprocess.run(["nm", "--defined-only", str(library)], capture_output=True, text=True, check=True).stdout
    return {line.split()[2] for line in out.splitlines() if line.split()[1] in "TtWw"}


@pytest.mark.skipif(bool(os.environ.get("GROVE_SANITIZE")), reason="the sanitizer runtimes need the C++ library")
@pytest.mark.parametrize("library", [RUNTIME, *MODULES], ids=lambda p: p.name.split(".")[0])
def test_no_cxx_library_needed(library):
    needed, _, _ = dynamic(library)
    assert not [name for name in needed if name.startswith("libstdc++")], needed


@pytest.mark.parametrize("module", MODULES, ids=lambda p: p.name.split(".")[0])
def test_a_module_exports_its_init_and_takes_the_runtime_from_beside_the_package(module):
    needed, [runpath], exported = dynamic(module)
    assert exported == ["PyInit_" + module.name.split(".")[0]]
    assert RUNTIME.name in needed
    found = pathlib.Path(runpath.replace("$ORIGIN", str(module.parent))).resolve()
    assert found == RUNTIME.parent
    # The runtime's code is the library's alone: no module defines one of
    # the functions it exports.
    assert not defined_functions(module) & set(dynamic(RUNTIME)[2])


def test_the_runtime_exports_the_grove_namespace_and_its_abi_tag():
    _, _, exported = dynamic(RUNTIME)
    names = subprocess.run(["c++filt"], input="\n".join(exported), capture_output=True, text=True,
                           check=True).stdout.splitlines()
    assert "grove_runtime_abi" in names
    assert [name for name in names if name != "grove_runtime_abi" and not name.startswith("grove::")] == []

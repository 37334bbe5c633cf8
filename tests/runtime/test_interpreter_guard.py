"""A module built for one interpreter refuses to load under another: the
runtime relies on that interpreter's internal layouts."""
import os
import re
import pathlib
import shutil
import subprocess
import sys

import pytest

import grove

BUILD = pathlib.Path(grove.__file__).resolve().parent.parent

RELEASE, DEBUG = "/usr/bin/python3.11", "/usr/bin/python3.11d"


def other_interpreters():
    """Interpreters other than this one that find the build's modules by
    their file suffix: the other flavour of this version, and any other
    3.11 first on PATH."""
    mine = os.path.realpath(sys.executable)
    candidates = [DEBUG if mine == os.path.realpath(RELEASE) else RELEASE, shutil.which("python3")]
    for path in candidates:
        if path and os.path.exists(path) and os.path.realpath(path) != mine:
            version = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2])"], capture_output=True,
                                     text=True).stdout.strip()
            if version == "(3, 11)":
                yield path


@pytest.mark.parametrize("interpreter", list(other_interpreters()) or [pytest.param(None, marks=pytest.mark.skip)])
def test_module_refuses_another_interpreter(interpreter):
    code = "import sys\ntry:\n    import grove.ulmo\nexcept ImportError as e:\n    print(e)\n"
    env = dict(os.environ, PYTHONPATH=str(BUILD), PYTHONSAFEPATH="1")
    result = subprocess.run([interpreter, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    other = subprocess.run([interpreter, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3], "
                            "hasattr(sys, 'gettotalrefcount'))"], capture_output=True, text=True).stdout.split()
    if hasattr(sys, "gettotalrefcount"):
        # A debug build's modules carry a suffix no release interpreter
        # looks for.
        assert result.stdout == "No module named 'grove.ulmo'\n"
        return
    theirs = other[0] + (" (debug build)" if other[1] == "True" else "")
    mine = "%d.%d.%d" % sys.version_info[:3]
    assert result.stdout == f"grove.ulmo was built for Python {mine} but this interpreter is Python {theirs}\n"


@pytest.mark.parametrize("replace", [b"grove ", b"CPython "], ids=["another grove", "another interpreter"])
def test_module_refuses_a_runtime_library_of_another_build(python, tmp_path, replace):
    # A copy of the package whose runtime library says it was built for
    # another grove (or interpreter): its tag differs in one place.
    package = tmp_path / "grove"
    shutil.copytree(BUILD / "grove", package, ignore=shutil.ignore_patterns("__pycache__"))
    [runtime] = package.glob("libgrove-runtime.*.so")
    data = runtime.read_bytes()
    tag = re.search(rb"grove [^\0]*, CPython [^\0]*", data).group()
    other = tag.replace(replace, replace[:-2] + b"X ")
    assert len(other) == len(tag) and data.count(tag) == 1
    runtime.write_bytes(data.replace(tag, other))
    result = python("try:\n    import grove.ulmo\nexcept ImportError as e:\n    print(e)\n",
                    env={"PYTHONPATH": str(tmp_path)})
    assert result.stdout == (f"grove.ulmo was built for the runtime of {tag.decode()}, but its runtime library "
                             f"{runtime} is that of {other.decode()}\n")

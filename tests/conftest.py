"""Test set-up: builds grove if needed and puts the build on sys.path.

The build directory is $GROVE_BUILD_DIR, else build/ (build-debug/ under
the debug interpreter, which needs modules built against its own headers).
"""
import gc
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


def build_dir():
    default = "build-debug" if DEBUG_INTERPRETER else "build"
    return pathlib.Path(os.environ.get("GROVE_BUILD_DIR", ROOT / default)).resolve()


def ensure_built(path):
    """Configures (once) and builds the package; a no-op when up to date."""
    if os.environ.get("GROVE_NO_BUILD"):
        return
    if not (path / "CMakeCache.txt").exists():
        configure = ["cmake", "-S", str(ROOT), "-B", str(path), "-G", "Ninja",
                     f"-DGROVE_PYTHON={sys.executable}"]
        if os.environ.get("GROVE_SANITIZE"):
            configure.append("-DGROVE_SANITIZE=ON")
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(path), "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)


BUILD = build_dir()
ensure_built(BUILD)
PATHS = [str(BUILD), str(BUILD / "testmods"), str(ROOT / "tests")]
for p in reversed(PATHS):
    if p not in sys.path:
        sys.path.insert(0, p)


def run_python(code, *args, env=None, timeout=60):
    """Runs `code` in a fresh interpreter of this kind with the build on its
    path; returns the CompletedProcess (text mode)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(PATHS + [full_env.get("PYTHONPATH", "")])
    # The working directory must not come first on sys.path: from the
    # repository root, the source grove/ would shadow the built package.
    full_env["PYTHONSAFEPATH"] = "1"
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


@pytest.fixture
def python():
    return run_python


def assert_no_leak(action, rounds=50, warmup=3):
    """Under the debug interpreter: calling `action` `rounds` times leaves the
    total reference count unchanged (after warm-up rounds).  Elsewhere a
    no-op, so leak checks live beside the tests they guard."""
    if not DEBUG_INTERPRETER:
        return
    for _ in range(warmup):
        action()
    gc.collect()
    deltas = []
    for _ in range(3):
        before = sys.gettotalrefcount()
        for _ in range(rounds):
            action()
        gc.collect()
        # Read before the append: `deltas.append` on the stack would count.
        after = sys.gettotalrefcount()
        deltas.append(after - before)
        if deltas[-1] <= 0:
            return
    raise AssertionError(f"references leaked: {deltas} over {rounds} calls")


@pytest.fixture
def no_leak():
    return assert_no_leak


@pytest.fixture
def standins():
    """Stand-ins for the application modules, installed for one test:
    full module name -> module object (tests add the names they need)."""
    import standins as application_standins

    installed = application_standins.install()
    yield installed
    application_standins.uninstall()

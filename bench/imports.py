"""What importing a grove module costs: the shared libraries each release
module and the runtime library need (libstdc++ should not be one of them),
each module's own import time (-X importtime "self") in a fresh
interpreter, best of a few, and the instructions its import executes
(callgrind).  The application modules are the tests' stand-ins, installed
first.

The instructions of `import grove.<name>` are counted as the difference
of two runs that differ only in that import, after the stand-ins and the
siblings the module imports.  The runtime library is loaded and started
once per process, by the first grove module imported: a module's own
count has the runtime in the process already (another module was imported
and every module that import brought is gone again, so the module and
everything it imports load as in a fresh interpreter); fir's count in a
fresh interpreter, against the same goal, has the runtime's load and
start-up too (the difference of the two).
--no-callgrind leaves the counts out."""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

import _harness

BUILD = _harness.use_build()
ROUNDS = 7
# `import grove.fir` (with its import of __future__, which its logic as
# .pyc makes too), beside what that logic costs as .pyc: fir's own import
# with the runtime loaded, and the same in a fresh interpreter, which also
# loads and starts the runtime.
FIR_GOAL = 970_000

# Runs in the interpreter under callgrind: argv is the module, the module
# that starts the runtime first ("" for none), the siblings to import
# before, and whether to import the module at the end.
COUNTED = """
import gc, importlib, os, sys
import standins

standins.install()
import grove
name, prime, before, last = sys.argv[1], sys.argv[2], sys.argv[3].split(","), sys.argv[4] == "1"
if prime:
    modules, finders = dict(sys.modules), dict(sys.path_importer_cache)
    importlib.import_module("grove." + prime)
    for key in set(sys.modules) - set(modules):
        del sys.modules[key]
    delattr(grove, prime)
    sys.path_importer_cache.clear()
    sys.path_importer_cache.update(finders)
for sibling in filter(None, before):
    importlib.import_module(sibling)
gc.collect()
if last:
    importlib.import_module("grove." + name)
os._exit(0)
"""


def modules():
    """(name, library path) of each built module of the package (the
    runtime library beside them is none: its name is no identifier)."""
    found = []
    for entry in sorted(os.listdir(BUILD / "grove")):
        name = entry.split(".")[0]
        if entry.endswith(".so") and name.isidentifier():
            found.append((name, BUILD / "grove" / entry))
    return found


def runtime():
    """The runtime library's path."""
    [path] = (BUILD / "grove").glob("libgrove-runtime.*.so")
    return path


def needed(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)


def self_time(name):
    """Microseconds of `import grove.<name>` itself (not what it imports),
    best of ROUNDS fresh interpreters."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD), str(_harness.ROOT / "tests")]),
               PYTHONSAFEPATH="1")
    code = f"import standins; standins.install(); import grove.{name}"
    best = None
    for _ in range(ROUNDS):
        err = subprocess.run([sys.executable, "-X", "importtime", "-c", code], capture_output=True, text=True,
                             env=env, check=True).stderr
        match = re.search(rf"import time:\s+(\d+) \|\s+\d+ \|\s+grove\.{name}$", err, re.M)
        value = int(match.group(1))
        best = value if best is None else min(best, value)
    return best


def environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD), str(_harness.ROOT / "tests")]),
                PYTHONSAFEPATH="1", PYTHONHASHSEED="0")


def siblings(name):
    """The grove modules that importing grove.<name> imports first."""
    code = ("import sys, standins; standins.install(); before = set(sys.modules); import grove." + name +
            "; print(sorted(m for m in set(sys.modules) - before if m.startswith('grove.') and m != 'grove." +
            name + "'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment(),
                         check=True).stdout
    return [m for m in json.loads(out.replace("'", '"'))]


def instructions(name, prime, before, last):
    """Instructions one counted run executes."""
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c",
                          COUNTED, name, prime, ",".join(before), "1" if last else "0"],
                         capture_output=True, text=True, env=environment(), check=True)
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def import_instructions(name, prime):
    """Instructions of `import grove.<name>` (its siblings imported first;
    the runtime started first by grove.<prime> unless prime is "")."""
    before = siblings(name)
    return instructions(name, prime, before, True) - instructions(name, prime, before, False)


def counts():
    """Each module's own import instructions, and fir's in a fresh
    interpreter."""
    names = [name for name, _ in modules()]
    jobs = {name: ("fir" if name != "fir" else "ulmo") for name in names}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        own = {name: pool.submit(import_instructions, name, prime) for name, prime in jobs.items()}
        fresh = pool.submit(import_instructions, "fir", "")
        return {name: future.result() for name, future in own.items()}, fresh.result()


def main():
    for name, path in [("the runtime library", runtime())] + [(f"grove.{name}", path) for name, path in modules()]:
        libraries = needed(path)
        with_cxx = [lib for lib in libraries if lib.startswith("libstdc++")]
        _harness.record(f"{name} needs {', '.join(libraries)}", len(with_cxx), 0, label="libstdc++ entries")
    for name, _ in modules():
        print(f"grove.{name} import self time in a fresh interpreter: {self_time(name)} us")
    if "--no-callgrind" in sys.argv or shutil.which("valgrind") is None:
        print("import instructions: not counted (no valgrind, or --no-callgrind)")
        return
    own, fresh = counts()
    for name, count in own.items():
        if name == "fir":
            _harness.record("grove.fir import, the runtime loaded", count, FIR_GOAL, label="instructions")
        else:
            print(f"grove.{name} import, the runtime loaded: instructions {count}")
    _harness.record("grove.fir import in a fresh interpreter", fresh, FIR_GOAL,
                    f"the runtime's load and start-up {fresh - own['fir']}", label="instructions")


if __name__ == "__main__":
    main()

"""What importing a grove module costs: the shared libraries each release
module and the runtime library need (libstdc++ should not be one of them),
and each module's own import time (-X importtime "self") in a fresh
interpreter, best of a few.  The application modules are the tests'
stand-ins, installed first."""
import os
import re
import subprocess
import sys

import _harness

BUILD = _harness.use_build()
ROUNDS = 7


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


def main():
    for name, path in [("the runtime library", runtime())] + [(f"grove.{name}", path) for name, path in modules()]:
        libraries = needed(path)
        with_cxx = [lib for lib in libraries if lib.startswith("libstdc++")]
        _harness.record(f"{name} needs {', '.join(libraries)}", len(with_cxx), 0, label="libstdc++ entries")
    for name, _ in modules():
        print(f"grove.{name} import self time in a fresh interpreter: {self_time(name)} us")


if __name__ == "__main__":
    main()

"""Imports every grove module built in a build directory, with the
application modules' test stand-ins installed, and prints one line per
module: its name and how many globals it bound.

    /usr/bin/python3.11 tools/show_modules.py [BUILD_DIR]    (default: build/)

Exits non-zero when a module fails to import or none is built for this
interpreter.
"""
import argparse
import importlib
import importlib.machinery
import pathlib
import sys
import traceback

ROOT = pathlib.Path(__file__).resolve().parent.parent


def built_modules(package_dir):
    """Names of the extension modules in `package_dir` that this interpreter
    can load, and the file names of those it cannot (built for another).
    The runtime library beside them is no module: its name is no
    identifier."""
    suffixes = set(importlib.machinery.EXTENSION_SUFFIXES)
    names, foreign = [], []
    for path in sorted(package_dir.glob("*.so")):
        name, _, rest = path.name.partition(".")
        if not name.isidentifier():
            continue
        if "." + rest in suffixes:
            names.append(name)
        else:
            foreign.append(path.name)
    return names, foreign


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", type=pathlib.Path, default=ROOT / "build",
                        help="build directory (default: build/ of the repository)")
    build = parser.parse_args().build_dir.resolve()
    package_dir = build / "grove"

    names, foreign = built_modules(package_dir) if package_dir.is_dir() else ([], [])
    if not names:
        print(f"no grove module built for {sys.executable} in {package_dir}", file=sys.stderr)
        if foreign:
            print(f"(found modules for another interpreter: {', '.join(foreign)})", file=sys.stderr)
        return 1

    sys.path[:0] = [str(build), str(ROOT / "tests")]
    import grove
    if pathlib.Path(grove.__file__).resolve().parent != package_dir:
        print(f"package grove comes from {grove.__file__}, not from {package_dir}", file=sys.stderr)
        return 1
    import standins
    standins.install()

    failed = 0
    for name in names:
        try:
            module = importlib.import_module(f"grove.{name}")
        except Exception as error:
            failed += 1
            print(f"grove.{name}: import failed: {type(error).__name__}: {error}", flush=True)
            traceback.print_exc()
            continue
        print(f"grove.{name}: {len(vars(module))} globals", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

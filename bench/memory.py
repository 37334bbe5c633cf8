"""Memory of suspended coroutines and generators, as tracemalloc counts it
per object (sys.getsizeof does not count what lives outside the object),
native against Python: a coroutine suspended in an await, a generator
suspended at a yield.  Then the package's own memory: the bytes of its
libraries (the modules and the runtime library), and the resident memory
that importing every module adds to a fresh interpreter with the
stand-ins installed (median of a few)."""
import os
import statistics
import subprocess
import sys
import tracemalloc

import _harness

BUILD = _harness.use_build()

import grove_probe  # noqa: E402
import probe  # noqa: E402

N = 2000
GOAL = 1.5
MB = 1_000_000
LIBRARIES_GOAL = 3.0  # MB, the package's .so files together
RSS_GOAL = 7.5  # MB, added by importing every module
RSS_ROUNDS = 3

# Resident bytes before and after importing every module named in argv.
IMPORT_ALL = """
import gc, importlib, os, sys
import standins

standins.install()
import grove


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


gc.collect()
before = resident()
for name in sys.argv[1:]:
    importlib.import_module("grove." + name)
gc.collect()
print(resident() - before)
"""


class Step:
    """An awaited iterator shared by every coroutine, so that each counts
    only itself."""

    def __iter__(self):
        return self

    def __next__(self):
        return "paused"

    def send(self, value):
        return "paused"


class Shared:
    step = Step()

    def __await__(self):
        return self.step


def coroutines(m):
    awaitable = Shared()
    held = [None] * N
    for i in range(N):
        coro = m.co_await_value(awaitable)
        coro.send(None)
        held[i] = coro
    return held


def generators(m):
    held = [None] * N
    for i in range(N):
        gen = m.count_up(5)
        next(gen)
        held[i] = gen
    return held


def bytes_each(make, m):
    """Bytes allocated per object made and kept by make(m)."""
    make(m)  # warm-up: free lists and caches, outside the count
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        held = [None] * N
        after_list = tracemalloc.get_traced_memory()[0]
        held = make(m)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del held
    return (after - before - (after_list - before)) / N


def libraries():
    """The package's libraries: its modules and the runtime library."""
    return sorted((BUILD / "grove").glob("*.so"))


def rss_added():
    """Resident bytes that importing every module adds (median of
    RSS_ROUNDS fresh interpreters)."""
    names = [path.name.split(".")[0] for path in libraries() if path.name.split(".")[0].isidentifier()]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD), str(_harness.ROOT / "tests")]),
               PYTHONSAFEPATH="1")
    added = [int(subprocess.run([sys.executable, "-c", IMPORT_ALL, *names], capture_output=True, text=True, env=env,
                                check=True).stdout) for _ in range(RSS_ROUNDS)]
    return len(names), statistics.median(added)


def main():
    for label, make in (("a coroutine suspended in an await", coroutines),
                        ("a generator suspended at a yield", generators)):
        native, python = bytes_each(make, grove_probe), bytes_each(make, probe)
        _harness.record(f"memory of {label}", native / python, GOAL,
                        f"native {native:.0f} bytes, python {python:.0f} bytes")
    paths = libraries()
    total = sum(path.stat().st_size for path in paths)
    _harness.record("the package's libraries", total / MB, LIBRARIES_GOAL, f"{len(paths)} files", label="MB")
    count, added = rss_added()
    _harness.record(f"resident memory added by importing all {count} modules", added / MB, RSS_GOAL, label="MB")


if __name__ == "__main__":
    main()

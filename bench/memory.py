"""Memory of suspended coroutines and generators, as tracemalloc counts it
per object (sys.getsizeof does not count what lives outside the object),
native against Python: a coroutine suspended in an await, a generator
suspended at a yield."""
import tracemalloc

import _harness

_harness.use_build()

import grove_probe  # noqa: E402
import probe  # noqa: E402

N = 2000
GOAL = 1.5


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


def main():
    for label, make in (("a coroutine suspended in an await", coroutines),
                        ("a generator suspended at a yield", generators)):
        native, python = bytes_each(make, grove_probe), bytes_each(make, probe)
        _harness.record(f"memory of {label}", native / python, GOAL,
                        f"native {native:.0f} bytes, python {python:.0f} bytes")


if __name__ == "__main__":
    main()

"""Comparing grove_probe with its Python twin probe: what a call did, in a
form that compares equal between the two when they behave alike."""
import gc
import traceback
import weakref

import grove_probe
import probe

MODULES = (grove_probe, probe)


def entries(exc):
    """The traceback of `exc` as (filename, lineno, name) triples."""
    return [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(exc.__traceback__)]


def message(exc):
    # Texts naming a function by its module differ only in the module name.
    return str(exc).replace("grove_probe.", "probe.")


def outcome(fn, *args, **kwargs):
    """("returned", result), or (exception type, message, traceback entries)."""
    try:
        result = fn(*args, **kwargs)
    except BaseException as exc:  # KeyboardInterrupt and the like are compared too
        return (type(exc), message(exc), entries(exc))
    return ("returned", result)


def each(case):
    """The outcomes of case(grove_probe) and case(probe)."""
    return [outcome(case, m) for m in MODULES]


def ends_in(result, expected):
    """Whether an outcome() is what `expected` says: "returned", or the type
    of the exception raised."""
    return result[0] == "returned" if expected == "returned" else result[0] is expected


def assert_twins_end_alike(case, expected):
    """case(grove_probe) and case(probe) end alike (the same result, or the
    same exception, message and traceback) and as `expected` says."""
    native, twin = each(case)
    assert native == twin
    assert ends_in(native, expected), native


def drive(coro):
    """Sends None into `coro` until it returns; its result."""
    while True:
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value


def run_twins(run_python, code, timeout=120):
    """Runs `code` in a fresh interpreter once with sys.argv[1] ==
    "grove_probe" and once with "probe"; returns both CompletedProcesses."""
    return [run_python(code, m.__name__, timeout=timeout) for m in MODULES]


def without_carets(text):
    """Traceback text without the column marker lines, which the native
    code (having no column table) does not get."""
    return "\n".join(line for line in text.splitlines() if line.strip(" ^~") or not line.strip())


def python_depth():
    """How deep plain Python recursion gets from here before RecursionError."""
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n
    return down(0)


def assert_cycle_collected(make, finally_log):
    """For each module: what make(module, log) returns sits in a reference
    cycle through a suspended generator or coroutine; dropping it, the
    collector frees it, and the log shows what the suspended body ran."""
    for m in MODULES:
        for _ in range(3):
            gc.collect()
            seen = []
            holder = make(m, seen)
            ref = weakref.ref(holder)
            del holder
            gc.collect()
            assert ref() is None, m.__name__
            assert seen == finally_log, m.__name__


class Countdown:
    """Compares unequal to 0 until it reaches it, then fails the comparison:
    drives the twins' recursions (n - 1 each level) into a failure n deep."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        if self.n == 0:
            raise ArithmeticError("bottom")
        return False

    def __sub__(self, other):
        return Countdown(self.n - other)

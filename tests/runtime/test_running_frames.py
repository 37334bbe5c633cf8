"""Running and suspended compiled frames as introspection sees them: their
f_locals, the events tracers and profilers get (profile, cProfile, pdb),
and the zero-argument super() of an unbound super reading the running
frame.  Each is compared with the Python twin."""
import cProfile
import inspect
import os
import pstats
import sys
import textwrap

import pytest

import grove_probe
import probe

from .twins import MODULES, drive, each, run_twins

PROBE_FILE = probe.__file__


def shown(mapping):
    """A frame's locals in a form that compares equal between the twins:
    functions, classes and other objects by their (qualified) names."""
    def plain(v):
        if v is None or isinstance(v, (bool, int, str)):
            return v
        if isinstance(v, (list, tuple)):
            return type(v)(plain(x) for x in v)
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        return getattr(v, "__qualname__", type(v).__qualname__)
    return plain(dict(mapping))


def caller_locals():
    """The locals of the caller of the function calling this one."""
    return shown(inspect.currentframe().f_back.f_back.f_locals)


class Pause:
    """An awaitable that suspends its awaiter once."""

    def __await__(self):
        yield "paused"
        return "resumed"


def suspended_generator(m):
    gen = m.count_up(3)
    views = [shown(gen.gi_frame.f_locals)]
    next(gen)
    views.append(shown(gen.gi_frame.f_locals))
    next(gen)
    views.append(shown(gen.gi_frame.f_locals))
    gen.close()
    return views


def suspended_coroutine(m):
    log = []
    coro = m.co_finally(Pause(), log)
    assert coro.send(None) == "paused"
    view = shown(coro.cr_frame.f_locals)
    coro.close()
    return view, log


def rebinding(m):
    # The locals read twice: the second read sees the rebound and the new
    # locals (a cell shows its content), not the first read's.
    first, second, keep = m.rebinding(lambda: shown(sys._getframe(1).f_locals))
    return first, second, keep()


LOCALS = [
    pytest.param(lambda m: m.call_back(lambda x: caller_locals(), 5), id="callee-reads-caller"),
    pytest.param(rebinding, id="rebinding"),
    pytest.param(lambda m: shown(m.call_back(lambda x: sys._getframe(1), 7).f_locals), id="returned"),
    pytest.param(suspended_generator, id="generator"),
    pytest.param(suspended_coroutine, id="coroutine"),
]


@pytest.mark.parametrize("case", LOCALS)
def test_frame_locals_are_current(case, no_leak):
    native, twin = each(case)
    assert native == twin
    assert native[0] == "returned"
    no_leak(lambda: case(grove_probe))


def test_rebinding_shows_each_state():
    first, second, kept = rebinding(grove_probe)
    assert first == {"look": "rebinding.<locals>.<lambda>", "step": 1}
    assert second == dict(first, step=2, first=first, later=[1], keep="rebinding.<locals>.keep")
    assert kept == [1]


# ---- tracers and profilers ----

def record_events(run, setter):
    """The events a tracer (sys.settrace) or profiler (sys.setprofile) gets
    while run() runs: (event, function, line, argument), the argument
    shown by type for exceptions.  Left out: line events; in the probe's
    code, the C-function events (compiled code makes no such calls) and
    the StopIteration that a traced await of the interpreter raises and
    catches; a class body's return value (the interpreter's returns the
    class cell)."""
    events = []

    def tracer(frame, event, arg):
        code = frame.f_code
        if event == "exception":
            arg = arg[0].__name__
        elif event.startswith("c_"):
            arg = arg.__name__
        elif event == "return" and not code.co_flags & inspect.CO_NEWLOCALS:
            arg = None
        else:
            arg = shown({"": arg})[""]
        if event == "line" or code.co_filename == PROBE_FILE and (
                event.startswith("c_") or (event, arg) == ("exception", "StopIteration")):
            return tracer
        events.append((event, code.co_name, frame.f_lineno, arg))
        return tracer

    previous = sys.gettrace(), sys.getprofile()
    setter(tracer)
    try:
        outcome = run()
    except Exception as exc:
        outcome = type(exc).__name__
    finally:
        sys.settrace(previous[0])
        sys.setprofile(previous[1])
    return events, outcome


def fails(x):
    raise KeyError(x)


def thrown_into(m):
    log = []
    gen = m.guarded(log)
    next(gen)
    try:
        gen.throw(KeyError("thrown"))
    except KeyError:
        pass
    return log


TRACED = [
    pytest.param(lambda m: m.call_back(lambda x: x + 1, 1), id="python-native-python"),
    pytest.param(lambda m: m.call_back(m.call_back, fails), id="failure-through-two"),
    pytest.param(lambda m: list(m.count_up(2)), id="generator"),
    pytest.param(thrown_into, id="generator-throw"),
    pytest.param(lambda m: drive(m.co_chain(2)), id="coroutine-chain"),
    pytest.param(lambda m: drive(m.co_finally(Pause(), [])), id="coroutine-await"),
    pytest.param(lambda m: m.make_class((), {}).__qualname__, id="class-body"),
]


@pytest.mark.parametrize("setter", [sys.settrace, sys.setprofile], ids=["settrace", "setprofile"])
@pytest.mark.parametrize("case", TRACED)
def test_trace_events(case, setter):
    native, twin = (record_events(lambda: case(m), setter) for m in MODULES)
    assert native == twin
    assert any(e[0] == "call" and e[1] in ("call_back", "count_up", "guarded", "co_chain", "co_finally", "Probe")
               for e in native[0])


class TracerError(Exception):
    pass


def failing_at(setter, event, name):
    """A tracer or profiler that raises at `event` of the function `name`."""
    def tracer(frame, what, arg):
        if what == event and frame.f_code.co_name == name:
            raise TracerError(f"{what} {name}")
        return tracer
    setter(tracer)


FAILING_TRACERS = [
    (setter, event, name, run)
    for event, name, run in [
        ("call", "call_back", lambda m: m.call_back(len, "ab")),
        ("return", "call_back", lambda m: m.call_back(len, "ab")),
        ("return", "call_back", lambda m: m.call_back(fails, "ab")),
        ("exception", "call_back", lambda m: m.call_back(fails, "ab")),
        ("call", "<lambda>", lambda m: m.call_back(lambda x: x, 1)),
    ]
    for setter in (sys.settrace, sys.setprofile)
    if event != "exception" or setter is sys.settrace  # (profilers get no exception events)
]


@pytest.mark.parametrize("setter, event, name, run", FAILING_TRACERS)
def test_a_failing_tracer_fails_the_call(setter, event, name, run):
    # The tracer's exception replaces the result (or the pending one), with
    # the traceback entries the interpreter gives, and tracing stops.
    def case(m):
        failing_at(setter, event, name)
        try:
            return run(m)
        finally:
            left = sys.gettrace(), sys.getprofile()
            sys.settrace(None)
            sys.setprofile(None)
            assert left == (None, None)

    native, twin = each(case)
    assert native == twin
    assert native[0] is TracerError


def profile_stats(m, make):
    """Calls counted by a profiler over Python -> compiled -> Python code:
    (file, line, function) -> (primitive calls, calls), for the probe's
    functions and this file's."""
    def outer():
        return m.call_back(lambda x: list(m.count_up(x)), 2), drive(m.co_chain(1))

    profiler = make()
    profiler.runcall(outer)
    stats = pstats.Stats(profiler).stats
    return {(os.path.basename(file), line, name): counts[:2] for (file, line, name), counts in stats.items()
            if file in (PROBE_FILE, __file__)}


@pytest.mark.parametrize("make", [cProfile.Profile, lambda: __import__("profile").Profile()],
                         ids=["cProfile", "profile"])
def test_profilers_count_compiled_functions(make):
    native, twin = (profile_stats(m, make) for m in MODULES)
    assert native == twin
    assert native[("probe.py", 51, "call_back")] == (1, 1)
    assert native[("probe.py", 198, "co_chain")] == (1, 2)


def test_pdb_steps_into_and_reads_a_compiled_frame(python, tmp_path):
    # Stepping into the compiled call_back stops at its call; its arguments
    # read there, and from the breakpoint in the Python function it calls
    # after going up to it.
    script = tmp_path / "debugged.py"
    script.write_text(textwrap.dedent("""\
        import importlib, io, pdb, sys
        m = importlib.import_module(sys.argv[1])
        def look(x):
            return x + 1
        def outer():
            return m.call_back(look, 7)
        commands = ["break look", "step", "p fn.__name__, x", "continue", "up", "p x", "continue"]
        debugger = pdb.Pdb(stdin=io.StringIO("\\n".join(commands) + "\\n"), stdout=sys.stdout)
        debugger.use_rawinput = False
        print(debugger.runcall(outer))
    """))
    native, twin = run_twins(python, f"import runpy, sys; runpy.run_path({str(script)!r}, run_name='__main__')")
    assert (native.returncode, native.stderr[-2000:]) == (0, "")
    assert native.stdout == twin.stdout
    assert f"(Pdb) --Call--\n> {PROBE_FILE}(51)call_back()\n-> def call_back(fn, x):\n(Pdb) ('look', 7)\n" \
        in native.stdout
    assert f"(Pdb) > {PROBE_FILE}(52)call_back()\n-> return fn(x)\n(Pdb) 7\n" in native.stdout
    assert native.stdout.endswith("(Pdb) 8\n")


# ---- the zero-argument super() reading the running frame ----

def test_unbound_super_init_reads_the_running_frame(no_leak):
    # super().__init__() with None as self: super gets the class alone, and
    # that super's own __init__ reads argument 0 and the __class__ cell from
    # the running frame; the method then fails at its next line.
    def case(m):
        cls = m.make_unbound(object)
        return cls(4).value, cls.__init__(None, 5)

    native, twin = each(case)
    assert native == twin
    assert native[:2] == (AttributeError, "'NoneType' object has no attribute 'value'")
    assert native[2][-1] == (PROBE_FILE, 352, "__init__")
    cls = grove_probe.make_unbound(object)
    no_leak(lambda: each(lambda m: cls.__init__(None, 5)))

"""Frames and tracebacks of compiled code: what tracebacks, sys._getframe(),
warnings, tracers, faulthandler and the recursion limit see is what they see
for the Python twin."""
import builtins
import gc
import sys
import textwrap
import traceback
import warnings

import pytest

import grove_probe
import probe

from .twins import MODULES, Countdown, each, entries, outcome, python_depth, run_twins, without_carets

PROBE_FILE = probe.__file__


def failing(exc_type=ValueError, text="from Python"):
    def fail(*args):
        raise exc_type(text)
    return fail


class Raising:
    @property
    def missing(self):
        raise RuntimeError("property failed")


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class BadFormat:
    def __format__(self, spec):
        raise LookupError(f"bad spec {spec!r}")


class FailingNamespace(type):
    """Its namespace fails to look up the names in `failing`."""

    failing = ()

    @classmethod
    def __prepare__(mcls, name, bases):
        class Namespace(dict):
            def __getitem__(self, key):
                if key in mcls.failing:
                    raise OSError(f"no {key}")
                return super().__getitem__(key)
        return Namespace()


class NoLabel(FailingNamespace):
    failing = ("LABEL",)


class Manager:
    def __enter__(self):
        return "entered"

    def __exit__(self, *exc):
        return False


def raising_values():
    yield 1
    raise EOFError("third")


def with_warnings_as_errors(fn, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return fn(*args)


FAILURES = [
    pytest.param(lambda m: m.add(1, "x"), id="add"),
    pytest.param(lambda m: m.call_back(failing(), 1), id="call_back-python"),
    pytest.param(lambda m: m.call_back(m.unbound, 0), id="call_back-native"),
    pytest.param(lambda m: m.call_back(m.call_back, 1), id="call_back-binding"),
    pytest.param(lambda m: m.fail_with_locals(1, 2), id="fail_with_locals"),
    pytest.param(lambda m: m.closure_reader(), id="closure_reader"),
    pytest.param(lambda m: m.unbound(0), id="unbound"),
    pytest.param(lambda m: m.builtin_len(5), id="builtin_len"),
    pytest.param(lambda m: m.get_default(Raising(), 0), id="get_default"),
    pytest.param(lambda m: m.has_missing(Raising()), id="has_missing"),
    pytest.param(lambda m: m.spin(BadBool()), id="spin"),
    pytest.param(lambda m: m.deep(Countdown(3)), id="deep"),
    pytest.param(lambda m: m.raise_it(ValueError("x")), id="raise_it"),
    pytest.param(lambda m: m.handle(failing(OSError, "other"), failing()), id="handle-passing"),
    pytest.param(lambda m: m.handle(failing(), failing(OSError, "inside")), id="handle-inside"),
    pytest.param(lambda m: m.handle(failing(), lambda: None), id="handle-new"),
    pytest.param(lambda m: m.with_block(Manager(), True), id="with_block"),
    pytest.param(lambda m: m.star_call(len, 5, {}), id="star_call"),
    pytest.param(lambda m: m.unpack3(raising_values()), id="unpack3"),
    pytest.param(lambda m: m.fstring(1, BadFormat()), id="fstring"),
    pytest.param(lambda m: m.make_class((), {"metaclass": NoLabel}), id="class-body"),
    pytest.param(lambda m: m.make_class((5,), {}), id="class-bases"),
    pytest.param(lambda m: m.make_class((), {})().greet(), id="class-method"),
    pytest.param(lambda m: m.make_type(5), id="make_type"),
    pytest.param(lambda m: with_warnings_as_errors(m.warn_here, "as error"), id="warn_here"),
    pytest.param(lambda m: with_warnings_as_errors(m.call_back, lambda x: warnings.warn(x, stacklevel=2), "w"),
                 id="warn-stacklevel"),
]


@pytest.mark.parametrize("case", FAILURES)
def test_traceback_entries(case):
    native, twin = each(case)
    assert native == twin
    assert native[0] != "returned"


def test_callback_sees_the_caller_frame():
    results = []
    for m in MODULES:
        here = sys._getframe()

        def look(x):
            f = sys._getframe(1)
            return (f.f_code.co_filename, f.f_lineno, f.f_code.co_name, f.f_code is m.call_back.__code__,
                    f.f_globals is vars(m), f.f_builtins is builtins.__dict__, f.f_back is here)

        results.append(m.call_back(look, 0))
    assert results[0] == results[1] == (PROBE_FILE, 52, "call_back", True, True, True, True)


def test_warnings_are_attributed_to_probe_lines():
    results = []
    for m in MODULES:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m.call_back(lambda x: warnings.warn(x, stacklevel=2), "from the callback")
            m.warn_here("from warn_here")
        results.append([(w.filename, w.lineno, w.category, str(w.message)) for w in caught])
    assert results[0] == results[1] == [
        (PROBE_FILE, 52, UserWarning, "from the callback"),
        (PROBE_FILE, 146, UserWarning, "from warn_here"),
    ]


def failed_frame(m):
    try:
        m.fail_with_locals("value", 0)
    except ValueError as exc:
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return exc, tb
    raise AssertionError("fail_with_locals returned")


def test_locals_of_the_failed_frame():
    (_, native_tb), (_, twin_tb) = (failed_frame(m) for m in MODULES)
    native, twin = native_tb.tb_frame.f_locals, twin_tb.tb_frame.f_locals
    assert native_tb.tb_lineno == twin_tb.tb_lineno == native_tb.tb_frame.f_lineno == 60
    reader, twin_reader = native.pop("reader"), twin.pop("reader")
    assert native == twin == {"a": "value", "b": 0, "cell": "value", "flag": False}
    assert reader.__qualname__ == twin_reader.__qualname__ == "fail_with_locals.<locals>.reader"
    assert reader() == twin_reader() == "value"


def test_formatted_tracebacks():
    results = []
    for m in MODULES:
        exc, _ = failed_frame(m)
        try:
            raise exc
        except ValueError:
            formatted = traceback.format_exc()
        summary = traceback.TracebackException.from_exception(exc, capture_locals=True)
        frame_locals = dict(summary.stack[-1].locals)
        frame_locals["reader"] = frame_locals["reader"].split(" at ")[0]
        captured = "".join(summary.format())
        results.append((without_carets(formatted), frame_locals, "    cell = 'value'\n" in captured))
    assert results[0] == results[1]
    formatted, frame_locals, shows_locals = results[0]
    assert f'File "{PROBE_FILE}", line 60, in fail_with_locals\n    raise ValueError(a)\n' in formatted
    assert frame_locals == {"a": "'value'", "b": "0", "cell": "'value'", "flag": "False",
                            "reader": "<function fail_with_locals.<locals>.reader"}
    assert shows_locals


def test_uncaught_exception_printer(python):
    code = """
        import importlib, sys
        m = importlib.import_module(sys.argv[1])
        m.call_back(m.unbound, 0)
    """
    native, twin = run_twins(python, code)
    assert native.returncode == twin.returncode == 1
    assert without_carets(native.stderr) == without_carets(twin.stderr)
    assert f'File "{PROBE_FILE}", line 52, in call_back\n    return fn(x)\n' in native.stderr
    assert f'File "{PROBE_FILE}", line 95, in unbound\n    return v\n' in native.stderr


def test_faulthandler_sees_the_probe_line(python):
    code = """
        import faulthandler, importlib, sys
        m = importlib.import_module(sys.argv[1])
        m.call_back(lambda x: faulthandler.dump_traceback(sys.stdout, all_threads=False), 0)
    """
    native, twin = run_twins(python, code)
    assert native.returncode == twin.returncode == 0
    assert native.stdout == twin.stdout
    assert f'File "{PROBE_FILE}", line 52 in call_back' in native.stdout


def chain(frame, depth=3, stop=None):
    out = []
    while frame is not None and frame is not stop and len(out) < depth:
        out.append((frame.f_code.co_filename, frame.f_lineno, frame.f_code.co_name))
        frame = frame.f_back
    return out


def keep_frame(m):
    return m.call_back(lambda x: sys._getframe(1), 0)


def keep_nested_frame(m):
    # The kept frame's caller, and its caller (native too), return as well.
    return m.call_back(lambda x: m.call_back(lambda y: sys._getframe(1), x), 0)


@pytest.mark.parametrize("keep", [keep_frame, keep_nested_frame])
def test_frame_kept_past_the_call(keep):
    here = sys._getframe()
    frames = [keep(m) for m in MODULES]
    chains = [chain(f, depth=10, stop=here) for f in frames]
    assert chains[0] == chains[1]
    assert chains[0][0] == (PROBE_FILE, 52, "call_back")
    assert (__file__, keep.__code__.co_firstlineno + 1 + (keep is keep_nested_frame), keep.__name__) in chains[0]
    for f in frames:
        f.clear()
    assert [chain(f, depth=10, stop=here) for f in frames] == chains
    del frames
    gc.collect()


def test_traceback_frames_kept_past_the_call():
    results = []
    for m in MODULES:
        try:
            m.call_back(failing(), "x")
        except ValueError as exc:
            frame = exc.__traceback__.tb_next.tb_frame
        before = (chain(frame), sorted(frame.f_locals))
        frame.clear()
        results.append((before, chain(frame), frame.f_locals))
        del frame
        gc.collect()
    assert results[0] == results[1]
    assert results[0][0][0][0] == (PROBE_FILE, 52, "call_back")
    assert results[0][0][1] == ["fn", "x"]


# Reading the locals of a native frame while it runs, after it returned, of a
# class body, and from tracers that walk the whole stack.
FRAME_LOCALS = {
    "running": """
        def look(x):
            f = sys._getframe(1)
            return sorted((k, type(v).__name__) for k, v in f.f_locals.items())
        print(m.call_back(look, 5))
    """,
    "returned": """
        kept = m.call_back(lambda x: sys._getframe(1), 5)
        print(kept.f_lineno, sorted(kept.f_locals))
        kept.clear()
        print(kept.f_lineno, sorted(kept.f_locals))
    """,
    "class-body": """
        seen = []
        class Namespace(dict):
            def __setitem__(self, key, value):
                seen.append((key, sys._getframe(1).f_locals is self))
                super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Namespace()
        m.make_class((), {"metaclass": Meta})
        print(sorted(set(seen)))
    """,
    "settrace": """
        seen = set()
        def tracer(frame, event, arg):
            f = frame.f_back
            while f is not None:
                names = tuple(sorted(f.f_locals))
                if f.f_code.co_name == "call_back":
                    seen.add((event, f.f_lineno, names))
                f = f.f_back
            return tracer
        sys.settrace(tracer)
        m.call_back(lambda x: x + 1, 1)
        m.call_back(lambda x: m.call_back(lambda y: y, x), 2)
        sys.settrace(None)
        print(sorted(seen))
    """,
    "setprofile": """
        seen = set()
        def profiler(frame, event, arg):
            f = frame
            while f is not None:
                names = tuple(sorted(f.f_locals))
                if f.f_code.co_name == "call_back" and f is not frame:
                    seen.add((event, f.f_lineno, names))
                f = f.f_back
        sys.setprofile(profiler)
        m.call_back(lambda x: len([x]), 1)
        sys.setprofile(None)
        print(sorted(seen))
    """,
}


@pytest.mark.parametrize("name", FRAME_LOCALS)
def test_frame_locals(python, name):
    code = "import importlib, sys\nm = importlib.import_module(sys.argv[1])\n" + textwrap.dedent(FRAME_LOCALS[name])
    native, twin = run_twins(python, code)
    assert (native.returncode, native.stderr[-2000:]) == (0, "")
    assert twin.returncode == 0
    assert native.stdout == twin.stdout


class Peek:
    """Whose __add__ and __radd__ report the calling frame."""

    def __add__(self, other):
        f = sys._getframe(1)
        return (f.f_code.co_name, f.f_lineno)

    def __radd__(self, other):
        raise TypeError("no radd")


def call_add(fn, a, b):
    return fn(a, b)


def test_frameless_function_has_no_frame():
    line = call_add.__code__.co_firstlineno + 1
    assert call_add(grove_probe.add, Peek(), 1) == call_add(probe.add, Peek(), 1) == ("add", 44)
    assert call_add(grove_probe.add_frameless, Peek(), 1) == ("call_add", line)
    here = (__file__, line, "call_add")
    native = outcome(call_add, grove_probe.add, 1, Peek())
    frameless = outcome(call_add, grove_probe.add_frameless, 1, Peek())
    assert native[2][-3:-1] == [here, (PROBE_FILE, 44, "add")]
    assert frameless[2][-2] == here and all(e[0] != PROBE_FILE for e in frameless[2])
    assert frameless[:2] == native[:2] == (TypeError, "no radd")


def test_recursion_limit():
    before = python_depth()
    for _ in range(3):
        with pytest.raises(RecursionError) as info:
            grove_probe.deep(10 ** 6)
        assert str(info.value).startswith("maximum recursion depth exceeded")
        inner = entries(info.value)[-1]
        assert inner[0] == PROBE_FILE and inner[2] == "deep"
    assert grove_probe.deep(100) == 100
    assert python_depth() == before


def test_recursion_limit_raised_very_high(python):
    code = """
        import sys, threading, grove_probe
        sys.setrecursionlimit(1000)
        def python_depth():
            def down(n):
                try:
                    return down(n + 1)
                except RecursionError:
                    return n
            return down(0)
        def through_python(n):
            return grove_probe.call_back(through_python, n + 1)
        def run(label, fn, *args):
            try:
                fn(*args)
            except RecursionError as e:
                print(label, "RecursionError", flush=True)
        before = python_depth()
        sys.setrecursionlimit(10 ** 6)
        run("native", grove_probe.deep, 10 ** 8)
        run("mixed", through_python, 0)
        threading.stack_size(4 << 20)
        thread = threading.Thread(target=run, args=("thread", grove_probe.deep, 10 ** 8))
        thread.start()
        thread.join()
        print(grove_probe.deep(500))
        sys.setrecursionlimit(1000)
        print(python_depth() == before)
    """
    result = python(code, timeout=600)
    assert (result.returncode, result.stderr[-2000:]) == (0, "")
    assert result.stdout.split("\n") == ["native RecursionError", "mixed RecursionError", "thread RecursionError",
                                         "500", "True", ""]


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="release builds do not check lines")
def test_a_line_outside_the_code_stops_a_debug_build(python):
    # line_at(n) runs its one step at line n; its code holds lines 273-274.
    result = python("""
        import grove_probe
        print(grove_probe.line_at(274), flush=True)
        grove_probe.line_at(40)
        print("not reached")
    """)
    assert result.returncode != 0
    assert result.stdout == "274\n"
    assert "line 40 is outside lines 273-274 of line_at" in result.stderr

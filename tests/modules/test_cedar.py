"""grove.cedar: the printers, the message functions, the progress record, and
how the module behaves while it is imported."""
import __future__
import _thread
import builtins
import datetime
import inspect
import io
import os
import re
import signal
import sys
import time
import traceback
import types
import typing

import pytest

import grove
import grove.cedar

MODULE = "grove.cedar"

GREEN, RED, CYAN, YELLOW, GREY, RESET = "\x1b[32m", "\x1b[31m", "\x1b[36m", "\x1b[33m", "\x1b[90m", "\x1b[0m"

# printer global -> the prefix it closes over
PRINTERS = {"print_success": GREEN, "print_error": RED, "print_info": CYAN, "print_warning": YELLOW,
            "print_debug": GREY, "print_plain": ""}


# ---- helpers and fixtures ----

@pytest.fixture
def cedar():
    """The grove.cedar that is loaded now (tests change its globals through
    monkeypatch, so they come back afterwards)."""
    return sys.modules["grove.cedar"]


def cedar_frames(exc):
    """(line, name) of each traceback entry of cedar's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == grove.cedar.__file__]


class Recorder:
    """Stands in for the module's `print`: records each call; call i raises
    failures[i] when that is an exception."""
    def __init__(self, *failures):
        self.calls = []
        self.handled = []
        self.failures = list(failures)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.handled.append(sys.exc_info()[1])
        if self.failures:
            failure = self.failures.pop(0)
            if failure is not None:
                raise failure


@pytest.fixture
def out(cedar, monkeypatch):
    """A recorder bound to cedar's print global."""
    recorder = Recorder()
    monkeypatch.setattr(cedar, "builtin_print", recorder)
    return recorder


@pytest.fixture
def colour(cedar, monkeypatch):
    """colour(on): the printers' colour test answers `on`."""
    def set_colour(on):
        monkeypatch.setattr(cedar, "color_enabled", lambda: on)
    return set_colour


class Clock:
    """Stands in for the module `time`: time() gives the values in turn and
    then keeps giving the last one."""
    def __init__(self, *values):
        self.values = list(values)
        self.reads = 0

    def set(self, *values):
        self.values = list(values)

    def time(self):
        self.reads += 1
        return self.values.pop(0) if len(self.values) > 1 else self.values[0]


@pytest.fixture
def clock(cedar, monkeypatch):
    fake = Clock(0.0)
    monkeypatch.setattr(cedar, "time", fake)
    return fake


class Stdout:
    """A stand-in for sys.stdout with an encoding and a tty answer."""
    def __init__(self, encoding="utf-8", tty=False):
        self.encoding = encoding
        self.tty = tty

    def isatty(self):
        return self.tty


def unicode_error():
    return UnicodeEncodeError("ascii", "caf\xe9", 3, 4, "ordinal not in range(128)")


def raises(error, call, *args, **kwargs):
    """The exception that call(*args, **kwargs) raises (of type `error`)."""
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    assert type(info.value) is error
    return info.value


# ---- the module's objects ----

def test_module_globals(cedar):
    assert cedar.__doc__ is None and cedar.__cached__ is None
    assert cedar.__spec__.origin == cedar.__file__ and cedar.__spec__.has_location is True
    assert cedar.__file__ == os.path.join(os.path.dirname(cedar.__loader__.path), "cedar.py")
    assert cedar.annotations is __future__.annotations
    assert (cedar.os, cedar.sys, cedar.re, cedar.time) == (os, sys, re, time)
    assert cedar.builtin_print is builtins.print
    assert cedar.timedelta is datetime.timedelta and cedar.Any is typing.Any
    assert (cedar.GREEN, cedar.RED, cedar.CYAN, cedar.YELLOW, cedar.GREY, cedar.RESET, cedar.PLAIN) == (
        GREEN, RED, CYAN, YELLOW, GREY, RESET, "")
    assert cedar.SUMMARY_PATTERN.search('"message": "x"') and cedar.ERROR_LINE_PATTERN.search("KeyError: 1")


# name -> (first line, flags, signature, varnames, freevars)
FUNCTIONS = {
    "echo": (7, 0x100000F, "(*args: 'object', **kwargs: 'object') -> 'None'", ("args", "kwargs", "line", "safe"), ()),
    "color_enabled": (29, 0x1000003, "() -> 'bool'", ("forced",), ()),
    "make_printer": (36, 0x1000003, "(prefix: 'str') -> 'Callable[..., None]'", ("prefix", "printer"), ()),
    "extract_summary": (69, 0x1000003, "(text: 'str', *, tail: 'int' = 80) -> 'str'", ("text", "tail", "match"), ()),
    "prefix_for_code": (78, 0x1000003, "(code: 'int') -> 'str'", ("code",), ()),
    "report_status": (87, 0x1000003,
                      "(message: 'str', code: 'Any', detail: 'str | None' = None, hint: 'str | None' = None) -> 'None'",
                      ("message", "code", "detail", "hint", "number", "prefix", "printer", "text"), ()),
    "print_info": (38, 0x100000F, "(*args, **kwargs)", ("args", "kwargs", "line"), ("prefix",)),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions(cedar, name):
    line, flags, signature, varnames, freevars = FUNCTIONS[name]
    fn = getattr(cedar, name)
    code = fn.__code__
    qualname = "make_printer.<locals>.printer" if name.startswith("print_") else name
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (qualname.rpartition(".")[2], qualname,
                                                                          "grove.cedar", None)
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (cedar.__file__, line, flags)
    assert (code.co_varnames, code.co_freevars) == (varnames, freevars)
    assert str(inspect.signature(fn)) == signature


def test_printers_are_distinct_closures(cedar):
    printers = [getattr(cedar, name) for name in PRINTERS]
    assert len({id(p) for p in printers}) == 6
    assert [p.__closure__[0].cell_contents for p in printers] == list(PRINTERS.values())
    assert all(p.__annotations__ == {} and p.__defaults__ is None for p in printers)
    made = cedar.make_printer(">> ")
    assert made is not cedar.make_printer(">> ") and made.__code__ is cedar.print_info.__code__
    assert made.__globals__ is vars(cedar)


def test_progress_class(cedar):
    cls = cedar.Progress
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("Progress", "Progress", "grove.cedar")
    assert set(vars(cls)) - {"__dict__", "__weakref__", "__doc__"} == {"__module__", "__init__", "update", "render"}
    for name, line, signature in [("__init__", 121, "(self, label: 'str') -> 'None'"),
                                  ("update", 130, "(self, remaining, status)"),
                                  ("render", 165, "(self) -> 'str'")]:
        method = vars(cls)[name]
        assert method.__qualname__ == f"Progress.{name}" and method.__code__.co_firstlineno == line
        assert str(inspect.signature(method)) == signature


def test_each_function_owns_its_dictionaries(cedar, fresh_import, monkeypatch):
    # Changing one function's annotations or keyword defaults reaches
    # neither the constants nor the functions of a new import.
    monkeypatch.setitem(cedar.extract_summary.__kwdefaults__, "tail", 3)
    monkeypatch.setitem(cedar.report_status.__annotations__, "message", "bytes")
    assert cedar.extract_summary("abcdef") == "def"
    again = fresh_import()
    assert again.extract_summary.__kwdefaults__ == {"tail": 80}
    assert again.report_status.__annotations__["message"] == "str"
    assert again.extract_summary("x" * 100) == "x" * 80


# ---- echo ----

class Shown:
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (("",), {"flush": True})),
    (("a", 1, None, Shown()), {}, (("a 1 None shown",), {"flush": True})),
    # The caller's flush is kept; other keywords pass through.
    (("x",), {"flush": False, "end": "", "sep": "-"}, (("x",), {"flush": False, "end": "", "sep": "-"})),
    # Text goes out as given, control characters included.
    (("\x1b[2J", "\r\n"), {}, (("\x1b[2J \r\n",), {"flush": True})),
])
def test_echo_hands_one_line_over(cedar, out, args, kwargs, expected):
    assert cedar.echo(*args, **kwargs) is None
    assert out.calls == [expected]


@pytest.mark.parametrize("text, encoding, retried", [
    ("caf\xe9 \u2713", "ascii", "caf? ?"),
    ("caf\xe9 \u2713", "latin-1", "caf\xe9 ?"),
    # No encoding named: UTF-8, which encodes everything but lone surrogates.
    ("caf\xe9 \u2713", None, "caf\xe9 \u2713"),
    ("caf\xe9 \u2713", "", "caf\xe9 \u2713"),
    ("a\udcff", None, "a?"),
])
def test_unencodable_line_is_handed_over_reencoded(cedar, out, monkeypatch, text, encoding, retried):
    monkeypatch.setattr(sys, "stdout", Stdout(encoding))
    first = unicode_error()
    out.failures = [first]
    cedar.echo(text, end="|")
    assert out.calls == [((text,), {"end": "|", "flush": True}), ((retried,), {"end": "|", "flush": True})]
    # The retry runs while the first failure is being handled.
    assert out.handled == [None, first]


class AsciiOnly:
    """A stream that can write only ASCII, whatever its encoding says."""
    def __init__(self, encoding):
        self.encoding = encoding
        self.written = []

    def write(self, text):
        text.encode("ascii")
        self.written.append(text)

    def flush(self):
        pass


def test_streams_that_cannot_encode(cedar, monkeypatch):
    # A real text stream: the fallback writes what its encoding can hold.
    buffer = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(buffer, encoding="ascii"))
    cedar.echo("caf\xe9", "\u2713")
    assert buffer.getvalue() == b"caf? ?\n"

    # A stream that misnames its encoding fails the retry too; that failure
    # propagates, the first one as its context.
    stream = AsciiOnly("utf-8")
    monkeypatch.setattr(sys, "stdout", stream)
    error = raises(UnicodeEncodeError, cedar.echo, "caf\xe9")
    assert isinstance(error.__context__, UnicodeEncodeError) and error.__context__ is not error
    assert cedar_frames(error) == [(16, "echo")]
    assert cedar_frames(error.__context__) == [(12, "echo")]
    cedar.echo("plain")
    assert stream.written == ["plain", "\n"]


def test_other_failures_are_retried_once_with_the_same_line(cedar, out):
    first = OSError("busy")
    out.failures = [first]
    cedar.echo("caf\xe9", sep="")
    assert out.calls == [(("caf\xe9",), {"sep": "", "flush": True})] * 2
    assert out.handled == [None, first]

    out.calls.clear()
    out.failures = [OSError("busy"), ValueError("still busy")]
    error = raises(ValueError, cedar.echo, "x")
    assert type(error.__context__) is OSError and cedar_frames(error) == [(18, "echo")]
    assert len(out.calls) == 2


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), SystemExit(2)])
def test_base_exceptions_are_not_retried(cedar, out, failure):
    out.failures = [failure]
    error = raises(type(failure), cedar.echo, "x")
    assert error is failure and cedar_frames(error) == [(12, "echo")]
    assert len(out.calls) == 1


class EncodingReads(Stdout):
    """sys.stdout whose encoding gives the next answer at each read (an
    exception is raised)."""
    def __init__(self, *answers):
        self.answers = list(answers)

    @property
    def encoding(self):
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.mark.parametrize("stdout, error, line", [
    (None, AttributeError, 14),                                   # no stream at all
    (EncodingReads(RuntimeError("gone")), RuntimeError, 14),
    (EncodingReads("ascii", RuntimeError("gone")), RuntimeError, 15),   # the encoding is read twice
    (Stdout(encoding=5), TypeError, 14),                          # str.encode wants a str
    (EncodingReads("ascii", "no-such-codec"), LookupError, 14),   # decoded with the second reading
])
def test_fallback_failures(cedar, out, monkeypatch, stdout, error, line):
    monkeypatch.setattr(sys, "stdout", stdout)
    out.failures = [unicode_error()]
    exc = raises(error, cedar.echo, "caf\xe9")
    assert cedar_frames(exc) == [(line, "echo")]
    assert type(exc.__context__) is UnicodeEncodeError
    assert len(out.calls) == 1


class BadText:
    def __str__(self):
        raise RuntimeError("no text")


def test_echo_failures_before_writing(cedar, out, monkeypatch):
    exc = raises(RuntimeError, cedar.echo, "a", BadText())
    assert cedar_frames(exc) == [(10, "echo")] and out.calls == []
    # Without the print global the first call fails with NameError, which
    # the second handler catches; its retry fails the same way.
    monkeypatch.delattr(cedar, "builtin_print")
    exc = raises(NameError, cedar.echo, "x")
    assert str(exc) == "name 'builtin_print' is not defined"
    assert cedar_frames(exc) == [(18, "echo")] and type(exc.__context__) is NameError


# ---- color_enabled ----

@pytest.mark.parametrize("tty, force_color, clicolor_force, expected", [
    (True, "0", "0", True),
    (False, None, None, False),
    # The stripped FORCE_COLOR itself when it is more than zeros.
    (False, "1", None, "1"),
    (False, "02", None, "2"),
    (False, "000", None, False),
    (False, "", "1", True),
    (False, "0", "01", True),
    (False, None, "0", False),
])
def test_color_enabled(cedar, monkeypatch, tty, force_color, clicolor_force, expected):
    monkeypatch.setattr(sys, "stdout", Stdout(tty=tty))
    for name, value in [("FORCE_COLOR", force_color), ("CLICOLOR_FORCE", clicolor_force)]:
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    result = cedar.color_enabled()
    assert result == expected and type(result) is type(expected)


def test_color_enabled_without_stdout(cedar, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    exc = raises(AttributeError, cedar.color_enabled)
    assert cedar_frames(exc) == [(31, "color_enabled")]


# ---- the printers ----

@pytest.mark.parametrize("on", [True, False], ids=["colour", "no colour"])
@pytest.mark.parametrize("name", PRINTERS)
def test_printers(cedar, out, colour, name, on):
    colour(on)
    getattr(cedar, name)("a", 1, end="")
    prefix = PRINTERS[name]
    line = f"{prefix}a 1{RESET}" if on and prefix else "a 1"
    assert out.calls == [((line,), {"end": "", "flush": True})]


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __format__(self, spec):
        return "<truth>"


@pytest.mark.parametrize("prefix, on, expected", [
    (">> ", True, f">> x{RESET}"),
    (0, True, "x"),                   # a false prefix: the bare line
    (Truth(True), True, f"<truth>x{RESET}"),
    (Truth(RuntimeError("asked")), False, "x"),   # asked only when colour is on
])
def test_made_printers(cedar, out, colour, prefix, on, expected):
    colour(on)
    cedar.make_printer(prefix)("x", flush=False)
    assert out.calls == [((expected,), {"flush": False})]


def test_printers_read_the_globals_at_each_call(cedar, out, colour, monkeypatch):
    colour(True)
    monkeypatch.setattr(cedar, "RESET", 7)
    seen = []
    monkeypatch.setattr(cedar, "echo", lambda *a, **kw: seen.append((a, kw)))
    cedar.print_error("x")
    assert seen == [((f"{RED}x7",), {"flush": True})] and out.calls == []


@pytest.mark.parametrize("change, on, error, message, line", [
    (lambda p, m: m.delattr(sys.modules["grove.cedar"], "color_enabled"), True, NameError,
     "name 'color_enabled' is not defined", 42),
    (lambda p, m: m.delattr(sys.modules["grove.cedar"], "echo"), True, NameError, "name 'echo' is not defined", 44),
    (lambda p, m: m.delattr(sys.modules["grove.cedar"], "echo"), False, NameError, "name 'echo' is not defined", 46),
    (lambda p, m: m.delattr(sys.modules["grove.cedar"], "RESET"), True, NameError, "name 'RESET' is not defined", 44),
    (lambda p, m: m.delattr(p.__closure__[0], "cell_contents"), True, NameError,
     "cannot access free variable 'prefix' where it is not associated with a value in enclosing scope", 42),
    (lambda p, m: m.setattr(p.__closure__[0], "cell_contents", Truth(ValueError("no truth"))), True, ValueError,
     "no truth", 42),
])
def test_printer_failures(cedar, out, colour, monkeypatch, change, on, error, message, line):
    colour(on)
    printer = cedar.make_printer(">> ")
    change(printer, monkeypatch)
    exc = raises(error, printer, "x")
    assert str(exc) == message and cedar_frames(exc) == [(line, "printer")]
    assert out.calls == []


def test_empty_prefix_cell_is_not_read_without_colour(cedar, out, colour):
    colour(False)
    printer = cedar.make_printer(">> ")
    del printer.__closure__[0].cell_contents
    printer("x")
    assert out.calls == [(("x",), {"flush": True})]


# ---- extract_summary ----

TRACEBACK = 'Traceback (most recent call last):\n  File "x.py", line 1\n    raise ValueError(1)\nValueError: bad  \n'


@pytest.mark.parametrize("text, kwargs, expected", [
    ('{"message": "disk full", "code": 5}', {}, "disk full"),
    ('{"message" : "say \\"hi\\""}', {}, 'say \\"hi\\"'),
    (TRACEBACK, {}, "ValueError: bad"),
    (TRACEBACK + '{"message": "first"}', {}, "first"),        # the message wins
    ("x" * 100, {}, "x" * 80),
    ("abcdef", {"tail": 2}, "ef"),
    ("abcdef", {"tail": 0}, "abcdef"),                       # text[-0:] is the whole text
    ("abc", {}, "abc"),
    (["a", "b", "c"], {"tail": 2}, ["b", "c"]),               # anything a pattern finds nothing in
])
def test_extract_summary(cedar, monkeypatch, text, kwargs, expected):
    if not isinstance(text, str):
        never = types.SimpleNamespace(search=lambda value: None)
        monkeypatch.setattr(cedar, "SUMMARY_PATTERN", never)
        monkeypatch.setattr(cedar, "ERROR_LINE_PATTERN", never)
    assert cedar.extract_summary(text, **kwargs) == expected


class Pattern:
    """A pattern stand-in: search() records its argument and answers `match`."""
    def __init__(self, match):
        self.match, self.seen = match, []

    def search(self, text):
        self.seen.append(text)
        return self.match


class Match:
    def __init__(self, value, truth=True):
        self.value, self.truth = value, truth

    def __bool__(self):
        return self.truth

    def group(self, n):
        return (n, self.value)


@pytest.mark.parametrize("first, second, expected, consulted", [
    (Match("a"), Match("b"), (1, "a"), False),
    (Match("a", truth=False), Match("b"), (1, "b"), True),
    (None, Match("b", truth=False), "text", True),
])
def test_extract_summary_consults_the_patterns_in_order(cedar, monkeypatch, first, second, expected, consulted):
    patterns = Pattern(first), Pattern(second)
    monkeypatch.setattr(cedar, "SUMMARY_PATTERN", patterns[0])
    monkeypatch.setattr(cedar, "ERROR_LINE_PATTERN", patterns[1])
    assert cedar.extract_summary("text", tail=4) == expected
    assert patterns[0].seen == ["text"] and patterns[1].seen == (["text"] if consulted else [])


@pytest.mark.parametrize("args, kwargs, change, error, message, line", [
    ((None,), {}, None, TypeError, "expected string or bytes-like object, got 'NoneType'", 70),
    (("x",), {}, "SUMMARY_PATTERN", NameError, "name 'SUMMARY_PATTERN' is not defined", 70),
    (("x",), {}, "ERROR_LINE_PATTERN", NameError, "name 'ERROR_LINE_PATTERN' is not defined", 73),
    (("x",), {"tail": "2"}, None, TypeError, "bad operand type for unary -: 'str'", 76),
    (("x",), {"tail": None}, None, TypeError, "bad operand type for unary -: 'NoneType'", 76),
])
def test_extract_summary_failures(cedar, monkeypatch, args, kwargs, change, error, message, line):
    if change:
        monkeypatch.delattr(cedar, change)
    exc = raises(error, cedar.extract_summary, *args, **kwargs)
    assert str(exc) == message and cedar_frames(exc) == [(line, "extract_summary")]


def test_extract_summary_tail_is_keyword_only(cedar):
    exc = raises(TypeError, cedar.extract_summary, "x", 5)
    assert str(exc) == "extract_summary() takes 1 positional argument but 2 were given"


# ---- prefix_for_code ----

@pytest.mark.parametrize("code, expected", [
    (-1, GREEN), (0, GREEN), (True, GREEN), (399, GREEN), (399.9, GREEN),
    (400, YELLOW), (450, YELLOW), (499.5, YELLOW),
    (500, RED), (10 ** 30, RED), (float("inf"), RED),
])
def test_prefix_for_code(cedar, code, expected):
    assert cedar.prefix_for_code(code) == expected


def test_prefix_for_code_reads_the_globals(cedar, monkeypatch):
    monkeypatch.setattr(cedar, "GREEN", "ok ")
    monkeypatch.delattr(cedar, "RED")
    assert (cedar.prefix_for_code(1), cedar.prefix_for_code(401)) == ("ok ", YELLOW)
    exc = raises(NameError, cedar.prefix_for_code, 501)
    assert cedar_frames(exc) == [(84, "prefix_for_code")]
    monkeypatch.delattr(cedar, "GREEN")
    assert cedar_frames(raises(NameError, cedar.prefix_for_code, 1)) == [(81, "prefix_for_code")]


@pytest.mark.parametrize("code, message", [
    ("200", "'<' not supported between instances of 'str' and 'int'"),
    (None, "'<' not supported between instances of 'NoneType' and 'int'"),
])
def test_prefix_for_code_needs_a_number(cedar, code, message):
    exc = raises(TypeError, cedar.prefix_for_code, code)
    assert str(exc) == message and cedar_frames(exc) == [(80, "prefix_for_code")]


# ---- report_status ----

class Printers:
    """Stands in for make_printer: records each printer made and its calls."""
    def __init__(self):
        self.made = []

    def __call__(self, prefix):
        calls = []
        self.made.append((prefix, calls))
        return lambda *args, **kwargs: calls.append(args)


class Number:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def __format__(self, spec):
        return "number"


@pytest.mark.parametrize("args, prefix, lines", [
    (("Saved", 200), GREEN, [("status: Saved (code 200)",)]),
    (("Busy", "503", "queue full", "retry later"), RED,
     [("status: Busy (code 503) - queue full",), ("hint:", "retry later")]),
    (("Half", 450.7, 3), YELLOW, [("status: Half (code 450.7) - 3",)]),
    # A code that int() refuses counts as 0 and is still shown as given.
    (("Odd", "word"), GREEN, [("status: Odd (code word)",)]),
    (("Odd", None, None, "look"), GREEN, [("status: Odd (code None)",), ("hint:", "look")]),
    (("Odd", Number(ValueError("no")), "", 0), GREEN, [("status: Odd (code number)",)]),
    (("Odd", Number(600)), RED, [("status: Odd (code number)",)]),
])
def test_report_status(cedar, monkeypatch, args, prefix, lines):
    printers = Printers()
    monkeypatch.setattr(cedar, "make_printer", printers)
    assert cedar.report_status(*args) is None
    assert printers.made == [(prefix, lines)]


def test_report_status_prints_through_a_printer(cedar, out, colour):
    colour(True)
    cedar.report_status(message="Gone", code=404, detail="no such page", hint="check the name")
    assert out.calls == [((f"{YELLOW}status: Gone (code 404) - no such page{RESET}",), {"flush": True}),
                         ((f"{YELLOW}hint: check the name{RESET}",), {"flush": True})]


class BadFormat:
    def __format__(self, spec):
        raise RuntimeError("no format")


@pytest.mark.parametrize("args, missing, error, line, printed", [
    (("m", Number(KeyboardInterrupt())), None, KeyboardInterrupt, 90, []),   # only Exception counts as 0
    (("m", 1), "prefix_for_code", NameError, 95, []),
    (("m", 1), "make_printer", NameError, 96, []),
    ((BadFormat(), 1), None, RuntimeError, 99, [[]]),
    (("m", 1, BadFormat()), None, RuntimeError, 101, [[]]),
    # The message goes out before the hint is looked at.
    (("m", 1, "d", Truth(ValueError("no truth"))), None, ValueError, 105, [[("status: m (code 1) - d",)]]),
])
def test_report_status_failures(cedar, monkeypatch, args, missing, error, line, printed):
    printers = Printers()
    monkeypatch.setattr(cedar, "make_printer", printers)
    if missing:
        monkeypatch.delattr(cedar, missing)
    exc = raises(error, cedar.report_status, *args)
    assert cedar_frames(exc) == [(line, "report_status")]
    assert [calls for _, calls in printers.made] == printed


def test_report_status_printer_failures(cedar, monkeypatch):
    def make(prefix):
        def printer(*args):
            if args[0] == "hint:":
                raise OSError("closed")
        return printer

    monkeypatch.setattr(cedar, "make_printer", make)
    exc = raises(OSError, cedar.report_status, "m", 1, None, "h")
    assert cedar_frames(exc) == [(107, "report_status")]


# ---- Progress ----

FRESH = {"label": "job", "started": None, "remaining": None, "updated": None, "rate": 0.0, "fraction": None,
         "status": None}


def test_init_sets_seven_attributes_in_order(cedar):
    assert list(vars(cedar.Progress("job")).items()) == list(FRESH.items())


# Each case: updates (time, remaining, status) in order, then the
# attributes that change from FRESH.
UPDATES = [
    ("first value", [(100, 50, None)],
     {"started": 100, "updated": 100, "remaining": 50}),
    ("falls", [(100, 100, "a"), (110, 80, None)],
     {"started": 100, "updated": 110, "remaining": 80, "status": "a", "rate": 0.7 * 0.0 + 0.3 * 2.0}),
    ("falls twice", [(100, 100, "a"), (110, 80, "b"), (115, 70, "")],
     {"started": 100, "updated": 115, "remaining": 70, "status": "b",
      "rate": 0.7 * (0.7 * 0.0 + 0.3 * 2.0) + 0.3 * 2.0}),
    ("rises", [(100, 100, None), (110, 80, None), (120, 90, None)],
     {"started": 100, "updated": 120, "remaining": 90, "rate": (0.7 * 0.0 + 0.3 * 2.0) * 0.7}),
    ("stays", [(100, 100, None), (110, 80, None), (120, 80, "c")],
     {"started": 100, "updated": 120, "remaining": 80, "status": "c", "rate": 0.3 * 2.0}),
    # Time that stands still or goes back leaves the rate alone.
    ("same time", [(100, 100, None), (100, 10, "d")],
     {"started": 100, "updated": 100, "remaining": 10, "status": "d"}),
    ("time goes back", [(100, 100, None), (90, 10, None)],
     {"started": 100, "updated": 90, "remaining": 10}),
    ("float values", [(0.5, 10.0, None), (1.0, 9.5, None)],
     {"started": 0.5, "updated": 1.0, "remaining": 9.5, "rate": 0.7 * 0.0 + 0.3 * (0.5 / 0.5)}),
]


@pytest.mark.parametrize("updates, changed", [case[1:] for case in UPDATES], ids=[case[0] for case in UPDATES])
def test_update(cedar, clock, updates, changed):
    progress = cedar.Progress("job")
    for now, remaining, status in updates:
        clock.set(now)
        assert progress.update(remaining, status) is None
    assert vars(progress) == {**FRESH, **changed}
    assert clock.reads == len(updates)


def test_update_without_a_previous_value_keeps_the_rate(cedar, clock):
    progress = cedar.Progress("job")
    clock.set(100)
    progress.update(100, None)
    progress.rate, progress.remaining = 5.0, None
    clock.set(110)
    progress.update(80, None)
    assert (progress.rate, progress.remaining, progress.updated) == (5.0, 80, 110)


class Rate:
    """A rate that logs the arithmetic done with it."""
    def __init__(self, log):
        self.log = log

    def __rmul__(self, other):
        self.log.append(("rmul", other))
        return self

    def __mul__(self, other):
        self.log.append(("mul", other))
        return self

    def __imul__(self, other):
        self.log.append(("imul", other))
        return self

    def __add__(self, other):
        self.log.append(("add", other))
        return "smoothed"


@pytest.mark.parametrize("remaining, log, smoothed", [
    (80, [("rmul", 0.7), ("add", 0.3 * 2.0)], True),    # 0.7 * rate + 0.3 * sample
    (120, [("imul", 0.7)], False),                       # rate *= 0.7, stored back
])
def test_rate_arithmetic_order(cedar, clock, remaining, log, smoothed):
    progress = cedar.Progress("job")
    clock.set(100)
    progress.update(100, None)
    seen = []
    rate = progress.rate = Rate(seen)
    clock.set(110)
    progress.update(remaining, None)
    assert seen == log
    assert progress.rate == "smoothed" if smoothed else progress.rate is rate


def read_only(cedar, name):
    """A Progress subclass whose attribute `name` refuses assignment (reads
    give what the instance dictionary holds)."""
    def refuse(obj, value):
        raise AttributeError(f"{name} is read-only")

    return type("Locked", (cedar.Progress,), {name: property(lambda obj: vars(obj).get(name), refuse)})


FED = {"started": 100, "updated": 100, "remaining": 10, "rate": 0.0}


# (read-only attribute, instance attributes, the value given, the error, its line)
@pytest.mark.parametrize("locked, attrs, value, error, line", [
    (None, FED, "x", TypeError, 147),                        # int - str
    (None, {}, 5, AttributeError, 134),                      # __init__ never ran
    (None, {**FED, "updated": None}, 5, TypeError, 146),
    (None, {**FED, "remaining": "ten"}, 5, TypeError, 147),
    ("started", {}, 5, AttributeError, 135),
    ("status", {"started": None}, 5, AttributeError, 139),
    ("rate", FED, 1, AttributeError, 152),
    ("rate", FED, 20, AttributeError, 155),
    ("remaining", FED, 1, AttributeError, 160),
    ("status", FED, 1, AttributeError, 163),
])
def test_update_failures(cedar, clock, locked, attrs, value, error, line):
    cls = read_only(cedar, locked) if locked else cedar.Progress
    progress = cls.__new__(cls)
    vars(progress).update(attrs)
    clock.set(110)
    exc = raises(error, progress.update, value, "s")
    assert cedar_frames(exc) == [(line, "update")]


def test_update_without_the_time_module(cedar, monkeypatch):
    monkeypatch.delattr(cedar, "time")
    exc = raises(NameError, cedar.Progress("job").update, 5, None)
    assert str(exc) == "name 'time' is not defined" and cedar_frames(exc) == [(131, "update")]


def fed(cedar, remaining=12345, rate=2.5, started=1000.0, status="copying", fraction=None, label="build"):
    progress = cedar.Progress(label)
    vars(progress).update(started=started, updated=started, remaining=remaining, rate=rate, status=status,
                          fraction=fraction)
    return progress


RENDERS = [
    ("estimate", {}, 1125.7, "progress | build | 12,345 left | copying | elapsed 0:02:05 | ETA 1:22:18"),
    ("fraction shown", {"fraction": 0.456, "remaining": 2.5}, 1000.0,
     "progress | build | 2.5 left | copying | elapsed 0:00:00 | ETA 0:00:01 | done 46%"),
    # Rates not above the floor give no estimate: "estimating" for the
    # first ten seconds, "unknown" from then on.
    ("slow start", {"rate": 0.001}, 1009.99, "progress | build | 12,345 left | copying | elapsed 0:00:09 | "
                                             "ETA estimating"),
    ("slow after", {"rate": 0.0}, 1010.0, "progress | build | 12,345 left | copying | elapsed 0:00:10 | ETA unknown"),
    # False pieces are left out: None, empty strings, a zero fraction.
    ("empty pieces", {"status": "", "label": "", "fraction": 0.0, "remaining": 0}, 1001.0,
     "progress | 0 left | elapsed 0:00:01 | ETA 0:00:00"),
    ("true values", {"status": "s", "fraction": 1, "remaining": 10, "rate": 1e9}, 1000.0,
     "progress | build | 10 left | s | elapsed 0:00:00 | ETA 0:00:00 | done 100%"),
]


@pytest.mark.parametrize("attrs, now, expected", [case[1:] for case in RENDERS], ids=[case[0] for case in RENDERS])
def test_render(cedar, clock, attrs, now, expected):
    progress = fed(cedar, **attrs)
    before = dict(vars(progress))
    clock.set(5.0, now)    # the default of `started` is read first, then the time itself
    assert progress.render() == expected
    assert vars(progress) == before and clock.reads == 2


def test_render_through_updates(cedar, clock):
    progress = cedar.Progress("sync")
    clock.set(50)
    progress.update(1000, "listing")
    clock.set(60)
    progress.update(900, None)
    clock.set(0, 62)
    # rate 0.3 * 10 = 3.0 per second: 900 / 3 s to go
    assert progress.render() == "progress | sync | 900 left | listing | elapsed 0:00:12 | ETA 0:05:00"


def test_render_falls_back_to_defaults(cedar, clock):
    # An object of the class on which __init__ never ran: remaining 0, the
    # initial rate and the first clock reading as the start.
    bare = cedar.Progress.__new__(cedar.Progress)
    clock.set(500.0, 500.9)
    exc = raises(AttributeError, bare.render)
    assert str(exc) == "'Progress' object has no attribute 'label'" and cedar_frames(exc) == [(185, "render")]
    bare.label = "bare"
    clock.set(500.0, 500.9)
    assert bare.render() == "progress | bare | 0 left | elapsed 0:00:00 | ETA estimating"


class Status:
    """An attribute whose reads raise `error` (and whose stores do nothing)."""
    def __init__(self, error):
        self.error = error

    def __get__(self, obj, owner):
        raise self.error

    def __set__(self, obj, value):
        pass


@pytest.mark.parametrize("error, rendered", [
    (AttributeError("absent"), "progress | build | 12,345 left | elapsed 0:00:00 | ETA 1:22:18"),
    (RuntimeError("broken"), None),
])
def test_render_defaults_only_for_attribute_errors(cedar, clock, error, rendered):
    cls = type("Watched", (cedar.Progress,), {"status": Status(error)})
    progress = cls("build")
    vars(progress).update(started=1000.0, remaining=12345, rate=2.5)
    clock.set(1000.0)
    if rendered is None:
        exc = raises(type(error), progress.render)
        assert exc is error and cedar_frames(exc) == [(174, "render")]
    else:
        assert progress.render() == rendered


@pytest.mark.parametrize("attrs, now, error, message, line", [
    # Set up but never fed: the start is None, so the default does not apply.
    ("unfed", 1000.0, TypeError, "unsupported operand type(s) for -: 'float' and 'NoneType'", 176),
    ({}, float("nan"), ValueError, "cannot convert float NaN to integer", 176),
    ({"remaining": float("inf")}, 1000.0, OverflowError, "cannot convert float infinity to integer", 179),
    ({"remaining": "many"}, 1000.0, TypeError, "unsupported operand type(s) for /: 'str' and 'float'", 179),
    ({"rate": "fast"}, 1000.0, TypeError, "'>' not supported between instances of 'str' and 'float'", 178),
    ({"remaining": None}, 1000.0, TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'", 179),
    ({"fraction": 0.5, "remaining": "x", "rate": 0.0}, 1000.0, ValueError,
     "Cannot specify ',' with 's'.", 186),
    ({"fraction": "half"}, 1000.0, ValueError, "Unknown format code '%' for object of type 'str'", 190),
    # Pieces that are true but not text fail the join.
    ({"label": 5}, 1000.0, TypeError, "sequence item 1: expected str instance, int found", 192),
    ({"status": ["x"]}, 1000.0, TypeError, "sequence item 3: expected str instance, list found", 192),
])
def test_render_failures(cedar, clock, attrs, now, error, message, line):
    progress = cedar.Progress("job") if attrs == "unfed" else fed(cedar, **attrs)
    clock.set(now)
    exc = raises(error, progress.render)
    assert str(exc) == message and cedar_frames(exc) == [(line, "render")]


@pytest.mark.parametrize("missing, line", [("time", 172), ("timedelta", 176)])
def test_render_missing_globals(cedar, monkeypatch, missing, line):
    monkeypatch.delattr(cedar, missing)
    exc = raises(NameError, fed(cedar).render)
    assert str(exc) == f"name '{missing}' is not defined" and cedar_frames(exc) == [(line, "render")]


# ---- the generator expression of render ----

class Piece:
    """A status piece whose truth test looks at the frame that asks."""
    def __init__(self, answer):
        self.answer = answer
        self.asked = []

    def __bool__(self):
        frame = sys._getframe(1)
        code = frame.f_code
        self.asked.append({"name": code.co_name, "qualname": code.co_qualname, "line": frame.f_lineno,
                           "generator": bool(code.co_flags & 0x20), "varnames": code.co_varnames,
                           "caller": (frame.f_back.f_code.co_name, frame.f_back.f_lineno)})
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def __str__(self):
        return "piece"


def test_generator_expression_filters_the_pieces(cedar, clock):
    clock.set(1000.0)
    piece = Piece(False)
    assert fed(cedar, status=piece).render() == "progress | build | 12,345 left | elapsed 0:00:00 | ETA 1:22:18"
    # The test runs in the generator's own frame, called from render's.
    assert piece.asked == [{"name": "<genexpr>", "qualname": "Progress.render.<locals>.<genexpr>", "line": 192,
                            "generator": True, "varnames": (".0", "piece"), "caller": ("render", 192)}]


def test_generator_expression_failure(cedar, clock):
    clock.set(1000.0)
    failure = ZeroDivisionError("no truth")
    piece = Piece(failure)
    exc = raises(ZeroDivisionError, fed(cedar, status=piece).render)
    assert exc is failure and cedar_frames(exc) == [(192, "render"), (192, "<genexpr>")]
    # The generator's frame shows the piece it tested, not its iterator.
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_name != "<genexpr>":
        tb = tb.tb_next
    assert tb.tb_frame.f_locals == {"piece": piece}
    # Truth by length: an empty list is left out.
    assert fed(cedar, status=[]).render() == "progress | build | 12,345 left | elapsed 0:00:00 | ETA 1:22:18"


def test_generator_expression_gives_the_interpreter_its_periodic_chance(cedar, monkeypatch):
    # Reading `status` makes a signal pending (the record's own number), and
    # nothing looks at it until the pieces are filtered: no Python code runs
    # and no text is made of an int or a timedelta (which would look), so
    # only the generator expression's periodic check runs the handler.
    class Interrupted(Exception):
        pass

    def handler(*args):
        raise Interrupted

    class Interrupting(int, cedar.Progress):
        status = property(_thread.interrupt_main)

    monkeypatch.setattr(cedar, "timedelta", "0:00:00".format)
    progress = int.__new__(Interrupting, signal.SIGUSR1)  # without __init__, which sets status
    vars(progress).update(label="job", started=time.time(), updated=None, remaining=2.5, rate=0.0, fraction=None)
    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        exc = raises(Interrupted, progress.render)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert cedar_frames(exc) == [(192, "render"), (192, "<genexpr>")]


# ---- leaks ----

def test_calls_leak_nothing(cedar, out, clock, colour, monkeypatch, no_leak):
    colour(True)
    monkeypatch.setattr(sys, "stdout", Stdout("ascii"))
    progress = cedar.Progress("job")
    unfed = cedar.Progress("unfed")

    def expect(error, call, *args):
        try:
            call(*args)
        except error:
            pass
        else:
            raise AssertionError(f"{call} did not raise {error}")

    def calls():
        out.calls.clear()
        out.handled.clear()
        cedar.echo("a", 1, end="")
        out.failures = [unicode_error()]
        cedar.echo("caf\xe9")
        out.failures = [OSError("busy")]
        cedar.print_error("x")
        out.failures = [OSError("busy"), OSError("still")]
        expect(OSError, cedar.print_plain, "y")
        cedar.make_printer(">> ")("z", flush=False)
        cedar.report_status("m", "word", "d", "h")
        cedar.extract_summary(TRACEBACK)
        cedar.extract_summary("x" * 100, tail=3)
        expect(TypeError, cedar.extract_summary, None)
        expect(TypeError, cedar.prefix_for_code, "x")
        clock.set(100, 110, 115)
        progress.update(100, "s")
        progress.update(80, None)
        progress.update(90, "t")
        progress.render()
        progress.started = None
        expect(TypeError, progress.render)
        expect(TypeError, unfed.render)
        expect(ZeroDivisionError, fed(cedar, status=Piece(ZeroDivisionError())).render)

    no_leak(calls)


# ---- the import ----

class RaisingFinder:
    """Fails the import of one module name with the given exception."""
    def __init__(self, name, error):
        self.name, self.error = name, error

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise self.error
        return None


def host(init_console=None):
    module = types.ModuleType("hostlib")
    if init_console is not None:
        module.init_console = init_console
    return module


def failing(error):
    def init_console(*args):
        raise error
    return init_console


class Compiler:
    """A stand-in for `re` whose compile() fails at call number `fail_at`."""
    def __init__(self, fail_at):
        self.calls, self.fail_at = 0, fail_at

    def compile(self, pattern):
        self.calls += 1
        if self.calls == self.fail_at:
            raise re.error(f"refused {pattern!r}")
        return re.compile(pattern)


@pytest.mark.parametrize("hostlib, bound", [
    (None, False),                                         # not there: ModuleNotFoundError
    (host(failing(ImportError("no console"))), True),
    (host(failing(ModuleNotFoundError("no console"))), True),
])
def test_console_hook_import_errors_are_ignored(fresh_import, monkeypatch, hostlib, bound):
    monkeypatch.setitem(sys.modules, "hostlib", hostlib)
    cedar = fresh_import()
    assert ("hostlib" in vars(cedar)) == bound
    if bound:
        assert cedar.hostlib is hostlib
    assert cedar.Progress.__module__ == "grove.cedar"


def test_console_hook_of_the_host_runs_once(fresh_import, standins):
    cedar = fresh_import()
    assert cedar.hostlib is standins["hostlib"]
    assert standins["hostlib"].init_console.calls == [((), {})]


@pytest.mark.parametrize("setup, error, line", [
    (lambda m: m.setitem(sys.modules, "hostlib", host(failing(RuntimeError("console broke")))), RuntimeError, 61),
    (lambda m: m.setitem(sys.modules, "hostlib", host(failing(KeyboardInterrupt()))), KeyboardInterrupt, 61),
    (lambda m: m.setitem(sys.modules, "hostlib", host()), AttributeError, 61),       # no init_console
    (lambda m: m.setattr(sys, "meta_path", [RaisingFinder("hostlib", LookupError("finder broke"))] + sys.meta_path),
     LookupError, 60),
    (lambda m: m.setitem(sys.modules, "re", None), ModuleNotFoundError, 65),
    (lambda m: m.setitem(sys.modules, "re", Compiler(1)), re.error, 66),
    (lambda m: m.setitem(sys.modules, "re", Compiler(2)), re.error, 67),
    (lambda m: m.delattr(typing, "Any"), ImportError, 86),
    (lambda m: m.setitem(sys.modules, "time", None), ModuleNotFoundError, 110),
    (lambda m: m.setitem(sys.modules, "datetime", types.ModuleType("datetime")), ImportError, 111),
    (lambda m: m.delattr(builtins, "print"), ImportError, 4),
], ids=["init_console raises", "init_console interrupted", "no init_console", "hostlib finder raises", "no re",
        "first compile", "second compile", "typing.Any", "no time", "no timedelta", "no print"])
def test_import_failures(fresh_import, setup, error, line):
    with pytest.MonkeyPatch.context() as patch:
        patch.delitem(sys.modules, "hostlib", raising=False)
        setup(patch)
        with pytest.raises(error) as info:
            fresh_import()
    assert type(info.value) is error
    assert "grove.cedar" not in sys.modules
    assert cedar_frames(info.value) == [(line, "<module>")]
    assert fresh_import().Progress.__module__ == "grove.cedar"


def test_import_failure_keeps_the_exception(fresh_import, monkeypatch):
    error = RuntimeError("console broke")
    monkeypatch.setitem(sys.modules, "hostlib", host(failing(error)))
    with pytest.raises(RuntimeError) as info:
        fresh_import()
    assert info.value is error and info.value.__context__ is None


@pytest.mark.parametrize("module, tag", [
    ("__future__", "IMPORT_HARD___FUTURE__"), ("typing", "IMPORT_HARD_TYPING"), ("os", "IMPORT_HARD_OS")])
def test_failing_hard_import_aborts(python, module, tag):
    result = python(f"import sys\nsys.modules[{module!r}] = None\nimport grove.cedar\nprint('imported')\n")
    assert result.returncode == -signal.SIGABRT, result.stderr
    assert f"{tag} : \"Unexpected failure of hard import of '{module}'\"\n" in result.stderr
    assert result.stdout == ""


def test_printers_write_to_the_process_output(python):
    # In a process of its own, with the real print and a pipe for output:
    # no colour unless forced.
    code = '''
import grove.cedar as c
c.print_error("plain", 1)
c.report_status("Done", 200, hint="none")
c.echo("caf\\xe9")
'''
    result = python(code, env={"PYTHONIOENCODING": "ascii", "FORCE_COLOR": "", "CLICOLOR_FORCE": ""})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "plain 1\nstatus: Done (code 200)\nhint: none\ncaf?\n"
    result = python(code, env={"PYTHONIOENCODING": "utf-8", "FORCE_COLOR": "1"})
    assert result.stdout == (f"{RED}plain 1{RESET}\n{GREEN}status: Done (code 200){RESET}\n{GREEN}hint: none{RESET}\n"
                             "caf\xe9\n")

"""grove.viburnum: handle_errors and its two wrappers, dispatch_failure,
report_error, to_package_error and schedule, and the module's import."""
import __future__
import asyncio
import functools
import gc
import importlib
import inspect
import sys
import traceback
import types
import typing
import weakref

import pytest

import grove
import grove.cedar
import grove.ulmo
import grove.viburnum

ulmo = grove.ulmo
PackageError = ulmo.PackageError
classify_error = ulmo.classify_error

# What report_error and to_package_error fall back to when classify_error
# fails.
FALLBACK = ("UNX-999", "internal", "The error could not be classified.")


# ---- helpers and fixtures ----

@pytest.fixture
def viburnum():
    """The grove.viburnum that is loaded now (tests rebind its globals with
    monkeypatch)."""
    return sys.modules["grove.viburnum"]


@pytest.fixture
def reports(viburnum, monkeypatch):
    """Recorders in place of viburnum's two printers: (printer, text) pairs."""
    seen = []
    for name in ("print_error", "print_warning"):
        monkeypatch.setattr(viburnum, name, lambda *args, _name=name: seen.append((_name, *args)))
    return seen


def frames(exc):
    """(line, code name) of each traceback entry of viburnum's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__)
            if t.filename == grove.viburnum.__file__]


def record(pending=True, code="SVC-300", category="service", detail="The service failed."):
    """An object that records a failure as a PackageError does."""
    return types.SimpleNamespace(pending=pending, code=code, category=category, detail=detail)


class Calls:
    """A callback that records its arguments (and can raise)."""

    def __init__(self, raises=None):
        self.calls = []
        self.raises = raises

    def __call__(self, *args):
        self.calls.append(args)
        if self.raises is not None:
            raise self.raises


def async_calls(log):
    """A coroutine-function callback that appends its arguments to `log`."""
    async def callback(*args):
        log.append(args)
    return callback


# Lines of the plain wrapper and the matching ones of the coroutine wrapper.
COROUTINE_LINES = {105: 128, 107: 130, 108: 131, 110: 133, 111: 134, 115: 138, 117: 140, 119: 142, 121: 144,
                   123: 147, 124: 148}


class Kind:
    """Plain or coroutine: how to define a callable to wrap and how to call
    the wrapper (a coroutine under asyncio.run)."""

    def __init__(self, name):
        self.name = name
        self.coroutine = name == "coroutine"
        self.code_name = "async_wrapper" if self.coroutine else "wrapper"

    def define(self, body):
        if self.coroutine:
            async def target(*args, **kwargs):
                return body(*args, **kwargs)
        else:
            def target(*args, **kwargs):
                return body(*args, **kwargs)
        return target

    def raising(self, exc):
        def body(*args, **kwargs):
            raise exc
        return self.define(body)

    def call(self, wrapped, *args, **kwargs):
        result = wrapped(*args, **kwargs)
        return asyncio.run(result) if self.coroutine else result

    def at(self, line):
        """(line, code name) of the plain wrapper's `line` in this kind."""
        return (COROUTINE_LINES[line] if self.coroutine else line, self.code_name)


@pytest.fixture(params=["plain", "coroutine"])
def kind(request):
    return Kind(request.param)


@pytest.fixture
def fresh_import():
    """Imports grove.viburnum anew (its body runs again); the module loaded
    before is put back afterwards."""
    saved = sys.modules["grove.viburnum"]

    def load():
        sys.modules.pop("grove.viburnum", None)
        return importlib.import_module("grove.viburnum")

    yield load
    sys.modules["grove.viburnum"] = saved
    grove.viburnum = saved


# ---- the module ----

def test_module_globals(viburnum):
    assert viburnum.__doc__ is None and viburnum.__cached__ is None
    assert viburnum.__spec__.origin == viburnum.__file__ and viburnum.__spec__.has_location is True
    assert viburnum.annotations is __future__.annotations
    assert (viburnum.functools, viburnum.sys, viburnum.asyncio) == (functools, sys, asyncio)
    assert (viburnum.Any, viburnum.Callable, viburnum.Optional) == (typing.Any, typing.Callable, typing.Optional)
    assert (viburnum.print_error, viburnum.print_warning) == (grove.cedar.print_error, grove.cedar.print_warning)
    assert (viburnum.PackageError, viburnum.classify_error, viburnum.ERROR_CLASSES) == (
        ulmo.PackageError, ulmo.classify_error, ulmo.ERROR_CLASSES)
    assert viburnum._scheduled_tasks == set()


@pytest.mark.parametrize("name, line, signature", [
    ("schedule", 8, "(coro)"),
    ("dispatch_failure", 16, "(error, callback=None)"),
    ("report_error", 41, "(exc, as_error=False)"),
    ("to_package_error", 55, "(exc, owner=None, name=None, report=False)"),
    ("handle_errors", 84,
     "(func=None, *, error_factory=None, message=None, on_failure=None, report=False, exit_process=False)"),
])
def test_functions(viburnum, name, line, signature):
    function = getattr(viburnum, name)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, "grove.viburnum")
    assert (function.__code__.co_filename, function.__code__.co_firstlineno) == (viburnum.__file__, line)
    assert function.__doc__ is None and function.__closure__ is None
    # Annotations are strings (future annotations); without them the
    # signature is the interface that callers use.
    sig = inspect.signature(function)
    bare = sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)
    assert str(bare) == signature
    # schedule is the one function created without annotations.
    assert set(function.__annotations__) == (set() if name == "schedule" else set(sig.parameters) | {"return"})
    assert all(isinstance(v, str) for v in function.__annotations__.values())


def test_each_import_gets_its_own_annotations_and_keyword_defaults(fresh_import):
    first = fresh_import()
    first.dispatch_failure.__annotations__["extra"] = "x"
    first.handle_errors.__kwdefaults__["report"] = True
    second = fresh_import()
    assert "extra" not in second.dispatch_failure.__annotations__
    assert second.handle_errors.__kwdefaults__ == {
        "error_factory": None, "message": None, "on_failure": None, "report": False, "exit_process": False}


@pytest.mark.parametrize("module, name, line", [
    ("grove.ulmo", "PackageError", 6),
    ("grove.ulmo", "classify_error", 6),
    ("grove.ulmo", "ERROR_CLASSES", 6),
    ("grove.cedar", "print_error", 5),
    ("grove.cedar", "print_warning", 5),
])
def test_import_fails_when_a_sibling_lacks_a_name(fresh_import, monkeypatch, module, name, line):
    provider = sys.modules[module]
    monkeypatch.delattr(provider, name)
    with pytest.raises(ImportError) as info:
        fresh_import()
    assert str(info.value) == f"cannot import name {name!r} from {module!r} ({provider.__file__})"
    assert frames(info.value) == [(line, "<module>")]
    assert "grove.viburnum" not in sys.modules
    monkeypatch.undo()
    assert fresh_import().handle_errors.__code__.co_firstlineno == 84


# ---- handle_errors and its decorator ----

def closure_of(function):
    """Free variable name -> cell content."""
    return dict(zip(function.__code__.co_freevars, (c.cell_contents for c in function.__closure__)))


def plain_target(a, b=2):
    """target doc"""
    return (a, b)


async def coroutine_target(a, b=2):
    return (a, b)


plain_target.marker = "kept"


@pytest.mark.parametrize("target, code_name", [(plain_target, "wrapper"), (coroutine_target, "async_wrapper")])
@pytest.mark.parametrize("apply", [
    lambda he, fn: he(fn),
    lambda he, fn: he()(fn),
    lambda he, fn: he(report=True, message="m")(fn),
    # A first argument that is None or not callable gives the decorator.
    lambda he, fn: he(None)(fn),
    lambda he, fn: he(5)(fn),
], ids=["direct", "no keywords", "keywords", "None", "not callable"])
def test_decorator_wraps_plain_and_coroutine_functions(viburnum, apply, target, code_name):
    wrapped = apply(viburnum.handle_errors, target)
    assert wrapped.__code__.co_name == code_name
    assert wrapped.__code__.co_filename == viburnum.__file__
    assert asyncio.iscoroutinefunction(wrapped) is (code_name == "async_wrapper")
    # functools.wraps copied the metadata.
    assert wrapped.__wrapped__ is target
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__module__, wrapped.__doc__) == (
        target.__name__, target.__qualname__, target.__module__, target.__doc__)
    assert vars(wrapped).get("marker") == vars(target).get("marker")
    result = wrapped(1, b=3)
    assert (asyncio.run(result) if code_name == "async_wrapper" else result) == (1, 3)


def test_keywords_give_a_new_decorator_each_call(viburnum):
    first, second = viburnum.handle_errors(report=True), viburnum.handle_errors()
    assert first is not second
    for decorator in (first, second, viburnum.handle_errors(None), viburnum.handle_errors("not callable")):
        assert (decorator.__name__, decorator.__qualname__) == ("decorator", "handle_errors.<locals>.decorator")
        assert decorator.__code__.co_firstlineno == 102
        assert decorator.__annotations__ == {"func": "Callable", "return": "Callable"}


def factory(text):
    return ValueError(text)


def callback(*args):
    pass


@pytest.mark.parametrize("message, seen", [("m", "m"), (None, None), (5, None), (b"m", None), ("", "")])
def test_closure_cells(viburnum, message, seen):
    decorator = viburnum.handle_errors(error_factory=factory, message=message, on_failure=callback, report="r",
                                       exit_process="x")
    # Anything but a string (or None) reaches the wrappers as None.
    policy = {"error_factory": factory, "message": seen, "on_failure": callback, "exit_process": "x", "report": "r"}
    assert closure_of(decorator) == policy
    plain, coroutine = decorator(plain_target), decorator(coroutine_target)
    for wrapped, target in ((plain, plain_target), (coroutine, coroutine_target)):
        assert closure_of(wrapped) == {"func": target, **policy}
        assert wrapped.__code__.co_varnames == ("args", "kwargs", "exc")


# ---- the wrappers ----

def test_arguments_and_result_pass_through(viburnum, kind):
    result = object()
    seen = []

    def body(*args, **kwargs):
        seen.append((args, kwargs))
        return result

    wrapped = viburnum.handle_errors(kind.define(body))
    # A call that returns reads no cell but the wrapped callable's.
    for cell, name in zip(wrapped.__closure__, wrapped.__code__.co_freevars):
        if name != "func":
            del cell.cell_contents
    assert kind.call(wrapped) is result
    assert kind.call(wrapped, 1, 2, k=3, **{"not an identifier": 4}) is result
    assert seen == [((), {}), ((1, 2), {"k": 3, "not an identifier": 4})]


def service_error(text):
    return ulmo.ServiceError(text)


class Factory:
    """An error_factory that records the texts it gets."""

    def __init__(self, make=service_error):
        self.texts = []
        self.make = make

    def __call__(self, text):
        self.texts.append(text)
        return self.make(text)


# (raised, handle_errors keywords (Factory: a fresh one), args the raised
#  exception ends with, texts the factory gets (None: no factory), reports)
POLICY = [
    pytest.param(lambda: ValueError("boom", 7), {}, ("boom", 7), None, [], id="converted"),
    pytest.param(lambda: ValueError("boom", 7), {"message": "custom"}, ("custom", 7), None, [],
                 id="message rewrites args"),
    pytest.param(lambda: ValueError(), {"message": "custom"}, ("custom",), None, [], id="no args"),
    pytest.param(lambda: ValueError("boom", 7), {"message": 42}, ("boom", 7), None, [],
                 id="non-string message ignored"),
    pytest.param(lambda: ValueError("boom", 7), {"error_factory": Factory}, ("boom", 7), ["('boom', 7)"], [],
                 id="factory gets str(exc)"),
    pytest.param(lambda: ValueError("boom"), {"error_factory": Factory, "message": b"x"}, ("boom",), ["boom"], [],
                 id="factory, non-string message"),
    pytest.param(lambda: ValueError("boom"), {"error_factory": Factory, "message": "custom"}, ("custom",),
                 ["custom"], [], id="factory gets the message"),
    pytest.param(lambda: ulmo.TokenError("t"), {"error_factory": Factory, "message": "custom"}, ("t",), [], [],
                 id="listed class kept"),
    pytest.param(lambda: KeyError("k"), {"report": True}, ("k",), None, ["print_error"], id="reported"),
]


@pytest.mark.parametrize("make, options, args, texts, reported", POLICY)
def test_exceptions_become_package_errors(viburnum, reports, kind, make, options, args, texts, reported):
    options = {key: value() if value is Factory else value for key, value in options.items()}
    raised = make()
    wrapped = viburnum.handle_errors(**options)(kind.raising(raised))
    with pytest.raises(PackageError) as info:
        kind.call(wrapped, 1)
    error = info.value
    assert error.__context__ is raised
    assert raised.args == args
    factory_texts = options["error_factory"].texts if "error_factory" in options else None
    assert factory_texts == texts
    # What to_package_error got: the (rewritten) exception or the factory's result.
    expected_source = service_error(texts[0]) if texts else raised
    code, category, detail = classify_error(expected_source)
    assert (error.code, error.category, error.detail, error.pending) == (code, category, detail, True)
    assert error.message == f"{detail} - function.target: {expected_source}"
    assert reports == [(name, f"[{code}] {detail}") for name in reported]
    assert frames(error) == [kind.at(124)]


def package_error():
    return PackageError("SVC-300", "service", "The service failed.", "failed")


@pytest.mark.parametrize("with_callback", [True, False], ids=["callback", "no callback"])
def test_package_errors_go_through_dispatch_failure(viburnum, reports, kind, with_callback):
    raised = package_error()
    on_failure = Calls()
    options = {"on_failure": on_failure} if with_callback else {}
    wrapped = viburnum.handle_errors(**options)(kind.raising(raised))
    with pytest.raises(PackageError) as info:
        kind.call(wrapped)
    # The same object comes back, its record handed on and cleared.
    assert info.value is raised
    if with_callback:
        assert on_failure.calls == [("SVC-300", "service", "The service failed.")]
        assert (raised.pending, raised.code, raised.category, raised.detail) == (False, "SVC-300", None, None)
    else:
        assert (raised.pending, raised.category) == (True, "service")
    assert raised.__context__ is None
    assert reports == []
    assert frames(raised) == [kind.at(111), kind.at(105)]


@pytest.mark.parametrize("make", [package_error, lambda: ValueError("boom")], ids=["PackageError", "ValueError"])
def test_exit_process_raises_system_exit_after_the_policy_ran(viburnum, reports, kind, make):
    raised = make()
    on_failure = Calls()
    wrapped = viburnum.handle_errors(on_failure=on_failure, report=True, exit_process=True)(kind.raising(raised))
    with pytest.raises(SystemExit) as info:
        kind.call(wrapped)
    assert (type(info.value), info.value.args, info.value.code) == (SystemExit, (1,), 1)
    assert info.value.__context__ is raised
    if isinstance(raised, PackageError):
        assert (on_failure.calls, reports, frames(info.value)) == ([("SVC-300", "service", "The service failed.")],
                                                                   [], [kind.at(110)])
    else:
        assert (on_failure.calls, [name for name, _ in reports], frames(info.value)) == ([], ["print_error"],
                                                                                         [kind.at(123)])


@pytest.mark.parametrize("make", [KeyboardInterrupt, lambda: SystemExit(3)], ids=["KeyboardInterrupt", "SystemExit"])
def test_base_exceptions_pass_unchanged(viburnum, reports, kind, make):
    raised = make()
    on_failure, error_factory = Calls(), Factory()
    wrapped = viburnum.handle_errors(error_factory=error_factory, message="m", on_failure=on_failure, report=True,
                                     exit_process=True)(kind.raising(raised))
    with pytest.raises(BaseException) as info:
        kind.call(wrapped)
    assert info.value is raised
    assert raised.args == make().args
    assert (on_failure.calls, error_factory.texts, reports) == ([], [], [])
    assert frames(raised) == [kind.at(105)]


def empty_cell(name):
    def setup(monkeypatch, viburnum, wrapped):
        cell = dict(zip(wrapped.__code__.co_freevars, wrapped.__closure__))[name]
        del cell.cell_contents
    return setup


def delete_global(name):
    return lambda monkeypatch, viburnum, wrapped: monkeypatch.delattr(viburnum, name)


def replace_global(name, value):
    return lambda monkeypatch, viburnum, wrapped: monkeypatch.setattr(viburnum, name, value)


class ReadOnlyArgs(Exception):
    args = property(lambda self: ("fixed",))


def refuse(*args):
    raise RuntimeError("refused")


# (what the wrapped callable raises, handle_errors keywords, how the test
#  breaks a step, the error and its text, the plain wrapper's line)
STEP_FAILURES = [
    pytest.param(package_error, {}, delete_global("PackageError"), NameError, "name 'PackageError' is not defined",
                 107, id="107 no PackageError"),
    pytest.param(lambda: ValueError("v"), {}, replace_global("PackageError", 5), TypeError,
                 "catching classes that do not inherit from BaseException is not allowed", 107,
                 id="107 not an exception class"),
    pytest.param(package_error, {}, delete_global("dispatch_failure"), NameError,
                 "name 'dispatch_failure' is not defined", 108, id="108 no dispatch_failure"),
    pytest.param(package_error, {}, empty_cell("on_failure"), NameError,
                 "cannot access free variable 'on_failure' where it is not associated with a value in enclosing "
                 "scope", 108, id="108 empty cell"),
    pytest.param(package_error, {}, replace_global("dispatch_failure", lambda *a: 42), TypeError,
                 "exceptions must derive from BaseException", 111, id="111 not an exception"),
    pytest.param(lambda: ValueError("v"), {"message": "m"}, delete_global("ERROR_CLASSES"), NameError,
                 "name 'ERROR_CLASSES' is not defined", 115, id="115 no ERROR_CLASSES"),
    pytest.param(lambda: ValueError("v"), {"message": "m"}, replace_global("ERROR_CLASSES", 3), TypeError,
                 "'int' object is not iterable", 115, id="115 not iterable"),
    pytest.param(lambda: ReadOnlyArgs("v"), {"message": "m"}, None, AttributeError,
                 "property 'args' of 'ReadOnlyArgs' object has no setter", 117, id="117 args read-only"),
    pytest.param(lambda: ValueError("v"), {"error_factory": refuse}, None, RuntimeError, "refused", 119,
                 id="119 factory fails"),
    pytest.param(lambda: ValueError("v"), {}, delete_global("to_package_error"), NameError,
                 "name 'to_package_error' is not defined", 121, id="121 no to_package_error"),
    pytest.param(lambda: ValueError("v"), {}, empty_cell("report"), NameError,
                 "cannot access free variable 'report' where it is not associated with a value in enclosing scope",
                 121, id="121 empty cell"),
    pytest.param(lambda: ValueError("v"), {}, replace_global("to_package_error", lambda *a: "text"), TypeError,
                 "exceptions must derive from BaseException", 124, id="124 not an exception"),
]


@pytest.mark.parametrize("make, options, breaks, error, text, line", STEP_FAILURES)
def test_failing_steps_are_reported_at_their_line(viburnum, reports, monkeypatch, kind, make, options, breaks,
                                                  error, text, line):
    raised = make()
    wrapped = viburnum.handle_errors(**options)(kind.raising(raised))
    if breaks is not None:
        breaks(monkeypatch, viburnum, wrapped)
    with pytest.raises(error) as info:
        kind.call(wrapped)
    assert str(info.value) == text
    # Raised while the caught exception was handled.
    assert info.value.__context__ is raised
    assert frames(info.value)[0] == kind.at(line)


class Busy:
    """A coroutine that a running task awaits."""

    def __init__(self):
        self.coroutine = self.wait()
        self.release = None

    async def wait(self):
        self.release = asyncio.get_running_loop().create_future()
        await self.release


def marked_coroutine_function(function):
    """A plain function that asyncio takes for a coroutine function."""
    function._is_coroutine = asyncio.coroutines._is_coroutine
    return function


@pytest.mark.parametrize("returns, error, text", [
    ("busy", RuntimeError, "coroutine is being awaited already"),
    (5, TypeError, "object int can't be used in 'await' expression"),
])
def test_await_failures_are_converted(viburnum, reports, returns, error, text):
    busy = Busy()
    target = marked_coroutine_function(lambda: busy.coroutine if returns == "busy" else returns)
    wrapped = viburnum.handle_errors(target)
    assert wrapped.__code__.co_name == "async_wrapper"

    async def main():
        holder = asyncio.ensure_future(busy.coroutine)
        await asyncio.sleep(0)
        try:
            with pytest.raises(PackageError) as info:
                await wrapped()
        finally:
            busy.release.set_result(None)
            await holder
        return info.value

    converted = asyncio.run(main())
    assert (type(converted.__context__), str(converted.__context__)) == (error, text)
    assert frames(converted) == [(148, "async_wrapper")]
    assert frames(converted.__context__) == [(128, "async_wrapper")]


# ---- dispatch_failure ----

@pytest.mark.parametrize("error, callback, called", [
    # Called with the three parts; the record is cleared but for its code.
    ({}, Calls, True),
    # A callback that fails with an Exception is the same to the caller.
    ({}, lambda: Calls(raises=ValueError("callback failed")), True),
    # No callback, or an incomplete record: nothing happens.
    ({}, lambda: None, False),
    ({}, lambda: "omitted", False),
    ({"pending": False}, Calls, False),
    ({"code": ""}, Calls, False),
    ({"category": None}, Calls, False),
    ({"detail": 0}, Calls, False),
], ids=["called", "callback raises", "None", "omitted", "not pending", "no code", "no category", "no detail"])
def test_dispatch_failure(viburnum, error, callback, called):
    error, callback = record(**error), callback()
    before = dict(vars(error))
    result = viburnum.dispatch_failure(error) if callback == "omitted" else viburnum.dispatch_failure(error, callback)
    assert result is error
    if called:
        assert callback.calls == [(before["code"], before["category"], before["detail"])]
        assert vars(error) == {"pending": False, "code": before["code"], "category": None, "detail": None}
    else:
        assert vars(error) == before
        assert getattr(callback, "calls", []) == []


def test_callback_base_exception_propagates_and_keeps_the_record(viburnum):
    error, interrupt = record(), KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        viburnum.dispatch_failure(error, Calls(raises=interrupt))
    assert info.value is interrupt
    assert error.pending is True and error.detail == "The service failed."
    assert frames(interrupt) == [(32, "dispatch_failure")]


def refusing(name, how):
    """A complete record whose attribute `name` cannot be read (or stored)."""
    values = {"pending": True, "code": "c", "category": "k", "detail": "d"}

    def get(self):
        if how == "read":
            raise LookupError(name)
        return values[name]

    def put(self, value):
        raise LookupError(name)

    error = type("Refusing", (), {name: property(get, put)})()
    vars(error).update((key, value) for key, value in values.items() if key != name)
    return error


@pytest.mark.parametrize("name, how, line, left", [
    ("pending", "read", 24, {"category": "k", "detail": "d"}),
    ("detail", "read", 24, {"pending": True, "category": "k"}),
    ("pending", "store", 35, {"category": "k", "detail": "d"}),
    ("category", "store", 36, {"pending": False, "detail": "d"}),
    ("detail", "store", 37, {"pending": False, "category": None}),
])
def test_dispatch_failure_step_failures(viburnum, name, how, line, left):
    error = refusing(name, how)
    callback = Calls()
    with pytest.raises(LookupError) as info:
        viburnum.dispatch_failure(error, callback)
    assert frames(info.value) == [(line, "dispatch_failure")]
    # The stores made before the failing one stay done.
    assert {key: vars(error)[key] for key in left} == left
    assert callback.calls == ([] if how == "read" else [("c", "k", "d")])


def test_coroutine_callback_without_a_running_loop_runs_at_once(viburnum):
    # The plain wrapper outside any loop: schedule falls back to asyncio.run.
    log = []
    raised = package_error()
    wrapped = viburnum.handle_errors(on_failure=async_calls(log))(Kind("plain").raising(raised))
    with pytest.raises(PackageError):
        wrapped()
    assert log == [("SVC-300", "service", "The service failed.")]
    assert raised.pending is False and viburnum._scheduled_tasks == set()


def test_coroutine_callback_in_a_running_loop_becomes_a_kept_task(viburnum, kind):
    log = []
    wrapped = viburnum.handle_errors(on_failure=async_calls(log))(kind.raising(package_error()))

    async def main():
        with pytest.raises(PackageError):
            result = wrapped()
            if kind.coroutine:
                await result
        # Scheduled, not run yet; kept until it is done.
        assert log == []
        (task,) = viburnum._scheduled_tasks
        await task
        await asyncio.sleep(0)  # the task's done callbacks
        assert viburnum._scheduled_tasks == set()

    asyncio.run(main())
    assert log == [("SVC-300", "service", "The service failed.")]


def test_scheduled_task_survives_a_collection_until_it_finishes(viburnum):
    # A task that waits on a future only it can reach: the loop holds its
    # tasks weakly, so only the module's own reference keeps it alive.
    log, futures = [], []

    async def on_failure(*parts):
        future = asyncio.get_running_loop().create_future()
        futures.append(weakref.ref(future))
        await future
        log.append(parts)

    async def main():
        viburnum.dispatch_failure(record(), on_failure)
        await asyncio.sleep(0)
        gc.collect()
        future = futures[0]()
        assert future is not None
        future.set_result(None)
        for _ in range(3):
            await asyncio.sleep(0)

    asyncio.run(main())
    assert log == [("SVC-300", "service", "The service failed.")]
    assert viburnum._scheduled_tasks == set()


# ---- schedule ----

class FakeLoop:
    def __init__(self, log, fails):
        self.log, self.fails = log, fails

    def create_task(self, coro):
        self.log.append(("create_task", coro))
        if "create_task" in self.fails:
            raise self.fails["create_task"]
        return FakeTask(self.log)


class FakeTask:
    def __init__(self, log):
        self.log = log

    def add_done_callback(self, fn):
        self.log.append(("add_done_callback", fn))


class FakeAsyncio:
    """What schedule uses of asyncio, recording calls; `fails` maps a step
    to the exception it raises."""

    def __init__(self, fails):
        self.log, self.fails = [], fails

    def get_running_loop(self):
        self.log.append(("get_running_loop",))
        if "get_running_loop" in self.fails:
            raise self.fails["get_running_loop"]
        return FakeLoop(self.log, self.fails)

    def run(self, coro):
        self.log.append(("run", coro))
        if "run" in self.fails:
            raise self.fails["run"]
        return "ignored"


@pytest.mark.parametrize("fails, steps, error, line", [
    ({}, ["get_running_loop", "create_task", "add_done_callback"], None, None),
    ({"get_running_loop": RuntimeError}, ["get_running_loop", "run"], None, None),
    ({"create_task": RuntimeError}, ["get_running_loop", "create_task", "run"], None, None),
    ({"get_running_loop": ValueError}, ["get_running_loop"], ValueError, 10),
    ({"create_task": ValueError}, ["get_running_loop", "create_task"], ValueError, 11),
    ({"get_running_loop": RuntimeError, "run": KeyError}, ["get_running_loop", "run"], KeyError, 13),
], ids=["task", "no loop", "create_task fails", "ValueError at 10", "ValueError at 11", "run fails"])
def test_schedule(viburnum, monkeypatch, fails, steps, error, line):
    fails = {step: exc_class(step) for step, exc_class in fails.items()}
    fake = FakeAsyncio(fails)
    monkeypatch.setattr(viburnum, "asyncio", fake)
    monkeypatch.setattr(viburnum, "_scheduled_tasks", set())
    coro = object()
    if error is None:
        assert viburnum.schedule(coro) is None
    else:
        with pytest.raises(error) as info:
            viburnum.schedule(coro)
        assert info.value is fails.get("run", fails.get("create_task", fails.get("get_running_loop")))
        assert frames(info.value) == [(line, "schedule")]
        if line == 13:
            assert info.value.__context__ is fails["get_running_loop"]
    assert [step[0] for step in fake.log] == steps
    # The coroutine is what every step is given.
    assert all(step[1] is coro for step in fake.log if step[0] in ("create_task", "run"))
    if steps[-1] == "add_done_callback":
        # The task is kept until its done callback drops it.
        (task,) = viburnum._scheduled_tasks
        drop = fake.log[-1][1]
        drop(task)
        assert viburnum._scheduled_tasks == set()
    else:
        assert viburnum._scheduled_tasks == set()


# ---- report_error and to_package_error ----

def classify_as(result):
    """A stand-in classify_error: returns `result`, or raises a new one of
    it when it is an exception class."""
    def classify(exc):
        if isinstance(result, type) and issubclass(result, BaseException):
            raise result("classify_error failed")
        return result
    return classify


@pytest.mark.parametrize("exc, as_error, classify, printer, text", [
    (ValueError("boom"), "default", None, "print_warning", "[GEN-000] The package failed. (boom)"),
    (ValueError("boom"), False, None, "print_warning", "[GEN-000] The package failed. (boom)"),
    (ValueError("boom"), 1, None, "print_error", "[GEN-000] The package failed. (boom)"),
    (ulmo.TokenError(), True, None, "print_error", "[SEC-601] The token is not valid. Check the package settings."),
    # The second part is never shown.
    ("anything", False, classify_as(("C", "hidden", "D")), "print_warning", "[C] D"),
    # classify_error failing with an Exception, or giving two parts: the fallback.
    ("anything", False, classify_as(("C", "D")), "print_warning", f"[{FALLBACK[0]}] {FALLBACK[2]}"),
    ("anything", True, classify_as(KeyError), "print_error", f"[{FALLBACK[0]}] {FALLBACK[2]}"),
])
def test_report_error(viburnum, reports, monkeypatch, exc, as_error, classify, printer, text):
    if classify is not None:
        monkeypatch.setattr(viburnum, "classify_error", classify)
    result = viburnum.report_error(exc) if as_error == "default" else viburnum.report_error(exc, as_error)
    assert result is None
    assert reports == [(printer, text)]


@pytest.mark.parametrize("convert", ["report_error", "to_package_error"])
def test_package_errors_are_returned_untouched(viburnum, reports, convert):
    error = package_error()
    before = dict(vars(error))
    assert getattr(viburnum, convert)(error, True) is error
    assert vars(error) == before and reports == []


class Unprintable(Exception):
    def __str__(self):
        raise LookupError("no text")


class Unbuildable(Exception):
    def __init__(self, **keywords):
        raise LookupError("cannot build")


@pytest.mark.parametrize("convert, args, patches, error, line", [
    ("report_error", (ValueError("v"),), {"PackageError": 5}, TypeError, 43),
    ("report_error", (ValueError("v"),), {"classify_error": classify_as(KeyboardInterrupt)}, KeyboardInterrupt, 47),
    ("report_error", (ValueError("v"), True), {"print_error": refuse}, RuntimeError, 52),
    ("report_error", (ValueError("v"), False), {"print_warning": None}, NameError, 51),
    ("to_package_error", (ValueError("v"),), {"classify_error": classify_as(SystemExit)}, SystemExit, 65),
    ("to_package_error", (ValueError("v"), "o", "n", True), {"print_error": refuse}, RuntimeError, 70),
    ("to_package_error", (ValueError("v"), "o", "n", True), {"print_error": None}, NameError, 70),
    ("to_package_error", (Unprintable(), "o", "n"), {"classify_error": classify_as(("c", "k", "d"))}, LookupError, 74),
    ("to_package_error", (Unprintable(),), {"classify_error": classify_as(("c", "k", "d"))}, LookupError, 77),
    ("to_package_error", (ValueError("v"),), {"PackageError": Unbuildable}, LookupError, 78),
], ids=["43", "47", "52", "51", "65", "70", "70 no printer", "74", "77", "78"])
def test_report_and_conversion_failures(viburnum, monkeypatch, convert, args, patches, error, line):
    # A None patch deletes the global.
    for name, value in patches.items():
        if value is None:
            monkeypatch.delattr(viburnum, name)
        else:
            monkeypatch.setattr(viburnum, name, value)
    with pytest.raises(error) as info:
        getattr(viburnum, convert)(*args)
    assert frames(info.value) == [(line, convert)]


@pytest.mark.parametrize("owner, name, message", [
    ("Owner", "method", "The package failed. (boom) - Owner.method: boom"),
    ("Owner", "", "The package failed. (boom) - boom"),
    (None, "method", "The package failed. (boom) - boom"),
    (None, None, "The package failed. (boom) - boom"),
])
@pytest.mark.parametrize("report", [False, True])
def test_to_package_error_messages(viburnum, reports, owner, name, message, report):
    raised = ValueError("boom")
    error = viburnum.to_package_error(raised, owner, name, report)
    assert type(error) is PackageError and error.__context__ is None
    assert list(vars(error).items()) == [("code", "GEN-000"), ("category", "general"),
                                         ("detail", "The package failed. (boom)"), ("pending", True),
                                         ("message", message), ("cause", None)]
    assert reports == ([("print_error", "[GEN-000] The package failed. (boom)")] if report else [])


def test_to_package_error_keywords_and_fallback(viburnum, monkeypatch):
    made = []

    class Recorder(Exception):
        def __init__(self, **keywords):
            made.append(list(keywords.items()))

    monkeypatch.setattr(viburnum, "PackageError", Recorder)
    monkeypatch.setattr(viburnum, "classify_error", classify_as(("first", "second", "third")))
    assert type(viburnum.to_package_error("x")) is Recorder
    # The second and third parts change places in the keyword order.
    monkeypatch.setattr(viburnum, "classify_error", classify_as(ValueError))
    viburnum.to_package_error("x")
    assert made == [
        [("code", "first"), ("detail", "third"), ("category", "second"), ("message", "third - x")],
        [("code", FALLBACK[0]), ("detail", FALLBACK[2]), ("category", FALLBACK[1]), ("message", f"{FALLBACK[2]} - x")],
    ]


# ---- viburnum with ulmo ----

def test_round_trip_with_ulmo(viburnum, reports, kind):
    raised = ValueError("bad value")
    callback = Calls()

    def body():
        raise raised

    target = kind.define(body)
    with pytest.raises(PackageError) as info:
        kind.call(viburnum.handle_errors(target))
    error = info.value
    assert (error.code, error.category, error.detail) == classify_error(raised)
    assert error.pending is True and error.__context__ is raised
    # The converted error, raised again through a wrapper, is dispatched.
    again = viburnum.handle_errors(on_failure=callback)(kind.raising(error))
    with pytest.raises(PackageError) as info:
        kind.call(again)
    assert info.value is error
    assert callback.calls == [classify_error(raised)]
    assert (error.pending, error.code, error.category, error.detail) == (False, classify_error(raised)[0], None, None)


# ---- references ----

def drive(coro):
    """Runs a coroutine that never suspends; its result or its exception."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def test_no_leak(viburnum, monkeypatch, no_leak):
    monkeypatch.setattr(viburnum, "print_error", lambda text: None)
    monkeypatch.setattr(viburnum, "print_warning", lambda text: None)

    def value_error(*args, **kwargs):
        raise ValueError("boom", args)

    def package(*args, **kwargs):
        raise package_error()

    async def coroutine_ok(*args, **kwargs):
        return args, kwargs

    async def coroutine_failing(*args, **kwargs):
        raise KeyError("k")

    ok = viburnum.handle_errors(lambda *a, **k: (a, k))
    failing = viburnum.handle_errors(error_factory=service_error, message="m", report=True)(value_error)
    dispatched = viburnum.handle_errors(on_failure=lambda *parts: None)(package)
    exiting = viburnum.handle_errors(exit_process=True)(value_error)
    coroutine = viburnum.handle_errors(coroutine_ok)
    coroutine_converted = viburnum.handle_errors(report=True)(coroutine_failing)

    def action():
        ok(1, k=2)
        for wrapped in (failing, dispatched, exiting):
            try:
                wrapped(1, k=2)
            except (PackageError, SystemExit):
                pass
        drive(coroutine(1, k=2))
        try:
            drive(coroutine_converted(1))
        except PackageError:
            pass
        viburnum.dispatch_failure(record(), lambda *parts: None)
        viburnum.report_error(ValueError("x"), True)
        viburnum.to_package_error(KeyError("x"), "owner", "name", True)
        viburnum.handle_errors(message=5)

    no_leak(action)

"""grove.dogwood: the handle protocol AsyncHandle, the two adapters and
adapt_handle, the retry policy BackoffPolicy, and HandleSession's
lifecycle, call path and recovery."""
import __future__
import asyncio
import copy
import dataclasses
import importlib
import inspect
import sys
import traceback
import types
import typing
import weakref

import pytest

from runtime.twins import drive

MODULE = "grove.dogwood"


# ---- helpers and fixtures ----

@pytest.fixture
def dogwood(standins, fresh_import):
    """grove.dogwood imported anew while the stand-ins are installed."""
    return fresh_import()


@pytest.fixture
def host(standins):
    return standins["grove.host"]


def frames(module, exc):
    """(line, name) of each traceback entry of the module's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == module.__file__]


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def slept(dogwood, monkeypatch):
    """asyncio.sleep as dogwood sees it, recording the delays and returning
    at once; the list of delays."""
    delays = []

    async def sleep(delay):
        delays.append(delay)

    fake = types.SimpleNamespace(**vars(asyncio))
    fake.sleep = sleep
    monkeypatch.setattr(dogwood, "asyncio", fake)
    return delays


@pytest.fixture
def exact(dogwood, monkeypatch):
    """random.uniform as dogwood sees it: the middle of its bounds, so
    jittered delays are the capped ones."""
    monkeypatch.setattr(dogwood, "random", types.SimpleNamespace(uniform=lambda low, high: (low + high) / 2))


class Opener:
    """A session's opener: each call gives the next raw handle (made by
    `make`), or raises the next exception of `failures`."""

    def __init__(self, make, failures=()):
        self.make, self.failures, self.opened = make, list(failures), []

    async def __call__(self):
        if self.failures:
            raise self.failures.pop(0)
        handle = self.make()
        self.opened.append(handle)
        return handle


def session(dogwood, host, failures=(), limit=3, log=None, **kwargs):
    """A HandleSession over first-kind raw handles that share `log`."""
    log = [] if log is None else log
    opener = Opener(lambda: host.FirstKindHandle(log), failures)
    policy = dogwood.BackoffPolicy(max_attempts=limit, base_delay=1.0, max_delay=4.0, jitter=0.0)
    return dogwood.HandleSession(opener=opener, policy=policy, **kwargs), opener, log


def reports(log):
    return [entry[1] for entry in log if entry[0] == "report"]


# ---- the module ----

def test_module_globals(dogwood, standins):
    assert dogwood.__doc__ is None and dogwood.__cached__ is None
    assert dogwood.__spec__.origin == dogwood.__file__ and dogwood.__spec__.has_location is True
    assert dogwood.__file__.endswith("grove/dogwood.py")
    assert dogwood.annotations is __future__.annotations
    assert (dogwood.asyncio, dogwood.random, dogwood.sys, dogwood.dataclass) == (
        asyncio, __import__("random"), sys, dataclasses.dataclass)
    for name in ("Any", "Awaitable", "Callable", "Optional", "TypeVar", "Protocol", "runtime_checkable"):
        assert getattr(dogwood, name) is getattr(typing, name)
    assert dogwood.open_reporter is standins["grove.host"].open_reporter
    assert dogwood.RETRY_SETTINGS is standins["grove.settings"].RETRY_SETTINGS
    assert isinstance(dogwood.T, typing.TypeVar) and dogwood.T.__name__ == "T"
    assert dogwood.H.__name__ == "H" and dogwood.H.__bound__ == typing.ForwardRef("AsyncHandle")
    own = {name for name in vars(dogwood) if not name.startswith("__")}
    assert own == {"annotations", "asyncio", "random", "dataclass", "Any", "Awaitable", "Callable", "Optional",
                   "TypeVar", "Protocol", "runtime_checkable", "sys", "open_reporter", "RETRY_SETTINGS", "T", "H",
                   "AsyncHandle", "FirstKindAdapter", "SecondKindAdapter", "adapt_handle", "record_class",
                   "BackoffPolicy", "HandleSession"}


def test_each_import_makes_its_own_classes(dogwood, fresh_import):
    again = fresh_import()
    for name in ("AsyncHandle", "FirstKindAdapter", "SecondKindAdapter", "BackoffPolicy", "HandleSession",
                 "adapt_handle", "record_class"):
        assert getattr(again, name) is not getattr(dogwood, name)


@pytest.mark.parametrize("module, name, line", [
    ("grove.host", "open_reporter", 27),
    ("grove.settings", "RETRY_SETTINGS", 28),
])
def test_import_fails_without_an_application_name(dogwood, standins, monkeypatch, module, name, line):
    monkeypatch.delattr(standins[module], name)
    monkeypatch.delitem(sys.modules, MODULE)
    with pytest.raises(ImportError, match=f"cannot import name '{name}'") as info:
        importlib.import_module(MODULE)
    assert frames(dogwood, info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules


def test_classes(dogwood):
    handle = dogwood.AsyncHandle
    assert handle.__bases__ == (typing.Protocol,) and "__orig_bases__" not in vars(handle)
    assert handle._is_protocol and handle._is_runtime_protocol
    assert [name for name in vars(handle) if name in ("invoke", "finish", "is_closed")] == [
        "invoke", "finish", "is_closed"]
    for cls, names in [
        (dogwood.FirstKindAdapter, ["__module__", "__init__", "invoke", "finish", "is_closed", "__getattr__"]),
        (dogwood.SecondKindAdapter, ["__module__", "__init__", "invoke", "finish", "is_closed", "__getattr__"]),
        (dogwood.HandleSession, ["__module__", "__init__", "is_closed", "open_if_absent", "close", "report_event",
                                 "run_in_handle", "invoke", "finish", "call_with_retry", "ensure_handle",
                                 "open_handle", "handle_failure"]),
    ]:
        assert type(cls) is type and cls.__bases__ == (object,) and cls.__module__ == MODULE
        assert [name for name in vars(cls) if name not in ("__dict__", "__weakref__", "__doc__")] == names
    for cls in (handle, dogwood.FirstKindAdapter, dogwood.SecondKindAdapter, dogwood.HandleSession):
        assert isinstance(vars(cls)["is_closed"], property)
    assert isinstance(vars(dogwood.BackoffPolicy)["delay_schedule"], property)


# Every function of the module: (where it is found, its first line, flags, qualified name, signature).
FUNCTIONS = [
    ("AsyncHandle.invoke", 35, 0x100008f, "(self, *args, **kwargs) -> 'None'"),
    ("AsyncHandle.finish", 36, 0x1000083, "(self) -> 'Any'"),
    ("AsyncHandle.is_closed", 38, 0x1000003, "(self) -> 'bool'"),
    ("FirstKindAdapter.__init__", 43, 0x1000003, "(self, wrapped: 'Any') -> 'None'"),
    ("FirstKindAdapter.invoke", 47, 0x100008f, "(self, *args, **kwargs)"),
    ("FirstKindAdapter.finish", 50, 0x1000083, "(self)"),
    ("FirstKindAdapter.is_closed", 54, 0x1000003, "(self) -> 'bool'"),
    ("FirstKindAdapter.__getattr__", 58, 0x1000003, "(self, name)"),
    ("SecondKindAdapter.__init__", 63, 0x1000003, "(self, wrapped: 'Any') -> 'None'"),
    ("SecondKindAdapter.invoke", 67, 0x100008f, "(self, *args, **kwargs)"),
    ("SecondKindAdapter.finish", 70, 0x1000083, "(self)"),
    ("SecondKindAdapter.is_closed", 74, 0x1000003, "(self) -> 'bool'"),
    ("SecondKindAdapter.__getattr__", 78, 0x1000003, "(self, name)"),
    ("adapt_handle", 82, 0x1000003, "(handle: 'Any') -> 'AsyncHandle'"),
    ("record_class", 104, 0x100000f, "(*args, **kwargs)"),
    ("BackoffPolicy.jittered_delay", 122, 0x1000003, "(self, attempt: 'int') -> 'float'"),
    ("BackoffPolicy.capped_delay", 131, 0x1000003, "(self, attempt: 'int') -> 'float'"),
    ("BackoffPolicy.delay_schedule", 139, 0x1000003, "(self) -> 'float'"),
    ("HandleSession.__init__", 179, 0x1000003,
     "(self, *, name: 'str' = 'session', opener: 'Optional[Callable[[], Awaitable[Any]]]' = None, "
     "policy: 'Optional[BackoffPolicy]' = None, stop_event: 'Optional[asyncio.Event]' = None) -> 'None'"),
    ("HandleSession.is_closed", 202, 0x1000003, "(self) -> 'bool'"),
    ("HandleSession.open_if_absent", 206, 0x1000083, "(self) -> 'None'"),
    ("HandleSession.close", 211, 0x1000083, "(self) -> 'None'"),
    ("HandleSession.report_event", 218, 0x1000083,
     "(self, category: 'str', action: 'str', message: 'Optional[str]' = None, *, level: 'str' = 'info') -> 'None'"),
    ("HandleSession.run_in_handle", 226, 0x1000083, "(self, request: 'dict') -> 'Any'"),
    ("HandleSession.invoke", 234, 0x1000083, "(self, request: 'dict') -> 'Any'"),
    ("HandleSession.finish", 241, 0x1000083, "(self, *, timeout: 'Optional[float]' = None) -> 'Any'"),
    ("HandleSession.call_with_retry", 246, 0x100008f,
     "(self, func: 'Callable[..., Awaitable[Any]]', *args, **kwargs) -> 'Any'"),
    ("HandleSession.ensure_handle", 263, 0x1000083, "(self) -> 'None'"),
    ("HandleSession.open_handle", 276, 0x1000083, "(self, *, initial: 'bool' = False) -> 'None'"),
    ("HandleSession.handle_failure", 304, 0x1000083,
     "(self, error: 'BaseException', attempt: 'int') -> 'None'"),
]


@pytest.mark.parametrize("qualname, line, flags, signature", FUNCTIONS)
def test_functions(dogwood, qualname, line, flags, signature):
    owner, _, name = qualname.rpartition(".")
    function = vars(getattr(dogwood, owner))[name] if owner else getattr(dogwood, name)
    if isinstance(function, property):
        function = function.fget
    code = function.__code__
    assert (function.__name__, function.__qualname__, function.__module__) == (name, qualname, MODULE)
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (dogwood.__file__, line, flags)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None


def test_annotations_and_keyword_defaults_are_copies(dogwood, fresh_import):
    init = dogwood.HandleSession.__init__
    init.__kwdefaults__["name"] = "changed"
    init.__annotations__["name"] = "changed"
    again = fresh_import().HandleSession.__init__
    assert again.__kwdefaults__["name"] == "session" and again.__annotations__["name"] == "str"


def test_backoff_policy_is_a_frozen_record(dogwood):
    policy = dogwood.BackoffPolicy()
    assert dataclasses.is_dataclass(policy)
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(policy)] == [
        ("max_attempts", "int", 5), ("base_delay", "float", 0.5), ("max_delay", "float", 30.0),
        ("jitter", "float", 0.1), ("timeout", "Optional[float]", None)]
    with pytest.raises(dataclasses.FrozenInstanceError):
        policy.max_attempts = 1
    assert dogwood.BackoffPolicy(max_attempts=2) == dogwood.BackoffPolicy(max_attempts=2)


def test_record_class(dogwood):
    class Point:
        x: int = 0

    made = dogwood.record_class(Point)
    assert made is Point and dataclasses.is_dataclass(made) and made.__dataclass_params__.frozen
    assert dogwood.record_class(eq=False)(type("Q", (), {"__annotations__": {}})).__dataclass_params__.eq is False
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'frozen'") as info:
        dogwood.record_class(Point, frozen=False)
    assert frames(dogwood, info.value) == [(106, "record_class")]


# ---- the protocol and the adapters ----

def test_protocol_bodies_are_empty(dogwood):
    handle = type("Handle", (dogwood.AsyncHandle,), {})()
    assert drive(handle.invoke(1, k=2)) is None
    assert drive(handle.finish()) is None
    assert handle.is_closed is None


def test_protocol_coroutines_keep_no_arguments(dogwood):
    # The empty bodies accept their arguments and keep none of them, not
    # even until the coroutine first runs.
    class Value:
        pass

    handle, argument, keyword = type("Handle", (dogwood.AsyncHandle,), {})(), Value(), Value()
    alive = [weakref.ref(o) for o in (handle, argument, keyword)]
    coros = [handle.invoke(argument, k=keyword), handle.finish()]
    del handle, argument, keyword
    assert [ref() for ref in alive] == [None, None, None]
    assert [drive(coro) for coro in coros] == [None, None]


class Structural:
    """An object of the protocol's shape that derives from nothing."""

    async def invoke(self, *args, **kwargs):
        pass

    async def finish(self):
        pass

    is_closed = False


@pytest.mark.parametrize("make, adapter", [
    pytest.param(lambda d, h: type("Sub", (d.AsyncHandle,), {})(), None, id="protocol subclass"),
    pytest.param(lambda d, h: Structural(), None, id="structural"),
    pytest.param(lambda d, h: d.HandleSession(), None, id="session"),
    pytest.param(lambda d, h: h.FirstKindHandle(), "FirstKindAdapter", id="first kind"),
    pytest.param(lambda d, h: h.SecondKindHandle(), "SecondKindAdapter", id="second kind"),
])
def test_adapt_handle(dogwood, host, make, adapter):
    handle = make(dogwood, host)
    adapted = dogwood.adapt_handle(handle)
    if adapter is None:
        assert adapted is handle
    else:
        assert type(adapted) is getattr(dogwood, adapter) and vars(adapted) == {"_wrapped": handle}
        assert isinstance(adapted, dogwood.AsyncHandle)
        assert dogwood.adapt_handle(adapted) is adapted


@pytest.mark.parametrize("value, shown", [(5, "'int'"), (object(), "'object'"), (None, "'NoneType'")])
def test_adapt_handle_refuses_other_objects(dogwood, value, shown):
    with pytest.raises(TypeError) as info:
        dogwood.adapt_handle(value)
    assert str(info.value) == f"Unsupported handle type: {shown}"
    assert frames(dogwood, info.value) == [(98, "adapt_handle")]


@pytest.mark.parametrize("missing, make, call, line", [
    ("FirstKindHandle", "SecondKindHandle", "adapt", 90),  # both are imported before either test
    ("SecondKindHandle", "FirstKindHandle", "adapt", 91),
    ("FirstKindHandle", "FirstKindHandle", "FirstKindAdapter", 44),
    ("SecondKindHandle", "SecondKindHandle", "SecondKindAdapter", 64),
])
def test_a_missing_handle_class_fails_the_import(dogwood, host, monkeypatch, missing, make, call, line):
    handle = getattr(host, make)()
    monkeypatch.delattr(host, missing)
    with pytest.raises(ImportError, match=f"cannot import name '{missing}'") as info:
        if call == "adapt":
            dogwood.adapt_handle(handle)
        else:
            getattr(dogwood, call)(handle)
    name = "adapt_handle" if call == "adapt" else "__init__"
    assert frames(dogwood, info.value) == [(line, name)]


# Each adapter: its class, the raw handle class, the raw methods of invoke and finish.
ADAPTERS = [
    pytest.param("FirstKindAdapter", "FirstKindHandle", "call", "complete", 55, id="first"),
    pytest.param("SecondKindAdapter", "SecondKindHandle", "submit", "shutdown", 75, id="second"),
]


@pytest.mark.parametrize("adapter, raw, invoked, finished, line", ADAPTERS)
def test_adapters_forward(dogwood, host, adapter, raw, invoked, finished, line):
    wrapped = getattr(host, raw)(result={"value": 1})
    handle = getattr(dogwood, adapter)(wrapped)
    # invoke passes its arguments on in order and gives None, whatever the raw call gives.
    assert drive(handle.invoke(1, "two", k=3, m=None)) is None
    assert drive(handle.invoke(**{"k": 4})) is None
    # finish gives exactly what the raw method's awaitable gives.
    assert drive(handle.finish()) is wrapped.result
    assert wrapped.log == [(invoked, (1, "two"), {"k": 3, "m": None}), (invoked, (), {"k": 4}), (finished, ())]
    # Any other attribute is the raw handle's, also for names the adapter defines.
    assert handle.result is wrapped.result and handle.__getattr__("state") is wrapped.state
    with pytest.raises(AttributeError):
        handle.missing
    with pytest.raises(TypeError, match="attribute name must be string") as info:
        handle.__getattr__(5)
    assert frames(dogwood, info.value) == [(line + 4, "__getattr__")]
    # close reaches the raw handle's own close.
    assert drive(handle.close()) is None and wrapped.log[-1] == ("close", ())


@pytest.mark.parametrize("adapter, raw, invoked, finished, line", ADAPTERS)
@pytest.mark.parametrize("state, closed", [
    (None, False),                                   # no state at all
    (types.SimpleNamespace(), False),                # a state without the flag
    (types.SimpleNamespace(is_closed=True), True),
    (types.SimpleNamespace(is_closed=[0]), True),    # any true value
    (types.SimpleNamespace(is_closed=0), False),
])
def test_adapter_is_closed(dogwood, host, adapter, raw, invoked, finished, line, state, closed):
    wrapped = getattr(host, raw)()
    if state is None:
        del wrapped.state
    else:
        wrapped.state = state
    assert getattr(dogwood, adapter)(wrapped).is_closed is closed


@pytest.mark.parametrize("adapter, raw, invoked, finished, line", ADAPTERS)
def test_adapter_without_its_wrapped_object(dogwood, host, adapter, raw, invoked, finished, line):
    cls = getattr(dogwood, adapter)
    bare = cls.__new__(cls)
    # Reading any attribute finds no wrapped object: AttributeError, not endless recursion.
    with pytest.raises(AttributeError, match="'_wrapped'"):
        bare.anything
    # The property fails for want of it, and so does __getattr__, asked next.
    with pytest.raises(AttributeError, match="'_wrapped'") as info:
        bare.is_closed
    assert frames(dogwood, info.value) == [(line + 4, "__getattr__")]
    # A copy and a deep copy work (they probe attributes before the state is set).
    handle = cls(getattr(host, raw)(result="r"))
    for duplicate in (copy.copy(handle), copy.deepcopy(handle)):
        assert type(duplicate) is cls and duplicate.result == "r"


def test_adapters_pass_failures_on(dogwood, host):
    wrapped = host.FirstKindHandle(fails={"call": ConnectionError("down")})
    with pytest.raises(ConnectionError, match="down") as info:
        drive(dogwood.FirstKindAdapter(wrapped).invoke(1))
    assert frames(dogwood, info.value) == [(48, "invoke")]
    with pytest.raises(AttributeError) as info:
        drive(dogwood.SecondKindAdapter(object()).finish())
    assert frames(dogwood, info.value) == [(71, "finish")]


# ---- BackoffPolicy ----

@pytest.mark.parametrize("fields, delays, schedule", [
    ({}, [0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0], 15.5),
    ({"base_delay": 1, "max_delay": 5, "max_attempts": 4}, [1, 2, 4, 5, 5], 12),
    ({"max_attempts": 0}, [0.5], 0),
    ({"max_attempts": 1, "base_delay": 3, "max_delay": 2}, [2], 2),
])
def test_capped_delays_and_schedule(dogwood, fields, delays, schedule):
    policy = dogwood.BackoffPolicy(**fields)
    assert [policy.capped_delay(attempt) for attempt in range(1, len(delays) + 1)] == delays
    assert policy.delay_schedule == schedule and type(policy.delay_schedule) is type(schedule)


@pytest.mark.parametrize("jitter, bounds", [(0.1, (0.9, 1.1)), (0.0, (2.0, 2.0)), (0.5, (2.0, 6.0))])
def test_jittered_delay_draws_around_the_capped_delay(dogwood, monkeypatch, jitter, bounds):
    drawn = []
    monkeypatch.setattr(dogwood, "random", types.SimpleNamespace(uniform=lambda *a: drawn.append(a) or "drawn"))
    policy = dogwood.BackoffPolicy(base_delay=1.0, max_delay=4.0, jitter=jitter)
    attempt = 1 if jitter == 0.1 else 2 if jitter == 0.0 else 3
    assert policy.jittered_delay(attempt) == "drawn"
    assert drawn == [pytest.approx(bounds)]


def test_policy_failures(dogwood):
    policy = dogwood.BackoffPolicy()
    for method, line in ((policy.capped_delay, 136), (policy.jittered_delay, 124)):
        with pytest.raises(TypeError, match="unsupported operand") as info:
            method("1")
        assert frames(dogwood, info.value) == [(line, method.__name__)]


def test_delay_schedule_generator_reads_self_from_a_cell(dogwood):
    seen = []

    class Looking(dogwood.BackoffPolicy):
        def capped_delay(self, attempt):
            seen.append(sys._getframe(1).f_code)
            if attempt == 3:
                raise KeyError(attempt)
            return attempt

    assert Looking(max_attempts=2).delay_schedule == 3
    genexpr = seen[0]
    assert (genexpr.co_name, genexpr.co_qualname, genexpr.co_freevars, genexpr.co_varnames) == (
        "<genexpr>", "BackoffPolicy.delay_schedule.<locals>.<genexpr>", ("self",), (".0", "i"))
    assert genexpr.co_flags & inspect.CO_GENERATOR and genexpr.co_firstlineno == 150
    with pytest.raises(KeyError) as info:
        Looking(max_attempts=3).delay_schedule
    assert frames(dogwood, info.value) == [(150, "delay_schedule"), (150, "<genexpr>")]


# ---- HandleSession: set-up and lifecycle ----

def test_session_set_up(dogwood):
    plain = dogwood.HandleSession()
    assert {name: value for name, value in vars(plain).items() if name not in ("_reopen_lock", "stop_event")} == {
        "name": "session", "opener": None, "policy": dogwood.BackoffPolicy(), "_handle": None, "_reporter": None,
        "_sequence": 0}
    assert type(plain._reopen_lock) is asyncio.Lock and type(plain.stop_event) is asyncio.Event
    assert plain.is_closed is True
    policy, event, opener = dogwood.BackoffPolicy(max_attempts=1), asyncio.Event(), object()
    given = dogwood.HandleSession(name="n", opener=opener, policy=policy, stop_event=event)
    assert (given.name, given.opener, given.policy, given.stop_event) == ("n", opener, policy, event)
    # False values (None, 0, empty) get made afresh.
    made = dogwood.HandleSession(policy=0, stop_event=0)
    assert made.policy == dogwood.BackoffPolicy() and type(made.stop_event) is asyncio.Event
    assert plain._reopen_lock is not made._reopen_lock


@pytest.mark.parametrize("handle, closed", [
    (None, True),
    (object(), True),                                  # a handle that does not say
    (types.SimpleNamespace(is_closed=False), False),
    (types.SimpleNamespace(is_closed=0), 0),           # given back unconverted
])
def test_session_is_closed(dogwood, handle, closed):
    session = dogwood.HandleSession()
    session._handle = handle
    assert session.is_closed is closed


def test_open_if_absent_opens_only_without_a_handle(dogwood, host):
    s, opener, log = session(dogwood, host)
    drive(s.open_if_absent())
    first = s._handle
    assert type(first) is dogwood.FirstKindAdapter and first._wrapped is opener.opened[0]
    assert s._reporter.handle is opener.opened[0]
    drive(s.open_if_absent())
    assert s._handle is first and len(opener.opened) == 1


@pytest.mark.parametrize("close_fails, calls, error", [
    pytest.param(None, [("close", ())], None, id="closed"),
    pytest.param(ConnectionError("gone"), [("close", ())], ConnectionError, id="close fails"),
])
def test_close(dogwood, host, close_fails, calls, error):
    log = []
    s = dogwood.HandleSession()
    s._handle = dogwood.adapt_handle(host.FirstKindHandle(log, fails={"close": close_fails}))
    if error is None:
        assert drive(s.close()) is None
    else:
        with pytest.raises(error) as info:
            drive(s.close())
        assert frames(dogwood, info.value) == [(214, "close")]
    assert s._handle is None and log == calls


@pytest.mark.parametrize("handle", [None, Structural()], ids=["no handle", "no close method"])
def test_close_without_a_close_to_call(dogwood, handle):
    s = dogwood.HandleSession()
    s._handle = handle
    assert drive(s.close()) is None and s._handle is None


def test_report_event(dogwood, host):
    s = dogwood.HandleSession()
    assert drive(s.report_event("a", "b")) is None       # no report target yet: nothing
    del s._reporter
    assert drive(s.report_event("a", "b")) is None       # an absent one is the same
    log = []
    s._reporter = host.open_reporter(types.SimpleNamespace(log=log))
    drive(s.report_event("a", "b"))
    drive(s.report_event("c", "d", "text", level="warning"))
    assert log == [("report", ("a", "b", None), {"level": "info"}),
                   ("report", ("c", "d", "text"), {"level": "warning"})]


# ---- HandleSession: the call path ----

def test_invoke_stamps_each_request(dogwood, host):
    s, opener, log = session(dogwood, host)
    first, second = {"n": 1}, {"n": 2}
    assert run(s.invoke(first)) is None and run(s.invoke(second)) is None
    assert (first["sequence"], second["sequence"], s._sequence) == (0, 1, 2)
    assert [entry for entry in log if entry[0] == "call"] == [("call", (first,)), ("call", (second,))]
    # A request without item assignment fails before the counter moves.
    with pytest.raises(TypeError, match="does not support item assignment") as info:
        run(s.invoke(("not", "a", "mapping")))
    assert frames(dogwood, info.value) == [(236, "invoke")] and s._sequence == 2


def test_invoke_stamps_even_when_the_call_fails(dogwood, host, slept, exact):
    s, opener, log = session(dogwood, host, limit=1)
    drive(s.open_if_absent())
    s._handle._wrapped.fails["call"] = ConnectionError("down")
    request = {}
    with pytest.raises(RuntimeError):
        drive(s.invoke(request))
    later = {}
    s._handle = dogwood.adapt_handle(host.FirstKindHandle(log))
    drive(s.invoke(later))
    assert (request["sequence"], later["sequence"]) == (0, 1)


def test_finish_and_run_in_handle_wait_with_their_timeouts(dogwood, host, monkeypatch):
    waits = []

    async def wait_for(awaitable, *, timeout):
        waits.append(timeout)
        return await awaitable

    fake = types.SimpleNamespace(**vars(asyncio))
    fake.wait_for = wait_for
    monkeypatch.setattr(dogwood, "asyncio", fake)
    s, opener, log = session(dogwood, host)
    assert drive(s.finish(timeout=2.5)) == "completed"
    assert drive(s.finish()) == "completed"
    assert drive(s.run_in_handle({"r": 1})) == "completed"
    assert waits == [2.5, None, dogwood.RETRY_SETTINGS.default_timeout]
    assert log == [("complete", ()), ("complete", ()), ("call", (), {"request": {"r": 1}}), ("complete", ())]


def test_call_with_retry_passes_the_handle_and_arguments(dogwood, host):
    s, opener, log = session(dogwood, host)
    seen = []

    async def func(handle, *args, **kwargs):
        seen.append((handle, args, kwargs))
        return "result"

    assert drive(s.call_with_retry(func, 1, 2, k=3)) == "result"
    assert seen == [(s._handle, (1, 2), {"k": 3})]
    with pytest.raises(TypeError, match="got multiple values for argument 'handle'"):
        drive(s.call_with_retry(func, handle=1))


class Failures:
    """A func for call_with_retry that raises the given exceptions in turn, then returns "done"."""

    def __init__(self, *failures):
        self.failures, self.attempts = list(failures), 0

    async def __call__(self, handle):
        self.attempts += 1
        if self.failures:
            raise self.failures.pop(0)
        return "done"


# The func's failures; then how many attempts ran, the attempts that
# handle_failure was asked about, the waits, the openings and the outcome.
RETRIES = [
    pytest.param([ValueError("v")], 1, [], [], 1, ValueError, id="not retried"),
    pytest.param([ConnectionError("c"), ConnectionError("c")], 3, [1, 2], [1.0, 2.0], 3, "done",
                 id="connection twice"),
    pytest.param([asyncio.TimeoutError(), RuntimeError("r")], 3, [1, 2], [1.0, 2.0], 3, "done",
                 id="timeout and runtime"),
    pytest.param([NotImplementedError("n")], 1, [], [], 1, NotImplementedError, id="not implemented"),
    pytest.param([RecursionError("r")], 1, [], [], 1, RecursionError, id="recursion"),
    pytest.param([ConnectionError("c")] * 3, 3, [1, 2, 3], [1.0, 2.0], 3, RuntimeError, id="limit"),
]


@pytest.mark.parametrize("failures, attempts, asked, waits, openings, outcome", RETRIES)
def test_call_with_retry_outcomes(dogwood, host, slept, exact, failures, attempts, asked, waits, openings, outcome):
    s, opener, log = session(dogwood, host, limit=3)
    seen = []
    handle_failure = s.handle_failure

    async def recording(error, attempt):
        seen.append(attempt)
        await handle_failure(error, attempt)

    s.handle_failure = recording
    func = Failures(*failures)
    if outcome == "done":
        assert drive(s.call_with_retry(func)) == "done"
    else:
        with pytest.raises(outcome) as info:
            drive(s.call_with_retry(func))
        line = 261 if outcome is RuntimeError else 259
        assert frames(dogwood, info.value)[0] == (line, "call_with_retry")
    assert (func.attempts, seen, slept, len(opener.opened)) == (attempts, asked, waits, openings)


def test_the_limit_gives_a_runtime_error_with_the_full_text(dogwood, host, slept, exact):
    s, opener, log = session(dogwood, host, limit=2)
    func = Failures(ConnectionError("first"), ConnectionError("token=secret"))
    with pytest.raises(RuntimeError) as info:
        drive(s.call_with_retry(func))
    error = info.value
    assert str(error) == "The call failed after 2 attempts: token=secret"
    assert error.__cause__ is None and isinstance(error.__context__, ConnectionError)
    assert str(error.__context__) == "token=secret"
    assert frames(dogwood, error) == [(261, "call_with_retry"), (306, "handle_failure")]


def test_handle_failure_at_the_limit_awaits_nothing(dogwood, host, slept):
    s, opener, log = session(dogwood, host, limit=2)
    with pytest.raises(RuntimeError, match="after 2 attempts: x"):
        drive(s.handle_failure(ValueError("x"), 2))
    assert slept == [] and opener.opened == []


def test_a_failing_close_stops_the_recovery(dogwood, host, slept, exact):
    s, opener, log = session(dogwood, host)
    drive(s.open_if_absent())
    s._handle._wrapped.fails["close"] = OSError("close failed")
    with pytest.raises(OSError, match="close failed") as info:
        drive(s.call_with_retry(Failures(ConnectionError("c"))))
    assert frames(dogwood, info.value)[:3] == [(261, "call_with_retry"), (310, "handle_failure"), (214, "close")]
    assert s._handle is None and slept == []


# ---- HandleSession: recovery ----

def test_ensure_handle_with_an_open_handle_awaits_nothing(dogwood, host):
    s, opener, log = session(dogwood, host)
    handle = dogwood.adapt_handle(host.FirstKindHandle(log))
    s._handle = handle
    assert drive(s.ensure_handle()) is handle and log == [] and opener.opened == []


def test_ensure_handle_reopens_a_closed_handle(dogwood, host):
    s, opener, log = session(dogwood, host)
    # No handle yet: no report, straight to the opening.
    first = drive(s.ensure_handle())
    assert reports(log) == [] and first._wrapped is opener.opened[0]
    # The raw handle reports closed: the reopening is reported first.
    first._wrapped.state.is_closed = True
    second = drive(s.ensure_handle())
    assert second is s._handle and second is not first and second._wrapped is opener.opened[1]
    assert reports(log) == [("handle", "reopen", "The handle reports closed; reopening it.")]
    assert not s._reopen_lock.locked()


def test_concurrent_callers_open_once(dogwood, host):
    # Five callers find the session closed; the first one in the lock opens
    # and the others, looking again under the lock, find the handle open.
    opened = []

    async def opener():
        await asyncio.sleep(0)  # the callers overlap
        opened.append(host.FirstKindHandle())
        return opened[-1]

    s = dogwood.HandleSession(opener=opener)

    async def main():
        return await asyncio.gather(*(s.ensure_handle() for _ in range(5)))

    handles = run(main())
    assert len(opened) == 1 and all(handle is handles[0] for handle in handles)


def test_ensure_handle_releases_the_lock_when_the_opening_fails(dogwood, host, slept, exact):
    s, opener, log = session(dogwood, host, failures=[OSError("no")], limit=1)
    with pytest.raises(OSError) as info:
        drive(s.ensure_handle())
    assert frames(dogwood, info.value) == [(272, "ensure_handle"), (283, "open_handle")]
    assert not s._reopen_lock.locked() and s._handle is None


def test_open_handle_retries_with_reports_and_waits(dogwood, host, slept, exact):
    s, opener, log = session(dogwood, host, failures=[OSError("password=hunter2"), KeyError("k")], limit=3)
    # A reporter from an earlier opening hears of the retries.
    s._reporter = host.open_reporter(types.SimpleNamespace(log=log))
    assert drive(s.open_handle(initial=True)) is None
    # The reports name the error's type, never its text.
    assert reports(log) == [("handle", "retry", "Opening the handle: attempt 1 failed, retrying: OSError"),
                            ("handle", "retry", "Opening the handle: attempt 2 failed, retrying: KeyError")]
    assert slept == [1.0, 2.0]
    assert s._handle._wrapped is opener.opened[0] and s._reporter.handle is opener.opened[0]


def test_open_handle_gives_up_at_the_limit(dogwood, host, slept, exact):
    error = ConnectionError("user:secret@host")
    s, opener, log = session(dogwood, host, failures=[error], limit=1)
    s._reporter = host.open_reporter(types.SimpleNamespace(log=log))
    with pytest.raises(ConnectionError) as info:
        drive(s.open_handle())
    assert info.value is error and frames(dogwood, error) == [(283, "open_handle")]
    assert reports(log) == [("handle", "failed", "Reopening the handle failed after 1 attempts: ConnectionError")]
    assert slept == [] and s._handle is None


def test_failing_reports_do_not_stop_the_reopening(dogwood, host, slept, exact):
    s, opener, log = session(dogwood, host, limit=3)
    drive(s.open_if_absent())
    opener.failures = [OSError("no")]
    old = s._handle._wrapped
    s._reporter = host.open_reporter(types.SimpleNamespace(log=log, report_fails={"report": [ConnectionError()] * 3}))
    old.state.is_closed = True
    handle = drive(s.ensure_handle())
    assert handle._wrapped is opener.opened[1] and len(reports(log)) == 2 and slept == [1.0]
    # Only Exceptions are dropped.
    s._reporter = host.open_reporter(types.SimpleNamespace(log=log, report_fails={"report": KeyboardInterrupt()}))
    handle._wrapped.state.is_closed = True
    with pytest.raises(KeyboardInterrupt):
        drive(s.ensure_handle())


def test_open_handle_passes_other_exceptions_on(dogwood, host, slept):
    s, opener, log = session(dogwood, host, failures=[SystemExit(3)])
    with pytest.raises(SystemExit):
        drive(s.open_handle())
    assert slept == []


# ---- references ----

def test_no_leak(dogwood, host, slept, exact, no_leak):
    async def func(handle, *args, **kwargs):
        return args

    def action():
        dogwood.adapt_handle(host.FirstKindHandle())
        adapter = dogwood.SecondKindAdapter(host.SecondKindHandle())
        drive(adapter.invoke(1, k=2))
        drive(adapter.finish())
        adapter.is_closed
        try:
            dogwood.adapt_handle(1)
        except TypeError:
            pass
        policy = dogwood.BackoffPolicy()
        policy.delay_schedule
        policy.jittered_delay(2)
        s, opener, log = session(dogwood, host, failures=[OSError("o")], limit=2)
        drive(s.call_with_retry(func, 1, k=2))
        drive(s.call_with_retry(Failures(ConnectionError("c"))))
        s._handle._wrapped.state.is_closed = True
        drive(s.ensure_handle())
        try:
            drive(s.call_with_retry(Failures(ConnectionError("c"), ConnectionError("c"))))
        except RuntimeError:
            pass
        drive(s.close())
        slept.clear()

    no_leak(action)

"""grove.willow: ThrottledSender, its two throttles and the held-back
count, its client flags, and post(), which starts a send from synchronous
code."""
import __future__
import asyncio
import gc
import importlib
import inspect
import sys
import threading
import traceback
import types
import typing
import warnings
import weakref

import pytest

from runtime.twins import drive

MODULE = "grove.willow"


# ---- helpers and fixtures ----

@pytest.fixture
def willow(standins, fresh_import):
    return fresh_import()


def frames(module, exc):
    """(line, name) of each traceback entry of the module's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == module.__file__]


class Clock:
    """time.time as willow sees it: `now`, moved by the test."""

    def __init__(self, now=1000.0):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(willow, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(willow, "time", clock)
    return clock


class Client:
    """A client that records what it sends; `fails` makes the next send
    raise, `gate` (a future) makes each send wait for it."""

    closed = False
    connected = True

    def __init__(self):
        self.sent, self.fails, self.gate = [], None, None

    async def send(self, channel, *, payload):
        if self.gate is not None:
            await self.gate
        if self.fails is not None:
            raise self.fails
        self.sent.append((channel, payload))


def sender(willow, interval=10):
    client = Client()
    return willow.ThrottledSender(client, interval), client


# ---- the module ----

def test_module_globals(willow, standins):
    assert willow.__doc__ is None and willow.__cached__ is None
    assert willow.__spec__.origin == willow.__file__ and willow.__file__.endswith("grove/willow.py")
    assert willow.annotations is __future__.annotations
    assert (willow.asyncio, willow.time) == (asyncio, __import__("time"))
    assert (willow.Any, willow.Dict, willow.Optional) == (typing.Any, typing.Dict, typing.Optional)
    assert willow.Client is standins["grove.host"].Client
    assert willow._pending_tasks == set()
    own = {name for name in vars(willow) if not name.startswith("__")}
    assert own == {"annotations", "asyncio", "time", "Any", "Dict", "Optional", "Client", "ThrottledSender",
                   "_pending_tasks"}


def test_import_failures(willow, standins, monkeypatch):
    monkeypatch.delattr(standins["grove.host"], "Client")
    monkeypatch.delitem(sys.modules, MODULE)
    with pytest.raises(ImportError, match="cannot import name 'Client'") as info:
        importlib.import_module(MODULE)
    assert frames(willow, info.value) == [(15, "<module>")] and MODULE not in sys.modules
    # A failing second import of line 13 comes after the first one was bound.
    monkeypatch.setitem(sys.modules, "time", None)
    with pytest.raises(ImportError) as info:
        importlib.import_module(MODULE)
    assert frames(willow, info.value) == [(13, "<module>")] and MODULE not in sys.modules
    tb = info.value.__traceback__
    while tb.tb_frame.f_code.co_filename != willow.__file__:
        tb = tb.tb_next
    module_globals = tb.tb_frame.f_globals
    assert module_globals["asyncio"] is asyncio and "time" not in module_globals


def test_class(willow):
    cls = willow.ThrottledSender
    assert type(cls) is type and cls.__bases__ == (object,) and cls.__module__ == MODULE
    assert [name for name in vars(cls) if name not in ("__dict__", "__weakref__", "__doc__")] == [
        "__module__", "DEFAULT_INTERVAL", "__init__", "closed", "connected", "post", "send_record"]
    assert cls.DEFAULT_INTERVAL == 60
    assert isinstance(vars(cls)["closed"], property) and isinstance(vars(cls)["connected"], property)


@pytest.mark.parametrize("name, line, flags, signature", [
    ("__init__", 20, 0x1000003, "(self, client: 'Client', interval: 'float' = 60) -> 'None'"),
    ("closed", 29, 0x1000003, "(self) -> 'bool'"),
    ("connected", 34, 0x1000003, "(self) -> 'bool'"),
    ("post", 39, 0x1000003,
     "(self, event: 'Any', severity: 'str' = 'info', message: 'str' = '', *, "
     "detail: 'Optional[Dict[str, Any]]' = None, loop: 'Optional[asyncio.AbstractEventLoop]' = None) -> 'None'"),
    ("send_record", 60, 0x1000083,
     "(self, event: 'Any', severity: 'str' = 'info', message: 'str' = '', *, "
     "detail: 'Optional[Dict[str, Any]]' = None) -> 'None'"),
])
def test_functions(willow, name, line, flags, signature):
    function = vars(willow.ThrottledSender)[name]
    if isinstance(function, property):
        function = function.fget
    code = function.__code__
    assert (function.__name__, function.__qualname__) == (name, f"ThrottledSender.{name}")
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (willow.__file__, line, flags)
    assert str(inspect.signature(function)) == signature


# ---- set-up and the client's flags ----

def test_set_up(willow):
    client = Client()
    first = willow.ThrottledSender(client)
    assert vars(first) == {"client": client, "_last_sent": {}, "_pair_sent": {}, "_held_back": {},
                           "key_interval": 30, "pair_interval": 60}
    # The default is the class attribute's value when the class was made.
    willow.ThrottledSender.DEFAULT_INTERVAL = 8
    second = willow.ThrottledSender(client)
    assert (second.key_interval, second.pair_interval) == (30, 60)
    assert second._last_sent is not first._last_sent and second._held_back is not first._held_back
    assert (willow.ThrottledSender(client, 5.0).key_interval, willow.ThrottledSender(client, 7).key_interval) == (
        2.0, 3)
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for //: 'str' and 'int'") as info:
        willow.ThrottledSender(client, "10")
    assert frames(willow, info.value) == [(25, "__init__")]


@pytest.mark.parametrize("flags, closed, connected", [
    ({}, True, False),                               # a client without the flags
    ({"closed": False, "connected": True}, False, True),
    ({"closed": 0, "connected": "yes"}, 0, "yes"),   # forwarded unconverted
])
def test_client_flags(willow, flags, closed, connected):
    s = willow.ThrottledSender(types.SimpleNamespace(**flags))
    assert s.closed is closed and s.connected is connected


def test_flags_without_set_up(willow):
    bare = willow.ThrottledSender.__new__(willow.ThrottledSender)
    for name, line in (("closed", 31), ("connected", 36)):
        with pytest.raises(AttributeError, match="'client'") as info:
            getattr(bare, name)
        assert frames(willow, info.value) == [(line, name)]


# ---- send_record: the throttles ----

# Calls on one sender (interval 10: 5 per event, 10 per event and message),
# each at a time: (time, arguments, keywords, the record sent or None, the
# held-back counts afterwards).
CALLS = [
    (1000, ("Disk", "info", "full"), {}, {"event": "Disk", "level": "info", "message": "full"}, {}),
    # The same event too soon: dropped, not counted.
    (1002, ("disk", "info", "other"), {}, None, {}),
    # The event may go again, but the same message too soon: dropped and counted.
    (1006, ("DISK", "warn", "full"), {}, None, {("disk", "full"): 1}),
    (1007, ("disk", "warn", "full"), {}, None, {("disk", "full"): 2}),
    # Another event goes at once.
    (1007, (7, "info", "full"), {}, {"event": 7, "level": "info", "message": "full"}, {("disk", "full"): 2}),
    # The next record of the pair carries the count, and clears it; a true detail is the fourth entry.
    (1012, ("disk", "error", "full"), {"detail": {"n": 1}},
     {"event": "disk", "level": "error", "message": "full (+2 more held back)", "detail": {"n": 1}}, {}),
    # The count went to that record only.
    (1023, ("disk",), {"detail": {}}, {"event": "disk", "level": "info", "message": ""}, {}),
    (1034, ("disk", "info", "full"), {}, {"event": "disk", "level": "info", "message": "full"}, {}),
]


def test_call_sequence(willow, clock):
    s, client = sender(willow)
    for now, args, kwargs, record, held in CALLS:
        clock.now = now
        sent = len(client.sent)
        assert drive(s.send_record(*args, **kwargs)) is None
        assert client.sent[sent:] == ([] if record is None else [("events", record)]), (now, args)
        assert s._held_back == held, (now, args)
    # The pair's key holds the message as it was given, not as it was sent.
    assert s._pair_sent == {("disk", "full"): 1034, ("7", "full"): 1007, ("disk", ""): 1023}
    assert s._last_sent == {"disk": 1034, "7": 1007}


def test_first_call_counts_from_time_zero(willow, clock):
    s, client = sender(willow)
    clock.now = 4
    drive(s.send_record("e"))  # 4 - 0 is within the interval of 5: dropped, not counted
    clock.now = 10
    drive(s.send_record("e"))
    assert [payload["message"] for _, payload in client.sent] == [""] and s._held_back == {}


def test_closed_sends_nothing(willow, clock):
    s, client = sender(willow)
    client.closed = True
    drive(s.send_record("e", "info", "m"))
    assert client.sent == [] and (s._last_sent, s._pair_sent, s._held_back) == ({}, {}, {})


def test_a_failed_send_throttles_nothing(willow, clock):
    s, client = sender(willow)
    drive(s.send_record("e", "info", "m"))
    clock.now += 10
    client.fails = ConnectionError("down")
    with pytest.raises(ConnectionError) as info:
        drive(s.send_record("e", "info", "m"))
    assert frames(willow, info.value) == [(95, "send_record")]
    assert (s._last_sent, s._pair_sent) == ({"e": 1000}, {("e", "m"): 1000})
    client.fails = ConnectionError("down")
    with pytest.raises(ConnectionError):
        drive(s.send_record("new", "info", "m"))
    assert "new" not in s._last_sent and ("new", "m") not in s._pair_sent
    client.fails = None
    drive(s.send_record("e", "info", "m"))
    drive(s.send_record("new", "info", "m"))
    assert [payload["event"] for _, payload in client.sent] == ["e", "e", "new"]


def test_overlapping_sends_both_go_out(willow, clock):
    s, client = sender(willow)
    loop = asyncio.new_event_loop()
    try:
        client.gate = loop.create_future()
        first = s.send_record("e", "info", "m")
        first.send(None)  # waits in the client's send
        client.gate = None
        # The times are stored once a record has gone out: a second call for
        # the event while the first is under way passes the checks and goes out.
        clock.now += 1
        assert drive(s.send_record("e", "info", "m")) is None
        assert client.sent == [("events", {"event": "e", "level": "info", "message": "m"})]
        assert (s._last_sent, s._pair_sent, s._held_back) == ({"e": 1001}, {("e", "m"): 1001}, {})
        # The first send then fails: the second's record went out all the same,
        # and its times still throttle what follows.
        with pytest.raises(OSError) as info:
            first.throw(OSError("failed"))
        assert frames(willow, info.value) == [(95, "send_record")]
        assert (s._last_sent, s._pair_sent) == ({"e": 1001}, {("e", "m"): 1001})
        clock.now += 1
        drive(s.send_record("e", "info", "m"))
        assert len(client.sent) == 1
    finally:
        loop.close()


def test_send_record_failures(willow, clock):
    s, client = sender(willow)

    class BadText:
        def __str__(self):
            return 5

    with pytest.raises(TypeError, match="__str__ returned non-string") as info:
        drive(s.send_record(BadText()))
    assert frames(willow, info.value) == [(65, "send_record")]
    s._last_sent["e"] = "then"
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for -") as info:
        drive(s.send_record("e"))
    assert frames(willow, info.value) == [(72, "send_record")]
    with pytest.raises(TypeError, match="unhashable type") as info:
        drive(s.send_record("f", "info", ["not", "hashable"]))
    assert frames(willow, info.value) == [(76, "send_record")]


# ---- post ----

def test_post_in_a_running_loop_keeps_the_task(willow, clock):
    # The client's send waits on a future only the task can reach: the loop
    # holds its tasks weakly, so only the module's reference keeps it alive.
    s, client = sender(willow)
    futures = []

    async def send(channel, *, payload):
        future = asyncio.get_running_loop().create_future()
        futures.append(weakref.ref(future))
        await future
        client.sent.append(payload["event"])

    client.send = send

    async def main():
        assert s.post("e", "info", "m") is None
        (task,) = willow._pending_tasks
        await asyncio.sleep(0)
        gc.collect()
        futures[0]().set_result(None)
        await task
        await asyncio.sleep(0)

    asyncio.run(main())
    assert client.sent == ["e"] and willow._pending_tasks == set()


def test_post_outside_a_loop_uses_the_given_loop(willow, clock):
    s, client = sender(willow)
    went_out = threading.Event()
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:
        original = client.send

        async def send(channel, *, payload):
            await original(channel, payload=payload)
            went_out.set()

        client.send = send
        assert s.post("e", "info", "m", loop=loop) is None
        assert went_out.wait(5)
        assert client.sent == [("events", {"event": "e", "level": "info", "message": "m"})]
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()


class FakeLoop:
    def __init__(self, log, fails):
        self.log, self.fails = log, fails

    def create_task(self, coro):
        self.log.append(("create_task", coro))
        if "create_task" in self.fails:
            raise self.fails["create_task"]
        return FakeTask()


class FakeTask:
    def add_done_callback(self, fn):
        pass


class FakeAsyncio:
    """What post uses of asyncio, recording calls; `fails` maps a step to
    the exception it raises."""

    def __init__(self, fails):
        self.log, self.fails = [], fails

    def step(self, name, *args):
        self.log.append((name, *args))
        if name in self.fails:
            raise self.fails[name]

    def get_running_loop(self):
        self.step("get_running_loop")
        return FakeLoop(self.log, self.fails)

    def get_event_loop(self):
        self.step("get_event_loop")
        return "event loop"

    def run_coroutine_threadsafe(self, coro, *, loop):
        self.step("run_coroutine_threadsafe", coro, loop)
        return "future"


# What fails, the loop post is given; the steps taken (with the loop of
# the fallback); the exception and its line.
POSTS = [
    pytest.param({}, None, ["get_running_loop", "create_task"], None, None, id="task"),
    pytest.param({"get_running_loop": RuntimeError}, None,
                 ["get_running_loop", "get_event_loop", ("run_coroutine_threadsafe", "event loop")], None, None,
                 id="no running loop"),
    pytest.param({"get_running_loop": RuntimeError}, "given",
                 ["get_running_loop", ("run_coroutine_threadsafe", "given")], None, None, id="loop given"),
    pytest.param({"create_task": RuntimeError}, None,
                 ["get_running_loop", "create_task", "get_event_loop", ("run_coroutine_threadsafe", "event loop")],
                 None, None, id="create_task fails"),
    pytest.param({"get_running_loop": TypeError}, None, ["get_running_loop"], TypeError, 48, id="TypeError at 48"),
    pytest.param({"create_task": ValueError}, None, ["get_running_loop", "create_task"], ValueError, 49,
                 id="ValueError at 49"),
    pytest.param({"get_running_loop": RuntimeError, "get_event_loop": KeyError}, None,
                 ["get_running_loop", "get_event_loop"], KeyError, 53, id="get_event_loop fails"),
    pytest.param({"get_running_loop": RuntimeError, "run_coroutine_threadsafe": OSError}, "given",
                 ["get_running_loop", ("run_coroutine_threadsafe", "given")], OSError, 55,
                 id="run_coroutine_threadsafe fails"),
]


@pytest.mark.parametrize("fails, loop, steps, error, line", POSTS)
def test_post(willow, monkeypatch, fails, loop, steps, error, line):
    fails = {step: exc_class(step) for step, exc_class in fails.items()}
    fake = FakeAsyncio(fails)
    monkeypatch.setattr(willow, "asyncio", fake)
    s, client = sender(willow)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a coroutine left unawaited would warn
        if error is None:
            assert s.post("e", loop=loop) is None
        else:
            with pytest.raises(error) as info:
                s.post("e", loop=loop)
            assert frames(willow, info.value) == [(line, "post")]
            if line in (53, 55):
                assert isinstance(info.value.__context__, RuntimeError)
        gc.collect()
    assert [step[0] if len(step) < 3 else (step[0], step[2]) for step in fake.log] == steps
    # The coroutine handed over is left to what took it; one that was not
    # taken is closed, so that it does not warn that it was never awaited.
    coroutines = [step[1] for step in fake.log if len(step) > 1]
    handed = coroutines[-1] if error is None else None
    for coro in coroutines:
        assert inspect.getcoroutinestate(coro) == ("CORO_CREATED" if coro is handed else "CORO_CLOSED")
    if handed is not None:
        handed.close()


def test_post_closed_does_nothing(willow, monkeypatch):
    fake = FakeAsyncio({})
    monkeypatch.setattr(willow, "asyncio", fake)
    s, client = sender(willow)
    client.closed = True
    assert s.post("e") is None and fake.log == []


# ---- references ----

def test_no_leak(willow, clock, monkeypatch, no_leak):
    s, client = sender(willow)
    monkeypatch.setattr(willow, "asyncio", None)  # put back afterwards

    def action():
        fake = willow.asyncio = FakeAsyncio({"get_running_loop": RuntimeError()})
        for now, args, kwargs, record, held in CALLS:
            clock.now = now
            drive(s.send_record(*args, **kwargs))
        client.fails = OSError("o")
        clock.now += 100
        try:
            drive(s.send_record("x"))
        except OSError:
            pass
        client.fails = None
        s.post("e", loop="loop")
        for step in fake.log:
            if len(step) > 1:
                step[1].close()
        client.sent.clear()
        s._last_sent.clear()
        s._pair_sent.clear()
        clock.now = 1000

    no_leak(action)

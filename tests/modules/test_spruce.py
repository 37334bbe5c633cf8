"""grove.spruce: the host session (HostSession), its shared instance, its
loop thread and connection, the listener and its dispatch, the state
values, the session's tasks, close() and wait(), and detect_endpoint()."""
import asyncio
import concurrent.futures
import importlib
import inspect
import json
import sys
import threading
import time
import traceback
import types
import weakref

import pytest

import grove
import grove.ulmo
from reimport import fresh, put_back

PackageError = grove.ulmo.PackageError
# The codes of the errors that the session's methods report.
LISTENER_ERROR, STATE_ACCESS_ERROR, SESSION_CLOSE_ERROR, DUPLICATE_KEY_ERROR = (
    grove.ulmo.ERROR_TABLE[grove.ulmo.__dict__[name]][0]
    for name in ("ListenerError", "StateAccessError", "SessionCloseError", "DuplicateKeyError"))
ENDPOINT = "wss://grove.invalid/host/session"


# ---- helpers and fixtures ----

@pytest.fixture
def spruce(standins):
    """grove.spruce imported anew over fresh stand-ins; a session left open
    is closed afterwards, and the module loaded before is put back."""
    module, saved = fresh("grove.spruce")
    yield module
    session = module.HostSession.instance
    if session is not None:
        session.close(timeout=2.0)
    put_back("grove.spruce", saved)


@pytest.fixture
def warnings_shown(spruce, monkeypatch):
    """What spruce's print_warning is given."""
    shown = []
    monkeypatch.setattr(spruce, "print_warning", shown.append)
    return shown


@pytest.fixture
def session(spruce):
    """The shared session, open over a recording connection."""
    return spruce.HostSession.get_instance(ENDPOINT, mode="batch", token="t0ken", version="1")


def frames(spruce, exc):
    """(line, code name) of each traceback entry of spruce's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == spruce.__file__]


def bare(spruce, **attributes):
    """A HostSession that __init__ never ran for, with these attributes."""
    instance = object.__new__(spruce.HostSession)
    vars(instance).update(attributes)
    return instance


def on_loop(session, coro, timeout=5.0):
    """Runs coro on the session's loop and returns its result."""
    return asyncio.run_coroutine_threadsafe(coro, session.loop).result(timeout)


def eventually(test, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def drive(coro):
    """Runs a coroutine that never suspends; its result."""
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    return stop.value.value


class Peer:
    """A peer that records what send() and send_async() forward."""

    def __init__(self, connected=True):
        self.connected = connected
        self.calls = []

    def notify(self, *args, **kwargs):
        self.calls.append(("notify", args, kwargs))
        return "dropped"

    async def notify_async(self, *args, **kwargs):
        self.calls.append(("notify_async", args, kwargs))
        return "dropped"


class Stream:
    """An asynchronous iterator over a list."""

    def __init__(self, items):
        self.items = list(items)

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        item = self.items.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item


# ---- the module ----

def test_module_globals(spruce, standins):
    host = standins["grove.host"]
    assert spruce.__doc__ is None and spruce.__cached__ is None
    assert spruce.open_connection is host.open_connection and spruce.error_policy is host.error_policy
    assert spruce.SESSION_SETTINGS is standins["grove.settings"].SESSION_SETTINGS
    assert spruce.print_warning is grove.cedar.print_warning and spruce.Progress is grove.cedar.Progress
    assert spruce.ListenerError is grove.ulmo.ListenerError and spruce.NotInitializedError is grove.ulmo.NotInitializedError
    import typing
    assert spruce.MessageHandler == typing.Callable[[typing.Dict[str, typing.Any]], typing.Awaitable[None]]
    cls = spruce.HostSession
    assert cls.__module__ == "grove.spruce" and cls.__qualname__ == "HostSession" and cls.__bases__ == (object,)
    assert cls.__annotations__ == {"instance": "Optional[HostSession]"}
    assert cls.instance is None and type(cls._lock) is type(threading.RLock())
    assert cls.DEFAULT_ENDPOINT == ENDPOINT
    # Rebuilt after the class: the function itself, under one key.
    assert cls.HANDLERS == {"state": cls.load_values}
    assert cls.get_instance.__defaults__ is cls.declare.__defaults__ is cls.get_value.__wrapped__.__defaults__
    assert cls.send.__defaults__ is cls.send_async.__defaults__ == (None,)
    assert cls.send.__kwdefaults__ == {"detail": None, "loop": None}
    assert cls.send.__kwdefaults__ is not cls.send_async.__kwdefaults__
    assert isinstance(vars(cls)["get_instance"], classmethod) and isinstance(vars(cls)["messages"], property)
    # classmethod is called, as @classmethod is: it takes the function's names.
    assert vars(cls)["get_instance"].__qualname__ == "HostSession.get_instance"
    for name in ("on_progress", "on_status", "listen", "load_values", "send_async"):
        assert inspect.iscoroutinefunction(getattr(cls, name)), name
    assert str(inspect.signature(cls.get_value)) == "(self, key: 'str', /, fallback: 'Any' = None) -> 'Any'"
    assert str(inspect.signature(cls.close)) == ("(self, *, wait: 'bool' = True, timeout: 'float' = 5.0, "
                                                 "reason: 'Optional[str]' = None, shutdown: 'bool' = False) -> 'None'")


def test_import_fails_in_the_class_body(spruce, monkeypatch, python):
    # threading without RLock: the class body fails at line 71, the import at line 66.
    monkeypatch.delattr(threading, "RLock")
    sys.modules.pop("grove.spruce")
    with pytest.raises(AttributeError) as failure:
        importlib.import_module("grove.spruce")
    assert frames(spruce, failure.value) == [(66, "<module>"), (71, "HostSession")]
    assert "grove.spruce" not in sys.modules


def refuse(*args, **kwargs):
    raise LookupError("refused")


@pytest.mark.parametrize("factory, line", [
    # The factory call fails: at the decorator's line, before the def.
    (refuse, 256),
    # The decorator it made fails when applied: at the decorator's line too.
    (lambda error_class, message: refuse, 256),
    # Only the third decorator fails.
    (lambda error_class, message: refuse if message == "The host listener stopped." else (lambda fn: fn), 295),
])
def test_import_fails_at_a_method_decorator(spruce, standins, factory, line):
    standins["grove.host"].error_policy = factory
    sys.modules.pop("grove.spruce")
    with pytest.raises(LookupError) as failure:
        importlib.import_module("grove.spruce")
    assert frames(spruce, failure.value) == [(66, "<module>"), (line, "HostSession")]


def test_import_needs_each_application_name(standins):
    del standins["grove.host"].error_policy
    sys.modules.pop("grove.spruce", None)
    with pytest.raises(ImportError, match="cannot import name 'error_policy'") as failure:
        importlib.import_module("grove.spruce")
    lines = [t.lineno for t in traceback.extract_tb(failure.value.__traceback__)
             if t.filename.endswith("grove/spruce.py")]
    assert lines == [25]
    assert "grove.spruce" not in sys.modules


@pytest.mark.parametrize("variables, endpoint, warning", [
    ({}, ENDPOINT, None),
    ({"GROVE_HOST_SELECT": "yes", "GROVE_HOST_ENV": " Staging "}, "wss://grove.invalid/host-staging/session",
     "Using the Staging host endpoint."),
    ({"GROVE_HOST_SELECT": "no", "GROVE_HOST_ENV": "staging"}, ENDPOINT, None),
    ({"GROVE_HOST_SELECT": "1", "GROVE_HOST_ENV": "production"}, ENDPOINT, None),
    ({"GROVE_HOST_ENDPOINT": "wss://other.invalid/session"}, "wss://other.invalid/session",
     "Using the custom host endpoint."),
    # An override must be encrypted and end in the session path.
    ({"GROVE_HOST_ENDPOINT": "ws://other.invalid/session"}, ENDPOINT, None),
    ({"GROVE_HOST_ENDPOINT": "wss://other.invalid/"}, ENDPOINT, None),
])
def test_detect_endpoint(spruce, warnings_shown, monkeypatch, variables, endpoint, warning):
    for name in ("GROVE_HOST_SELECT", "GROVE_HOST_ENV", "GROVE_HOST_ENDPOINT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    assert spruce.detect_endpoint() == endpoint
    assert warnings_shown == ([warning] if warning else [])


def test_detect_endpoint_failures(spruce, monkeypatch):
    monkeypatch.setattr(spruce, "print_warning", None)
    monkeypatch.setenv("GROVE_HOST_ENDPOINT", "wss://other.invalid/session")
    with pytest.raises(TypeError) as failure:
        spruce.detect_endpoint()
    assert frames(spruce, failure.value) == [(63, "detect_endpoint")]
    monkeypatch.delattr(spruce, "print_warning")
    with pytest.raises(NameError, match="name 'print_warning' is not defined"):
        spruce.detect_endpoint()


# ---- get_instance ----

def test_get_instance_needs_an_endpoint_first(spruce, standins):
    cls = spruce.HostSession
    with pytest.raises(grove.ulmo.NotInitializedError) as failure:
        cls.get_instance()
    assert frames(spruce, failure.value) == [(85, "get_instance")]
    assert cls.instance is None and standins["grove.host"].open_connection.opened == []
    # The lock is free again.
    assert cls._lock.acquire(blocking=False)
    cls._lock.release()


def test_get_instance_keeps_one_session(spruce, standins):
    cls = spruce.HostSession
    first = cls.get_instance(ENDPOINT, mode="batch", token="t0ken", version="1", interactive=True)
    assert cls.get_instance() is first and cls.get_instance("wss://other.invalid/session") is first
    [connection] = standins["grove.host"].open_connection.opened
    assert connection.endpoint == ENDPOINT and connection.opened_with == {"mode": "batch", "token": "t0ken",
                                                                          "version": "1"}
    assert (first.endpoint, first.mode, first.version, first.interactive) == (ENDPOINT, "batch", "1", True)
    assert first.connection is first.channel is first.peer is connection
    assert first.default_endpoint == ENDPOINT and first.progress.label == "batch"
    assert first.pending_exchange is None
    # The token reaches open_connection only.
    assert "t0ken" not in repr(vars(first))
    assert first.thread.daemon and first.thread.is_alive() and first.loop.is_running()
    assert set(first.handlers) == {"progress", "status", "state"}
    assert first.handlers["state"].__self__ is first
    eventually(lambda: first.listener is not None)


def test_a_reentrant_construction_raises(spruce, standins):
    cls = spruce.HostSession
    inner = []

    class Settings(dict):
        def get(self, key, default=None):
            try:
                cls.get_instance(ENDPOINT)
            except BaseException as exc:
                inner.append(exc)
            return default

    spruce.SESSION_SETTINGS = Settings()
    session = cls.get_instance(ENDPOINT)
    assert cls.instance is session and len(standins["grove.host"].open_connection.opened) == 1
    assert [type(e) for e in inner] == [grove.ulmo.NotInitializedError]
    assert cls._constructing is False


def test_a_failed_opening_leaves_no_thread(spruce, standins):
    cls = spruce.HostSession

    def refuse(endpoint, **kwargs):
        raise ConnectionRefusedError("host unreachable")

    spruce.open_connection = refuse
    before = threading.active_count()
    with pytest.raises(ConnectionRefusedError):
        cls.get_instance(ENDPOINT)
    assert cls.instance is None and cls._constructing is False
    assert threading.active_count() == before


def test_an_exit_that_swallows_gives_none(spruce):
    class Swallowing:
        entered = exited = 0

        def __enter__(self):
            Swallowing.entered += 1

        def __exit__(self, *exc):
            Swallowing.exited = exc
            return True

    spruce.HostSession._lock = Swallowing()
    assert spruce.HostSession.get_instance() is None
    assert Swallowing.entered == 1 and Swallowing.exited[0] is grove.ulmo.NotInitializedError


# ---- send and send_async ----

class CountingHolder:
    """An instance whose peer is a property that counts its reads."""


def holder(spruce, peer=None, raises=None):
    reads = []

    class Holder(spruce.HostSession):
        @property
        def peer(self):
            reads.append(1)
            if raises is not None:
                raise raises()
            return peer

    instance = object.__new__(Holder)
    return instance, reads


@pytest.mark.parametrize("case, peer, raises, forwarded, reads", [
    ("no peer", None, AttributeError, False, 1),
    ("no flag", types.SimpleNamespace(), None, False, 2),
    ("flag false", Peer(connected=0), None, False, 2),
    ("connected", Peer(), None, True, 3),
])
def test_send_condition(spruce, case, peer, raises, forwarded, reads):
    instance, seen = holder(spruce, peer, raises)
    assert instance.send("info", "topic", "text", detail={"d": 1}, loop="L") is None
    assert len(seen) == reads
    instance, seen = holder(spruce, peer, raises)
    assert drive(instance.send_async("info", "topic", detail={"d": 1})) is None
    assert len(seen) == reads
    if forwarded:
        assert peer.calls[-2:] == [("notify", ("info", "topic", "text"), {"detail": {"d": 1}, "loop": "L"}),
                                   ("notify_async", ("info", "topic", None), {"detail": {"d": 1}})]


def test_send_failures(spruce):
    instance, _ = holder(spruce, raises=RuntimeError)
    with pytest.raises(RuntimeError) as failure:
        instance.send("info", "topic")
    assert frames(spruce, failure.value) == [(196, "send")]
    with pytest.raises(RuntimeError) as failure:
        drive(instance.send_async("info", "topic"))
    assert frames(spruce, failure.value) == [(201, "send_async")]
    # Made and never run: nothing is read.
    instance, seen = holder(spruce, Peer())
    instance.send_async("info", "topic").close()
    assert seen == []


# ---- the properties, the loop thread, enter and exit ----

def test_messages_and_settings(spruce):
    stream = Stream([])
    connected = bare(spruce, connection=types.SimpleNamespace(messages=stream, settings={"limit": 3}))
    assert connected.messages is stream and connected.settings == {"limit": 3}
    empty = bare(spruce, connection=None)
    assert empty.messages is None
    assert empty.settings == {} and empty.settings is not empty.settings

    class Failing:
        @property
        def messages(self):
            raise RuntimeError("not that")

    with pytest.raises(RuntimeError) as failure:
        bare(spruce, connection=Failing()).messages
    assert frames(spruce, failure.value) == [(206, "messages")]


def test_with_closes(session):
    with session as entered:
        assert entered is session
    assert session.closed and session.loop.is_closed() and not session.thread.is_alive()


def test_run_loop_finishes_what_is_left(spruce):
    loop = asyncio.new_event_loop()
    instance = bare(spruce, loop=loop)
    cancelled = []

    async def forever():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    def start():
        loop.create_task(forever())
        loop.call_soon(loop.stop)

    loop.call_soon(start)
    instance._run_loop()
    assert cancelled == [True] and loop.is_closed()


# ---- the listener ----

def listening(spruce, items, handlers=None):
    return bare(spruce, connection=types.SimpleNamespace(messages=Stream(items)), handlers=handlers or {},
                peer=Peer(), listener="running")


def run_listener(instance):
    """Runs instance.listen() to its end as the listener start_listener()
    started: recorded in `listening`, a task on the instance's loop."""
    loop = asyncio.new_event_loop()
    try:
        instance.loop = loop
        instance.listening = instance.listen()
        return loop.run_until_complete(instance.listening)
    finally:
        loop.close()


def test_listen_dispatch(spruce, warnings_shown):
    got = []

    async def record(payload):
        got.append(payload)

    async def failing(payload):
        raise ValueError("secret at /home/user/key")

    nameless = types.SimpleNamespace(__call__=None)

    class Nameless:
        __qualname__ = ""

        async def __call__(self, payload):
            raise KeyError(payload)

    handler = Nameless()
    items = ["", None, "not json", json.dumps({"payload": 1}), json.dumps({"type": "unknown"}),
             json.dumps({"type": "record", "payload": {"n": 1}}), json.dumps({"type": "fail", "payload": 2}),
             json.dumps({"type": "nameless", "payload": 3}), json.dumps({"type": "record", "payload": {"n": 2}})]
    instance = listening(spruce, items, {"record": record, "fail": failing, "nameless": handler})
    assert run_listener(instance) is None
    assert got == [{"n": 1}, {"n": 2}] and instance.listener is None
    qualname = failing.__qualname__
    assert instance.peer.calls == [
        ("notify_async", ("error", "message", "JSONDecodeError"), {"detail": None}),
        ("notify_async", ("error", "handler", f"fail handler {qualname} failed: ValueError"),
         {"detail": {"traceback": "ValueError"}}),
        ("notify_async", ("error", "handler", f"nameless handler {handler!r} failed: KeyError"),
         {"detail": {"traceback": "KeyError"}}),
    ]
    # The full texts stay local: the peer sees no message text and no traceback.
    assert warnings_shown[0] == "A host message could not be read: Expecting value: line 1 column 1 (char 0)"
    assert warnings_shown[1].startswith(f"fail handler {qualname} failed: secret at /home/user/key\nTraceback")
    assert "raise ValueError" in warnings_shown[1]
    assert "secret" not in repr(instance.peer.calls)


@pytest.mark.parametrize("ending, raised", [
    (asyncio.CancelledError(), None),
    (KeyboardInterrupt(), KeyboardInterrupt),
    (OSError("stream broke"), PackageError),
])
def test_listen_ends(spruce, warnings_shown, ending, raised):
    instance = listening(spruce, [ending, "not reached"])
    if raised is None:
        assert run_listener(instance) is None
    else:
        with pytest.raises(raised):
            run_listener(instance)
    assert instance.listener is None and instance.peer.calls == []


def test_listen_failures_outside_a_handler(spruce, warnings_shown):
    # A message that is JSON but no object: the listener stops (as a ListenerError).
    instance = listening(spruce, [json.dumps(5), json.dumps({"type": "x"})])
    with pytest.raises(PackageError) as failure:
        run_listener(instance)
    assert failure.value.code == LISTENER_ERROR and instance.listener is None
    assert frames(spruce, failure.value.__context__) == [(316, "listen")]
    # No source at all.
    instance = bare(spruce, connection=None, listener="running")
    with pytest.raises(PackageError):
        run_listener(instance)
    assert instance.listener is None


def test_listen_on_the_session(session, warnings_shown, capsys):
    connection = session.connection
    eventually(lambda: session.listener is not None)
    session.declare("limit", 1)
    connection.feed(json.dumps({"type": "status", "payload": {"message": "ready", "code": 200}}),
                    json.dumps({"type": "progress", "payload": {"remaining": 3, "status": "loading"}}),
                    json.dumps({"type": "state", "payload": {"limit": 5, "other": 1}}))
    eventually(lambda: connection.notified)
    assert session.get_value("limit") == 5
    assert connection.notified == [("error", "state", "other = 1 failed: PackageError", None)]
    out = capsys.readouterr().out
    assert "status: ready (code 200)" in out and "progress | batch | 3 left | loading" in out
    # The stream ends: the listener ends, and wait() returns.
    connection.end()
    session.wait(0.01)
    assert session.listener is None


# ---- the handlers the session brings ----

def test_on_progress_and_on_status(spruce, monkeypatch):
    shown = []
    monkeypatch.setattr(spruce, "print_plain", shown.append)
    reports = []
    monkeypatch.setattr(spruce, "report_status", lambda **kw: reports.append(kw))
    progress = grove.cedar.Progress("label")
    instance = bare(spruce, progress=progress)
    assert drive(instance.on_progress({"status": "x"})) is None and shown == []
    assert drive(instance.on_progress({"remaining": 7, "status": "busy"})) is None
    assert progress.remaining == 7 and progress.status == "busy" and shown == [progress.render()]
    assert drive(instance.on_status({"message": "m", "hint": "h"})) is None
    assert reports == [{"message": "m", "code": 0, "hint": "h", "detail": None}]
    # A failure is the listener's: a PackageError for a ListenerError.
    with pytest.raises(PackageError) as failure:
        drive(instance.on_status(None))
    assert failure.value.code == LISTENER_ERROR


@pytest.mark.parametrize("name, keeps_instance", [("on_progress", True), ("on_status", False)])
def test_what_the_handlers_coroutines_hold(spruce, monkeypatch, name, keeps_instance):
    # on_status never reads its instance: its coroutine lets go of it as
    # soon as it is made, before it first runs.
    monkeypatch.setattr(spruce, "report_status", lambda **kw: None)
    instance = bare(spruce, progress=grove.cedar.Progress("label"))
    alive = weakref.ref(instance)
    coro = vars(spruce.HostSession)[name].__wrapped__(instance, {"message": "m"})
    del instance
    assert (alive() is not None) is keeps_instance
    assert drive(coro) is None


# ---- handlers, state values, tasks ----

def test_handlers_and_state(spruce):
    instance = bare(spruce, handlers={}, defaults={}, values={})
    instance.add_handlers({"a": 1, "b": 2})
    instance.remove_handlers(["a", "missing"])
    assert instance.handlers == {"b": 2}
    instance.declare("k", 0)
    instance.declare("j", 1, 10)
    assert instance.defaults == {"k": 0, "j": 1} and instance.values == {"j": 10}
    assert instance.get_value("j") == 10 and instance.get_value("k", "fallback") == "fallback"
    instance.set_value("k", 3)
    assert instance.values == {"j": 10, "k": 3}
    with pytest.raises(PackageError) as failure:
        instance.set_value("unknown", 1)
    # The policy rewrites the KeyError's text and reports a StateAccessError.
    refused = failure.value.__context__
    assert failure.value.code == STATE_ACCESS_ERROR
    assert type(refused) is KeyError and refused.args == ("The state value could not be set.",)
    assert frames(spruce, refused) == [(374, "set_value")]
    assert "unknown" not in instance.values
    # Positional-only parameters refuse keywords (through the policy for the decorated two).
    with pytest.raises(TypeError, match="positional-only"):
        instance.cancel_task(name="x")
    for call in (lambda: instance.get_value(key="k"), lambda: instance.set_value("k", value=1)):
        with pytest.raises(PackageError) as failure:
            call()
        assert type(failure.value.__context__) is TypeError


def test_load_values(spruce):
    instance = bare(spruce, defaults={"a": 1, "c": 1}, values={}, peer=Peer())
    assert asyncio.run(instance.load_values({"a": 1, "b": "s3cret", "c": 3})) is None
    assert instance.values == {"a": 1, "c": 3}
    assert instance.peer.calls == [("notify_async", ("error", "state", "b = 's3cret' failed: PackageError"),
                                    {"detail": None})]

    class Pairs:
        def items(self):
            return [("a", 1), ("a", 1, 2)]

    with pytest.raises(ValueError, match="too many values to unpack") as failure:
        asyncio.run(instance.load_values(Pairs()))
    assert frames(spruce, failure.value) == [(379, "load_values")]


def test_start_and_cancel_task(session):
    async def sleeper():
        await asyncio.sleep(3600)

    async def start(name):
        session.start_task(name, sleeper())
        return session.tasks[name]

    task = on_loop(session, start("t"))
    assert isinstance(task, asyncio.Task) and not task.done()
    coro = sleeper()
    with pytest.raises(PackageError) as failure:
        session.start_task("t", coro)
    coro.close()
    assert failure.value.code == DUPLICATE_KEY_ERROR
    assert session.connection.notified == [("error", "tasks", "A task named 't' is already running.", None)]
    assert session.tasks == {"t": task}
    # Tasks belong to the loop: they are cancelled from its thread.
    on_loop(session, asyncio.sleep(0, session.cancel_task("t")))
    eventually(task.done)
    assert task.cancelled() and session.tasks == {}
    session.cancel_task("t")


@pytest.mark.parametrize("entry, cancelled", [
    (None, False),
    (types.SimpleNamespace(done=lambda: True, cancel=None), False),
])
def test_cancel_task_leaves_what_is_not_running(spruce, entry, cancelled):
    instance = bare(spruce, tasks={"t": entry})
    assert instance.cancel_task("t") is None and instance.tasks == {}


# ---- the listener's start and stop, and wait() ----

def test_start_and_stop_listener(session):
    eventually(lambda: session.listener is not None)
    listener = session.listener
    session.start_listener()
    assert session.listener is listener is session.last_listener
    session.stop_listener()
    assert session.listener is None and listener.cancelled()


def loop_rounds(session, rounds=3):
    """Lets the session's loop run what is due (each round is a few of its iterations)."""
    for _ in range(rounds):
        on_loop(session, asyncio.sleep(0))


def test_a_stopped_listener_leaves_the_next_one_alone(session):
    loop_rounds(session)  # the first listener is reading the stream
    first = session.listener
    # The loop is held while the first listener is stopped and a second one
    # started, so the first one's finally runs only after that.
    holding, release = threading.Event(), threading.Event()
    session.loop.call_soon_threadsafe(lambda: (holding.set(), release.wait(5)))
    assert holding.wait(5)
    session.stop_listener()

    async def idle():
        await asyncio.sleep(3600)
        yield

    session.connection.messages = idle()
    session.start_listener()
    second = session.listener
    release.set()
    loop_rounds(session)
    assert first.cancelled() and session.listener is second is session.last_listener
    assert not second.done()
    # It is still the one: no second consumer of the stream is started, and
    # stop_listener() reaches it.
    session.start_listener()
    assert session.listener is second
    session.stop_listener()
    assert session.listener is None and second.cancelled()


class Listener:
    """A listener future whose result() raises `raises` once cancelled."""

    def __init__(self, done=False, raises=None):
        self.is_done = done
        self.raises = raises
        self.calls = []

    def done(self):
        return self.is_done

    def cancel(self):
        self.calls.append("cancel")

    def result(self):
        self.calls.append("result")
        if self.raises is not None:
            raise self.raises


@pytest.mark.parametrize("listener, calls, raised", [
    (None, None, None),
    (Listener(done=True), [], None),
    (Listener(raises=asyncio.CancelledError()), ["cancel", "result"], None),
    (Listener(raises=OSError("lost")), ["cancel", "result"], None),
    # Neither clause matches: it propagates and the attribute stays.
    (Listener(raises=KeyboardInterrupt()), ["cancel", "result"], KeyboardInterrupt),
])
def test_stop_listener(spruce, listener, calls, raised):
    instance = bare(spruce, listener=listener)
    if raised is None:
        assert instance.stop_listener() is None and instance.listener is None
    else:
        with pytest.raises(raised):
            instance.stop_listener()
        assert instance.listener is listener
    if calls is not None:
        assert listener.calls == calls


def done_future(result=None, exception=None):
    future = concurrent.futures.Future()
    if exception is not None:
        future.set_exception(exception)
    else:
        future.set_result(result)
    return future


@pytest.mark.parametrize("case, attributes, outcome", [
    ("running listener ends with an error", lambda: {"listener": done_future(exception=OSError("lost"))}, OSError),
    # The listener ended (its finally cleared the attribute) before wait() looked.
    ("ended before", lambda: {"listener": None, "last_listener": done_future(exception=OSError("lost"))}, OSError),
    ("ended normally before", lambda: {"listener": None, "last_listener": done_future()}, None),
    ("closed", lambda: {"listener": None, "closed": True}, None),
])
def test_wait_ends(spruce, case, attributes, outcome):
    instance = bare(spruce, **attributes())
    if outcome is None:
        assert instance.wait(0.001) is None
    else:
        with pytest.raises(outcome):
            instance.wait(0.001)


def test_wait_sees_the_listener_end(spruce, monkeypatch):
    future = concurrent.futures.Future()
    instance = bare(spruce, listener=future, last_listener=future)
    sleeps = []

    def sleep(interval):
        sleeps.append(interval)
        if len(sleeps) == 2:
            # listen()'s finally, then the future ends.
            instance.listener = None
            future.set_exception(OSError("lost"))

    monkeypatch.setattr(spruce, "time", types.SimpleNamespace(sleep=sleep))
    with pytest.raises(OSError, match="lost"):
        instance.wait(0.25)
    assert sleeps == [0.25, 0.25]


@pytest.mark.parametrize("later, outcome", [
    ("closed", None),
    ("restarted and lost", OSError),
])
def test_wait_goes_on_after_a_stopped_listener(spruce, monkeypatch, later, outcome):
    # stop_listener() cancelled the future wait() saw and cleared the
    # attribute: no failure, so wait() goes on as without a listener, and
    # sees a listener started afterwards.
    stopped, restarted = concurrent.futures.Future(), concurrent.futures.Future()
    stopped.cancel()
    instance = bare(spruce, listener=None, last_listener=stopped)
    sleeps = []

    def sleep(interval):
        sleeps.append(interval)
        if len(sleeps) == 1 and later == "restarted and lost":
            instance.listener = instance.last_listener = restarted
        elif len(sleeps) == 2 and later == "closed":
            instance.closed = True
        elif len(sleeps) == 2:
            instance.listener = None
            restarted.set_exception(OSError("lost"))

    monkeypatch.setattr(spruce, "time", types.SimpleNamespace(sleep=sleep))
    if outcome is None:
        assert instance.wait(0.25) is None
    else:
        with pytest.raises(outcome, match="lost"):
            instance.wait(0.25)
    assert sleeps == [0.25, 0.25]


@pytest.mark.parametrize("raised, closes", [(KeyboardInterrupt, True), (RuntimeError, False)])
def test_wait_interrupted(spruce, monkeypatch, raised, closes):
    closes_seen = []
    instance = bare(spruce, listener=None)
    instance.close = lambda: closes_seen.append(1)

    def sleep(interval):
        raise raised

    monkeypatch.setattr(spruce, "time", types.SimpleNamespace(sleep=sleep))
    if closes:
        assert instance.wait() is None
    else:
        with pytest.raises(raised):
            instance.wait()
    assert closes_seen == ([1] if closes else [])


# ---- close ----

def test_close_runs_once(session, standins):
    connection = session.connection
    session.close(shutdown=True)
    assert session.closed and connection.closed
    assert session.loop.is_closed() and not session.thread.is_alive()
    assert spruce_class(session).instance is None
    assert standins["grove.host"].request_shutdown.calls == [((), {})]
    session.close(shutdown=True)
    assert standins["grove.host"].request_shutdown.calls == [((), {})]


def spruce_class(session):
    return type(session)


def test_close_cancels_tasks_on_the_loop(spruce, monkeypatch):
    # In debug mode the loop refuses calls from other threads: close() must
    # cancel on the loop's own thread.
    monkeypatch.setenv("PYTHONASYNCIODEBUG", "1")
    session = spruce.HostSession.get_instance(ENDPOINT)
    assert session.loop.get_debug()
    ended = []

    async def sleeper():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            ended.append("cancelled")
            raise

    async def start():
        session.start_task("sleeper", sleeper())

    on_loop(session, start())
    session.close(timeout=2.0)
    assert ended == ["cancelled"] and session.tasks["sleeper"].cancelled()
    assert session.loop.is_closed()


def test_close_from_the_loop_thread(session):
    async def close_here():
        session.close(wait=True)

    asyncio.run_coroutine_threadsafe(close_here(), session.loop).result(5)
    session.thread.join(5)
    assert session.closed and not session.thread.is_alive() and session.loop.is_closed()


def test_close_keeps_its_mark_when_it_fails(spruce):
    class Loop:
        def is_running(self):
            raise RuntimeError("loop broke")

    instance = bare(spruce, loop=Loop())
    with pytest.raises(PackageError) as failure:
        instance.close()
    assert failure.value.code == SESSION_CLOSE_ERROR
    assert frames(spruce, failure.value.__context__) == [(451, "close"), (438, "loop_running")]
    assert instance.closed is True
    assert instance.close() is None


def test_close_of_a_half_made_session(spruce):
    # Nothing but the mark: every step finds its object missing.
    instance = bare(spruce)
    assert instance.close() is None and instance.closed is True


def test_close_forgets_only_its_own_instance(session, spruce):
    other = bare(spruce)
    other.close()
    assert spruce.HostSession.instance is session


# ---- leaks ----

def test_no_leak(spruce, warnings_shown, no_leak):
    instance = bare(spruce, handlers={}, defaults={"k": 0}, values={}, peer=Peer(), connection=None)

    async def handler(payload):
        if payload:
            raise ValueError(payload)

    def action():
        spruce.detect_endpoint()
        instance.send("a", "b", "c")
        drive(instance.send_async("a", "b"))
        instance.set_value("k", 1)
        instance.get_value("k")
        try:
            instance.set_value("x", 1)
        except PackageError:
            pass
        instance.peer.calls.clear()
        warnings_shown.clear()
        instance.connection = types.SimpleNamespace(
            messages=Stream(["", "bad", json.dumps({"type": "h", "payload": 0}),
                             json.dumps({"type": "h", "payload": 1})]))
        instance.handlers = {"h": handler}
        instance.listener = "running"
        run_listener(instance)
        assert instance.listener is None
        bare(spruce).close()

    no_leak(action, rounds=20)

"""grove.nutmeg: LoopSession, its loop thread, the keyed requests that
synchronous callers make through the watcher coroutine, the collectors that
shape each batch, and the once-only teardown close()."""
import asyncio
import concurrent.futures
import gc
import inspect
import sys
import threading
import traceback
import typing

import pytest

import grove
import grove.ulmo
import grove.viburnum

MODULE = "grove.nutmeg"
PackageError = grove.ulmo.PackageError
WAIT = 5.0  # seconds any single step of a test may block
# What only checks reference totals runs under the debug interpreter alone.
REFERENCE_TOTALS = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                      reason="checks reference totals, which only the debug interpreter keeps")


# ---- helpers and fixtures ----

@pytest.fixture
def nutmeg(standins, fresh_import):
    return fresh_import()


@pytest.fixture
def channels(standins):
    """The channels the stand-in make_channel has made, in order."""
    return standins["grove.host"].make_channel.made


@pytest.fixture
def sessions(nutmeg):
    """open(port, settings) makes a LoopSession with a running loop thread;
    every session made is closed afterwards, and no thread or loop of one
    is left running."""
    made = []

    def open_session(port=0, settings=None):
        session = nutmeg.LoopSession()
        made.append(session)
        session.initialize_state(port, settings)
        return session

    yield open_session
    for session in made:
        session.close(timeout=WAIT)
        thread = getattr(session, "thread", None)
        if thread is not None:
            thread.join(WAIT)
            assert not thread.is_alive()
        loop = getattr(session, "loop", None)
        if loop is not None and not loop.is_closed():
            loop.close()


def frames(exc):
    """(line, name) of each traceback entry of nutmeg's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__)
            if t.filename.endswith("grove/nutmeg.py")]


def in_thread(function, *args, **kwargs):
    """function(*args, **kwargs) on a daemon thread of its own (so that a
    call that never returns cannot hold the test run): its future."""
    future = concurrent.futures.Future()

    def run():
        try:
            future.set_result(function(*args, **kwargs))
        except BaseException as exc:  # noqa: B902 - the future carries it
            future.set_exception(exc)

    threading.Thread(target=run, daemon=True).start()
    return future


def blocking(session, *args, **kwargs):
    """session.run_request_blocking(*args, **kwargs) from a thread of its
    own, under a timeout: its result, or the exception it raised."""
    return outcome(in_thread(session.run_request_blocking, *args, **kwargs))


def in_flight(session, on_send=None):
    """A blocking request whose send never ends, made from a thread of its
    own: its future, once the send has begun (on_send() runs in the send)."""
    sending = threading.Event()

    async def never(payload):
        sending.set()
        if on_send is not None:
            on_send()
        await asyncio.Event().wait()

    session.channel.request = never
    waiting = in_thread(session.run_request_blocking, "t", "k", kind="values", value=1)
    assert sending.wait(WAIT)
    return waiting


def outcome(future):
    try:
        return future.result(WAIT)
    except concurrent.futures.TimeoutError:
        raise AssertionError("the request was never answered") from None
    except BaseException as exc:  # noqa: B902 - the outcome is what the test checks
        return exc


def held(session):
    """A context in which the session's loop runs nothing: what is handed
    to it meanwhile runs, in order, once the context ends."""
    class Hold:
        def __enter__(self):
            self.gate = threading.Event()
            self.holding = threading.Event()
            session.loop.call_soon_threadsafe(lambda: (self.holding.set(), self.gate.wait(WAIT)))
            assert self.holding.wait(WAIT)
            return self

        def __exit__(self, *exc):
            self.gate.set()

    return Hold()


def batch(session, *requests):
    """Hands the requests ((target, keys, options) each) to the session's
    loop while it is held, so that the watcher reads them as one batch;
    the outcome of each."""
    with held(session):
        futures = [asyncio.run_coroutine_threadsafe(session.await_keyed_request(target, keys, **options),
                                                    session.loop)
                   for target, keys, options in requests]
    return [outcome(future) for future in futures]


def cause(exc):
    """What the request's error policy turned into a PackageError."""
    assert isinstance(exc, PackageError), exc
    return exc.__context__


class Owner:
    """A stand-in for the instance await_keyed_request works on: a loop that
    makes Pending objects, the pending table, and a queue whose put records
    what it is given (or raises `fails`)."""

    def __init__(self, fails=None, done=False):
        self.pending = {}
        self.sent = []
        self.made = []
        owner = self

        class Loop:
            def create_future(self):
                pending = Pending(done)
                owner.made.append(pending)
                return pending

        class Queue:
            async def put(self, request):
                owner.sent.append(request)
                if fails is not None:
                    raise fails

        self.loop = Loop()
        self.queue = Queue()


class Pending:
    """A pending result: awaiting it suspends once, then gives `result`."""

    def __init__(self, done=False):
        self.finished = done
        self.errors = []
        self.result = "answer"

    def done(self):
        return self.finished

    def set_exception(self, error):
        self.errors.append(error)

    def __await__(self):
        yield "waiting"
        return self.result


def drive(coro):
    """Runs a coroutine to its end, sending None at each suspension; its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


# ---- the module ----

def test_module_globals(nutmeg, standins):
    assert nutmeg.__doc__ is None and nutmeg.__cached__ is None
    assert nutmeg.__spec__.origin == nutmeg.__file__ and nutmeg.__file__.endswith("grove/nutmeg.py")
    assert (nutmeg.asyncio, nutmeg.threading) == (asyncio, threading)
    assert (nutmeg.Tuple, nutmeg.Dict, nutmeg.Any, nutmeg.Optional) == (typing.Tuple, typing.Dict, typing.Any,
                                                                      typing.Optional)
    assert nutmeg.make_channel is standins["grove.host"].make_channel
    assert nutmeg.handle_errors is grove.viburnum.handle_errors
    for name in ("SessionShutdownError", "ChannelSendError", "ChannelWatchError", "ChannelRequestError"):
        assert getattr(nutmeg, name) is getattr(grove.ulmo, name)
    own = {name for name in vars(nutmeg) if not name.startswith("__")}
    assert own == {"asyncio", "threading", "Tuple", "Dict", "Any", "Optional", "make_channel", "handle_errors",
                   "SessionShutdownError", "ChannelSendError", "ChannelWatchError", "ChannelRequestError",
                   "LoopSession"}


def test_the_class_and_its_methods(nutmeg):
    cls = nutmeg.LoopSession
    assert (cls.__module__, cls.__qualname__, cls.__bases__) == (MODULE, "LoopSession", (object,))
    names = [name for name in vars(cls) if not name.startswith("__")]
    assert names == ["initialize_state", "run_initialize_once", "forward", "bind_and_run_loop",
                     "run_request_blocking", "await_keyed_request", "collect_values_by_key", "collect_two_columns",
                     "collect_four_columns", "collect_four_fields", "collect_entry_texts", "watch_loop", "close"]
    decorated = {"initialize_state", "run_initialize_once", "forward", "await_keyed_request", "watch_loop", "close"}
    for name in names:
        method = vars(cls)[name]
        function = method.__wrapped__ if name in decorated else method
        assert function.__module__ == MODULE and function.__doc__ is None and function.__closure__ is None
        assert function.__qualname__ == f"LoopSession.{name}"
    lines = {name: (vars(cls)[name].__wrapped__ if name in decorated else vars(cls)[name]).__code__.co_firstlineno
             for name in names}
    assert lines == {"initialize_state": 17, "run_initialize_once": 66, "forward": 71, "bind_and_run_loop": 78,
                     "run_request_blocking": 88, "await_keyed_request": 98, "collect_values_by_key": 121,
                     "collect_two_columns": 131, "collect_four_columns": 151, "collect_four_fields": 185,
                     "collect_entry_texts": 219, "watch_loop": 232, "close": 310}
    for name in ("await_keyed_request", "watch_loop"):
        assert inspect.iscoroutinefunction(getattr(cls, name)), name


def test_annotations_are_evaluated_and_owned(nutmeg, fresh_import):
    cls = nutmeg.LoopSession
    assert cls.initialize_state.__annotations__ == {"port": int, "settings": typing.Optional[typing.Dict[str, typing.Any]]}
    assert cls.initialize_state.__wrapped__.__defaults__ == (0, None)
    assert cls.await_keyed_request.__annotations__ == {"keys": typing.Tuple[int, str, list[typing.Tuple[str, int]]]}
    collectors = [vars(cls)[name] for name in ("collect_values_by_key", "collect_two_columns",
                                               "collect_four_columns", "collect_four_fields",
                                               "collect_entry_texts")]
    assert all(c.__annotations__ == {"items": list, "return": dict} for c in collectors)
    assert len({id(c.__annotations__) for c in collectors}) == 5
    close = cls.close.__wrapped__
    assert close.__kwdefaults__ == {"timeout": 5.0, "wait": True, "shutdown": False}
    close.__kwdefaults__["timeout"] = 1.0
    assert fresh_import().LoopSession.close.__wrapped__.__kwdefaults__["timeout"] == 5.0


def test_a_failing_decorator_fails_the_class_body(standins, monkeypatch, fresh_import):
    def refusing(*args, **kwargs):
        raise LookupError("no policy")

    monkeypatch.setattr(grove.viburnum, "handle_errors", refusing)
    with pytest.raises(LookupError) as info:
        fresh_import()
    assert frames(info.value) == [(8, "<module>"), (16, "LoopSession")]
    assert MODULE not in sys.modules


# ---- set-up ----

def test_set_up_starts_the_loop_thread_and_opens_the_channel(sessions, channels):
    session = sessions(7, {"address": "host:1", "codec": "json", "label": "main", "limit": 3})
    assert session.port == 7 and (session.requests, session.responses, session.pending) == ({}, {}, {})
    assert session.thread.daemon and session.thread.is_alive() and session.loop.is_running()
    assert (session.address, session.codec, session.label, session.limit) == ("host:1", "json", "main", 3)
    assert (session.sequence, session.close_started, session.closed) == (0, False, False)
    assert type(session.stop_marker) is object
    assert not session.watcher.done()
    [channel] = channels
    assert session.channel is channel
    assert channel.options == {"kind": "session", "address": "host:1", "codec": "json", "limit": 3, "port": 7,
                               "loop": session.loop}


def test_set_up_without_settings_reads_a_fresh_dict(sessions, channels):
    session = sessions()
    assert (session.address, session.codec, session.label, session.limit) == (None, None, None, None)
    assert channels[0].options["port"] == 0


def test_forward_goes_to_the_channel(sessions, channels):
    session = sessions()
    assert session.forward({"value": 1}) is None
    assert channels[0].forwarded == [{"value": 1}]


# ---- requests through the watcher ----

REQUESTS = [
    # one request of each kind
    ("values", [("t", "k1", {"kind": "values", "value": 5})],
     [{"kind": "values", "value": {"k1": 5}, "target": "t"}], ["values"]),
    ("columns", [("t", ["a", "b"], {"kind": "columns", "first": [1, 2], "second": "x"})],
     [{"kind": "columns", "first": {"a": 1, "b": 2}, "second": {"a": "x", "b": "x"}, "target": "t"}], ["columns"]),
    ("table", [("t", 9, {"kind": "table", "name": "n", "amount": 2, "unit": "kg"})],
     [{"kind": "table", "name": {"9": "n"}, "amount": {"9": 2}, "unit": {"9": "kg"}, "note": {"9": None},
       "target": "t"}], ["table"]),
    ("fields", [("t", [1], {"kind": "fields", "name": "n", "amount": [3], "label": "l", "note": "z"})],
     [{"kind": "fields", "name": {"1": "n"}, "amount": {"1": 3}, "label": {"1": "l"}, "note": {"1": "z"},
       "target": "t"}], ["fields"]),
    ("texts", [("t", ["a", 2], {"kind": "close"}), ("t", "b", {"kind": "close"})],
     [{"kind": "close", "texts": ["a", "2", "b"], "target": "t"}], ["close", "close"]),
    # one batch, two groups: by kind and by target
    ("groups", [("t", "a", {"kind": "values", "value": 1}), ("u", "b", {"kind": "values", "value": 2}),
                ("t", "c", {"kind": "values", "value": 3})],
     [{"kind": "values", "value": {"a": 1, "c": 3}, "target": "t"},
      {"kind": "values", "value": {"b": 2}, "target": "u"}], ["values"] * 3),
]


@pytest.mark.parametrize("requests, sent, answers", [case[1:] for case in REQUESTS], ids=[c[0] for c in REQUESTS])
def test_a_batch_is_grouped_collected_and_answered(sessions, channels, requests, sent, answers):
    session = sessions()
    results = batch(session, *requests)
    assert results == [{"answered": kind} for kind in answers]
    assert channels[0].requests == sent
    assert session.pending == {}


def test_batches_go_on_until_the_session_closes(sessions, channels):
    session = sessions()
    assert blocking(session, "t", "a", kind="values", value=1) == {"answered": "values"}
    assert blocking(session, "t", "b", kind="columns", first=1) == {"answered": "columns"}
    assert batch(session, ("t", "c", {"kind": "close"}), ("t", "d", {"kind": "close"})) == [{"answered": "close"}] * 2
    assert [payload["kind"] for payload in channels[0].requests] == ["values", "columns", "close"]


def test_an_unknown_kind_fails_its_group_and_the_watcher_goes_on(sessions, channels):
    session = sessions()
    unknown, known = batch(session, ("t", "a", {"kind": "nope"}), ("t", "b", {"kind": "values", "value": 1}))
    text = "No handler for requests of kind 'nope'."
    assert channels[0].events.emitted == [(("request", "unknown-kind"), {"text": text})]
    assert isinstance(cause(unknown), ValueError) and known == {"answered": "values"}
    assert blocking(session, "t", "c", kind="values", value=2) == {"answered": "values"}


class AwkwardKind:
    """A request kind that no handler takes, failing where the watcher uses
    it: its text form, or its comparison with the handlers' kinds (it hashes
    like "values", so the lookup compares the two)."""

    def __init__(self, fails_in):
        self.fails_in = fails_in

    def __hash__(self):
        return hash("values")

    def __eq__(self, other):
        if self.fails_in == "__eq__":
            raise LookupError("no comparison")
        return self is other

    def __format__(self, spec):
        if self.fails_in == "__format__":
            raise LookupError("no text")
        return "awkward"


async def emit_failing(*args, **kwargs):
    raise ConnectionError("events down")


def emit_refusing(*args, **kwargs):
    raise ConnectionError("events refused")


@pytest.mark.parametrize("kind, emit, error", [
    (AwkwardKind("__eq__"), None, LookupError),            # handlers.get(kind)
    (AwkwardKind("__format__"), None, LookupError),        # the text of the unknown kind
    ("nope", emit_refusing, ConnectionError),              # emit() itself
    ("nope", emit_failing, ConnectionError),               # what emit() gives to await
    ("nope", lambda *args, **kwargs: None, TypeError),     # an emit() result that cannot be awaited
], ids=["kind's __eq__", "kind's __format__", "emit raises", "emit's awaitable raises", "emit not awaitable"])
def test_an_unknown_kind_that_cannot_be_reported_fails_its_group_alone(sessions, channels, kind, emit, error):
    session = sessions()
    if emit is not None:
        channels[0].events.emit = emit
    unknown, known = batch(session, ("t", "a", {"kind": kind}), ("u", "b", {"kind": "values", "value": 1}))
    assert isinstance(cause(unknown), error) and known == {"answered": "values"}
    assert blocking(session, "t", "c", kind="values", value=2) == {"answered": "values"}
    assert session.pending == {}


def test_a_failed_send_fails_its_group_and_the_watcher_goes_on(sessions, channels):
    session = sessions()

    def answer(payload):
        if payload["target"] == "bad":
            raise ConnectionError("line down")
        return {"answered": payload["target"]}

    channels[0].answer = answer
    failed, answered = batch(session, ("bad", "a", {"kind": "values", "value": 1}),
                             ("good", "b", {"kind": "values", "value": 2}))
    assert isinstance(cause(failed), ConnectionError) and answered == {"answered": "good"}
    assert blocking(session, "good", "c", kind="values", value=3) == {"answered": "good"}
    assert session.pending == {}


def test_a_send_cancelled_elsewhere_fails_its_group_and_the_watcher_goes_on(sessions, channels):
    session = sessions()

    def answer(payload):
        if payload["target"] == "bad":
            raise asyncio.CancelledError()
        return {"answered": payload["target"]}

    channels[0].answer = answer
    failed, answered = batch(session, ("bad", "a", {"kind": "values", "value": 1}),
                             ("good", "b", {"kind": "values", "value": 2}))
    assert isinstance(failed, (asyncio.CancelledError, concurrent.futures.CancelledError))
    assert answered == {"answered": "good"}
    assert blocking(session, "good", "c", kind="values", value=3) == {"answered": "good"}
    assert not session.watcher.done()


def test_cancelling_the_watcher_during_a_send_ends_it(sessions):
    session = sessions()
    waiting = in_flight(session)
    session.watcher.cancel()
    with pytest.raises(concurrent.futures.CancelledError):
        session.watcher.result(WAIT)
    session.close(timeout=WAIT)
    with pytest.raises(concurrent.futures.CancelledError):
        waiting.result(WAIT)


@pytest.mark.parametrize("options, error", [
    ({}, KeyError),                               # no kind at all
    ({"kind": ["values"]}, TypeError),            # a kind that cannot be a key
    ({"kind": "values"}, KeyError),               # a kind whose collector needs "value"
])
def test_a_request_without_a_usable_kind_fails_alone(sessions, channels, options, error):
    session = sessions()
    bad, good = batch(session, ("t", "a", options), ("u", "b", {"kind": "values", "value": 2}))
    assert isinstance(cause(bad), error) and good == {"answered": "values"}
    assert blocking(session, "t", "c", kind="values", value=3) == {"answered": "values"}


def test_a_request_that_cannot_join_a_group_fails_at_the_join(sessions, channels):
    session = sessions()
    kind = AwkwardKind("__eq__")   # its group key compares with the first one's
    good, bad = batch(session, ("t", "a", {"kind": "values", "value": 1}), ("t", "b", {"kind": kind}))
    error = cause(bad)
    assert good == {"answered": "values"} and isinstance(error, LookupError)
    assert [t.lineno for t in traceback.extract_tb(error.__traceback__) if t.name == "watch_loop"] == [259]


def test_requests_under_one_key_share_the_answer(sessions, channels):
    session = sessions()
    first, second = batch(session, ("t", ["k", 1], {"kind": "values", "value": [1, 2]}),
                          ("t", ["k", 2], {"kind": "values", "value": [3, 4]}))
    assert first == second == {"answered": "values"}
    assert session.pending == {}


def test_a_request_on_the_loop_thread_is_refused(sessions):
    session = sessions()
    seen = concurrent.futures.Future()

    def on_loop():
        try:
            session.run_request_blocking("t", "k", kind="values", value=1)
        except BaseException as exc:  # noqa: B902
            seen.set_result(exc)

    session.loop.call_soon_threadsafe(on_loop)
    refused = seen.result(WAIT)
    assert type(refused) is RuntimeError
    assert str(refused) == ("run_request_blocking() would wait for its own loop: "
                            "call await_keyed_request() on the loop instead.")
    assert frames(refused) == [(89, "run_request_blocking")]
    assert session.pending == {}
    assert blocking(session, "t", "k", kind="values", value=1) == {"answered": "values"}


def test_requests_after_close_are_refused(sessions):
    session = sessions()
    session.close()
    with pytest.warns(RuntimeWarning, match="never awaited"):
        refused = blocking(session, "t", "k", kind="values", value=1)
        assert type(refused) is RuntimeError and str(refused) == "Event loop is closed"
        assert frames(refused) == [(91, "run_request_blocking")]
        del refused  # with its traceback, the request that was never handed over
        gc.collect()
    # Refused before anything is filed, also on a loop that still runs.
    owner = Owner()
    owner.closed = True
    options = {"x": 1}
    coro = vars(type(session))["await_keyed_request"].__wrapped__(owner, "t", "k", **options)
    with pytest.raises(RuntimeError, match="closed; it takes no further requests") as info:
        drive(coro)
    assert frames(info.value) == [(100, "await_keyed_request")]
    assert owner.pending == {} and owner.made == []


# ---- the keyed request coroutine on its own ----

@pytest.fixture
def request_of(nutmeg):
    """The coroutine function itself, without its error policy."""
    return vars(nutmeg.LoopSession)["await_keyed_request"].__wrapped__


@pytest.mark.parametrize("keys, key, batched", [
    ("k", ("t", "k"), False),
    (7, ("t", 7), False),
    ((), ("t", ()), True),
    ([1, 2, 3], ("t", 1), True),
    (("a",), ("t", "a"), True),
])
def test_the_request_files_its_pending_result_under_its_key(request_of, keys, key, batched):
    owner = Owner()
    assert drive(request_of(owner, "t", keys, batched="x", key="z", mode="m")) == "answer"
    [pending] = owner.made
    [sent] = owner.sent
    assert sent == {"batched": batched, "keys": keys, "target": "t", "key": key, "mode": "m"}
    assert list(sent) == ["batched", "key", "mode", "keys", "target"]
    assert list(owner.pending.items()) == [(key, pending)]


@pytest.mark.parametrize("done, handed", [(False, True), (True, False)])
def test_a_failed_send_goes_to_the_pending_result_and_on(request_of, done, handed):
    error = ConnectionError("queue gone")
    owner = Owner(fails=error, done=done)
    with pytest.raises(ConnectionError) as info:
        drive(request_of(owner, "t", "k"))
    assert info.value is error
    assert owner.made[0].errors == ([error] if handed else [])
    assert frames(info.value) == [(116, "await_keyed_request"), (111, "await_keyed_request")]
    assert list(owner.pending) == [("t", "k")]


def test_cancellation_passes_the_pending_result_by(request_of):
    owner = Owner()
    coro = request_of(owner, "t", "k")
    assert coro.send(None) == "waiting"
    with pytest.raises(asyncio.CancelledError):
        coro.throw(asyncio.CancelledError())
    assert owner.made[0].errors == []


@REFERENCE_TOTALS
def test_the_request_does_not_leak(request_of, no_leak):
    def action():
        drive(request_of(Owner(), "t", [1, 2], kind="values"))
        owner = Owner(fails=ValueError("no"))
        try:
            drive(request_of(owner, "t", "k"))
        except ValueError:
            pass

    no_leak(action)


# ---- the collectors ----

def item(keys, batched, **values):
    return {"keys": keys, "batched": batched, **values}


COLLECTED = [
    ("values, empty", "collect_values_by_key", [], {"kind": "values", "value": {}}),
    ("values", "collect_values_by_key",
     [item(["a", 1], True, value=[1, 2, 3]), item(7, False, value="x"), item("7", False, value="y")],
     {"kind": "values", "value": {"a": 1, "1": 2, "7": "y"}}),
    ("values, keys and values of any iterable", "collect_values_by_key", [item("ab", True, value=iter([1, 2, 3]))],
     {"kind": "values", "value": {"a": 1, "b": 2}}),
    ("columns, empty", "collect_two_columns", [], {"kind": "columns", "first": {}, "second": {}}),
    ("columns, broadcast and keys beyond values", "collect_two_columns",
     [item([1, 2, 3], True, first=[10, 20], second="s")],
     {"kind": "columns", "first": {"1": 10, "2": 20}, "second": {"1": "s", "2": "s"}}),
    ("columns, a list under a false flag", "collect_two_columns", [item("k", False, first=[1, 2])],
     {"kind": "columns", "first": {"k": [1, 2]}, "second": {"k": None}}),
    ("table", "collect_four_columns",
     [item((1, 2), True, amount=(5, 6), unit="kg"), item(1, False, amount=7, name="n", note="z")],
     {"kind": "table", "name": {"1": "n", "2": ""}, "amount": {"1": 7, "2": 6}, "unit": {"1": None, "2": "kg"},
      "note": {"1": "z", "2": None}}),
    ("fields", "collect_four_fields",
     [item(["a"], True, name=["n", "m"], amount=1, label="l")],
     {"kind": "fields", "name": {"a": "n"}, "amount": {"a": 1}, "label": {"a": "l"}, "note": {"a": None}}),
    ("texts", "collect_entry_texts",
     [item([1, "b"], True), item([], True), item(["x", 2], False), item(3, 0)],
     {"kind": "close", "texts": ["1", "b", "['x', 2]", "3"]}),
]


@pytest.mark.parametrize("method, items, expected", [case[1:] for case in COLLECTED],
                         ids=[case[0] for case in COLLECTED])
def test_collectors(nutmeg, method, items, expected):
    result = getattr(nutmeg.LoopSession, method)(None, items)
    assert result == expected
    assert list(result) == list(expected)


def test_a_key_that_shortens_the_values_ends_the_rows(nutmeg):
    values = [1, 2, 3]

    class Key:
        def __str__(self):
            values.clear()
            return "k"

    assert nutmeg.LoopSession.collect_values_by_key(None, [item([Key(), "b"], True, value=values)]) == {
        "kind": "values", "value": {"k": 1}}


def test_a_broadcast_value_is_one_object(nutmeg):
    shared = object()
    result = nutmeg.LoopSession.collect_two_columns(None, [item(["a", "b"], True, first=shared)])
    assert result["first"]["a"] is result["first"]["b"] is shared


@pytest.mark.parametrize("method, items, error, line", [
    ("collect_values_by_key", [item(["a"], True, value=5)], TypeError, 125),
    ("collect_values_by_key", [item("a", False)], KeyError, 128),
    ("collect_two_columns", [item(object(), True)], TypeError, 138),
    ("collect_four_columns", [item("a", False)], KeyError, 156),
    ("collect_four_fields", [item("a", False, name=1, amount=2)], KeyError, 191),
    ("collect_two_columns", [3], TypeError, 134),
    ("collect_entry_texts", [3], TypeError, 222),
    ("collect_entry_texts", [item(5, True)], TypeError, 223),
    ("collect_entry_texts", 5, TypeError, 221),
])
def test_collector_failures(nutmeg, method, items, error, line):
    with pytest.raises(error) as info:
        getattr(nutmeg.LoopSession, method)(None, items)
    assert frames(info.value) == [(line, method)]


def test_a_text_that_fails_in_the_generator(nutmeg):
    class Bad:
        def __str__(self):
            return 5

    with pytest.raises(TypeError, match="__str__ returned non-string") as info:
        nutmeg.LoopSession.collect_entry_texts(None, [item([Bad()], True)])
    assert frames(info.value) == [(223, "collect_entry_texts"), (223, "<genexpr>")]


@REFERENCE_TOTALS
def test_the_collectors_do_not_leak(nutmeg, no_leak):
    cls = nutmeg.LoopSession
    items = [item(["a", "b"], True, value=[1, 2], first=1, amount=[1], name="n", label="l"),
             item("c", False, value=3, amount=4, name="m", label="k")]

    def action():
        for method in ("collect_values_by_key", "collect_two_columns", "collect_four_columns",
                       "collect_four_fields", "collect_entry_texts"):
            getattr(cls, method)(None, items)

    no_leak(action)


# ---- close ----

def test_close_tears_everything_down(sessions, channels):
    session = sessions()
    assert blocking(session, "t", "k", kind="values", value=1) == {"answered": "values"}
    watcher = session.watcher
    assert session.close() is None
    assert session.close_started and session.closed
    assert not session.thread.is_alive() and session.loop.is_closed()
    assert watcher.done() and not asyncio.all_tasks(session.loop)
    assert channels[0].closed_with == [{"timeout": 5.0, "wait": True, "shutdown": False}]


def test_close_cancels_the_waiters_of_requests_in_flight(sessions):
    session = sessions()
    waiting = in_flight(session)
    session.close(timeout=WAIT)
    with pytest.raises(concurrent.futures.CancelledError):
        waiting.result(WAIT)
    assert not session.thread.is_alive() and session.loop.is_closed() and session.pending == {}


@pytest.mark.parametrize("where", ["a loop callback", "the channel's request"])
def test_close_on_the_loop_thread_closes_the_loop_once_its_run_ends(sessions, channels, where):
    session = sessions()
    waiting = in_flight(session, session.close if where == "the channel's request" else None)
    if where == "a loop callback":
        session.loop.call_soon_threadsafe(session.close)
    assert isinstance(outcome(waiting), concurrent.futures.CancelledError)
    session.thread.join(WAIT)
    assert not session.thread.is_alive() and session.loop.is_closed()
    assert session.watcher.done() and session.pending == {}
    assert channels[0].closed_with == [{"timeout": 5.0, "wait": True, "shutdown": False}]


def test_a_loop_whose_join_timed_out_is_closed_when_its_run_ends(sessions, channels):
    session = sessions()
    with held(session):
        session.close(timeout=0.1)
        assert session.thread.is_alive() and not session.loop.is_closed()
    session.thread.join(WAIT)
    assert not session.thread.is_alive() and session.loop.is_closed()
    assert session.watcher.done()


@pytest.mark.parametrize("shutdown, requested", [(False, 0), (True, 1)])
def test_close_runs_once_and_asks_for_shutdown_when_told(sessions, channels, standins, shutdown, requested):
    session = sessions()
    request_shutdown = standins["grove.host"].request_shutdown
    session.close(shutdown=shutdown, timeout=2.0, wait=False)
    session.close(shutdown=True)
    session.run_initialize_once()
    assert len(request_shutdown.calls) == requested
    assert channels[0].closed_with == [{"timeout": 2.0, "wait": False, "shutdown": False}]


class Recorder:
    """An object whose methods record their calls and answer from `answers`."""

    def __init__(self, log, name, **answers):
        self.log, self.name, self.answers = log, name, answers

    def __getattr__(self, method):
        if method.startswith("__"):
            raise AttributeError(method)

        def call(*args, **kwargs):
            self.log.append(f"{self.name}.{method}")
            for arg in args:
                if inspect.iscoroutine(arg):
                    arg.close()  # what a loop would run: not run here
            return self.answers.get(method)

        return call


@pytest.mark.parametrize("loop, thread, calls", [
    # No loop, no thread: nothing to ask.
    (None, None, []),
    # A loop that does not run: is_closed is not asked; closed after its
    # (ended) thread, with nothing left to run.
    ({"is_running": False, "is_closed": False}, {"is_alive": False},
     ["loop.is_running", "loop.is_running", "thread.is_alive", "loop.is_closed", "loop.is_running",
      "thread.is_alive", "loop.run_until_complete", "loop.close"]),
    # A closed loop is left as it is.
    ({"is_running": False, "is_closed": True}, None, ["loop.is_running", "loop.is_running", "loop.is_closed"]),
])
def test_close_asks_in_short_circuit_order(nutmeg, loop, thread, calls):
    log = []
    session = object.__new__(nutmeg.LoopSession)
    if loop is not None:
        session.loop = Recorder(log, "loop", **loop)
    if thread is not None:
        session.thread = Recorder(log, "thread", **thread)
    session.close()
    assert log == calls


def test_close_of_a_bare_instance(nutmeg, no_leak):
    def action():
        session = object.__new__(nutmeg.LoopSession)
        session.close()
        assert session.closed and session.close_started

    action()
    no_leak(action)


def test_a_failing_close_reports_through_its_policy(nutmeg):
    session = object.__new__(nutmeg.LoopSession)
    session.pending = {"k": None}
    with pytest.raises(PackageError) as info:
        session.close()
    error = cause(info.value)
    assert isinstance(error, AttributeError)
    assert frames(error) == [(347, "close")]
    assert session.close_started and session.closed

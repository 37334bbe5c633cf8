"""grove.quince: ExchangeClient, its shared instance and set-up, its result
handler and its exchanges through the host session."""
import __future__
import asyncio
import inspect
import sys
import threading
import traceback
import typing

import pytest

import grove
import grove.cedar
import grove.quince
import grove.ulmo
import grove.viburnum
import session_double

MODULE = "grove.quince"
ulmo = grove.ulmo

SETTINGS = {"channel": "main", "quota": 5, "retries": "2", "max_amount": 100, "exchange_limit": None,
            "max_limit": 50}
PENDING = "an exchange is already pending"


# ---- helpers and fixtures ----

@pytest.fixture
def quince():
    return sys.modules[MODULE]


def frames(exc):
    """(line, code name) of each traceback entry of quince's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__)
            if t.filename == grove.quince.__file__]


@pytest.fixture
def session(quince, monkeypatch):
    """A session double that HostSession.get_instance hands out; the shared
    client is reset for the test."""
    session = session_double.Session(dict(SETTINGS))
    session.get_instance_calls = session_double.install(monkeypatch, session)
    monkeypatch.setattr(quince.ExchangeClient, "instance", None)
    return session


@pytest.fixture
def reports(quince, monkeypatch):
    """What quince passes to report_error and print_info, in order."""
    seen = []
    monkeypatch.setattr(quince, "report_error", lambda exc, **kw: seen.append((type(exc).__name__, str(exc), kw)))
    monkeypatch.setattr(quince, "print_info", lambda text: seen.append(("print_info", text)))
    return seen


@pytest.fixture
def client(quince, session):
    return quince.ExchangeClient.get_instance("e")


def raw(quince):
    """exchange_async itself, as the class body made it (under its decorator)."""
    return quince.ExchangeClient.exchange_async.__wrapped__


def answering(client, session, result="done", *, counted=True):
    """Makes the connection's request() answer like the peer: the result
    event arrives through on_result (or, not counted, straight into the
    pending future)."""
    tasks = []

    async def on_request(kind, args, options):
        if counted:
            tasks.append(asyncio.ensure_future(client.on_result({"result": result})))
        else:
            session.pending_exchange.set_result(result)

    session.connection.on_request = on_request
    return tasks


def run_exchange(quince, client, session, *args):
    """Runs exchange_async(*args) on a new loop that is the session's loop:
    its result, or the exception it raised."""
    async def go():
        session.loop = asyncio.get_running_loop()
        return await raw(quince)(client, *args)

    try:
        return asyncio.run(go())
    except BaseException as exc:  # noqa: B036 -- the table compares what came out
        return exc


# ---- the module ----

def test_module_globals(quince):
    assert quince.__doc__ is None and quince.__cached__ is None
    assert quince.__spec__.origin == quince.__file__ and quince.__spec__.has_location is True
    assert quince.annotations is __future__.annotations
    assert quince.asyncio is asyncio and (quince.Any, quince.Optional) == (typing.Any, typing.Optional)
    assert (quince.print_info, quince.extract_summary) == (grove.cedar.print_info, grove.cedar.extract_summary)
    assert (quince.handle_errors, quince.report_error) == (grove.viburnum.handle_errors, grove.viburnum.report_error)
    for name in ("ExchangeError", "ExchangeTimeoutError", "ExchangeCancelledError", "ExchangeLimitError",
                 "InvalidAmountError", "InvalidKindError"):
        assert getattr(quince, name) is getattr(ulmo, name)


def test_class(quince):
    cls = quince.ExchangeClient
    assert (type(cls), cls.__bases__, cls.__module__, cls.__qualname__) == (type, (object,), MODULE, "ExchangeClient")
    assert cls.__annotations__ == {"instance": "Optional[ExchangeClient]"}
    assert cls.instance is None and cls.timeout == 30.0
    assert list(vars(cls))[:11] == ["__module__", "__annotations__", "instance", "timeout", "__new__", "get_instance",
                                    "__init__", "on_result", "notify", "exchange", "exchange_async"]
    assert isinstance(vars(cls)["__new__"], staticmethod) and isinstance(vars(cls)["get_instance"], classmethod)
    # classmethod is called, as @classmethod is: it takes the function's names.
    assert vars(cls)["get_instance"].__qualname__ == "ExchangeClient.get_instance"
    # The coroutine methods are what handle_errors made of them.
    for name in ("on_result", "exchange_async"):
        wrapper = getattr(cls, name)
        assert wrapper.__code__.co_filename == grove.viburnum.__file__
        assert inspect.iscoroutinefunction(wrapper) and wrapper.__wrapped__.__name__ == name


@pytest.mark.parametrize("name, line, signature", [
    ("__new__", 26, "(cls, endpoint, *args, **kwargs)"),
    ("get_instance", 34, "(cls, endpoint=None)"),
    ("__init__", 42, "(self, endpoint)"),
    ("on_result", 75, "(self, event)"),
    ("notify", 99, "(self, *args, **kwargs)"),
    ("exchange", 105, "(self, payload, amount, limit, kind)"),
    ("exchange_async", 115, "(self, payload, amount, limit, kind)"),
])
def test_methods(quince, name, line, signature):
    function = inspect.unwrap(inspect.getattr_static(quince.ExchangeClient, name))
    function = getattr(function, "__func__", function)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        name, f"ExchangeClient.{name}", MODULE)
    assert (function.__code__.co_filename, function.__code__.co_firstlineno) == (quince.__file__, line)
    assert function.__doc__ is None
    sig = inspect.signature(function)
    bare = sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)
    assert str(bare) == signature
    assert all(isinstance(v, str) for v in function.__annotations__.values())
    assert inspect.iscoroutinefunction(function) == (name in ("on_result", "exchange_async"))


def test_each_method_owns_its_annotations(quince):
    new = vars(quince.ExchangeClient)["__new__"].__func__
    init = quince.ExchangeClient.__init__
    assert new.__annotations__ == init.__annotations__ and new.__annotations__ is not init.__annotations__
    assert new.__closure__[0].cell_contents is quince.ExchangeClient


@pytest.mark.parametrize("provider, name, line", [
    ("grove.cedar", "extract_summary", 14),
    ("grove.viburnum", "report_error", 15),
    ("grove.ulmo", "InvalidKindError", 16),
])
def test_import_fails_when_a_sibling_lacks_a_name(fresh_import, monkeypatch, provider, name, line):
    module = sys.modules[provider]
    monkeypatch.delattr(module, name)
    with pytest.raises(ImportError) as info:
        fresh_import()
    assert str(info.value) == f"cannot import name {name!r} from {provider!r} ({module.__file__})"
    assert frames(info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules
    monkeypatch.undo()


@pytest.mark.parametrize("failing_call, line", [(1, 74), (2, 114)])
def test_a_failing_decorator_fails_the_class(fresh_import, monkeypatch, failing_call, line):
    real = grove.viburnum.handle_errors
    calls = []

    def handle_errors(**kwargs):
        calls.append(kwargs)
        if len(calls) == failing_call:
            raise ValueError("no policy")
        return real(**kwargs)

    monkeypatch.setattr(grove.viburnum, "handle_errors", handle_errors)
    with pytest.raises(ValueError) as info:
        fresh_import()
    assert frames(info.value) == [(19, "<module>"), (line, "ExchangeClient")]
    assert MODULE not in sys.modules
    # Both decorators are made with keywords only, ExchangeError the factory.
    assert calls[0] == {"error_factory": ulmo.ExchangeError, "message": "the exchange result could not be handled"}
    if failing_call == 2:
        notify = calls[1].pop("on_failure")
        assert notify.__qualname__ == "ExchangeClient.notify"
        assert calls[1] == {"error_factory": ulmo.ExchangeError, "message": "the exchange failed"}


# ---- the shared instance and its set-up ----

def test_get_instance(quince, session):
    cls = quince.ExchangeClient
    with pytest.raises(RuntimeError) as info:
        cls.get_instance()
    assert str(info.value) == "ExchangeClient.get_instance() needs an endpoint the first time it is called"
    assert frames(info.value) == [(37, "get_instance")] and cls.instance is None
    first = cls.get_instance("e")
    assert cls.instance is first and isinstance(first, cls)
    assert cls.get_instance() is first and cls.get_instance("other") is first
    assert session.get_instance_calls == ["e"]
    # A class call hands out the same instance and runs the set-up's first
    # steps again: a new session lookup, then the early return.
    assert cls("again") is first
    assert session.get_instance_calls == ["e", "again"] and session.sent == []


def test_set_up(client, session):
    assert client.session is session and client.prepared is True
    assert (client.channel, client.quota, client.retries, client.count) == ("main", 5, 2, 0)
    assert session.defaults == session.values == {"exchange.count": 0, "exchange.total_limit": 0,
                                                  "exchange.total_amount": 0}
    handler = session.handlers.pop("exchange.result")
    assert session.handlers == {} and handler.__self__ is client and handler.__func__ is type(client).on_result


def inside_except(action):
    """Runs action() while a ValueError is being handled."""
    try:
        raise ValueError("handled")
    except ValueError:
        action()


@pytest.mark.parametrize("change, error, text, line, sent", [
    ({"version": "2"}, RuntimeError, "ExchangeClient needs a host session of version 1", 46, []),
    ({"version": None}, RuntimeError, "ExchangeClient needs a host session of version 1", 46, []),
    ({"quota": 0}, RuntimeError, "the exchange quota is not positive", 61,
     [("send", "error", "exchange", "the exchange quota is not positive")]),
    ({"quota": "x"}, ValueError, "invalid literal for int() with base 10: 'x'", 52, []),
    ({"channel": None, "drop": "channel"}, KeyError, "'channel'", 51, []),
])
@pytest.mark.parametrize("handling", [False, True])
def test_refused_set_up_leaves_no_shared_instance(quince, session, change, error, text, line, sent, handling):
    change = dict(change)
    if "version" in change:
        session.version = change.pop("version")
    if "drop" in change:
        del session.connection.settings[change.pop("drop")]
        change = {}
    session.connection.settings.update(change)
    cls = quince.ExchangeClient
    with pytest.raises(error) as info:
        (inside_except if handling else lambda action: action())(lambda: cls.get_instance("e"))
    assert str(info.value) == text
    assert frames(info.value) == [(38, "get_instance"), (line, "__init__")]
    assert isinstance(info.value.__context__, ValueError) == handling
    assert session.sent == sent and session.handlers == {}
    # The refused instance is not kept: the next call tries again.
    assert cls.instance is None
    session.version = "1"
    session.connection.settings.update(SETTINGS)
    assert cls.get_instance("e").prepared is True


def test_a_failing_later_class_call_keeps_the_prepared_instance(quince, client, session):
    session.version = "2"
    with pytest.raises(RuntimeError):
        quince.ExchangeClient("e")
    assert quince.ExchangeClient.instance is client


# ---- on_result ----

def drive(coro):
    """Runs a coroutine that must not suspend; its result."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


@pytest.mark.parametrize("event, pending, sent, completed", [
    ({"other": 1}, None, [("send_async", "warning", "exchange", "malformed exchange event: {'other': 1}")], 0),
    ({"result": 7}, "waiting", [], 1),
    ({"result": 7}, None, [("send_async", "warning", "exchange", "unexpected exchange result: 7")], 0),
    ({"result": 7}, "done", [("send_async", "warning", "exchange", "unexpected exchange result: 7")], 0),
])
def test_on_result(quince, client, session, event, pending, sent, completed):
    async def go():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if pending == "done":
            future.set_result(1)
        if pending is not None:
            session.pending_exchange = future
        coro = raw_result(quince)(client, event)
        result = drive(coro) if not sent else await coro
        return future, result

    future, result = asyncio.run(go())
    assert result is None and session.sent == sent
    assert session.values["exchange.count"] == completed
    if pending == "waiting":
        assert future.result() == 7


def raw_result(quince):
    return quince.ExchangeClient.on_result.__wrapped__


def test_on_result_failures_become_package_errors(client):
    with pytest.raises(ulmo.PackageError) as info:
        drive(client.on_result(None))
    # The policy's message replaces the text of the error it caught.
    cause = info.value.__context__
    assert (type(cause), str(cause)) == (AttributeError, "the exchange result could not be handled")
    assert frames(cause) == [(76, "on_result")]


# ---- notify and exchange ----

class Sender:
    def __init__(self, send_async):
        self.send_async = send_async


@pytest.mark.parametrize("send_async, result", [
    (lambda *a, **k: (a, k), ((1, 2), {"text": "t"})),
    (None, None),        # not callable
    ("absent", None),
])
def test_notify(client, send_async, result):
    client.session = Sender(send_async) if send_async != "absent" else object()
    assert client.notify(1, 2, text="t") == result


def test_notify_as_the_failure_callback_does_nothing(quince, client, session):
    # handle_errors calls notify(code, category, detail), unbound: the code
    # stands in for self and the AttributeError is swallowed.
    failure = ulmo.PackageError("SVC-310", "service", "The exchange failed.", "failed")

    def get_value(key, fallback=None):
        raise failure

    session.get_value = get_value
    answering(client, session, counted=False)

    async def go():
        session.loop = asyncio.get_running_loop()
        return await client.exchange_async("p", 1, 2, "spot")

    with pytest.raises(ulmo.PackageError) as info:
        asyncio.run(go())
    assert info.value is failure and failure.pending is False and session.sent == []


def test_exchange_runs_on_the_session_loop(quince, client, session, reports):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:
        session.loop = loop
        answering(client, session, "ok")
        assert client.exchange("p", 3, 4, "spot") == ("ok", 3, 4)

        # From the loop's own thread it would wait for ever: refused before
        # the coroutine is made.
        made = []
        client.exchange_async = lambda *args: made.append(args)

        async def on_loop():
            return client.exchange("p", 3, 4, "spot")

        with pytest.raises(RuntimeError) as info:
            asyncio.run_coroutine_threadsafe(on_loop(), loop).result(5)
        assert str(info.value) == ("ExchangeClient.exchange() would block the session's event loop; "
                                   "await exchange_async() there instead")
        assert frames(info.value) == [(106, "exchange")] and made == []
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()


def test_exchange_needs_asyncio(quince, client, monkeypatch):
    made = []
    client.exchange_async = lambda *args: made.append(args)
    monkeypatch.delattr(quince, "asyncio")
    with pytest.raises(NameError) as info:
        client.exchange("p", 1, 2, "spot")
    assert str(info.value) == "name 'asyncio' is not defined" and made == []


# ---- exchange_async ----

@pytest.mark.parametrize("settings, args, result, sent, reported", [
    # A limit-only kind: only the limit is bounded, and the lowering is sent
    # to the peer first.
    ({}, ("p", 500, 80, "hostlib"), ("done", 50, 50),
     [("send_async", "warning", "exchange", "limit 80 is above the maximum 50")],
     [("InvalidKindError", "limit 80 is above the maximum 50", {"as_error": True})]),
    ({}, ("p", 500, 40, "transfer"), ("done", 40, 40), [], []),
    # Other kinds: both are bounded (reported, not sent), and the amount is
    # at most the limit.
    ({}, ("p", 500, 80, "spot"), ("done", 50, 50), [],
     [("InvalidAmountError", "amount 500 is above the maximum 100", {"as_error": True}),
      ("InvalidKindError", "limit 80 is above the maximum 50", {"as_error": True})]),
    ({"max_amount": 50}, ("p", 70, 90, "spot"), ("done", 50, 50), [],
     [("InvalidAmountError", "amount 70 is above the maximum 50", {"as_error": True}),
      ("InvalidKindError", "limit 90 is above the maximum 50", {"as_error": True})]),
    ({}, ("p", 30, 40, "spot"), ("done", 30, 40), [], []),
    ({}, ("p", 45, 40, "spot"), ("done", 40, 40), [], []),
    # The exchange's own limit setting comes first; a false one is used too.
    ({"exchange_limit": 20}, ("p", 30, 40, "spot"), ("done", 20, 20), [],
     [("InvalidKindError", "limit 40 is above the maximum 20", {"as_error": True})]),
])
def test_exchange(quince, client, session, reports, settings, args, result, sent, reported):
    session.connection.settings.update(settings)
    answering(client, session)
    assert run_exchange(quince, client, session, *args) == result
    assert session.sent == sent
    first, second = result[1:]
    assert reports == reported + [("print_info", f"exchange done: done, total limit {second}, "
                                                 f"total amount {first}")]
    assert session.connection.requests == [("exchange", {"limit": second, "kind": args[3], "payload": "p"},
                                            {"channel": "main"})]
    assert session.values == {"exchange.count": 1, "exchange.total_limit": second, "exchange.total_amount": first}
    assert session.connection.published == [{"exchange.total_limit": second, "exchange.total_amount": first}]
    assert client.count == 1 and session.pending_exchange is None


@pytest.mark.parametrize("settings, args, error, text, line", [
    ({"exchange_limit": 0}, ("p", 30, 40, "spot"), ulmo.ExchangeLimitError,
     "invalid exchange: amount 0, limit 0; values must be positive; values must be positive", 173),
    ({}, ("p", 0, 40, "spot"), ulmo.ExchangeCancelledError,
     "invalid exchange: amount 0, limit 40; values must be positive", 175),
    ({}, ("p", -1, 0, "hostlib"), ulmo.ExchangeLimitError,
     "invalid exchange: amount 0, limit 0; values must be positive; values must be positive", 173),
])
def test_non_positive_values_are_refused(quince, client, session, reports, settings, args, error, text, line):
    session.connection.settings.update(settings)
    exc = run_exchange(quince, client, session, *args)
    assert (type(exc), str(exc), frames(exc)) == (error, text, [(line, "exchange_async")])
    assert session.connection.requests == [] and client.count == 0


class Pending:
    """An exchange that has not ended."""

    def done(self):
        return False


def test_a_pending_exchange_refuses_the_next(quince, client, session, reports):
    session.pending_exchange = pending = Pending()
    exc = run_exchange(quince, client, session, "p", 1, 2, "spot")
    assert (type(exc), str(exc), frames(exc)) == (ulmo.ExchangeError, PENDING, [(123, "exchange_async")])
    assert session.sent == [("send_async", "warning", "exchange", PENDING)]
    assert session.pending_exchange is pending and client.count == 0 and reports == []


def test_an_exchange_started_during_the_lowering_report_refuses_this_one(quince, client, session, reports):
    # The report of line 135 awaits; another exchange takes the pending slot
    # meanwhile.
    async def send_async(kind, topic, text=None):
        session.sent.append(text)
        session.pending_exchange = asyncio.get_running_loop().create_future()

    session.send_async = send_async
    exc = run_exchange(quince, client, session, "p", 1, 80, "hostlib")
    assert (type(exc), str(exc), frames(exc)) == (ulmo.ExchangeError, PENDING, [(177, "exchange_async")])
    assert session.sent == ["limit 80 is above the maximum 50", PENDING]
    assert client.count == 0 and session.connection.requests == []


def test_a_failed_request_frees_the_pending_slot(quince, client, session):
    async def on_request(kind, args, options):
        raise ConnectionError("lost")

    session.connection.on_request = on_request
    exc = run_exchange(quince, client, session, "p", 1, 2, "spot")
    assert (type(exc), str(exc), frames(exc)) == (
        ulmo.ExchangeTimeoutError, "the exchange request could not be sent", [(196, "exchange_async")])
    assert type(exc.__context__) is ConnectionError and frames(exc.__context__) == [(186, "exchange_async")]
    assert session.pending_exchange is None and client.count == 1


def test_a_timed_out_exchange(quince, client, session, monkeypatch):
    monkeypatch.setattr(quince.ExchangeClient, "timeout", 0.01)
    futures = []

    async def on_request(kind, args, options):
        futures.append(session.pending_exchange)

    session.connection.on_request = on_request
    exc = run_exchange(quince, client, session, "p", 1, 2, "spot")
    assert (type(exc), str(exc), frames(exc)) == (
        ulmo.ExchangeTimeoutError, "exchange 1 timed out after 0.01s; completed 0", [(207, "exchange_async")])
    assert futures[0].cancelled() and session.pending_exchange is None


def test_a_newer_pending_exchange_is_left_in_place(quince, client, session, monkeypatch):
    monkeypatch.setattr(quince.ExchangeClient, "timeout", 0.01)
    newer = []

    async def on_request(kind, args, options):
        newer.append(asyncio.get_running_loop().create_future())
        session.pending_exchange = newer[0]

    session.connection.on_request = on_request
    exc = run_exchange(quince, client, session, "p", 1, 2, "spot")
    assert type(exc) is ulmo.ExchangeTimeoutError and session.pending_exchange is newer[0]


def test_a_cancelled_result_is_an_exchange_error(quince, client, session):
    async def on_request(kind, args, options):
        session.pending_exchange.cancel()

    session.connection.on_request = on_request
    exc = run_exchange(quince, client, session, "p", 1, 2, "spot")
    assert (type(exc), str(exc), frames(exc)) == (
        ulmo.ExchangeError, "exchange 1 was cancelled; completed 0", [(213, "exchange_async")])
    assert isinstance(exc.__context__, asyncio.CancelledError) and session.pending_exchange is None


@pytest.mark.parametrize("during", ["request", "wait"])
def test_cancelling_the_task_cancels_the_exchange(quince, client, session, during):
    started = []

    async def on_request(kind, args, options):
        started.append(True)
        if during == "request":
            await asyncio.sleep(10)

    session.connection.on_request = on_request

    async def go():
        session.loop = asyncio.get_running_loop()
        task = asyncio.ensure_future(raw(quince)(client, "p", 1, 2, "spot"))
        while not started:
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    asyncio.run(go())
    assert session.pending_exchange is None and client.count == 1


def test_a_count_mismatch_is_refused_after_the_wait(quince, client, session):
    answering(client, session, counted=False)
    exc = run_exchange(quince, client, session, "p", 1, 2, "spot")
    assert (type(exc), str(exc), frames(exc)) == (
        ulmo.ExchangeError, "exchange count mismatch: started 1, counter 1, completed 0", [(230, "exchange_async")])
    assert session.pending_exchange is None and session.connection.published == []


def test_the_decorated_exchange_raises_package_errors(quince, client, session):
    session.pending_exchange = Pending()

    async def go():
        session.loop = asyncio.get_running_loop()
        return await client.exchange_async("p", 1, 2, "spot")

    with pytest.raises(ulmo.PackageError) as info:
        asyncio.run(go())
    assert info.value.code == "SVC-310" and type(info.value.__context__) is ulmo.ExchangeError
    assert info.value.message.endswith(f": {PENDING}")


# ---- references ----

@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="checks reference totals, which only the debug interpreter keeps")
def test_no_leak(quince, client, session, reports, no_leak):
    tasks = answering(client, session)
    loop = asyncio.new_event_loop()
    session.loop = loop
    cls = quince.ExchangeClient
    recorders = (tasks, reports, session.sent, session.get_instance_calls, session.connection.requests,
                 session.connection.published)

    def action():
        session.values["exchange.count"] = client.count
        loop.run_until_complete(raw(quince)(client, "p", 500, 80, "hostlib"))
        for args in (("p", 0, 80, "spot"), ("p", 1, 2, "spot")):
            if args[1]:
                session.pending_exchange = loop.create_future()
            try:
                loop.run_until_complete(raw(quince)(client, *args))
            except (ulmo.ExchangeCancelledError, ulmo.ExchangeError):
                pass
        session.pending_exchange = None
        loop.run_until_complete(raw_result(quince)(client, {"other": 1}))
        cls("e")
        session.version = "2"
        try:
            cls("e")
        except RuntimeError:
            pass
        session.version = "1"
        for recorder in recorders:
            recorder.clear()

    try:
        no_leak(action)
    finally:
        loop.close()

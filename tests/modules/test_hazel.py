"""grove.hazel: BatchRunner, its shared instance and set-up, and its two
handlers send_status and run_batch (with the finish() coroutine that a run
hands to the host); and the session family end to end: hazel and quince
over spruce's real HostSession."""
import __future__
import asyncio
import importlib
import inspect
import json
import sys
import time
import traceback
import typing

import pytest

import grove
import grove.cedar
import grove.ulmo
import grove.viburnum
import session_double
from reimport import fresh, put_back

MODULE = "grove.hazel"
ulmo = grove.ulmo

SETTINGS = {"queue_name": "queue", "limit": 5}


# ---- helpers and fixtures ----

@pytest.fixture
def hazel(standins):
    """grove.hazel imported anew over fresh stand-ins; the module loaded
    before is put back afterwards."""
    module, saved = fresh(MODULE)
    yield module
    put_back(MODULE, saved)


def frames(hazel, exc):
    """(line, code name) of each traceback entry of hazel's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == hazel.__file__]


def frame_locals(exc, name):
    """The locals of the traceback frame of the code named `name`."""
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_name != name:
        tb = tb.tb_next
    return tb.tb_frame.f_locals


@pytest.fixture
def session(hazel, monkeypatch):
    """A session double that HostSession.get_instance hands out."""
    session = session_double.Session(dict(SETTINGS))
    session.get_instance_calls = session_double.install(monkeypatch, session)
    return session


@pytest.fixture
def runner(hazel, session):
    return hazel.BatchRunner.get_instance("e")


@pytest.fixture
def shown(hazel, monkeypatch):
    """What hazel passes to report_error, print_info and print_warning, in order."""
    seen = []
    monkeypatch.setattr(hazel, "report_error", lambda exc, **kw: seen.append((type(exc).__name__, str(exc), kw)))
    monkeypatch.setattr(hazel, "print_info", lambda text: seen.append(("print_info", text)))
    monkeypatch.setattr(hazel, "print_warning", lambda text: seen.append(("print_warning", text)))
    return seen


def raw(hazel, name):
    """A coroutine method itself, as the class body made it (under its decorator)."""
    return getattr(hazel.BatchRunner, name).__wrapped__


def run(coro):
    """asyncio.run(coro): its result, or the exception it raised."""
    try:
        return asyncio.run(coro)
    except BaseException as exc:  # noqa: B036 -- the tests compare what came out
        return exc


def run_batch(hazel, runner, message, *, finish=True):
    """Runs run_batch(message) on a new loop, then (when it handed one over
    and `finish`) the finish() coroutine; the first's result or exception."""
    async def go():
        outcome = await raw(hazel, "run_batch")(runner, message)
        if finish:
            for name, coro in list(runner.host.tasks.items()):
                await coro
        return outcome

    return run(go())


class Outcome:
    """A worker that a test controls: a finished task's stand-in."""

    def __init__(self, done=True, result=None, raises=None, breaks=None):
        self.calls = []
        self._done, self._result, self._raises, self._breaks = done, result, raises, breaks

    def done(self):
        self.calls.append("done")
        if self._breaks == "done":
            raise RuntimeError("worker lost")
        return self._done

    def cancel(self):
        self.calls.append("cancel")
        if self._breaks == "cancel":
            raise RuntimeError("worker lost")

    def result(self):
        self.calls.append("result")
        if self._raises is not None:
            raise self._raises
        return self._result


class Closable:
    def __init__(self):
        self.closed = False

    async def close(self):
        self.closed = True


# ---- the module ----

def test_module_globals(hazel, standins):
    host = standins["grove.host"]
    assert hazel.__doc__ is None and hazel.__cached__ is None
    assert hazel.__spec__.origin == hazel.__file__ and hazel.__spec__.has_location is True
    assert hazel.annotations is __future__.annotations
    assert (hazel.Any, hazel.Optional) == (typing.Any, typing.Optional)
    assert hazel.asyncio is asyncio and hazel.CancelledError is asyncio.CancelledError
    assert (hazel.Worker, hazel.start_worker) == (host.Worker, host.start_worker)
    assert (hazel.print_info, hazel.extract_summary, hazel.print_warning) == (
        grove.cedar.print_info, grove.cedar.extract_summary, grove.cedar.print_warning)
    assert (hazel.handle_errors, hazel.report_error) == (grove.viburnum.handle_errors, grove.viburnum.report_error)
    for name in ("BatchRefusedError", "BatchFailedError", "NotInitializedError", "BatchLimitError"):
        assert getattr(hazel, name) is getattr(ulmo, name)


def test_class(hazel):
    cls = hazel.BatchRunner
    assert (type(cls), cls.__bases__, cls.__module__, cls.__qualname__) == (type, (object,), MODULE, "BatchRunner")
    assert cls.__annotations__ == {"instance": "Optional[BatchRunner]"} and cls.instance is None
    assert list(vars(cls))[:8] == ["__module__", "__annotations__", "instance", "__new__", "get_instance",
                                   "__init__", "send_status", "run_batch"]
    assert cls.get_instance.__self__ is cls and inspect.isfunction(cls.__init__) is False
    # classmethod is called, as @classmethod is: it takes the function's names.
    assert isinstance(vars(cls)["get_instance"], classmethod)
    assert vars(cls)["get_instance"].__qualname__ == "BatchRunner.get_instance"
    for name in ("send_status", "run_batch"):
        wrapper = getattr(cls, name)
        assert wrapper.__code__.co_filename == grove.viburnum.__file__
        assert inspect.iscoroutinefunction(wrapper) and wrapper.__wrapped__.__name__ == name


@pytest.mark.parametrize("name, line, signature", [
    ("__new__", 18, "(cls, endpoint, *args, **kwargs)"),
    ("get_instance", 30, "(cls, endpoint=None)"),
    ("__init__", 40, "(self, endpoint)"),
    ("send_status", 72, "(self, message)"),
    ("run_batch", 88, "(self, message)"),
])
def test_methods(hazel, name, line, signature):
    function = inspect.unwrap(inspect.getattr_static(hazel.BatchRunner, name))
    function = getattr(function, "__func__", function)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, f"BatchRunner.{name}", MODULE)
    assert (function.__code__.co_filename, function.__code__.co_firstlineno) == (hazel.__file__, line)
    assert function.__doc__ is None
    sig = inspect.signature(function)
    bare = sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)
    assert str(bare) == signature
    assert inspect.iscoroutinefunction(function) == (name in ("send_status", "run_batch"))


def test_each_method_owns_its_annotations(hazel):
    new = vars(hazel.BatchRunner)["__new__"].__func__
    init = hazel.BatchRunner.__init__
    new.__annotations__["extra"] = "x"
    assert init.__annotations__ == {"endpoint": "Optional[str]"}
    assert new.__closure__[0].cell_contents is hazel.BatchRunner


@pytest.mark.parametrize("provider, name, line", [
    ("grove.host", "start_worker", 6),
    ("grove.cedar", "print_warning", 8),
    ("grove.viburnum", "report_error", 9),
    ("grove.ulmo", "NotInitializedError", 10),
])
def test_import_fails_when_a_provider_lacks_a_name(hazel, monkeypatch, provider, name, line):
    module = sys.modules[provider]
    monkeypatch.delattr(module, name)
    sys.modules.pop(MODULE)
    with pytest.raises(ImportError) as info:
        importlib.import_module(MODULE)
    where = f" ({module.__file__})" if getattr(module, "__file__", None) else " (unknown location)"
    assert str(info.value) == f"cannot import name {name!r} from {provider!r}{where}"
    assert frames(hazel, info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules


@pytest.mark.parametrize("failing_call, line", [(1, 71), (2, 87)])
def test_a_failing_decorator_fails_the_class(hazel, monkeypatch, failing_call, line):
    real = grove.viburnum.handle_errors
    calls = []

    def handle_errors(**kwargs):
        calls.append(kwargs)
        if len(calls) == failing_call:
            raise ValueError("no policy")
        return real(**kwargs)

    monkeypatch.setattr(grove.viburnum, "handle_errors", handle_errors)
    sys.modules.pop(MODULE)
    with pytest.raises(ValueError) as info:
        importlib.import_module(MODULE)
    assert frames(hazel, info.value) == [(14, "<module>"), (line, "BatchRunner")]
    assert MODULE not in sys.modules
    assert calls == [{"error_factory": ulmo.BatchRefusedError}, {"error_factory": ulmo.BatchFailedError}][:len(calls)]


# ---- the shared instance and its set-up ----

def test_get_instance(hazel, session):
    cls = hazel.BatchRunner
    with pytest.raises(ulmo.NotInitializedError) as info:
        cls.get_instance()
    assert info.value.args == ("BatchRunner.get_instance() needs an endpoint the first time it is called",)
    assert frames(hazel, info.value) == [(33, "get_instance")] and cls.instance is None
    first = cls.get_instance("e")
    assert cls.instance is first and cls.get_instance() is first and cls.get_instance("other") is first
    assert session.get_instance_calls == ["e"]
    # A class call hands out the same instance and runs the set-up's first
    # steps again: a new session lookup, then the early return.
    assert cls("again") is first
    assert session.get_instance_calls == ["e", "again"] and session.sent == []


@pytest.mark.parametrize("settings, queue_name, limit", [
    ({}, "queue", 5),
    ({"queue_name": 7, "limit": "12"}, "7", 12),
])
def test_set_up(hazel, session, settings, queue_name, limit):
    session.connection.settings.update(settings)
    runner = hazel.BatchRunner.get_instance("e")
    assert runner.host is session and runner.prepared is True
    assert (runner.queue_name, runner.limit) == (queue_name, limit)
    assert session.defaults == session.values == {"batch.active": 0}
    assert {name: (h.__self__, h.__func__) for name, h in session.handlers.items()} == {
        "batch.status": (runner, hazel.BatchRunner.send_status), "batch.run": (runner, hazel.BatchRunner.run_batch)}


def inside_except(action):
    """Runs action() while a ValueError is being handled."""
    try:
        raise ValueError("handled")
    except ValueError:
        action()


@pytest.mark.parametrize("version, settings, error, text, line, sent", [
    ("2", {}, RuntimeError, "host session version 2 is not supported; BatchRunner needs version 1", 49,
     [("send", "error", "batch", "the host session version is not supported")]),
    (None, {}, RuntimeError, "host session version None is not supported; BatchRunner needs version 1", 49,
     [("send", "error", "batch", "the host session version is not supported")]),
    ("1", {"limit": "x"}, ValueError, "invalid literal for int() with base 10: 'x'", 56, []),
    ("1", {"limit": None}, TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'", 56, []),
])
@pytest.mark.parametrize("handling", [False, True])
def test_refused_set_up_leaves_no_shared_instance(hazel, session, version, settings, error, text, line, sent,
                                                   handling):
    session.version = version
    session.connection.settings.update(settings)
    cls = hazel.BatchRunner
    with pytest.raises(error) as info:
        (inside_except if handling else lambda action: action())(lambda: cls.get_instance("e"))
    # A refusal of its own, whatever the caller is handling.
    assert str(info.value) == text
    assert frames(hazel, info.value) == [(36, "get_instance"), (line, "__init__")]
    assert isinstance(info.value.__context__, ValueError) == handling
    assert session.sent == sent and session.handlers == {}
    # The refused instance is not kept: the next call tries again.
    assert cls.instance is None
    session.version = "1"
    session.connection.settings.update(SETTINGS)
    assert cls.get_instance("e").prepared is True


def test_a_failing_later_class_call_keeps_the_prepared_instance(hazel, runner, session):
    session.version = "2"
    with pytest.raises(RuntimeError):
        hazel.BatchRunner("e")
    assert hazel.BatchRunner.instance is runner


# ---- send_status ----

@pytest.mark.parametrize("message, summary_fails, shown_lines", [
    ({"job": "nightly"}, None, [("print_info", "status requested: nightly")]),
    ({}, None, []),                               # extract_summary(None): TypeError, ignored
    ({"job": "nightly"}, "extract_summary", []),  # a missing name: NameError, ignored
    ({"job": "nightly"}, "print_info", []),
])
def test_send_status(hazel, runner, session, shown, monkeypatch, message, summary_fails, shown_lines):
    session.values["batch.active"] = 3
    if summary_fails is not None:
        monkeypatch.delattr(hazel, summary_fails)
    assert run(raw(hazel, "send_status")(runner, message)) is None
    assert shown == shown_lines
    assert session.connection.requests == [
        ("batch.status", {"job": message.get("job"), "queue_name": "queue"}, {"batch.active": 3})]


def test_send_status_needs_a_message_with_get(hazel, runner, session):
    exc = run(raw(hazel, "send_status")(runner, None))
    assert type(exc) is AttributeError and frames(hazel, exc) == [(73, "send_status")]
    assert session.connection.requests == []


# ---- run_batch ----

@pytest.mark.parametrize("active, message, sent, reported", [
    (4, {"job": "nightly", "count": 2}, "batch of 2 refused: 4 already running, limit 5",
     ("BatchLimitError", "batch of 2 refused: 4 already running, limit 5", {"as_error": True})),
    (0, {"job": "", "count": 2}, "invalid batch: job , count 2",
     ("BatchRefusedError", "invalid batch: job , count 2", {"as_error": True})),
    (0, {"job": "nightly", "count": None}, "invalid batch: job nightly, count 0",
     ("BatchRefusedError", "invalid batch: job nightly, count 0", {"as_error": True})),
    (0, {"job": "nightly", "count": -1}, "invalid batch: job nightly, count -1",
     ("BatchRefusedError", "invalid batch: job nightly, count -1", {"as_error": True})),
])
def test_refused_batches(hazel, runner, session, shown, standins, active, message, sent, reported):
    session.values["batch.active"] = active
    assert run_batch(hazel, runner, message) is None
    assert session.sent == [("send_async", "warning", "batch", sent)] and shown == [reported]
    assert standins["grove.host"].start_worker.started == [] and session.values["batch.active"] == active
    assert session.connection.published == [] and session.tasks == {}


def test_a_count_that_is_no_number(hazel, runner, session):
    exc = run_batch(hazel, runner, {"job": "nightly", "count": "x"})
    assert type(exc) is ValueError and frames(hazel, exc) == [(91, "run_batch")] and session.sent == []


@pytest.mark.parametrize("active, count", [(0, 3), (3, 2)])   # the limit itself is allowed
def test_a_batch_runs_and_hands_finish_to_the_host(hazel, runner, session, shown, standins, active, count):
    session.values["batch.active"] = active
    handed = {}

    async def go():
        assert await raw(hazel, "run_batch")(runner, {"job": "nightly", "count": count}) is None
        # The counter went up at once, by the count; finish() is handed over
        # unstarted.
        handed.update(counter=session.values["batch.active"], published=list(session.connection.published),
                      shown=list(shown), tasks=dict(session.tasks))
        [finish] = session.tasks.values()
        handed["state"] = inspect.getcoroutinestate(finish)
        return await finish

    assert run(go()) is None
    started = standins["grove.host"].start_worker.started
    assert started == [{"endpoint": "e", "mode": "batch", "queue_name": "queue", "job": "nightly", "index": i}
                       for i in range(count)]
    assert handed["counter"] == active + count and handed["published"] == [{"batch.active": active + count}]
    assert handed["shown"] == [("print_info", f"batch started: nightly, active {active + count}")]
    [(name, finish)] = handed["tasks"].items()
    assert name == "batch nightly" and handed["state"] == inspect.CORO_CREATED
    assert (finish.__name__, finish.__qualname__) == ("finish", "BatchRunner.run_batch.<locals>.finish")
    # finish() lowered the counter again.
    assert session.values["batch.active"] == active
    assert session.connection.published[1:] == [{"batch.active": active}]
    assert shown[1:] == [("print_info", f"batch finished: nightly, active {active}")]


def failing_workers(*outcomes, error=ValueError("worker failed")):
    """A start_worker whose workers gather to `error`; the first ones
    started are `outcomes` (what the clean-up then sees)."""
    queue = list(outcomes)

    def start_worker(**job):
        return queue.pop(0) if queue else None

    async def gather(*workers):
        raise error

    return start_worker, gather


def test_a_failed_batch_cleans_up(hazel, runner, session, shown, monkeypatch):
    pending, closable, plain, broken = Outcome(done=False), Outcome(result=Closable()), Outcome(), \
        Outcome(raises=KeyError("gone"))
    start_worker, gather = failing_workers(pending, closable, plain, broken)
    monkeypatch.setattr(hazel, "start_worker", start_worker)
    monkeypatch.setattr(asyncio, "gather", gather)
    session.values["batch.active"] = 1
    assert run_batch(hazel, runner, {"job": "nightly", "count": 4}) is None
    # The peer hears of the failure by its kind only; its text stays here.
    assert session.sent == [("send_async", "warning", "batch", "batch failed: ValueError")]
    assert shown == [("print_warning", "batch failed: worker failed")]
    assert pending.calls == ["done", "cancel"] and closable.calls == ["done", "result"]
    assert closable._result.closed and plain.calls == ["done", "result"] and broken.calls == ["done", "result"]
    # The run's count no longer runs.
    assert session.values["batch.active"] == 1 and session.tasks == {}
    assert session.connection.published == [{"batch.active": 5}, {"batch.active": 1}]


@pytest.mark.parametrize("breaks, line, calls", [("done", 140, ["done"]), ("cancel", 141, ["done", "cancel"])])
def test_a_worker_that_cannot_be_settled_ends_the_clean_up(hazel, runner, session, shown, monkeypatch, breaks, line,
                                                           calls):
    # Only what follows a finished worker's done() is guarded: a failure of
    # done() or cancel() itself passes on, with the gather's failure as context.
    broken, later = Outcome(done=breaks == "done", breaks=breaks), Outcome()
    start_worker, gather = failing_workers(broken, later)
    monkeypatch.setattr(hazel, "start_worker", start_worker)
    monkeypatch.setattr(asyncio, "gather", gather)
    session.values["batch.active"] = 1
    exc = run_batch(hazel, runner, {"job": "nightly", "count": 2})
    assert type(exc) is RuntimeError and str(exc) == "worker lost"
    assert frames(hazel, exc) == [(line, "run_batch")]
    assert type(exc.__context__) is ValueError and str(exc.__context__) == "worker failed"
    assert broken.calls == calls and later.calls == []
    assert session.sent == [("send_async", "warning", "batch", "batch failed: ValueError")]
    assert session.values["batch.active"] == 1 and session.tasks == {}


def test_a_base_exception_from_the_workers_passes_unchanged(hazel, runner, session, shown, monkeypatch):
    start_worker, gather = failing_workers(Outcome(), error=KeyboardInterrupt())
    monkeypatch.setattr(hazel, "start_worker", start_worker)
    monkeypatch.setattr(asyncio, "gather", gather)
    exc = run_batch(hazel, runner, {"job": "nightly", "count": 1})
    assert type(exc) is KeyboardInterrupt and frames(hazel, exc) == [(130, "run_batch")]
    assert session.sent == [] and shown == [] and session.values["batch.active"] == 0


@pytest.mark.parametrize("breaks, error, line", [
    ("start_worker", TypeError, 119),       # the list of workers
    ("job", TypeError, 157),                # extract_summary of a job that is no text
    ("start_task", ulmo.DuplicateKeyError, 176),
])
def test_a_failure_after_the_counter_went_up_lowers_it(hazel, runner, session, monkeypatch, breaks, error, line):
    message = {"job": "nightly", "count": 2}
    if breaks == "start_worker":
        monkeypatch.setattr(hazel, "start_worker", lambda endpoint, mode: None)
    elif breaks == "job":
        message["job"] = 42
    else:
        def start_task(name, coro):
            coro.close()
            raise ulmo.DuplicateKeyError(name)
        session.start_task = start_task
    session.values["batch.active"] = 2
    exc = run_batch(hazel, runner, message)
    assert type(exc) is error and frames(hazel, exc) == [(line, "run_batch")]
    assert session.values["batch.active"] == 2
    assert session.connection.published == [{"batch.active": 4}, {"batch.active": 2}]


def test_a_failure_while_the_counter_is_lowered_shows_the_lowered_counter(hazel, runner, session, monkeypatch):
    def start_task(name, coro):
        coro.close()
        session.connection.publish = refuse_publishing
        raise ulmo.DuplicateKeyError(name)

    session.start_task = start_task
    session.values["batch.active"] = 2
    exc = run_batch(hazel, runner, {"job": "nightly", "count": 2})
    assert type(exc) is OSError and frames(hazel, exc) == [(180, "run_batch")]
    assert type(exc.__context__) is ulmo.DuplicateKeyError
    assert session.values["batch.active"] == 2 and frame_locals(exc, "run_batch")["counter"] == 2


def test_overlapping_runs_never_pass_the_limit(hazel, runner, session, monkeypatch):
    # Each run's workers wait until released; three runs of two workers
    # against a limit of five: the third is refused while two run.
    release = []

    def start_worker(**job):
        future = asyncio.get_running_loop().create_future()
        release.append(future)
        return future

    monkeypatch.setattr(hazel, "start_worker", start_worker)
    seen = []
    real_set_value = session.set_value

    def set_value(key, value):
        seen.append(value)
        real_set_value(key, value)

    session.set_value = set_value

    class Result:
        async def _rest(self):
            return None

        def as_coroutine(self):
            return self._rest()

    async def go():
        runs = [asyncio.ensure_future(raw(hazel, "run_batch")(runner, {"job": f"job{i}", "count": 2}))
                for i in range(3)]
        while len(release) < 4 or not all(r.done() for r in runs[2:]):
            await asyncio.sleep(0)
        for future in release:
            future.set_result(Result())
        await asyncio.gather(*runs)
        for coro in session.tasks.values():
            await coro

    asyncio.run(go())
    assert max(seen) <= 5 and len(session.tasks) == 2 and session.values["batch.active"] == 0
    assert session.sent == [("send_async", "warning", "batch", "batch of 2 refused: 4 already running, limit 5")]


def test_the_decorated_run_raises_package_errors(hazel, runner, session):
    with pytest.raises(ulmo.PackageError) as info:
        asyncio.run(runner.run_batch({"job": "nightly", "count": "x"}))
    assert type(info.value.__context__) is ValueError


# ---- finish ----

def finished_run(hazel, runner, session, monkeypatch, wrapped):
    """A run that handed over its finish(); `wrapped` (a function of the
    running loop) gives the futures that finish() waits for."""
    class Result:
        def __init__(self, future):
            self.future = future

        async def _wait(self):
            return await self.future

        def as_coroutine(self):
            return self._wait()

    async def go():
        loop = asyncio.get_running_loop()
        futures = wrapped(loop)
        results = [Result(f) for f in futures]

        def start_worker(**job):
            done = loop.create_future()
            done.set_result(results.pop(0))
            return done

        monkeypatch.setattr(hazel, "start_worker", start_worker)
        await raw(hazel, "run_batch")(runner, {"job": "nightly", "count": len(futures)})
        [finish] = session.tasks.values()
        return futures, finish

    return go


@pytest.mark.parametrize("ending", ["cancelled", "failed"])
def test_finish_lowers_the_counter_however_the_wait_ends(hazel, runner, session, shown, monkeypatch, ending):
    def wrapped(loop):
        futures = [loop.create_future(), loop.create_future()]
        if ending == "cancelled":
            futures[0].cancel()
        else:
            futures[0].set_exception(LookupError("lost"))
        return futures

    async def go():
        futures, finish = await finished_run(hazel, runner, session, monkeypatch, wrapped)()
        try:
            await finish
            outcome = None
        except BaseException as exc:  # noqa: B036
            outcome = exc
        await asyncio.sleep(0)
        return futures[1].cancelled(), outcome

    second_cancelled, outcome = asyncio.run(go())
    if ending == "cancelled":
        # Handled: every wrapped result is cancelled.
        assert outcome is None and second_cancelled
    else:
        assert type(outcome) is LookupError and not second_cancelled
        assert frames(hazel, outcome) == [(165, "finish")]
    assert session.values["batch.active"] == 0
    assert shown[-1] == ("print_info", "batch finished: nightly, active 0")


def test_cancelling_the_finishing_task_is_not_swallowed(hazel, runner, session, shown, monkeypatch):
    async def go():
        futures, finish = await finished_run(hazel, runner, session, monkeypatch,
                                             lambda loop: [loop.create_future()])()
        task = asyncio.ensure_future(finish)
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return task
        raise AssertionError("the cancellation was swallowed")

    task = asyncio.run(go())
    assert task.cancelled() and session.values["batch.active"] == 0
    assert shown[-1] == ("print_info", "batch finished: nightly, active 0")


def refuse_publishing(*, values):
    raise OSError("cannot publish")


@pytest.mark.parametrize("breaks, text, line", [
    ("print_info", "name 'print_info' is not defined", 174),
    ("publish", "cannot publish", 173),
])
def test_finish_reports_at_its_lines(hazel, runner, session, shown, monkeypatch, breaks, text, line):
    async def go():
        def wrapped(loop):
            done = loop.create_future()
            done.set_result(None)
            return [done]

        futures, finish = await finished_run(hazel, runner, session, monkeypatch, wrapped)()
        if breaks == "print_info":
            monkeypatch.delattr(hazel, "print_info")
        else:
            session.connection.publish = refuse_publishing
        try:
            await finish
        except Exception as exc:
            return exc

    exc = asyncio.run(go())
    assert str(exc) == text and frames(hazel, exc) == [(line, "finish")]
    # The lowered counter is the local of line 171 from that line on.
    assert session.values["batch.active"] == 0 and frame_locals(exc, "finish")["counter"] == 0


# ---- the session family over spruce's HostSession ----

@pytest.fixture
def family(hazel, standins):
    """spruce and quince imported anew beside hazel, over the same stand-ins;
    the session left open is closed afterwards."""
    spruce, saved_spruce = fresh("grove.spruce")
    quince, saved_quince = fresh("grove.quince")
    yield spruce, quince
    if spruce.HostSession.instance is not None:
        spruce.HostSession.instance.close(timeout=2.0)
    put_back("grove.quince", saved_quince)
    put_back("grove.spruce", saved_spruce)


def eventually(test, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def test_hazel_and_quince_share_one_host_session(hazel, family, standins):
    spruce, quince = family
    standins["grove.host"].open_connection.opened.clear()
    session = spruce.HostSession.get_instance("wss://grove.invalid/host/session", mode="batch", version="1")
    [connection] = standins["grove.host"].open_connection.opened
    connection.settings.update({"channel": "main", "quota": 3, "max_amount": 10, "max_limit": 10})
    runner = hazel.BatchRunner.get_instance("e")
    client = quince.ExchangeClient.get_instance("e")
    assert runner.host is client.session is session
    # Their handlers land in the session's dispatch table.
    handlers = session.handlers
    assert (handlers["batch.run"].__self__, handlers["batch.status"].__self__) == (runner, runner)
    assert handlers["exchange.result"].__self__ is client
    assert session.values == {"batch.active": 0, "exchange.count": 0, "exchange.total_limit": 0,
                              "exchange.total_amount": 0}

    # A message from the host reaches hazel through the listener: a run of
    # two workers, handed to the session as a task that lowers the counter.
    connection.feed(json.dumps({"type": "batch.run", "payload": {"job": "nightly", "count": 2}}))
    eventually(lambda: "batch nightly" in session.tasks and session.tasks["batch nightly"].done())
    eventually(lambda: connection.published == [{"batch.active": 2}, {"batch.active": 0}])
    assert [job["index"] for job in standins["grove.host"].start_worker.started] == [0, 1]

    # An exchange from another thread, answered by the host's result event.
    async def answer(kind, *, args, options):
        connection.requests.append((kind, args, options))
        connection.feed(json.dumps({"type": "exchange.result", "payload": {"result": "accepted"}}))

    connection.request = answer
    assert client.exchange("order", 4, 20, "hostlib") == ("accepted", 10, 10)
    assert connection.requests == [("exchange", {"limit": 10, "kind": "hostlib", "payload": "order"},
                                    {"channel": "main"})]


@pytest.mark.parametrize("version", [None, "2"])
def test_a_session_of_another_version_is_refused(hazel, family, standins, version):
    spruce, quince = family
    session = spruce.HostSession.get_instance("wss://grove.invalid/host/session", version=version)
    [connection] = standins["grove.host"].open_connection.opened
    with pytest.raises(RuntimeError, match=f"^host session version {version} is not supported"):
        hazel.BatchRunner.get_instance("e")
    with pytest.raises(RuntimeError, match="^ExchangeClient needs a host session of version 1$"):
        quince.ExchangeClient.get_instance("e")
    assert hazel.BatchRunner.instance is None and quince.ExchangeClient.instance is None
    assert set(session.handlers) == {"progress", "status", "state"}
    eventually(lambda: connection.notified == [("error", "batch", "the host session version is not supported",
                                                None)])


# ---- references ----

def test_no_leak(hazel, runner, session, shown, standins, no_leak, monkeypatch):
    started = standins["grove.host"].start_worker.started
    loop = asyncio.new_event_loop()
    recorders = (shown, started, session.sent, session.get_instance_calls, session.connection.requests,
                 session.connection.published)

    def action():
        session.values["batch.active"] = 0
        loop.run_until_complete(raw(hazel, "send_status")(runner, {"job": "nightly"}))
        for message in ({"job": "nightly", "count": 2}, {"job": "", "count": 1}, {"job": "nightly", "count": 9}):
            loop.run_until_complete(raw(hazel, "run_batch")(runner, message))
        for coro in session.tasks.values():
            loop.run_until_complete(coro)
        session.tasks.clear()
        hazel.BatchRunner("e")
        session.version = "2"
        try:
            hazel.BatchRunner("e")
        except RuntimeError:
            pass
        session.version = "1"
        for recorder in recorders:
            recorder.clear()

    try:
        no_leak(action)
    finally:
        loop.close()

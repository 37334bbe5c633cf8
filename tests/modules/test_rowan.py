"""grove.rowan: register_element() and open_session(), and ClientRunner: its
set-up, the runner run_sync() on the runner's loop (its own, or one it is
given), registration, the forwarding methods, and the once-only teardown."""
import __future__
import asyncio
import gc
import importlib
import inspect
import sys
import threading
import traceback
import typing

import pytest

import grove
import grove.cedar
import grove.ulmo
import grove.viburnum

MODULE = "grove.rowan"
PackageError = grove.ulmo.PackageError
REPORT = "The client runner's teardown could not tell the client or stop it."
WAIT = 5.0  # seconds any single step of a test may block
# What only checks reference totals runs under the debug interpreter alone.
REFERENCE_TOTALS = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                      reason="checks reference totals, which only the debug interpreter keeps")


# ---- helpers and fixtures ----

@pytest.fixture
def rowan(standins, fresh_import):
    return fresh_import()


@pytest.fixture
def host(standins):
    return standins["grove.host"]


@pytest.fixture
def reports(rowan, monkeypatch):
    """What the teardown reports through print_error."""
    shown = []
    monkeypatch.setattr(rowan, "print_error", shown.append)
    return shown


@pytest.fixture
def runners(rowan):
    """make(**options) makes a ClientRunner; afterwards every loop a runner
    made or was given is stopped and closed, and no thread of one is left."""
    made, threads = [], []

    def make(*args, **options):
        runner = rowan.ClientRunner(*(args or ("name", "source", "target", "scope", "fallback")), **options)
        made.append(runner)
        return runner

    def run_in_thread(loop):
        running = threading.Event()
        loop.call_soon(running.set)
        thread = threading.Thread(target=loop.run_forever, daemon=True)
        thread.start()
        threads.append((loop, thread))
        assert running.wait(WAIT)
        return thread

    make.run_in_thread = run_in_thread
    yield make
    for loop, thread in threads:
        if loop.is_running():
            loop.call_soon_threadsafe(loop.stop)
        thread.join(WAIT)
        assert not thread.is_alive()
    for runner in made:
        finish(runner.loop)


def finish(loop):
    """Runs out what is left on an idle loop and closes it."""
    if isinstance(loop, asyncio.AbstractEventLoop) and not loop.is_closed() and not loop.is_running():
        tasks = asyncio.all_tasks(loop)
        for task in tasks:
            task.cancel()
        if tasks:
            loop.run_until_complete(asyncio.wait(tasks))
        loop.close()


def frames(exc):
    """(line, name) of each traceback entry of rowan's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__)
            if t.filename.endswith("grove/rowan.py")]


def cause(exc):
    """What a method's error policy turned into a PackageError."""
    assert isinstance(exc, PackageError), exc
    return exc.__context__


def drive(coro):
    """Runs a coroutine to its end, sending None at each suspension; its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


class Awaited:
    """An awaitable that suspends once and then gives `result`."""

    def __init__(self, log, name, result=None):
        self.log, self.name, self.result = log, name, result

    def __await__(self):
        self.log.append(f"{self.name} awaited")
        yield
        return self.result


# ---- the module ----

def test_module_globals(rowan, host):
    assert rowan.__doc__ is None and rowan.__cached__ is None
    assert rowan.__spec__.origin == rowan.__file__ and rowan.__file__.endswith("grove/rowan.py")
    assert rowan.annotations is __future__.annotations
    assert [getattr(rowan, name) for name in ("Any", "Awaitable", "Callable", "Optional", "Generic", "TypeVar")] == [
        typing.Any, typing.Awaitable, typing.Callable, typing.Optional, typing.Generic, typing.TypeVar]
    assert rowan.asyncio is asyncio
    assert (rowan.make_connector, rowan.Client, rowan.ClientOptions) == (host.make_connector, host.Client,
                                                                        host.ClientOptions)
    assert rowan.print_error is grove.cedar.print_error and rowan.handle_errors is grove.viburnum.handle_errors
    for name in ("OperationTimeoutError", "CallbackFailedError", "OperationFailedError"):
        assert getattr(rowan, name) is getattr(grove.ulmo, name)
    assert isinstance(rowan.T, typing.TypeVar) and rowan.T.__name__ == "T"
    assert rowan._background_tasks == set()
    own = [name for name in vars(rowan) if not name.startswith("__")]
    assert own == ["annotations", "Any", "Awaitable", "Callable", "Optional", "asyncio", "make_connector", "Client",
                   "ClientOptions", "print_error", "handle_errors", "OperationTimeoutError", "CallbackFailedError",
                   "OperationFailedError", "Generic", "TypeVar", "T", "_background_tasks", "register_element",
                   "open_session", "ClientRunner"]
    for name, line in (("register_element", 23), ("open_session", 35)):
        function = getattr(rowan, name)
        assert inspect.iscoroutinefunction(function) and function.__code__.co_firstlineno == line
        assert all(isinstance(value, str) for value in function.__annotations__.values())


def test_the_class_namespace(rowan):
    cls = rowan.ClientRunner
    assert (cls.__module__, cls.__qualname__, cls.__bases__) == (MODULE, "ClientRunner", (object,))
    assert list(vars(cls))[:10] == ["__module__", "timeout", "__init__", "run_sync", "register", "call", "configure",
                                    "configure_async", "release", "close"]
    assert cls.timeout == 30.0
    decorated = {"register": 113, "configure": 130, "configure_async": 134, "close": 143}
    for name, line in {"__init__": 56, "run_sync": 104, "call": 125, "release": 137, **decorated}.items():
        function = vars(cls)[name].__wrapped__ if name in decorated else vars(cls)[name]
        assert function.__code__.co_firstlineno == line and function.__qualname__ == f"ClientRunner.{name}"
    for name in ("call", "configure_async"):
        assert inspect.iscoroutinefunction(getattr(cls, name))
    # The failure callback of the two configures is the coroutine method itself.
    for name in ("configure", "configure_async"):
        policy = dict(zip(vars(cls)[name].__code__.co_freevars, (c.cell_contents for c in vars(cls)[name].__closure__)))
        assert policy["on_failure"] is vars(cls)["call"] and policy["error_factory"] is grove.ulmo.CallbackFailedError
    assert cls.__init__.__kwdefaults__ == {"options": None, "loop": None}
    assert cls.release.__defaults__ == (None, None, None)
    assert cls.close.__wrapped__.__kwdefaults__ == {"timeout": 5.0, "wait": True, "shutdown": False}


def test_the_runner_default_is_the_class_attribute_at_creation(rowan, fresh_import):
    cls = rowan.ClientRunner
    assert cls.run_sync.__kwdefaults__ == {"timeout": 30.0}
    cls.timeout = 1.0
    assert cls.run_sync.__kwdefaults__ == {"timeout": 30.0}
    cls.run_sync.__kwdefaults__["timeout"] = 2.0
    assert fresh_import().ClientRunner.run_sync.__kwdefaults__ == {"timeout": 30.0}


@pytest.mark.parametrize("module, provider, name, line", [
    ("grove.nutmeg", "grove.host", "make_channel", 4),
    ("grove.nutmeg", "grove.viburnum", "handle_errors", 5),
    ("grove.nutmeg", "grove.ulmo", "ChannelWatchError", 6),
    ("grove.rowan", "grove.host", "make_connector", 6),
    ("grove.rowan", "grove.host", "ClientOptions", 7),
    ("grove.rowan", "grove.cedar", "print_error", 8),
    ("grove.rowan", "grove.viburnum", "handle_errors", 9),
    ("grove.rowan", "grove.ulmo", "CallbackFailedError", 10),
])
def test_import_fails_at_the_line_of_a_missing_name(standins, monkeypatch, module, provider, name, line):
    monkeypatch.delattr(sys.modules[provider], name)
    monkeypatch.delitem(sys.modules, module, raising=False)
    with pytest.raises(ImportError, match=f"cannot import name '{name}'") as info:
        importlib.import_module(module)
    file = module.replace(".", "/") + ".py"
    assert [t.lineno for t in traceback.extract_tb(info.value.__traceback__) if t.filename.endswith(file)] == [line]
    assert module not in sys.modules


def test_import_fails_without_asyncio(standins, monkeypatch):
    monkeypatch.setitem(sys.modules, "asyncio", None)
    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    with pytest.raises(ImportError) as info:
        importlib.import_module(MODULE)
    assert frames(info.value) == [(5, "<module>")]
    assert MODULE not in sys.modules


# ---- the module-level coroutines ----

def test_register_element_hands_the_session_back(rowan):
    log = []

    class Session:
        def register(self, **keywords):
            log.append(keywords)
            return Awaited(log, "register", "dropped")

    session = Session()
    coro = rowan.register_element(session, "e", "s")
    assert log == []
    assert drive(coro) is session
    assert drive(rowan.register_element(session, "e", "s")) is session
    first, _, second, _ = log
    assert first == second == {"kind": "runner", "details": {"scope": "s", "element": "e"}, "tags": ["element"]}
    assert log[1] == log[3] == "register awaited"
    assert first["details"] is not second["details"] and first["tags"] is not second["tags"]


def test_open_session_connects_with_a_fresh_mapping(rowan, host):
    first = drive(rowan.open_session("t1", "s1"))
    assert host.make_connector.made == [first]
    assert first.target == "t1" and first.connected == [("s1", {"retries": 3})]
    first.connected[0][1]["retries"] = 0
    second = drive(rowan.open_session("t2", "s2"))
    assert second.connected == [("s2", {"retries": 3})]


def test_open_session_failures(rowan, monkeypatch):
    monkeypatch.delattr(rowan, "make_connector")
    with pytest.raises(NameError, match="name 'make_connector' is not defined") as info:
        drive(rowan.open_session("t", "s"))
    assert frames(info.value) == [(44, "open_session")]


# ---- set-up ----

def test_set_up_on_an_idle_loop_of_its_own(runners, host):
    runner = runners()
    [client] = host.Client.made
    assert (runner.name, runner.source, runner.target, runner.scope, runner.fallback) == (
        "name", "source", "target", "scope", "fallback")
    assert runner.registered == set() and runner.closed is False and runner.owns_loop is True
    assert isinstance(runner.loop, asyncio.AbstractEventLoop) and not runner.loop.is_running()
    assert (client.name, client.options, client.loop) == ("runner", runner.options, runner.loop)
    assert runner.options.timeout == 30.0
    assert runner.started == "started" and client.events == ["start"]
    [connector] = host.make_connector.made
    assert runner.session is client.session is connector
    # open_session(self.source, self.target): the connector made of the source
    assert (connector.target, connector.connected) == ("source", [("target", {"retries": 3})])


@pytest.mark.parametrize("loop, owned", [
    ("a loop", False),
    (object(), True),   # any other true object is taken as a loop the runner owns
])
def test_set_up_with_a_loop_given(runners, loop, owned):
    if loop == "a loop":
        loop = asyncio.new_event_loop()
        runner = runners(options="opts", loop=loop)
        assert runner.loop is loop and runner.options == "opts" and runner.owns_loop is owned
    else:
        with pytest.warns(RuntimeWarning, match="'RecordingClient.start' was never awaited"):
            with pytest.raises(AttributeError, match="'object' object has no attribute 'is_running'") as info:
                runners(loop=loop)
            assert frames(info.value) == [(101, "__init__"), (105, "run_sync")]
            del info  # with its traceback, the start() that never ran
            gc.collect()


def test_a_restart_registers_the_elements_already_registered(runners, host):
    runner = runners()
    runner.registered.update({"a"})
    session = drive(host.Client.made[0].on_start())
    assert session.registered == [{"kind": "runner", "details": {"scope": "a", "element": "scope"},
                                   "tags": ["element"]}]


# ---- the runner and the methods that use it ----

def test_run_sync_runs_in_place_on_an_idle_loop(runners):
    runner = runners()

    async def answer():
        return 42

    assert runner.run_sync(answer()) == 42
    with pytest.raises(TimeoutError) as info:
        runner.run_sync(asyncio.sleep(1), timeout=0.01)
    assert frames(info.value) == [(107, "run_sync")]


def test_run_sync_hands_over_to_a_loop_running_elsewhere(runners):
    loop = asyncio.new_event_loop()
    runners.run_in_thread(loop)
    runner = runners(loop=loop)
    ran_on = []

    async def where():
        ran_on.append(threading.current_thread())
        return "there"

    assert runner.run_sync(where()) == "there"
    assert ran_on and ran_on[0] is not threading.current_thread()


def test_run_sync_refuses_to_wait_on_its_own_loop(runners):
    runner = runners()
    coro = asyncio.sleep(0)

    async def inside():
        return runner.run_sync(coro)

    with pytest.raises(RuntimeError, match="run_sync\\(\\) would wait for its own loop") as info:
        runner.loop.run_until_complete(inside())
    assert frames(info.value) == [(106, "run_sync")]
    coro.close()


@pytest.mark.parametrize("cancelled, outcome", [(True, TimeoutError), (False, "late")])
def test_a_wait_that_times_out_as_its_work_ends(runners, monkeypatch, cancelled, outcome):
    loop = asyncio.new_event_loop()
    runners.run_in_thread(loop)
    runner = runners(loop=loop)
    calls = []

    class Handed:
        """The future of work that ends just as its wait times out."""

        def result(self, timeout=None):
            calls.append(("result", timeout))
            if timeout is not None:
                raise TimeoutError()
            return "late"

        def cancel(self):
            calls.append(("cancel", None))
            return cancelled

    def hand_over(coro, loop):
        coro.close()
        return Handed()

    monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", hand_over)
    if outcome is TimeoutError:
        with pytest.raises(TimeoutError):
            runner.run_sync(asyncio.sleep(0), timeout=1.0)
        assert calls == [("result", 1.0), ("cancel", None)]
    else:
        assert runner.run_sync(asyncio.sleep(0), timeout=1.0) == outcome
        assert calls == [("result", 1.0), ("cancel", None), ("result", None)]


def test_register_runs_once_per_element(runners, host):
    runner = runners()
    client, connector = host.Client.made[0], host.make_connector.made[0]
    assert runner.register("a") is None and runner.register("a") is None
    assert runner.registered == {"a"} and client.events == ["start", "run"]
    assert connector.registered == [{"kind": "runner", "details": {"scope": "a", "element": "scope"},
                                     "tags": ["element"]}]


def test_a_failed_registration_leaves_the_set(runners, host):
    runner = runners()
    client = host.Client.made[0]

    async def refusing(corofn):
        raise ConnectionError("no session")

    client.run = refusing
    with pytest.raises(PackageError) as info:
        runner.register("a")
    error = cause(info.value)
    assert isinstance(error, ConnectionError) and frames(error) == [(123, "register"), (107, "run_sync")]
    assert runner.registered == set()
    del client.run
    runner.register("a")
    assert runner.registered == {"a"} and client.events == ["start", "run"]


def test_a_registration_that_timed_out_does_not_complete_behind_the_runner(runners, host, reports):
    loop = asyncio.new_event_loop()
    runners.run_in_thread(loop)
    runner = runners(loop=loop)
    client, connector = host.Client.made[0], host.make_connector.made[0]
    gate = asyncio.Event()
    real_run = client.run

    async def slow_run(corofn):
        await gate.wait()
        return await real_run(corofn)

    client.run = slow_run
    runner.timeout = 0.05
    with pytest.raises(PackageError) as info:
        runner.register("a")
    assert isinstance(cause(info.value), TimeoutError)
    assert frames(cause(info.value)) == [(123, "register"), (106, "run_sync")]
    asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop).result(WAIT)
    loop.call_soon_threadsafe(gate.set)
    asyncio.run_coroutine_threadsafe(asyncio.sleep(0.05), loop).result(WAIT)
    # What the session knows and what the runner knows agree.
    assert runner.registered == set() and connector.registered == []
    runner.close(timeout=WAIT)
    assert client.notified == [{"kind": "closing", "element": "fallback"}]


def test_call_forwards_unless_the_client_is_closed(runners, host):
    runner = runners()
    client = host.Client.made[0]
    assert runner.loop.run_until_complete(runner.call(1, 2, key="v")) is None
    client.closed = True
    runner.loop.run_until_complete(runner.call(3))
    assert client.calls == [((1, 2), {"key": "v"})]


def test_configure_through_the_runner_and_on_the_loop(runners, host):
    runner = runners()
    runner.options.limit = 2.0
    assert runner.configure("x") == ("configured", "x")
    assert runner.loop.run_until_complete(runner.configure_async("y")) == ("configured", "y")
    assert host.Client.made[0].configured == ["x", "y"]


def test_release_closes(runners, host):
    runner = runners()
    assert runner.release() is None
    assert runner.closed and runner.loop.is_closed() and host.Client.made[0].closed


# ---- the raw failure callback of configure and configure_async ----

def failing_configure(client):
    async def configure(value):
        raise PackageError("SVC-303", "service", "The callback failed.", "failed")
    client.configure = configure


def test_the_failure_callback_with_no_loop_running_is_swallowed(runners, host):
    runner = runners()
    failing_configure(host.Client.made[0])
    with pytest.raises(PackageError) as info:
        runner.configure("x")
    # The callback is the coroutine method itself: asyncio.run() runs call("SVC-303", ...),
    # whose AttributeError dispatch_failure swallows.
    assert (info.value.code, info.value.pending, info.value.detail) == ("SVC-303", False, None)


def test_the_failure_callback_inside_a_running_loop_is_a_task(runners, host):
    runner = runners()
    failing_configure(host.Client.made[0])
    seen = []

    async def inside():
        with pytest.raises(PackageError):
            await runner.configure_async("x")
        [task] = grove.viburnum._scheduled_tasks
        seen.append(task)
        await asyncio.wait([task])

    runner.loop.run_until_complete(inside())
    [task] = seen
    assert isinstance(task.exception(), AttributeError) and grove.viburnum._scheduled_tasks == set()


# ---- close ----

def test_close_on_an_idle_owned_loop_runs_everything_in_place(runners, host, reports, standins):
    runner = runners()
    client = host.Client.made[0]
    for element in ("a", "b", "c"):
        runner.register(element)
    order = list(runner.registered)
    client.refused = {order[1]}
    assert runner.close() is None
    assert [n["element"] for n in client.notified] == order
    assert all(n["kind"] == "closing" for n in client.notified)
    assert reports == [REPORT] and runner.registered == set()
    assert client.events[-1] == "stop" and client.closed and runner.loop.is_closed()
    assert standins["grove.host"].request_shutdown.calls == []


def test_close_with_nothing_registered_notifies_the_fallback(runners, host, reports):
    runner = runners()
    runner.close(shutdown=True)
    client = host.Client.made[0]
    assert client.notified == [{"kind": "closing", "element": "fallback"}] and reports == []


def test_close_keeps_elements_registered_meanwhile(runners, host):
    runner = runners()
    runner.register("a")
    client = host.Client.made[0]
    real_notify = client.notify

    async def notify(**keywords):
        runner.registered.add("late")
        await real_notify(**keywords)

    client.notify = notify
    runner.close()
    assert runner.registered == {"late"}


def test_close_hands_over_to_a_loop_running_elsewhere(runners, host, reports):
    loop = asyncio.new_event_loop()
    runners.run_in_thread(loop)
    runner = runners(loop=loop)
    runner.register("a")
    runner.close(timeout=WAIT)
    client = host.Client.made[0]
    assert client.notified == [{"kind": "closing", "element": "a"}] and client.closed
    # Not the runner's own loop: it goes on running.
    assert runner.owns_loop is False and loop.is_running()


def test_close_stops_its_own_loop_running_elsewhere(runners, host):
    runner = runners()
    thread = runners.run_in_thread(runner.loop)
    runner.close(timeout=WAIT)
    thread.join(WAIT)
    assert not thread.is_alive() and not runner.loop.is_running()
    assert host.Client.made[0].closed


def test_close_on_the_loop_thread_leaves_tasks_to_the_loop(rowan, runners, host):
    loop = asyncio.new_event_loop()
    runner = runners(loop=loop)
    runner.register("a")
    kept = []

    async def inside():
        runner.close()
        kept.extend(rowan._background_tasks)
        await asyncio.wait(kept)

    loop.run_until_complete(inside())
    client = host.Client.made[0]
    assert len(kept) == 2 and all(task.done() for task in kept) and rowan._background_tasks == set()
    assert client.notified == [{"kind": "closing", "element": "a"}] and client.closed
    assert not loop.is_closed()


def test_close_on_its_own_loop_thread_runs_the_teardown_and_lets_the_run_go_on(rowan, runners, host):
    runner = runners()
    runner.register("a")
    client = host.Client.made[0]

    async def inside():
        runner.close()
        await asyncio.wait(set(rowan._background_tasks))
        await asyncio.sleep(0)
        return "done"

    assert runner.loop.run_until_complete(inside()) == "done"
    assert client.notified == [{"kind": "closing", "element": "a"}] and client.closed
    assert runner.registered == set() and rowan._background_tasks == set()
    assert not runner.loop.is_running()


@pytest.mark.parametrize("state", ["loop closed", "client closed", "client without a closed flag", "no client"])
def test_close_skips_what_is_not_there(runners, host, reports, state):
    runner = runners()
    client = host.Client.made[0]
    if state == "loop closed":
        runner.loop.close()
    elif state == "client closed":
        client.closed = True
    elif state == "client without a closed flag":
        del client.closed
    else:
        del runner.client
    runner.close()
    assert client.notified == [] and "stop" not in client.events and reports == []
    assert runner.loop.is_closed()


class FailingLoop(asyncio.SelectorEventLoop):
    """A loop whose next waits raise the exceptions in `failures`, once what
    they waited for has run."""

    failures = ()

    def run_until_complete(self, future):
        result = super().run_until_complete(future)
        if self.failures:
            failure, *self.failures = self.failures
            raise failure
        return result


@pytest.mark.parametrize("failure, shown", [
    (RuntimeError("no loop"), []),
    (TimeoutError(), []),
    (ValueError("bad"), [REPORT]),
    (KeyboardInterrupt(), None),
])
def test_what_a_failed_wait_reports(runners, host, reports, failure, shown):
    loop = FailingLoop()
    runner = runners(loop=loop)
    loop.failures = [failure]
    if shown is None:
        with pytest.raises(KeyboardInterrupt):
            runner.close()
        assert host.Client.made[0].events == ["start"]
    else:
        runner.close()
        assert reports == shown and host.Client.made[0].closed


def test_close_runs_once(runners, host, standins):
    runner = runners()
    runner.close(shutdown=True)
    runner.close(shutdown=True)
    runner.release()
    assert standins["grove.host"].request_shutdown.calls == [((), {})]
    assert host.Client.made[0].events == ["start", "stop"]


def test_a_failing_report_fails_close(runners, host, monkeypatch, rowan):
    loop = FailingLoop()
    runner = runners(loop=loop)
    loop.failures = [ValueError("bad")]
    monkeypatch.delattr(rowan, "print_error")
    with pytest.raises(PackageError) as info:
        runner.close()
    error = cause(info.value)
    assert isinstance(error, NameError) and frames(error) == [(192, "close")]
    assert runner.closed and not host.Client.made[0].closed


@REFERENCE_TOTALS
def test_close_does_not_leak(rowan, host, no_leak, monkeypatch):
    monkeypatch.setattr(rowan, "print_error", lambda text: None)

    def action():
        runner = rowan.ClientRunner("n", "s", "t", "c", "f")
        runner.register("a")
        runner.configure("x")
        runner.close()
        host.Client.made.clear()  # what the stand-ins record
        host.make_connector.made.clear()

    no_leak(action)

"""grove.birch: the optional host modules' flags, initialize() in each mode
with its guarded steps and their reports, the record of its outcome (later
calls, calls while it runs, a flag set without a run); and the set-up and
teardown pair end to end: birch's initialize() over spruce, hazel and
poplar, then zelkova's run_shutdown()."""
import __future__
import os
import sys
import threading
import traceback
import types
import typing

import pytest

import grove
import grove.cedar
import grove.ulmo
import grove.viburnum
from reimport import fresh, put_back

MODULE = "grove.birch"
FILE = os.path.join(os.path.dirname(grove.__file__), "birch.py")
ENDPOINT = "wss://grove.invalid/host/session"
SECRET = "token=s3cr3t at /home/user/.config"  # the text of the failures: it never reaches the peer


# ---- helpers and fixtures ----

@pytest.fixture
def birch(standins, fresh_import):
    """grove.birch imported anew over fresh stand-ins: its run has not begun."""
    return fresh_import()


def frames(module, exc):
    """(line, code name) of each traceback entry of the module's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == module.__file__]


class Session:
    """The status object HostSession.get_instance gives: its reports to the
    host peer and the listener's start land in the shared log."""

    def __init__(self, log):
        self.log = log
        self.loop = "session loop"
        self.failures = {}

    def send(self, kind, topic, text=None):
        self.log.append(("send", kind, topic, text))
        if "send" in self.failures:
            raise self.failures["send"]

    def start_listener(self):
        self.log.append(("start_listener",))
        if "start_listener" in self.failures:
            raise self.failures["start_listener"]


def holder(log, name, instance, failures):
    """A class whose get_instance(*args, **kwargs) is logged, raises
    failures[name] when there is one, and gives `instance`."""
    def get_instance(cls, *args, **kwargs):
        log.append((name, args, kwargs))
        if name in failures:
            raise failures[name]
        return instance

    return type(name, (), {"get_instance": classmethod(get_instance)})


@pytest.fixture
def world(birch, standins, monkeypatch):
    """Everything initialize() calls, recording into one log: the session
    (birch.HostSession), the batch runner (grove.hazel) and the exchange
    client (grove.quince), the host's components and prepare_runtime, and
    the console callback (viburnum.report_error).  A test makes a step
    fail through `failures` (or a component's own)."""
    host = standins["grove.host"]
    log = host.bridge.log
    failures = {}
    session = Session(log)
    runner = types.SimpleNamespace(queue_name="queue")
    monkeypatch.setattr(birch, "HostSession", holder(log, "session", session, failures))
    for module_name, class_name, name, instance in [("grove.hazel", "BatchRunner", "runner", runner),
                                                    ("grove.quince", "ExchangeClient", "client", object())]:
        module = types.ModuleType(module_name)
        setattr(module, class_name, holder(log, name, instance, failures))
        monkeypatch.setitem(sys.modules, module_name, module)

    def prepare_runtime():
        log.append(("prepare_runtime",))
        if "prepare_runtime" in failures:
            raise failures["prepare_runtime"]

    host.prepare_runtime = prepare_runtime
    monkeypatch.setattr(grove.viburnum, "report_error",
                        lambda exc, **kwargs: log.append(("report_error", type(exc).__name__, kwargs)))
    monkeypatch.setattr(birch, "print_info", lambda text: log.append(("print_info", text)))
    return types.SimpleNamespace(log=log, failures=failures, session=session, runner=runner, host=host)


def steps(log):
    """The log with the arguments left out: what was called, in order."""
    names = []
    for entry in log:
        if entry[0] in ("bridge", "metrics", "tracer"):
            names.append(f"{entry[0]}.{entry[1]}")
        elif entry[0] == "report_error":
            names.append(f"report_error({entry[1]})")
        else:
            names.append(entry[0])
    return names


def reports(log):
    return [entry[1:] for entry in log if entry[0] == "send"]


# ---- the module ----

def test_module_globals(birch):
    assert birch.__all__ == ["initialize"] and birch.initialize.__name__ == "initialize"
    assert birch.annotations is __future__.annotations and birch.Optional is typing.Optional
    assert birch.threading is threading and birch.print_info is grove.cedar.print_info
    assert birch.HostSession is sys.modules["grove.spruce"].HostSession
    assert birch._initialized is False and type(birch._lock) is type(threading.Lock())
    # Without the optional host modules.
    assert (birch.HAS_METRICS, birch.HAS_TRACING, birch.__annotations__) == (False, False, {})
    assert not hasattr(birch, "hostmetrics") and not hasattr(birch, "Tracer")

    code = birch.initialize.__code__
    assert (code.co_firstlineno, code.co_argcount, code.co_kwonlyargcount, code.co_flags, code.co_nlocals) == \
        (36, 2, 3, 0x1000003, 30)
    assert code.co_varnames[:7] == ("endpoint", "mode", "timeout", "retries", "token", "version", "exchange")
    assert birch.initialize.__kwdefaults__ == {"timeout": None, "retries": None, "token": None}
    assert birch.initialize.__defaults__ is None
    assert birch.initialize.__annotations__["return"] == "bool"


def test_defaults_and_annotations_are_copies(birch, fresh_import):
    birch.initialize.__kwdefaults__["timeout"] = 5
    birch.initialize.__annotations__["extra"] = "x"
    again = fresh_import()
    assert again.initialize.__kwdefaults__ == {"timeout": None, "retries": None, "token": None}
    assert "extra" not in again.initialize.__annotations__


@pytest.mark.parametrize("metrics, tracing", [(True, True), (True, False), (False, True)])
def test_the_optional_host_modules(standins, fresh_import, monkeypatch, metrics, tracing):
    hostmetrics = types.ModuleType("hostmetrics")
    hosttracing = types.ModuleType("hosttracing")
    hosttracing.Tracer = type("Tracer", (), {})
    monkeypatch.setitem(sys.modules, "hostmetrics", hostmetrics if metrics else None)
    if not tracing:
        del hosttracing.Tracer  # the module imports, the name does not
    monkeypatch.setitem(sys.modules, "hosttracing", hosttracing)
    birch = fresh_import()
    assert (birch.HAS_METRICS, birch.HAS_TRACING) == (metrics, tracing)
    assert birch.__annotations__ == {name: "bool" for name, present in [("HAS_METRICS", metrics),
                                                                       ("HAS_TRACING", tracing)] if present}
    assert (getattr(birch, "hostmetrics", None) is hostmetrics) == metrics
    assert getattr(birch, "Tracer", None) is getattr(hosttracing, "Tracer", None)


def test_an_optional_module_that_fails_otherwise_fails_the_import(standins, fresh_import, monkeypatch):
    class Broken:
        def find_spec(self, name, path=None, target=None):
            if name == "hosttracing":
                raise RuntimeError("broken finder")
            return None

    monkeypatch.setattr(sys, "meta_path", [Broken()] + sys.meta_path)
    monkeypatch.delitem(sys.modules, "hosttracing", raising=False)
    with pytest.raises(RuntimeError, match="^broken finder$") as failure:
        fresh_import()
    assert [(t.lineno, t.name) for t in traceback.extract_tb(failure.value.__traceback__)
            if t.filename == FILE] == [(21, "<module>")]
    assert MODULE not in sys.modules


@pytest.mark.parametrize("provider, name, line", [("grove.cedar", "print_info", 26),
                                                  ("grove.spruce", "HostSession", 27)])
def test_import_fails_when_a_sibling_lacks_a_name(birch, fresh_import, monkeypatch, provider, name, line):
    monkeypatch.delattr(sys.modules[provider], name)
    with pytest.raises(ImportError, match=f"^cannot import name '{name}' from '{provider}'") as failure:
        fresh_import()
    assert [t.lineno for t in traceback.extract_tb(failure.value.__traceback__) if t.filename == FILE] == [line]
    assert MODULE not in sys.modules


# ---- the modes ----

@pytest.mark.parametrize("metrics, tracing", [(False, False), (True, False), (False, True), (True, True)])
def test_batch(birch, world, monkeypatch, metrics, tracing):
    monkeypatch.setattr(birch, "HAS_METRICS", metrics)
    monkeypatch.setattr(birch, "HAS_TRACING", tracing)
    assert birch.initialize(ENDPOINT, "batch", timeout=2.5, retries=3, token="t0ken") is True
    expected = ["prepare_runtime", "session", "runner", "bridge.attach"]
    expected += ["metrics.start"] * metrics + ["tracer.install"] * tracing
    assert steps(world.log) == expected
    log = dict(zip(steps(world.log), world.log))
    assert log["session"] == ("session", (ENDPOINT,), {"mode": "batch", "token": "t0ken", "version": "1",
                                                       "interactive": False})
    assert log["runner"] == ("runner", (ENDPOINT,), {})
    assert log["bridge.attach"][2:] == (("session loop", ENDPOINT, "queue"), {"timeout": 2.5, "retries": 3})
    if metrics:
        [handle] = log["metrics.start"][2]
        assert (handle.endpoint, handle.queue_name) == (ENDPOINT, "queue")
    if tracing:
        assert log["tracer.install"][2] == ("session loop", ENDPOINT, "queue")


def test_exchange(birch, world):
    assert birch.initialize(ENDPOINT, "exchange") is True
    assert steps(world.log) == ["prepare_runtime", "session", "client", "print_info", "start_listener"]
    assert world.log[1][2]["interactive"] is True and world.log[2] == ("client", (ENDPOINT,), {})
    assert world.log[3] == ("print_info", "initialized: Exchange mode")


@pytest.mark.parametrize("mode, sent", [
    ("report", ("info", "init", "report mode: nothing to set up")),
    ("nightly", ("error", "init", "unknown initialization mode 'nightly'; expected batch, exchange or report")),
])
def test_report_and_unknown_modes_return_false(birch, world, mode, sent):
    assert birch.initialize(ENDPOINT, mode) is False
    assert steps(world.log) == ["prepare_runtime", "session", "send"] and reports(world.log) == [sent]


# ---- the guarded steps ----

FAILING_STEPS = [
    # mode, what fails, the peer's report (None: none), the console callback
    ("batch", "session", None, "SessionStartError"),
    ("exchange", "session", None, "InitializationError"),
    ("report", "session", None, None),
    ("batch", "runner", ("batch set-up", "failed", "batch set-up failed: ValueError"), "SessionStartError"),
    ("batch", "bridge.attach", ("error", "bridge", "bridge attach failed: ValueError"), "BridgeAttachError"),
    ("batch", "metrics.start", ("error", "metrics", "metrics start failed: ValueError"), "MetricsStartError"),
    ("batch", "tracer.install", ("error", "tracer", "tracer install failed: ValueError"), "TracerInstallError"),
    ("exchange", "client", ("exchange set-up", "failed", "ValueError"), "InitializationError"),
    ("report", "send", None, "InitializationSkippedError"),
    ("unknown", "send", None, "InitializationSkippedError"),
    ("exchange", "start_listener", None, "ListenerStartError"),
]


def make_fail(birch, world, monkeypatch, step, error):
    monkeypatch.setattr(birch, "HAS_METRICS", True)
    monkeypatch.setattr(birch, "HAS_TRACING", True)
    if "." in step:
        component, method = step.split(".")
        getattr(world.host, component).failures[method] = error
    elif step in ("send", "start_listener"):
        world.session.failures[step] = error
    else:
        world.failures[step] = error


@pytest.mark.parametrize("mode, step, sent, callback", FAILING_STEPS)
def test_a_failing_step_is_reported_by_its_type_only(birch, world, monkeypatch, mode, step, sent, callback):
    make_fail(birch, world, monkeypatch, step, ValueError(SECRET))
    assert birch.initialize(ENDPOINT, mode, token="t0ken") is False
    # The token goes to the session only.
    assert [entry[0] for entry in world.log if "t0ken" in repr(entry)] == ["session"]
    names = steps(world.log)
    assert names[names.index(step) + 1:] == (["send"] if sent else []) + \
        ([f"report_error({callback})"] if callback else [])
    assert [entry for entry in reports(world.log) if entry != ("info", "init", "report mode: nothing to set up")
            and not entry[2].startswith("unknown")] == ([sent] if sent else [])
    assert SECRET not in repr(world.log)
    assert all(entry[2] == {} for entry in world.log if entry[0] == "report_error")


@pytest.mark.parametrize("mode, step", sorted({(mode, step) for mode, step, _, _ in FAILING_STEPS}))
def test_an_aborted_step_ends_the_run_unreported(birch, world, monkeypatch, mode, step):
    make_fail(birch, world, monkeypatch, step, grove.ulmo.InitializationAborted("stop here"))
    assert birch.initialize(ENDPOINT, mode) is False
    names = steps(world.log)
    assert names[-1] == step and "report_error" not in "".join(names)


def test_a_step_that_raises_what_is_no_exception(birch, world):
    world.failures["runner"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as failure:
        birch.initialize(ENDPOINT, "batch")
    assert frames(birch, failure.value) == [(137, "initialize")]
    assert steps(world.log) == ["prepare_runtime", "session", "runner"]


def test_a_failing_report_carries_the_failure_it_reported(birch, world, monkeypatch):
    world.failures["runner"] = ValueError(SECRET)
    world.session.failures["send"] = OSError("peer gone")
    with pytest.raises(OSError) as failure:
        birch.initialize(ENDPOINT, "batch")
    assert frames(birch, failure.value) == [(141, "initialize")]
    assert type(failure.value.__context__) is ValueError


@pytest.mark.parametrize("step, line", [("prepare_runtime", 81), ("bridge", 149)])
def test_an_unguarded_step_raises(birch, world, monkeypatch, step, line):
    if step == "bridge":
        monkeypatch.delattr(world.host, "bridge")
    else:
        world.failures[step] = RuntimeError("not ready")
    with pytest.raises((RuntimeError, ImportError)) as failure:
        birch.initialize(ENDPOINT, "batch")
    assert frames(birch, failure.value) == [(line, "initialize")]
    # The lock was let go, and the run's outcome is False.
    assert birch._lock.acquire(blocking=False)
    birch._lock.release()
    assert birch.initialize(ENDPOINT, "batch") is False


def test_an_except_class_that_is_no_exception_class(birch, world, monkeypatch):
    monkeypatch.setattr(grove.ulmo, "InitializationAborted", "not a class")
    world.failures["runner"] = ValueError(SECRET)
    with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException is not allowed$") \
            as failure:
        birch.initialize(ENDPOINT, "batch")
    assert frames(birch, failure.value) == [(138, "initialize")]


def test_the_runtime_version_is_read_and_never_reported(birch, world):
    assert birch.initialize(ENDPOINT, "exchange") is True
    assert "report_error(RuntimeCheckError)" not in steps(world.log)
    assert world.log[1][2]["version"] == "1"


def test_without_importlib_metadata_the_process_stops(python):
    result = python("""
        import sys
        import standins
        standins.install()
        import grove.birch, grove.viburnum
        sys.modules["importlib.metadata"] = None
        grove.birch.HostSession = None
        grove.birch.initialize("e", "batch")
        print("went on")
    """)
    assert result.returncode != 0 and "went on" not in result.stdout
    assert result.stderr.endswith(
        "IMPORT_HARD_IMPORTLIB__METADATA : \"Unexpected failure of hard import of 'importlib.metadata'\"\n")


# ---- the outcome ----

@pytest.mark.parametrize("mode, first", [("batch", True), ("report", False)])
def test_later_calls_return_the_recorded_outcome(birch, world, mode, first):
    assert birch.initialize(ENDPOINT, mode) is first
    ran = list(world.log)
    assert birch.initialize(ENDPOINT, "batch") is first and birch.initialize("other", "exchange") is first
    assert world.log == ran


def test_a_run_that_raised_is_not_tried_again(birch, world):
    world.failures["prepare_runtime"] = RuntimeError("not ready")
    with pytest.raises(RuntimeError):
        birch.initialize(ENDPOINT, "batch")
    del world.failures["prepare_runtime"]
    assert birch.initialize(ENDPOINT, "batch") is False and steps(world.log) == ["prepare_runtime"]


def run_in_thread(target):
    results = []
    thread = threading.Thread(daemon=True, target=lambda: results.append(target()))
    thread.start()
    return thread, results


def test_a_flag_set_without_a_run_counts_as_set_up(birch, world):
    birch._initialized = True  # a host that skips the set-up
    assert birch.initialize(ENDPOINT, "batch") is True and world.log == []


# A call while the run goes on, from the running thread itself or from
# another thread that the run waits for, returns False at once; the run goes
# on to its own outcome, which later calls get.
@pytest.mark.parametrize("where", ["session", "start_listener"])  # under the lock, after it was let go
@pytest.mark.parametrize("caller", ["this thread", "another thread"])
@pytest.mark.parametrize("fails", [False, True])
def test_a_call_while_the_run_goes_on_returns_false_at_once(birch, world, where, caller, fails):
    inner = []

    def step(*args, **kwargs):
        if caller == "this thread":
            inner.append(birch.initialize(ENDPOINT, "exchange"))
        else:
            thread, results = run_in_thread(lambda: birch.initialize(ENDPOINT, "exchange"))
            thread.join(2)
            inner.extend(results)  # nothing while that call still waits
        if fails:
            raise ValueError("refused")
        return world.session

    if where == "start_listener":
        world.session.start_listener = step
    else:
        birch.HostSession = type("HostSession", (), {"get_instance": staticmethod(step)})
    thread, result = run_in_thread(lambda: birch.initialize(ENDPOINT, "exchange"))
    thread.join(10)
    assert inner == [False] and result == [not fails]
    assert birch.initialize(ENDPOINT, "exchange") is (not fails)


# ---- birch and zelkova end to end ----

@pytest.fixture
def pair(standins, monkeypatch):
    """spruce, hazel, poplar, birch (with both optional host modules) and
    zelkova imported anew over the same stand-ins; a session left open is
    closed afterwards."""
    monkeypatch.setitem(sys.modules, "hostmetrics", types.ModuleType("hostmetrics"))
    hosttracing = types.ModuleType("hosttracing")
    hosttracing.Tracer = object
    monkeypatch.setitem(sys.modules, "hosttracing", hosttracing)
    names = ["grove.spruce", "grove.hazel", "grove.poplar", "grove.birch", "grove.zelkova"]
    loaded = {}
    saved = {}
    for name in names:
        loaded[name], saved[name] = fresh(name)
    yield types.SimpleNamespace(**{name.rpartition(".")[2]: module for name, module in loaded.items()})
    session = loaded["grove.spruce"].HostSession.instance
    if session is not None:
        session.close(timeout=2.0)
    pool = getattr(loaded["grove.poplar"].SlotPool, "instance", None)
    if pool is not None:
        pool.close()
    for name in reversed(names):
        put_back(name, saved[name])


def test_initialize_then_run_shutdown(pair, standins):
    host = standins["grove.host"]
    pool = pair.poplar.SlotPool({"pool_slots": 2, "pool_groups": 2})
    assert pair.birch.initialize(ENDPOINT, "batch", timeout=1.0) is True
    session = pair.spruce.HostSession.instance
    assert session is not None and session.mode == "batch" and pair.hazel.BatchRunner.instance.host is session
    assert [entry[:2] for entry in host.bridge.log] == [("bridge", "attach"), ("metrics", "start"),
                                                       ("tracer", "install")]
    assert host.bridge.log[0][2] == (session.loop, ENDPOINT, "queue")

    pair.zelkova.get_shutdown_sequence()
    assert pair.zelkova.run_shutdown() is None
    assert [entry[:2] for entry in host.bridge.log[3:]] == [("metrics", "stop"), ("tracer", "uninstall"),
                                                           ("bridge", "detach")]
    assert session.closed and pair.spruce.HostSession.instance is None
    assert pool.released and pair.poplar.SlotPool.instance is None
    assert pair.zelkova.find_shutdown_sequence() is None
    # The set-up stays done for this import of birch.
    assert pair.birch.initialize(ENDPOINT, "batch") is True and len(host.bridge.log) == 6


# ---- references ----

@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="checks reference totals, which only the debug interpreter keeps")
def test_no_leak(birch, world, monkeypatch, no_leak):
    monkeypatch.setattr(birch, "HAS_METRICS", True)
    monkeypatch.setattr(birch, "HAS_TRACING", True)

    def action():
        for mode in ("batch", "exchange", "report", "other"):
            birch._initialized = False
            birch.initialize(ENDPOINT, mode, timeout=1.0, token="t")
        world.host.bridge.failures["attach"] = ValueError(SECRET)
        birch._initialized = False
        birch.initialize(ENDPOINT, "batch")
        world.host.bridge.failures.clear()
        world.log.clear()

    no_leak(action)

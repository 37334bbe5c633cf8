"""grove.zelkova: Singleton, the metaclass whose classes each hand out one
cached instance; ShutdownSequence, the shared teardown that runs at most
once (and its release of the cached references); the teardown's calls into
the session, the slot pool and the host components; and the module
functions that reach, run, switch off and on the shared instance."""
import __future__
import sys
import threading
import traceback
import types
import typing

import pytest

import grove.cedar

MODULE = "grove.zelkova"


# ---- helpers and fixtures ----

@pytest.fixture
def zelkova(fresh_import):
    """grove.zelkova imported anew: its classes, locks and shared instance are
    new for each test."""
    return fresh_import()


def frames(module, exc):
    """(line, code name) of each traceback entry of the module's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == module.__file__]


class Recorded:
    """Records what the teardown's steps do, in order."""

    def __init__(self):
        self.log = []

    def step(self, name, result=None, raises=None):
        def call(*args, **kwargs):
            self.log.append((name, args, kwargs))
            if raises is not None:
                raise raises
            return result
        return call


# ---- the module ----

def test_module_globals(zelkova):
    assert zelkova.__all__ == ["run_shutdown", "get_shutdown_sequence", "ShutdownSequence"]
    assert zelkova.run_shutdown.__name__ == "run_shutdown" and zelkova.ShutdownSequence.__name__ == "ShutdownSequence"
    assert zelkova.annotations is __future__.annotations and zelkova.Optional is typing.Optional
    assert zelkova.threading is threading and zelkova._shutdown is None
    assert zelkova.__annotations__ == {"_shutdown": "Optional[ShutdownSequence]"}

    singleton = zelkova.Singleton
    assert singleton.__bases__ == (type,) and type(zelkova.ShutdownSequence) is singleton
    assert list(singleton.__annotations__) == ["_lock", "instance"] and singleton.instance is None
    rlock = type(threading.RLock())
    assert type(singleton._lock) is rlock and type(zelkova._shutdown_lock) is rlock
    assert singleton._lock is not zelkova._shutdown_lock
    assert [key for key in vars(singleton) if not key.startswith("__") or key == "__call__"] == \
        ["_lock", "instance", "__call__"]
    assert [key for key in vars(zelkova.ShutdownSequence) if not key.startswith("__") or key == "__init__"] == \
        ["__init__", "run", "release", "teardown"]

    code = singleton.__call__.__code__
    assert (code.co_firstlineno, code.co_argcount, code.co_flags, code.co_varnames, code.co_freevars) == \
        (20, 1, 0x100000F, ("cls", "args", "kwargs"), ("__class__",))
    assert singleton.__call__.__closure__[0].cell_contents is singleton
    assert singleton.__call__.__qualname__ == "Singleton.__call__"
    for name, line in [("__init__", 39), ("run", 46), ("release", 69), ("teardown", 83)]:
        method = vars(zelkova.ShutdownSequence)[name]
        assert (method.__code__.co_firstlineno, method.__qualname__, method.__annotations__) == \
            (line, f"ShutdownSequence.{name}", {"return": "None"})
    functions = {"find_shutdown_sequence": (125, "Optional[ShutdownSequence]"), "run_shutdown": (132, "None"),
                 "get_shutdown_sequence": (138, "ShutdownSequence"), "disable_shutdown": (147, "None"),
                 "enable_shutdown": (151, "None")}
    for name, (line, result) in functions.items():
        function = getattr(zelkova, name)
        assert (function.__code__.co_firstlineno, function.__annotations__) == (line, {"return": result})
    # Each function has its own copy of its annotations.
    zelkova.disable_shutdown.__annotations__["changed"] = True
    assert "changed" not in zelkova.enable_shutdown.__annotations__


def test_import_fails_in_the_class_body(zelkova, fresh_import, monkeypatch):
    monkeypatch.delattr(threading, "RLock")
    with pytest.raises(AttributeError) as failure:
        fresh_import()
    assert [(t.lineno, t.name) for t in traceback.extract_tb(failure.value.__traceback__)][-2:] == \
        [(14, "<module>"), (17, "Singleton")]
    assert MODULE not in sys.modules


# ---- Singleton ----

def cached_class(zelkova, name="Cached", base=None, on_init=None):
    """A new class made with Singleton (derived from `base` when given) whose
    initialiser records its arguments in the class's `made` list."""
    def __init__(self, *args, **kwargs):
        type(self).made.append((args, kwargs))
        if on_init is not None:
            on_init(self)

    namespace = {"__init__": __init__, "made": []}
    bases = (base,) if base is not None else ()
    return zelkova.Singleton(name, bases, namespace)


def test_one_instance_per_class(zelkova):
    cls = cached_class(zelkova)
    first = cls(1, key="a")
    assert cls(2) is first and cls() is first and cls.instance is first
    assert cls.made == [((1,), {"key": "a"})]
    # The slot is the class's own: the metaclass's stays None.
    assert vars(cls)["instance"] is first and zelkova.Singleton.instance is None


def test_every_class_caches_its_own_instance(zelkova):
    parent = cached_class(zelkova, "Parent")
    parent_instance = parent()
    child = cached_class(zelkova, "Child", base=parent)
    other = cached_class(zelkova, "Other")
    child_instance = child()
    assert type(child_instance) is child and child() is child_instance and parent() is parent_instance
    assert type(other()) is other
    assert vars(child)["instance"] is child_instance and vars(parent)["instance"] is parent_instance


def test_a_failed_creation_is_tried_again(zelkova):
    attempts = []

    def refuse_once(self):
        attempts.append(self)
        if len(attempts) == 1:
            raise ValueError("not yet")

    cls = cached_class(zelkova, on_init=refuse_once)
    with pytest.raises(ValueError) as failure:
        cls()
    assert frames(zelkova, failure.value) == [(24, "__call__")]
    assert vars(cls).get("instance") is None
    # The class lock was let go: another thread can take it.
    taken = []

    def take():
        taken.append(zelkova.Singleton._lock.acquire(timeout=2))
        zelkova.Singleton._lock.release()

    thread = threading.Thread(daemon=True, target=take)
    thread.start()
    thread.join()
    assert taken == [True]
    instance = cls()
    assert cls() is instance and attempts == [attempts[0], instance]


def test_two_threads_get_one_instance(zelkova):
    inside = threading.Event()
    proceed = threading.Event()

    def slow(self):
        inside.set()
        proceed.wait(5)

    cls = cached_class(zelkova, on_init=slow)
    results = []
    threads = [threading.Thread(daemon=True, target=lambda: results.append(cls())) for _ in range(2)]
    threads[0].start()
    assert inside.wait(5)
    threads[1].start()
    proceed.set()
    for thread in threads:
        thread.join(5)
    assert len(results) == 2 and results[0] is results[1] and len(cls.made) == 1


@pytest.mark.parametrize("inner_is_a_subclass", [False, True])
def test_an_instance_made_inside_another_initialiser(zelkova, inner_is_a_subclass):
    def make_inner(self):
        if type(self) is outer:
            self.inner = inner()

    outer = cached_class(zelkova, "Outer", on_init=make_inner)
    inner = cached_class(zelkova, "Inner", base=outer if inner_is_a_subclass else None)
    done = []
    thread = threading.Thread(daemon=True, target=lambda: done.append(outer()))
    thread.start()
    thread.join(5)
    assert done and done[0].inner is inner.instance, "creating one cached instance inside another deadlocked"
    assert type(done[0].inner) is inner and outer() is done[0]


def test_a_construction_from_its_own_initialiser_is_refused(zelkova):
    refused = []

    def construct_again(self):
        with pytest.raises(RuntimeError) as failure:
            type(self)()
        refused.append(failure.value)

    cls = cached_class(zelkova, on_init=construct_again)
    instance = cls()
    # The initialiser ran once, and the one instance is the cached one.
    assert cls() is instance and vars(cls)["instance"] is instance and len(cls.made) == 1
    assert str(refused[0]) == "Cached is already being constructed"
    assert frames(zelkova, refused[0]) == [(24, "__call__")]
    # The refusal leaves nothing behind: once the instance is released, a new one is made.
    cls.instance = None
    assert type(cls()) is cls and len(cls.made) == 2


def test_a_class_lock_that_is_no_context_manager(zelkova, monkeypatch):
    cls = cached_class(zelkova)
    monkeypatch.setattr(zelkova.Singleton, "_lock", object())
    with pytest.raises(TypeError, match=r"^'object' object does not support the context manager protocol$") as failure:
        cls()
    assert frames(zelkova, failure.value) == [(22, "__call__")] and cls.made == []


# ---- ShutdownSequence and the module functions ----

@pytest.fixture
def steps(zelkova, monkeypatch):
    """The sequence's teardown replaced by a recording step."""
    recorded = Recorded()
    monkeypatch.setattr(zelkova.ShutdownSequence, "teardown", lambda self: recorded.log.append(("teardown", self)))
    return recorded


def test_nothing_exists_before_the_first_call(zelkova, steps):
    assert zelkova.find_shutdown_sequence() is None and zelkova.run_shutdown() is None
    assert zelkova._shutdown is None and "instance" not in vars(zelkova.ShutdownSequence)
    assert steps.log == []


def test_the_shared_instance(zelkova):
    sequence = zelkova.get_shutdown_sequence()
    assert zelkova.get_shutdown_sequence() is sequence is zelkova.find_shutdown_sequence() is zelkova._shutdown
    assert zelkova.ShutdownSequence() is sequence
    assert vars(sequence) == {"_run_lock": vars(sequence)["_run_lock"], "_started": False, "_disabled": False}
    assert type(sequence._run_lock) is type(threading.Lock())
    assert sequence._run_lock is not zelkova._shutdown_lock and sequence._run_lock is not zelkova.Singleton._lock


def test_a_run_releases_the_instance_and_the_next_call_makes_a_new_one(zelkova, steps):
    sequence = zelkova.get_shutdown_sequence()
    assert zelkova.run_shutdown() is None
    assert steps.log == [("teardown", sequence)] and sequence._started is True
    assert zelkova._shutdown is None and zelkova.ShutdownSequence.instance is None
    assert zelkova.find_shutdown_sequence() is None and zelkova.run_shutdown() is None
    # Run again on the same instance: nothing happens.
    assert sequence.run() is None and steps.log == [("teardown", sequence)]
    fresh = zelkova.get_shutdown_sequence()
    assert fresh is not sequence and fresh._started is False
    zelkova.run_shutdown()
    assert steps.log == [("teardown", sequence), ("teardown", fresh)]


def test_switched_off_and_on(zelkova, steps):
    assert zelkova.disable_shutdown() is None
    sequence = zelkova.find_shutdown_sequence()
    assert sequence is not None and sequence._disabled is True
    assert zelkova.run_shutdown() is None and steps.log == [] and sequence._started is False
    assert zelkova.enable_shutdown() is None and sequence._disabled is False
    zelkova.run_shutdown()
    assert steps.log == [("teardown", sequence)]


def test_a_failing_teardown_still_releases(zelkova, monkeypatch):
    def teardown(self):
        raise RuntimeError("teardown failed")

    monkeypatch.setattr(zelkova.ShutdownSequence, "teardown", teardown)
    sequence = zelkova.get_shutdown_sequence()
    with pytest.raises(RuntimeError, match="^teardown failed$") as failure:
        zelkova.run_shutdown()
    assert frames(zelkova, failure.value) == [(136, "run_shutdown"), (64, "run")]
    assert zelkova._shutdown is None and zelkova.ShutdownSequence.instance is None and sequence._started is True


def test_release_keeps_another_object(zelkova, steps):
    sequence = zelkova.get_shutdown_sequence()
    stranger = object()
    zelkova._shutdown = stranger
    sequence.release()
    assert zelkova._shutdown is stranger and zelkova.ShutdownSequence.instance is None
    # An object that is no ShutdownSequence is not the shared instance,
    # though get_shutdown_sequence() hands it out as it is.
    assert zelkova.find_shutdown_sequence() is None and zelkova.run_shutdown() is None
    assert zelkova.get_shutdown_sequence() is stranger and steps.log == []


def test_concurrent_runs_tear_down_once(zelkova, monkeypatch):
    entered = threading.Event()
    proceed = threading.Event()
    torn_down = []

    def teardown(self):
        torn_down.append(self)
        entered.set()
        proceed.wait(5)

    monkeypatch.setattr(zelkova.ShutdownSequence, "teardown", teardown)
    sequence = zelkova.get_shutdown_sequence()
    first = threading.Thread(daemon=True, target=sequence.run)
    first.start()
    assert entered.wait(5)
    second = threading.Thread(daemon=True, target=sequence.run)
    second.start()
    second.join(5)
    proceed.set()
    first.join(5)
    assert torn_down == [sequence]


def test_a_failed_creation_leaves_no_shared_instance(zelkova, monkeypatch):
    calls = []

    def refuse(self):
        calls.append(self)
        if len(calls) == 1:
            raise OSError("no lock today")
        self._started = self._disabled = False

    monkeypatch.setattr(zelkova.ShutdownSequence, "__init__", refuse)
    with pytest.raises(OSError) as failure:
        zelkova.get_shutdown_sequence()
    assert frames(zelkova, failure.value) == [(144, "get_shutdown_sequence"), (24, "__call__")]
    assert zelkova._shutdown is None
    assert zelkova.get_shutdown_sequence() is calls[1]


# ---- teardown ----

@pytest.fixture
def teardown_world(zelkova, standins, monkeypatch):
    """The teardown's collaborators: a session class and a pool class whose
    shared instances record close(); the flags of grove.birch; cedar's
    printers; the host components (one log for all of them)."""
    host = standins["grove.host"]
    recorded = Recorded()
    log = host.bridge.log
    recorded.log = log

    class Closable:
        def __init__(self, name):
            self.close = recorded.step(name)

    def holder(module_name, class_name, instance):
        module = types.ModuleType(module_name)
        setattr(module, class_name, type(class_name, (), {"instance": instance}))
        monkeypatch.setitem(sys.modules, module_name, module)
        return getattr(module, class_name)

    world = types.SimpleNamespace(
        log=log, recorded=recorded, host=host,
        session=holder("grove.spruce", "HostSession", Closable("session.close")),
        pool=holder("grove.poplar", "SlotPool", Closable("pool.close")),
        birch=types.ModuleType("grove.birch"))
    world.birch.HAS_METRICS = world.birch.HAS_TRACING = True
    monkeypatch.setitem(sys.modules, "grove.birch", world.birch)
    monkeypatch.setattr(grove.cedar, "print_success", recorded.step("print_success"))
    monkeypatch.setattr(grove.cedar, "print_warning", recorded.step("print_warning"))
    return world


def names(log):
    """What each entry of the shared log is: a recorded step's name, or a
    component's "<component>.<method>"."""
    return [entry[0] if len(entry) == 3 else f"{entry[0]}.{entry[1]}" for entry in log]


def test_teardown_closes_everything_in_order(zelkova, teardown_world):
    sequence = zelkova.get_shutdown_sequence()
    assert sequence.teardown() is None
    assert teardown_world.log[:2] == [("session.close", (), {"wait": True, "shutdown": False}),
                                      ("pool.close", (), {"wait": True, "shutdown": False})]
    assert names(teardown_world.log) == ["session.close", "pool.close", "metrics.stop", "tracer.uninstall",
                                         "bridge.detach", "print_success"]
    assert teardown_world.log[-1] == ("print_success", ("shutdown complete",), {})


@pytest.mark.parametrize("metrics, tracing, expected", [
    (False, False, ["bridge.detach"]),
    (True, False, ["metrics.stop", "bridge.detach"]),
    (False, True, ["tracer.uninstall", "bridge.detach"]),
])
def test_teardown_follows_the_flags(zelkova, teardown_world, monkeypatch, metrics, tracing, expected):
    teardown_world.birch.HAS_METRICS, teardown_world.birch.HAS_TRACING = metrics, tracing
    if not metrics:
        monkeypatch.delattr(teardown_world.host, "metrics")  # never imported
    if not tracing:
        monkeypatch.delattr(teardown_world.host, "tracer")
    zelkova.get_shutdown_sequence().teardown()
    assert names(teardown_world.log)[2:] == expected + ["print_success"]


class NoClose:
    pass


class Refusing:
    def close(self, **kwargs):
        raise ValueError("close refused")


class BadRead:
    @property
    def close(self):
        raise KeyError("close")


@pytest.mark.parametrize("held, reported", [
    pytest.param(None, False, id="no-instance"),
    pytest.param(NoClose(), False, id="no-close"),
    pytest.param(Refusing(), True, id="close-raises"),
    pytest.param(BadRead(), True, id="close-read-raises"),
])
def test_teardown_of_a_session_that_cannot_be_closed(zelkova, teardown_world, held, reported):
    teardown_world.session.instance = held
    zelkova.get_shutdown_sequence().teardown()
    warnings = [("print_warning", ("could not close the host session",), {})] if reported else []
    assert names(teardown_world.log) == (["print_warning"] if reported else []) + \
        ["pool.close", "metrics.stop", "tracer.uninstall", "bridge.detach", "print_success"]
    assert [entry for entry in teardown_world.log if entry[0] == "print_warning"] == warnings


def test_teardown_reports_a_failed_import_and_goes_on(zelkova, teardown_world, monkeypatch):
    monkeypatch.setitem(sys.modules, "grove.poplar", types.ModuleType("grove.poplar"))  # no SlotPool
    zelkova.get_shutdown_sequence().teardown()
    assert names(teardown_world.log) == ["session.close", "print_warning", "metrics.stop", "tracer.uninstall",
                                         "bridge.detach", "print_success"]
    assert teardown_world.log[1] == ("print_warning", ("could not release the slot pool",), {})


def test_teardown_lets_what_is_no_exception_through(zelkova, teardown_world):
    teardown_world.session.instance.close = teardown_world.recorded.step("session.close", raises=KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt) as failure:
        zelkova.get_shutdown_sequence().teardown()
    assert frames(zelkova, failure.value) == [(92, "teardown")] and names(teardown_world.log) == ["session.close"]


@pytest.mark.parametrize("missing, line", [
    ("grove.cedar.print_warning", 85),
    ("grove.host.bridge", 105),
    ("grove.birch.HAS_TRACING", 106),
])
def test_teardown_raises_when_an_unguarded_import_fails(zelkova, teardown_world, monkeypatch, missing, line):
    module, _, name = missing.rpartition(".")
    monkeypatch.delattr(sys.modules[module], name)
    with pytest.raises(ImportError, match=f"^cannot import name '{name}' from '{module}'") as failure:
        zelkova.get_shutdown_sequence().teardown()
    assert frames(zelkova, failure.value) == [(line, "teardown")]


def test_teardown_stops_at_a_failing_component(zelkova, teardown_world):
    teardown_world.host.metrics.failures["stop"] = RuntimeError("stop failed")
    sequence = zelkova.get_shutdown_sequence()
    with pytest.raises(RuntimeError) as failure:
        zelkova.run_shutdown()
    assert frames(zelkova, failure.value) == [(136, "run_shutdown"), (64, "run"), (110, "teardown")]
    assert names(teardown_world.log) == ["session.close", "pool.close", "metrics.stop"]
    assert zelkova._shutdown is None and sequence._started is True


def test_a_failing_report_carries_what_it_reported(zelkova, teardown_world, monkeypatch):
    teardown_world.session.instance = Refusing()
    monkeypatch.setattr(grove.cedar, "print_warning", teardown_world.recorded.step("print_warning", raises=OSError))
    with pytest.raises(OSError) as failure:
        zelkova.get_shutdown_sequence().teardown()
    assert frames(zelkova, failure.value) == [(94, "teardown")]
    assert type(failure.value.__context__) is ValueError


# ---- references ----

@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="checks reference totals, which only the debug interpreter keeps")
def test_no_leak(zelkova, teardown_world, no_leak):
    cls = cached_class(zelkova)
    cls()

    def action():
        cls(1, key="a")
        zelkova.get_shutdown_sequence()
        zelkova.disable_shutdown()
        zelkova.run_shutdown()
        zelkova.enable_shutdown()
        zelkova.run_shutdown()
        teardown_world.log.clear()

    no_leak(action)

"""grove.poplar: SlotPool (slots spread over group objects, handed out in
turn under a lock, and its release), the exit callable that releases the
current pool, and SlotUser (objects made for the slots it takes)."""
import __future__
import atexit as real_atexit
import gc
import importlib
import sys
import threading
import traceback
import types
import typing
import weakref

import pytest

import grove
import grove.ulmo
import grove.viburnum

MODULE = "grove.poplar"
PackageError = grove.ulmo.PackageError


# ---- helpers and fixtures ----

class Exits(types.ModuleType):
    """A recording atexit: `registered` holds what is registered now;
    unregister removes every entry equal to its argument, as atexit does."""

    def __init__(self):
        super().__init__("atexit")
        self.registered = []
        self.unregistered = []

    def register(self, func):
        self.registered.append(func)
        return func

    def unregister(self, func):
        self.unregistered.append(func)
        self.registered = [f for f in self.registered if f != func]


@pytest.fixture
def exits(monkeypatch):
    exits = Exits()
    monkeypatch.setitem(sys.modules, "atexit", exits)
    return exits


@pytest.fixture
def reports(monkeypatch):
    """What viburnum reports (the make method's policy reports its errors)."""
    seen = []
    viburnum = sys.modules["grove.viburnum"]
    for name in ("print_error", "print_warning"):
        monkeypatch.setattr(viburnum, name, seen.append)
    return seen


@pytest.fixture
def poplar(standins, exits, reports, fresh_import):
    """grove.poplar imported anew with the stand-ins installed and the
    recording atexit in place of the real one (its exit callable is
    exits.registered[0])."""
    return fresh_import()


@pytest.fixture
def groups(standins):
    """The group objects the stand-in make_group has made, in order."""
    return standins["grove.host"].make_group.made


def settings(slots=None, groups=None):
    values = {}
    if slots is not None:
        values["pool_slots"] = slots
    if groups is not None:
        values["pool_groups"] = groups
    return values


def frames(poplar, exc):
    """(line, name) of each traceback entry of poplar's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == poplar.__file__]


def failure(info):
    """The exception that the methods' error policy turned into a PackageError
    (which it raised while handling that exception)."""
    assert isinstance(info.value, PackageError)
    return info.value.__context__


def closes(groups):
    """The keywords of each group's close calls (groups without close: None)."""
    return [getattr(g, "closed", None) for g in groups]


# ---- the module ----

def test_module_globals(poplar, standins, exits):
    host = standins["grove.host"]
    assert poplar.__doc__ is None and poplar.__cached__ is None
    assert poplar.__spec__.origin == poplar.__file__ and poplar.__file__.endswith("grove/poplar.py")
    assert poplar.annotations is __future__.annotations
    assert (poplar.Any, poplar.Optional) == (typing.Any, typing.Optional)
    assert (poplar.make_group, poplar.make_slot_object) == (host.make_group, host.make_slot_object)
    assert (poplar.atexit, poplar.threading, poplar.weakref) == (exits, threading, weakref)
    assert poplar.handle_errors is grove.viburnum.handle_errors
    assert (poplar.PoolError, poplar.PoolReleaseError) == (grove.ulmo.PoolError, grove.ulmo.PoolReleaseError)
    own = {name for name in vars(poplar) if not name.startswith("__")}
    assert own == {"annotations", "Any", "Optional", "make_group", "make_slot_object", "atexit", "threading",
                   "weakref", "handle_errors", "PoolError", "PoolReleaseError", "SlotPool", "SlotUser"}
    # The exit callable went to atexit and nowhere else.
    [release_current] = exits.registered
    assert (release_current.__name__, release_current.__qualname__) == ("_release_current", "_release_current")
    assert release_current.__code__.co_firstlineno == 158 and release_current.__module__ == MODULE
    assert release_current not in vars(poplar).values()


@pytest.mark.parametrize("cls, methods", [
    ("SlotPool", {"__init__": (28, "SlotPool.__init__", True), "distribute": (61, "SlotPool.distribute", True),
                  "select": (83, "SlotPool.select", True), "close": (111, "SlotPool.close", True),
                  "__enter__": (150, "SlotPool.__enter__", False), "__exit__": (153, "SlotPool.__exit__", False)}),
    ("SlotUser", {"__init__": (167, "SlotUser.__init__", True), "make": (174, "SlotUser.make", True),
                  "disable": (190, "SlotUser.disable", False)}),
])
def test_classes(poplar, cls, methods):
    cls = getattr(poplar, cls)
    assert type(cls) is type and cls.__bases__ == (object,) and cls.__module__ == MODULE
    assert [name for name in vars(cls) if name not in ("__dict__", "__weakref__", "__doc__")] == [
        "__module__", *methods]
    for name, (line, qualname, decorated) in methods.items():
        method = vars(cls)[name]
        function = method.__wrapped__ if decorated else method
        # A decorated method is the error policy's wrapper, not the function.
        assert (method.__code__.co_name != function.__code__.co_name) is decorated
        assert (function.__qualname__, function.__code__.co_firstlineno) == (qualname, line)
        assert function.__code__.co_filename == poplar.__file__ and function.__module__ == MODULE
    assert poplar.SlotPool.close.__wrapped__.__defaults__ == (True, False)
    assert poplar.SlotUser.make.__wrapped__.__defaults__ == (None,)


def test_methods_get_their_own_annotations(poplar):
    distribute = poplar.SlotPool.distribute.__wrapped__.__annotations__
    disable = poplar.SlotUser.disable.__annotations__
    assert distribute == disable == {"return": "None"} and distribute is not disable
    assert poplar.SlotPool.__enter__.__annotations__ == {}


@pytest.mark.parametrize("call, error_class, reported", [
    (lambda p: p.SlotPool(settings(groups=0)), "PoolError", False),
    (lambda p: p.SlotPool(settings()).close(shutdown=object()) or p.SlotPool.close(None), "PoolReleaseError",
     False),
    (lambda p: p.SlotUser(types.SimpleNamespace(select=lambda: None)).make("n"), "PoolError", True),
])
def test_policy_wraps_the_methods(poplar, reports, call, error_class, reported):
    """Errors of the decorated methods come out as PackageError, classified
    from the pool's error classes; make also reports them."""
    with pytest.raises(PackageError) as info:
        call(poplar)
    code, category, _ = grove.ulmo.ERROR_TABLE[getattr(grove.ulmo, error_class)]
    assert (info.value.code, info.value.category) == (code, category)
    assert len(reports) == reported


def test_import_fails_at_line_12_when_ulmo_lacks_a_name(standins, exits, monkeypatch):
    monkeypatch.delattr(grove.ulmo, "PoolReleaseError")
    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    with pytest.raises(ImportError) as info:
        importlib.import_module(MODULE)
    assert str(info.value) == f"cannot import name 'PoolReleaseError' from 'grove.ulmo' ({grove.ulmo.__file__})"
    tb = info.value.__traceback__
    assert [(t.lineno, t.name) for t in traceback.extract_tb(tb)][-1] == (12, "<module>")
    module_globals = [t.tb_frame.f_globals for t in walk(tb)][-1]
    assert module_globals["PoolError"] is grove.ulmo.PoolError and "SlotPool" not in module_globals
    assert MODULE not in sys.modules


def walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def test_a_failing_decorator_call_fails_the_class_body(standins, exits, monkeypatch):
    calls = []
    real = grove.viburnum.handle_errors

    def handle_errors(**keywords):
        calls.append(keywords)
        if len(calls) == 2:
            raise RuntimeError("no policy")
        return real(**keywords)

    monkeypatch.setattr(grove.viburnum, "handle_errors", handle_errors)
    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    with pytest.raises(RuntimeError) as info:
        importlib.import_module(MODULE)
    entries = [(t.lineno, t.name) for t in traceback.extract_tb(info.value.__traceback__)
               if t.filename.endswith("grove/poplar.py")]
    assert entries == [(17, "<module>"), (60, "SlotPool")]
    module_globals = [t.tb_frame.f_globals for t in walk(info.value.__traceback__)][-1]
    assert "SlotPool" not in module_globals and "SlotUser" not in module_globals
    assert exits.registered == [] and MODULE not in sys.modules


# ---- SlotPool: set-up, distribution, selection ----

@pytest.mark.parametrize("slots, group_count, expected", [
    (5, 2, {"taken": [[0, 2, 4], [1, 3]], "group_slots": [{0, 2, 4}, {1, 3}],
            "slot_group": {0: 0, 1: 1, 2: 0, 3: 1, 4: 0}}),
    (2, 5, {"taken": [[0], [1]], "group_slots": [{0}, {1}], "slot_group": {0: 0, 1: 1}}),
    (None, None, {"taken": [[0]], "group_slots": [{0}], "slot_group": {0: 0}}),
    ("3", "1", {"taken": [[0, 1, 2]], "group_slots": [{0, 1, 2}], "slot_group": {0: 0, 1: 0, 2: 0}}),
])
def test_set_up_distributes_the_slots(poplar, groups, exits, slots, group_count, expected):
    given = settings(slots, group_count)
    pool = poplar.SlotPool(given)
    assert pool.groups == groups and [g.index for g in groups] == list(range(len(groups)))
    assert all(g.settings is given for g in groups)
    assert [g.taken for g in groups] == expected["taken"]
    assert (pool.group_slots, pool.slot_group) == (expected["group_slots"], expected["slot_group"])
    count = len(expected["slot_group"])
    assert (pool.slot_count, pool.group_count) == (count, int(group_count or 1))
    assert (pool.use_counts, pool.generation, pool.cursor, pool.released, pool.attached) == (
        [0] * count, 0, 0, False, None)
    assert pool.settings is given and not pool.closing.is_set()
    assert type(pool.lock) is type(threading.Lock())
    assert poplar.SlotPool.instance is pool
    assert exits.registered[1:] == [pool.close]


def test_a_second_distribution_appends_again(poplar):
    pool = poplar.SlotPool(settings(2, 2))
    pool.distribute()
    assert len(pool.groups) == 2 and pool.group_slots == [{0}, {1}]
    assert [g.taken for g in pool.groups] == [[0, 0], [1, 1]]


def test_selection_cycles_through_the_slots(poplar):
    pool = poplar.SlotPool(settings(3, 2))
    picks = [pool.select() for _ in range(4)]
    assert [(pool.groups.index(g), s, total) for g, s, total in picks] == [(0, 0, 0), (1, 1, 1), (0, 2, 2),
                                                                           (0, 0, 3)]
    assert pool.use_counts == [2, 1, 1] and pool.cursor == 1
    assert not pool.lock.locked()


def test_selections_from_many_threads_lose_no_count(poplar):
    pool = poplar.SlotPool(settings(7, 3))
    totals = []
    start = threading.Barrier(8)

    def select_many():
        start.wait()
        mine = [pool.select()[2] for _ in range(1000)]
        totals.extend(mine)

    workers = [threading.Thread(target=select_many) for _ in range(8)]
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    finally:
        sys.setswitchinterval(saved)
    assert sorted(totals) == list(range(8000))
    assert sum(pool.use_counts) == 8000 and max(pool.use_counts) - min(pool.use_counts) <= 1


class Lock:
    """A lock whose exit can swallow or fail."""

    def __init__(self, swallow=False, fail=False):
        self.swallow, self.fail = swallow, fail
        self.exits = []

    def __enter__(self):
        return "entered"

    def __exit__(self, *exc_info):
        self.exits.append(exc_info[0])
        if self.fail:
            raise OSError("exit failed")
        return self.swallow


def test_selection_leaves_the_lock_on_every_path(poplar):
    pool = poplar.SlotPool(settings(0))
    pool.lock = Lock()
    with pytest.raises(PackageError) as info:
        pool.select()
    error = failure(info)
    assert isinstance(error, ZeroDivisionError) and frames(poplar, error) == [(92, "select")]
    assert pool.lock.exits == [ZeroDivisionError]

    # An exit method that swallows the error: select returns None.
    pool.lock = Lock(swallow=True)
    assert pool.select() is None and pool.lock.exits == [ZeroDivisionError]

    # An exit method that fails after a normal block fails at the with line.
    pool = poplar.SlotPool(settings(1))
    pool.lock = Lock(fail=True)
    with pytest.raises(PackageError) as info:
        pool.select()
    assert frames(poplar, failure(info)) == [(91, "select")]
    assert pool.lock.exits == [None] and pool.cursor == 0 and pool.use_counts == [1]


@pytest.mark.parametrize("given, error, text, line, set_before", [
    ({"pool_slots": "many"}, ValueError, "invalid literal for int() with base 10: 'many'", 32, {"settings"}),
    ({"pool_groups": None}, TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'", 33,
     {"settings", "slot_count"}),
    ({"pool_slots": 3, "pool_groups": 0}, ZeroDivisionError, "integer modulo by zero", 64, None),
])
def test_set_up_failures(poplar, given, error, text, line, set_before):
    pool = poplar.SlotPool.__new__(poplar.SlotPool)
    with pytest.raises(PackageError) as info:
        pool.__init__(given)
    cause = failure(info)
    assert type(cause) is error and str(cause) == text
    assert frames(poplar, cause)[-1] == (line, "distribute" if line == 64 else "__init__")
    if set_before is not None:
        assert set(vars(pool)) == set_before


def test_zero_slots_fail_at_selection(poplar):
    pool = poplar.SlotPool(settings(0, 0))
    assert pool.groups == [] and pool.use_counts == []
    with pytest.raises(PackageError) as info:
        pool.select()
    assert frames(poplar, failure(info)) == [(92, "select")]


# ---- SlotPool: the release ----

def test_release(poplar, groups, standins, exits):
    pool = poplar.SlotPool(settings(5, 3))
    for _ in range(4):
        pool.select()
    user = poplar.SlotUser(pool)
    made = [user.make("n") for _ in range(2)]
    assert pool.close(wait="w") is None
    # Groups with close got wait= and shutdown=False; the others were skipped.
    assert closes(groups) == [[{"wait": "w", "shutdown": False}], None, [{"wait": "w", "shutdown": False}]]
    assert (pool.groups, pool.group_slots, pool.slot_group) == ([], [], {})
    assert (pool.use_counts, pool.generation, pool.cursor, pool.released) == ([0] * 5, 0, 0, True)
    assert pool.closing.is_set() and pool.slot_count == 5
    assert [vars(m) for m in made] == [{"disabled": True}] * 2 and list(user.made) == []
    assert poplar.SlotPool.instance is None
    assert exits.unregistered == [pool.close] and exits.registered == exits.registered[:1]
    assert standins["grove.host"].request_shutdown.calls == []

    # A second release returns at once and calls nothing.
    groups[0].closed.clear()
    assert pool.close(shutdown=True) is None
    assert groups[0].closed == [] and standins["grove.host"].request_shutdown.calls == []


def test_release_with_shutdown_calls_the_host(poplar, standins):
    pool = poplar.SlotPool(settings())
    pool.close(shutdown=True)
    assert standins["grove.host"].request_shutdown.calls == [((), {})]


def test_release_without_shutdown_imports_nothing(poplar, standins):
    del standins["grove.host"].request_shutdown
    poplar.SlotPool(settings()).close()
    with pytest.raises(PackageError) as info:
        poplar.SlotPool(settings()).close(shutdown=True)
    cause = failure(info)
    assert isinstance(cause, ImportError) and frames(poplar, cause) == [(144, "close")]


def test_releasing_another_pool_keeps_the_current_one(poplar):
    first, second = poplar.SlotPool(settings()), poplar.SlotPool(settings())
    assert poplar.SlotPool.instance is second
    first.close()
    assert poplar.SlotPool.instance is second
    second.close()
    assert poplar.SlotPool.instance is None


def test_a_released_pool_can_be_collected(poplar, monkeypatch):
    monkeypatch.setattr(poplar, "atexit", real_atexit)
    pool = poplar.SlotPool(settings(3))
    poplar.SlotUser(pool).make("n")
    gone = weakref.ref(pool)
    pool.close()
    del pool
    gc.collect()
    assert gone() is None


def test_a_pool_set_up_stays_registered_until_released(poplar, exits):
    pool = poplar.SlotPool(settings())
    gone = weakref.ref(pool)
    del pool
    gc.collect()
    assert gone() is not None and exits.registered[1] == gone().close


def test_with_releases_once_and_keeps_the_exception(poplar, groups):
    with pytest.raises(KeyError) as info:
        with poplar.SlotPool(settings(2, 2)) as pool:
            assert pool is poplar.SlotPool.instance
            raise KeyError("inside")
    assert info.value.args == ("inside",)
    assert pool.released and closes(groups) == [[{"wait": True, "shutdown": False}], None]
    with poplar.SlotPool(settings()) as other:
        pass
    assert other.released


class RacingPool:
    """A SlotPool subclass whose released flag both releases read as False
    before either sets it."""

    def __new__(cls, poplar, barrier):
        class Racing(poplar.SlotPool):
            racing = False

            @property
            def released(self):
                value = self.__dict__["flag"]
                if self.racing:
                    barrier.wait()
                return value

            @released.setter
            def released(self, value):
                self.__dict__["flag"] = value

        return Racing


def test_two_racing_releases_do_the_work_once(poplar, groups):
    barrier = threading.Barrier(2, timeout=10)
    pool = RacingPool(poplar, barrier)(settings(2, 1))
    user = poplar.SlotUser(pool)
    disabled = []
    user.disable = lambda: disabled.append(threading.current_thread().name)
    pool.racing = True
    results = []
    releasers = [threading.Thread(target=lambda: results.append(pool.close()), name=f"r{i}") for i in range(2)]
    for r in releasers:
        r.start()
    for r in releasers:
        r.join()
    assert results == [None, None]
    assert closes(groups) == [[{"wait": True, "shutdown": False}]] and len(disabled) == 1


def test_release_failures(poplar, groups):
    class Refusing:
        @property
        def close(self):
            raise RuntimeError("group busy")

    pool = poplar.SlotPool(settings(2, 2))
    pool.groups.insert(1, Refusing())
    with pytest.raises(PackageError) as info:
        pool.close()
    assert frames(poplar, failure(info)) == [(127, "close")]
    assert closes(groups[:1]) == [[{"wait": True, "shutdown": False}]]
    # The flag stays set: a second call returns at once.
    assert pool.released and pool.close() is None

    # The lock's exit method failing after the guard fails at the with line.
    pool = poplar.SlotPool(settings())
    pool.lock = Lock(fail=True)
    with pytest.raises(PackageError) as info:
        pool.close()
    assert frames(poplar, failure(info)) == [(120, "close")]
    assert pool.lock.exits == [None] and not pool.closing.is_set()


def test_exit_callable(poplar, exits):
    release_current = exits.registered[0]
    # No pool set up yet: nothing to release.
    assert release_current() is None
    pool = poplar.SlotPool(settings())
    assert release_current() is None and pool.released
    assert poplar.SlotPool.instance is None and release_current() is None
    # The class gone from the module: the lookup's own result.
    cls = poplar.SlotPool
    other = cls(settings())
    del poplar.SlotPool
    assert release_current() is None and not other.released
    # A false instance is returned as it is.
    poplar.SlotPool = cls
    cls.instance = 0
    assert release_current() == 0 and not other.released


# ---- SlotUser ----

def test_user_takes_slots_and_records_what_it_makes(poplar, standins, reports):
    pool = poplar.SlotPool(settings(2, 2))
    user = poplar.SlotUser(pool)
    assert (user.pool, pool.attached) == (pool, user) and isinstance(user.made, weakref.WeakSet)
    first = user.make("a", options={"o": 1}, colour="red")
    second = user.make("b")
    assert vars(first) == {"group": pool.groups[0], "slot": 0, "total": 0, "name": "a", "options": {"o": 1},
                           "colour": "red"}
    assert (second.slot, second.total, second.options) == (1, 1, None)
    assert set(user.made) == {first, second} and reports == []


@pytest.mark.parametrize("extra", ["slot", "group", "total"])
def test_make_refuses_a_fixed_keyword_given_again(poplar, standins, reports, extra):
    pool = poplar.SlotPool(settings(2))
    user = poplar.SlotUser(pool)
    with pytest.raises(PackageError) as info:
        user.make("n", **{extra: 1})
    cause = failure(info)
    assert str(cause) == f"standins.poplar.SlotObject() got multiple values for keyword argument '{extra}'"
    assert frames(poplar, cause) == [(176, "make")]
    # The slot was taken all the same, and the error reported.
    assert pool.cursor == 1 and pool.use_counts == [1, 0] and list(user.made) == []
    assert len(reports) == 1


def test_a_failing_factory_leaves_the_slot_taken(poplar, standins, monkeypatch):
    def refuse(**keywords):
        raise OSError("no object")

    monkeypatch.setattr(poplar, "make_slot_object", refuse)
    pool = poplar.SlotPool(settings(3))
    user = poplar.SlotUser(pool)
    with pytest.raises(PackageError) as info:
        user.make("n")
    assert frames(poplar, failure(info)) == [(176, "make")]
    assert pool.cursor == 1 and list(user.made) == []


@pytest.mark.parametrize("selected, error, text", [
    ((1, 2, 3, 4), ValueError, "too many values to unpack (expected 3)"),
    ((1, 2), ValueError, "not enough values to unpack (expected 3, got 2)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_make_unpacks_three_values(poplar, selected, error, text):
    pool = types.SimpleNamespace(select=lambda: selected)
    user = poplar.SlotUser(pool)
    with pytest.raises(PackageError) as info:
        user.make("n")
    cause = failure(info)
    assert (type(cause), str(cause), frames(poplar, cause)) == (error, text, [(175, "make")])


class Fixed:
    """An object made for a slot that refuses the disabled mark."""

    @property
    def disabled(self):
        return False

    def __init__(self, **keywords):
        vars(self).update(keywords)


class NoDict:
    __slots__ = ("__weakref__",)


def test_disable(poplar, monkeypatch):
    pool = poplar.SlotPool(settings(3))
    user = poplar.SlotUser(pool)
    plain = user.make("a")
    monkeypatch.setattr(poplar, "make_slot_object", Fixed)
    fixed = user.make("b")
    assert user.disable() is None
    assert (vars(plain), vars(fixed), fixed.disabled) == ({"disabled": True}, {}, False)
    assert list(user.made) == []

    # An object without __dict__ stops the loop; nothing is forgotten.
    monkeypatch.setattr(poplar, "make_slot_object", lambda **keywords: NoDict())
    kept = user.make("c")
    with pytest.raises(AttributeError) as info:
        user.disable()
    assert str(info.value) == "'NoDict' object has no attribute '__dict__'"
    assert frames(poplar, info.value) == [(197, "disable")]
    assert list(user.made) == [kept]


def test_disable_lets_other_errors_through(poplar, monkeypatch):
    class Locked:
        def __setattr__(self, name, value):
            raise PermissionError(name)

    monkeypatch.setattr(poplar, "make_slot_object", lambda **keywords: Locked())
    user = poplar.SlotUser(poplar.SlotPool(settings()))
    kept = user.make("n")
    with pytest.raises(PermissionError) as info:
        user.disable()
    assert frames(poplar, info.value) == [(200, "disable")]
    assert list(user.made) == [kept]


# ---- references ----

def test_no_leak(poplar, exits, groups, reports, no_leak):
    def action():
        pool = poplar.SlotPool(settings(4, 3))
        user = poplar.SlotUser(pool)
        for _ in range(5):
            user.make("n", colour="red")
        try:
            user.make("n", slot=1)
        except PackageError:
            pass
        with pool:
            pool.select()
        pool.close()
        exits.registered[0]()
        try:
            poplar.SlotPool(settings(groups=0))
        except PackageError:
            pass
        del exits.registered[1:]
        exits.unregistered.clear()
        groups.clear()
        reports.clear()

    no_leak(action)

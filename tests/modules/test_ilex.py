"""grove.ilex: entries registered with the host framework, the replacements
of three hostlib factories (served through the application's server, else
the saved factory), and set-up and tear-down of that state."""
import __future__
import inspect
import sys
import traceback
import types

import pytest

MODULE = "grove.ilex"
SETTINGS = {"name": "job", "endpoint": "wss://e", "mode": "batch"}
EXTENDED = {**SETTINGS, "value": "v", "amount": 2, "limit": 9}


# ---- helpers and fixtures ----

class Client:
    """ExchangeClient: get_instance(endpoint).exchange(...) answers
    `answer` (or (value, amount + 1, limit - 1)) and records each call."""
    calls = []
    answer = None

    @classmethod
    def get_instance(cls, endpoint):
        cls.calls.append(("get_instance", endpoint))
        return cls()

    def exchange(self, settings, amount, limit, kind):
        self.calls.append(("exchange", dict(settings), amount, limit, kind))
        return self.answer if self.answer is not None else ("v", amount + 1, limit - 1)


class Session:
    """HostSession: get_instance(endpoint).send(...) recorded in `sent`."""
    sent = []

    @classmethod
    def get_instance(cls, endpoint):
        cls.sent.append(("get_instance", endpoint))
        return cls()

    def send(self, *args):
        self.sent.append(("send", *args))


@pytest.fixture
def ilex(standins, fresh_import, monkeypatch):
    """grove.ilex imported anew over fresh stand-ins, with a recording
    provider and host session in place of quince's and spruce's."""
    module = fresh_import()
    client = type("Client", (Client,), {"calls": [], "answer": None})
    session = type("Session", (Session,), {"sent": []})
    module.ExchangeClient, module.HostSession = client, session
    return module


@pytest.fixture
def shown(ilex):
    """What ilex's print_info and print_error are given."""
    texts = []
    ilex.print_info = lambda text: texts.append(("info", text))
    ilex.print_error = lambda text: texts.append(("error", text))
    return texts


@pytest.fixture
def hostlib(standins):
    return standins["hostlib"]


@pytest.fixture
def host(standins):
    return standins["grove.host"]


@pytest.fixture
def originals(hostlib):
    """The three factories as the host has them (make a recording one, like
    the other two, in place of fir's element factory)."""
    hostlib.make = sys.modules["standins.ilex"].factory("make")
    return {"make": hostlib.make, "make_pair": hostlib.make_pair, "Registry.make": hostlib.Registry.make}


def places(hostlib):
    return {"make": getattr(hostlib, "make", None), "make_pair": getattr(hostlib, "make_pair", None),
            "Registry.make": getattr(hostlib.Registry, "make", None)}


def frames(ilex, exc):
    """(line, name) of each traceback entry of ilex's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == ilex.__file__]


def state(ilex):
    names = ("_saved_make", "_saved_make_pair", "_saved_registry_make", "_installed_make", "_installed_make_pair",
             "_installed_registry_make", "_server", "_set_up", "_round", "_display_names")
    return {name: getattr(ilex, name) for name in names}


INITIAL = {"_saved_make": None, "_saved_make_pair": None, "_saved_registry_make": None, "_installed_make": None,
           "_installed_make_pair": None, "_installed_registry_make": None, "_server": None, "_set_up": False,
           "_round": 0, "_display_names": {}}


# ---- the module ----

def test_module_globals(ilex, standins):
    assert ilex.__doc__ is None and ilex.__cached__ is None and ilex.__file__.endswith("grove/ilex.py")
    assert ilex.__spec__.origin == ilex.__file__ and ilex.__spec__.has_location is True
    assert ilex.annotations is __future__.annotations
    hostlib, host = standins["hostlib"], standins["grove.host"]
    assert (ilex.hostlib, ilex.register, ilex.entries) == (hostlib, hostlib.register, hostlib.entries)
    assert (ilex.ServingAdapter, ilex.make_server) == (host.ServingAdapter, host.make_server)
    cedar = sys.modules["grove.cedar"]
    assert (ilex.print_debug, ilex.print_info, ilex.print_error) == (cedar.print_debug, cedar.print_info,
                                                                      cedar.print_error)
    assert (ilex.speedups, ilex.HAS_SPEEDUPS) == (None, False)
    assert state(ilex) == INITIAL


def test_the_siblings_bound(standins, fresh_import):
    module = fresh_import()
    assert module.ExchangeClient is sys.modules["grove.quince"].ExchangeClient
    assert module.HostSession is sys.modules["grove.spruce"].HostSession


def test_the_optional_speedups(standins, fresh_import, monkeypatch):
    accel = types.ModuleType("hostaccel")
    accel.speedups = object()
    monkeypatch.setitem(sys.modules, "hostaccel", accel)
    module = fresh_import()
    assert (module.speedups, module.HAS_SPEEDUPS) == (accel.speedups, True)
    # A hostaccel without the name counts as absent.
    del accel.speedups
    module = fresh_import()
    assert (module.speedups, module.HAS_SPEEDUPS) == (None, False)


class FailingModule(types.ModuleType):
    """A module whose every attribute read fails otherwise than with ImportError."""

    def __getattr__(self, name):
        raise ZeroDivisionError(name)


@pytest.mark.parametrize("prepare, error, line", [
    (lambda standins, monkeypatch: monkeypatch.setitem(sys.modules, "hostaccel", FailingModule("hostaccel")),
     ZeroDivisionError, 5),
    (lambda standins, monkeypatch: delattr(standins["grove.host"], "make_server"), ImportError, 28),
    (lambda standins, monkeypatch: delattr(standins["hostlib"], "entries"), ImportError, 3),
])
def test_import_failures(standins, fresh_import, monkeypatch, prepare, error, line):
    prepare(standins, monkeypatch)
    with pytest.raises(error) as info:
        fresh_import()
    assert [(t.lineno, t.name) for t in traceback.extract_tb(info.value.__traceback__)
            if t.filename.endswith("grove/ilex.py")] == [(line, "<module>")]
    assert MODULE not in sys.modules


@pytest.mark.parametrize("name, line, flags, signature, annotations", [
    ("add_entry", 30, 0x100000b, "(key, target, settings, **options)",
     {"key": "str", "target": "Any", "settings": "Dict[str, Any]", "return": "None"}),
    ("install_replacements", 56, 0x1000003, "(settings)", {"settings": "Dict[str, Any]", "return": "None"}),
    ("set_up", 126, 0x1000003, "(name, endpoint, mode, amount, limit)",
     {"name": "str", "endpoint": "str", "mode": "str", "amount": "int", "limit": "int",
      "return": "Optional[Dict[str, Any]]"}),
    ("tear_down", 152, 0x1000003, "()", {}),
])
def test_functions(ilex, name, line, flags, signature, annotations):
    function = getattr(ilex, name)
    code = function.__code__
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, MODULE)
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (ilex.__file__, line, flags)
    parameters = inspect.signature(function).parameters.values()
    assert "(" + ", ".join(str(p.replace(annotation=p.empty)) for p in parameters) + ")" == signature
    assert function.__annotations__ == annotations and function.__defaults__ is None


def test_annotations_are_copies(ilex, fresh_import):
    for name in ("add_entry", "install_replacements", "set_up"):
        getattr(ilex, name).__annotations__["extra"] = 1
    again = fresh_import()
    assert all("extra" not in getattr(again, name).__annotations__
               for name in ("add_entry", "install_replacements", "set_up"))


# ---- add_entry ----

def job():
    pass


def test_add_entry(ilex, hostlib, host):
    ilex._server = host.make_server(EXTENDED)
    assert ilex.add_entry("k", job, {"s": 1, "both": "settings"}, o=1, both="options") is None
    registration, = hostlib.register.made
    assert registration.key == "k" and registration.options == {"o": 1, "both": "options"}
    assert hostlib.entries == {"k": registration}
    assert ilex._display_names == {"k": f"{__name__}.job"}
    # The forwarders build the entry's value: the call's keywords beat argument 2's, which beat
    # add_entry's own; display_name is always the recorded one.
    for forward in (registration.factory, registration.pair_factory):
        assert forward(both="call", display_name="mine", c=3) == ("served", ("k",), {
            "o": 1, "both": "call", "s": 1, "c": 3, "display_name": f"{__name__}.job"})
    with pytest.raises(TypeError):
        registration.factory("positional")
    code = registration.factory.__code__
    assert (registration.factory.__qualname__, code.co_firstlineno, code.co_freevars) == (
        "add_entry.<locals>.<lambda>", 46, ("build",))
    assert registration.pair_factory.__code__.co_firstlineno == 47


def test_add_entry_again_replaces(ilex, hostlib):
    ilex.add_entry("k", "first", {})
    ilex.add_entry("k", "second", {})
    assert ilex._display_names == {"k": "second"}     # a target that is not callable is its own name
    assert hostlib.entries == {"k": hostlib.register.made[1]}


@pytest.mark.parametrize("break_it, error, line", [
    (lambda ilex: delattr(ilex, "entries"), NameError, 42),
    (lambda ilex: setattr(ilex, "entries", 5), TypeError, 42),
    (lambda ilex: delattr(ilex, "register"), NameError, 44),
    (lambda ilex: setattr(ilex, "register", lambda **kw: object()), AttributeError, 50),
    (lambda ilex: delattr(ilex, "_display_names"), NameError, 54),
])
def test_add_entry_failures(ilex, break_it, error, line):
    break_it(ilex)
    with pytest.raises(error) as info:
        ilex.add_entry("k", job, {})
    assert frames(ilex, info.value) == [(line, "add_entry")]


def test_entries_fail_once_tear_down_forgot_their_names(ilex, hostlib, shown):
    ilex.set_up("job", "wss://e", "batch", 1, 10)
    hostlib.register_entry("k", job)
    ilex.tear_down()
    with pytest.raises(KeyError) as info:
        hostlib.entries["k"].factory()
    assert frames(ilex, info.value) == [(46, "<lambda>"), (39, "build")]


# ---- install_replacements and the replacements ----

@pytest.mark.parametrize("present", [
    (), ("make",), ("make_pair",), ("Registry.make",), ("make", "make_pair"), ("make_pair", "Registry.make"),
    ("make", "make_pair", "Registry.make"),
])
def test_install(ilex, hostlib, originals, present):
    for name in {"make", "make_pair", "Registry.make"} - set(present):
        owner = hostlib.Registry if name == "Registry.make" else hostlib
        delattr(owner, name.rpartition(".")[2])
    assert ilex.install_replacements(EXTENDED) is None
    saved = {name: originals[name] if name in present else None for name in originals}
    assert (ilex._saved_make, ilex._saved_make_pair, ilex._saved_registry_make) == tuple(saved.values())
    now = places(hostlib)
    installed = (ilex._installed_make, ilex._installed_make_pair, ilex._installed_registry_make)
    for (name, found), replacement in zip(now.items(), installed):
        if name in present:
            assert found is replacement and found is not originals[name]
            assert found.__name__ == ("served_make" if name == "make" else "served_pair")
        else:
            assert found is None and replacement is None
    if {"make_pair", "Registry.make"} <= set(present):
        # One replacement per site, each falling back to its own factory.
        assert now["make_pair"] is not now["Registry.make"]


def test_a_false_factory_is_saved_but_not_replaced(ilex, hostlib):
    class Empty:
        def __len__(self):
            return 0

    hostlib.make = Empty()
    ilex.install_replacements(EXTENDED)
    assert ilex._saved_make is hostlib.make and ilex._installed_make is None


class Truths:
    """An object whose truth tests answer `answers` in turn (an exception is raised)."""

    def __init__(self, *answers):
        self.answers = list(answers)

    def __bool__(self):
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.mark.parametrize("answers, error", [
    ((True, False), None),                      # true at 93, false at 119: make_pair is left alone
    ((True, TypeError("no truth")), TypeError),
])
def test_make_pair_is_tested_again_where_it_is_replaced(ilex, hostlib, originals, answers, error):
    pair = hostlib.make_pair = Truths(*answers)
    if error is None:
        ilex.install_replacements(EXTENDED)
        assert hostlib.make_pair is pair and ilex._installed_make_pair is None
        assert hostlib.Registry.make is ilex._installed_registry_make is not originals["Registry.make"]
    else:
        with pytest.raises(error) as info:
            ilex.install_replacements(EXTENDED)
        assert frames(ilex, info.value) == [(119, "install_replacements")]
        assert hostlib.make_pair is pair and hostlib.Registry.make is originals["Registry.make"]
    assert ilex._saved_make_pair is pair and pair.answers == []


def test_install_needs_the_registry_class(ilex, hostlib):
    del hostlib.Registry
    with pytest.raises(AttributeError) as info:
        ilex.install_replacements(EXTENDED)
    assert frames(ilex, info.value) == [(59, "install_replacements")]


@pytest.fixture
def installed(ilex, hostlib, host, originals, shown):
    """The replacements installed over a server made from EXTENDED."""
    ilex._server = host.make_server(EXTENDED)
    ilex._display_names["named"] = "pkg.named"
    ilex.install_replacements(dict(EXTENDED, endpoint="wss://e"))
    return ilex._server


SITES = [
    # place, the call, the positional arguments served
    ("make", lambda h: h.make("@named", mode="caller", x=1), ("named",)),
    ("make_pair", lambda h: h.make_pair("other", "c", mode="caller", x=1), ("other", "c")),
    ("Registry.make", lambda h: h.Registry.make("@other", "c", mode="caller", x=1), ("other", "c")),
]


@pytest.mark.parametrize("place, call, args", SITES)
def test_served(installed, hostlib, place, call, args):
    result = call(hostlib)
    expected = {"mode": "batch", "x": 1, **{k: v for k, v in EXTENDED.items() if k != "mode"}}
    if args[0] == "named":
        expected["display_name"] = "pkg.named"
    assert result == ("served", args, expected)
    assert result[2]["mode"] == "batch"          # the settings' value beats the caller's


@pytest.mark.parametrize("installs", [1, 2])
@pytest.mark.parametrize("place, call, args", SITES)
def test_fallback(ilex, installed, hostlib, originals, shown, place, call, args, installs):
    if installs == 2:
        # Installed again without a tear-down: the host's own factories stay saved.
        ilex.install_replacements(dict(EXTENDED, endpoint="wss://e"))
        assert (ilex._saved_make, ilex._saved_make_pair, ilex._saved_registry_make) == tuple(originals.values())
    installed.failure = ValueError("secret detail")
    result = call(hostlib)
    # Each site falls back to the factory it replaced, with the caller's own keywords.
    assert result == (place, args, {"mode": "caller", "x": 1})
    assert [name for name, factory in originals.items() if factory.calls] == [place]
    # The peer is told the exception's type only; the local report names the argument.
    assert ilex.HostSession.sent == [("get_instance", "wss://e"), ("send", "warning", "ilex", "ValueError")]
    assert "secret" not in repr(ilex.HostSession.sent)
    which = "make" if place == "make" else "make_pair"
    assert shown == [("error", f"{which}: could not serve {args[0]}; falling back to the host's own")]


def test_fallback_failures_carry_their_line(ilex, installed, hostlib):
    installed.failure = ValueError("x")
    ilex._saved_make = None
    with pytest.raises(TypeError) as info:
        hostlib.make("a")
    assert frames(ilex, info.value) == [(89, "served_make")]
    assert isinstance(info.value.__context__, ValueError)
    ilex.HostSession = None
    with pytest.raises(AttributeError) as info:
        hostlib.make_pair("a", "b")
    assert frames(ilex, info.value) == [(108, "served_pair")]


def test_no_fallback_for_a_site_without_a_factory(ilex, installed, hostlib):
    installed.failure = ValueError("x")
    pair = hostlib.make_pair
    cells = {name: cell for name, cell in zip(pair.__code__.co_freevars, pair.__closure__)}
    cells["make_pair"].cell_contents = None
    with pytest.raises(RuntimeError) as info:
        pair("a", "b")
    assert info.value.args == ("no host callable to fall back to",)
    assert frames(ilex, info.value) == [(117, "served_pair")]


def test_keyboard_interrupt_is_not_caught(ilex, installed, hostlib, originals, shown):
    installed.failure = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        hostlib.make("a")
    assert frames(ilex, info.value) == [(81, "served_make")]
    assert ilex.HostSession.sent == [] and shown == [] and originals["make"].calls == []


def test_replacement_code(installed, hostlib):
    make, pair = hostlib.make, hostlib.make_pair
    assert (make.__qualname__, make.__code__.co_firstlineno, make.__code__.co_freevars) == (
        "install_replacements.<locals>.served_make", 69, ("endpoint", "settings"))
    assert (pair.__qualname__, pair.__code__.co_firstlineno, pair.__code__.co_freevars) == (
        "install_replacements.<locals>.served_pair", 94, ("make_pair", "registry_make", "endpoint", "settings"))
    assert make.__annotations__ == {"return": "Any"} and make.__annotations__ is not pair.__annotations__


# ---- set-up and tear-down ----

def test_set_up_and_tear_down(ilex, hostlib, host, originals, shown):
    assert ilex.set_up("job", "wss://e", "batch", 1, 10) == SETTINGS
    assert ilex.ExchangeClient.calls == [("get_instance", "wss://e"), ("exchange", SETTINGS, 1, 10, "hostlib")]
    server, = host.make_server.made
    assert server.settings == EXTENDED and ilex._server is server and ilex._set_up is True
    assert shown == [("info", "ilex set up (amount 2, limit 9)")]
    assert all(found is not originals[name] for name, found in places(hostlib).items())
    # The forwarder registers with the extended settings as add_entry's argument 2.
    forwarder = hostlib.register_entry
    assert forwarder.__qualname__ == "set_up.<locals>.<lambda>" and forwarder.__code__.co_firstlineno == 146
    forwarder("k", job, o=1)
    assert hostlib.entries["k"].factory() == ("served", ("k",), {"o": 1, **EXTENDED,
                                                                 "display_name": f"{__name__}.job"})
    # Set up again: only the report.
    assert ilex.set_up("other", "wss://o", "x", 5, 5) is None
    assert shown[-1] == ("info", "ilex is already set up") and len(host.make_server.made) == 1

    names = ilex._display_names
    assert ilex.tear_down() is None
    assert places(hostlib) == originals
    assert state(ilex) == INITIAL and ilex._display_names is not names
    assert hostlib.register_entry is forwarder and "k" in hostlib.entries
    assert shown[-1] == ("info", "ilex torn down")
    ilex.tear_down()
    assert shown[-1] == ("info", "ilex torn down") and len(shown) == 3

    # A later set-up is a full one again.
    ilex.set_up("job", "wss://e", "batch", 1, 10)
    assert ilex._saved_make is originals["make"] and hostlib.register_entry is not forwarder
    ilex.tear_down()
    assert places(hostlib) == originals


def test_tear_down_puts_back_only_what_was_found(ilex, hostlib, originals, shown):
    del hostlib.make
    del hostlib.Registry.make
    ilex.set_up("job", "wss://e", "batch", 1, 10)
    ilex.tear_down()
    assert places(hostlib) == {"make": None, "make_pair": originals["make_pair"], "Registry.make": None}


@pytest.mark.parametrize("answer, error, text", [
    (("v", 1), ValueError, "not enough values to unpack (expected 3, got 2)"),
    (("v", 1, 2, 3), ValueError, "too many values to unpack (expected 3)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_set_up_needs_three_values(ilex, hostlib, originals, answer, error, text):
    ilex.ExchangeClient.answer = answer
    with pytest.raises(error) as info:
        ilex.set_up("job", "wss://e", "batch", 1, 10)
    assert str(info.value) == text and frames(ilex, info.value) == [(134, "set_up")]
    assert state(ilex) == INITIAL and places(hostlib) == originals


class NoTruth:
    def __bool__(self):
        raise TypeError("no truth value")


@pytest.mark.parametrize("break_it, error, where", [
    (lambda ilex, hostlib: setattr(ilex, "make_server", None), TypeError, [(143, "set_up")]),
    # install_replacements fails after it replaced make.
    (lambda ilex, hostlib: setattr(hostlib, "make_pair", NoTruth()), TypeError,
     [(144, "set_up"), (93, "install_replacements")]),
    # install_replacements fails at its last store, after it saved that factory.
    (lambda ilex, hostlib: setattr(hostlib, "Registry", Refusing(hostlib.Registry, "make")), AttributeError,
     [(144, "set_up"), (124, "install_replacements")]),
    # The forwarder cannot go in, after everything else was installed.
    (lambda ilex, hostlib: setattr(ilex, "hostlib", Refusing(hostlib, "register_entry")), AttributeError,
     [(146, "set_up")]),
])
def test_failed_set_up_puts_the_factories_back(ilex, hostlib, shown, break_it, error, where):
    break_it(ilex, hostlib)
    before = places(hostlib)
    with pytest.raises(error) as info:
        ilex.set_up("job", "wss://e", "batch", 1, 10)
    assert frames(ilex, info.value) == where
    assert places(hostlib) == before
    assert state(ilex) == INITIAL and shown == []


def test_a_failed_set_up_leaves_an_earlier_install_alone(ilex, hostlib, originals, shown):
    ilex.install_replacements(EXTENDED)
    before, replaced = state(ilex), places(hostlib)
    ilex.make_server = None
    with pytest.raises(TypeError):
        ilex.set_up("job", "wss://e", "batch", 1, 10)
    assert state(ilex) == before and places(hostlib) == replaced


def test_a_failed_put_back_keeps_that_site_for_the_next_set_up(ilex, hostlib, host, originals, shown):
    # The forwarder's store fails, and so does putting the host's make back.
    ilex.hostlib = Refusing(hostlib, "register_entry", "make",
                            allowed=lambda name, value: name == "make" and value.__name__ == "served_make")
    with pytest.raises(AttributeError) as info:
        ilex.set_up("job", "wss://e", "batch", 1, 10)
    assert str(info.value) == "register_entry is read-only" and frames(ilex, info.value) == [(146, "set_up")]
    served = hostlib.make
    assert served is ilex._installed_make and ilex._saved_make is originals["make"]
    assert state(ilex) == {**INITIAL, "_saved_make": originals["make"], "_installed_make": served}
    assert places(hostlib) == {**originals, "make": served}
    # The next set-up keeps the host's make saved, and its tear-down puts it back.
    ilex.hostlib = hostlib
    ilex.set_up("job", "wss://e", "batch", 1, 10)
    assert ilex._saved_make is originals["make"]
    ilex.tear_down()
    assert places(hostlib) == originals


def test_set_up_retried_after_a_failure(ilex, hostlib, host, originals, shown):
    ilex.hostlib = Refusing(hostlib, "register_entry")
    with pytest.raises(AttributeError):
        ilex.set_up("job", "wss://e", "batch", 1, 10)
    ilex.hostlib = hostlib
    ilex.set_up("job", "wss://e", "batch", 1, 10)
    # The retry saved the host's own factories, not the replacements of the failed attempt,
    # so a failing serve falls back to the host's make.
    assert (ilex._saved_make, ilex._saved_make_pair, ilex._saved_registry_make) == tuple(originals.values())
    ilex._server.failure = ValueError("x")
    assert hostlib.make("a") == ("make", ("a",), {})
    ilex.tear_down()
    assert places(hostlib) == originals


class Refusing:
    """Stands for `real` (attributes read and stored there) but refuses to
    store the attributes `names`, unless `allowed(name, value)` says so."""

    def __init__(self, real, *names, allowed=lambda name, value: False):
        object.__setattr__(self, "_real", real)
        object.__setattr__(self, "_names", names)
        object.__setattr__(self, "allowed", allowed)

    def __getattr__(self, name):
        return getattr(self._real, name)

    def __setattr__(self, name, value):
        if name in self._names and not self.allowed(name, value):
            raise AttributeError(f"{name} is read-only")
        setattr(self._real, name, value)


# ---- reference counts ----

def test_no_leaks(ilex, hostlib, host, no_leak):
    ilex.print_info = ilex.print_error = lambda text: None
    sent = ilex.HostSession.sent
    recorders = [hostlib.register.made, host.make_server.made, ilex.ExchangeClient.calls, sent,
                 hostlib.make_pair.calls, hostlib.Registry.make.calls]
    hostlib.make = lambda arg, **kwargs: arg

    def cycle():
        ilex.set_up("job", "wss://e", "batch", 1, 10)
        hostlib.register_entry("k", job, o=1)
        hostlib.entries["k"].factory(c=1)
        hostlib.make("@a", x=1)
        hostlib.make_pair("a", "b")
        ilex._server.failure = ValueError("x")
        hostlib.make("a")
        hostlib.Registry.make("a", "b", y=2)
        with pytest.raises(KeyboardInterrupt):
            ilex._server.failure = KeyboardInterrupt()
            hostlib.make("a")
        ilex.install_replacements(EXTENDED)           # again, before the tear-down
        ilex.tear_down()
        ilex.hostlib = Refusing(hostlib, "register_entry")
        with pytest.raises(AttributeError):
            ilex.set_up("job", "wss://e", "batch", 1, 10)
        ilex.hostlib = hostlib
        hostlib.entries.clear()
        for calls in recorders:
            calls.clear()

    no_leak(cycle, rounds=10)

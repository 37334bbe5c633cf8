"""grove.larch (ServiceAdapter) and grove.katsura (SessionClient): two classes
of one shape around a service that grove.host makes.  Each sets itself up
from a settings mapping, has two class-method constructors, closes its
service, and puts requests to it; the tables below run over both."""
import __future__
import dataclasses
import importlib
import os
import sys
import traceback

import pytest

import grove
import grove.ulmo
import grove.viburnum
from class_bases import Base, Entries, preparing

ulmo = grove.ulmo


@dataclasses.dataclass
class Case:
    name: str
    cls: str
    kind: str        # the kind the module gives its service
    methods: list    # (key, decorator line, def line, error class or None for classmethod)
    lines: dict      # lines of the failures the tests provoke

    @property
    def module(self):
        return f"grove.{self.name}"

    @property
    def file(self):
        return os.path.join(os.path.dirname(grove.__file__), f"{self.name}.py")


LARCH = Case("larch", "ServiceAdapter", "adapter", [
    ("__init__", 10, 11, "ServiceCallError"),
    ("close", 50, 51, "ServiceRequestError"),
    ("connect", 55, 56, None),
    ("connect_secure", 63, 64, None),
    ("query_pair", 74, 75, "ServiceSetupError"),
    ("query_usage", 90, 91, "ServiceAnswerError"),
], {"class": 9, "super": 12, "service": 23, "no_capacity": 33, "range": 35, "open_plain": 43, "unpack": 45, "no_session": 47,
    "close": 52, "close_super": 53, "connect": 61, "connect_secure": 72, "exchange": 84})

KATSURA = Case("katsura", "SessionClient", "hostlib", [
    ("__init__", 11, 12, "ClientCallError"),
    ("close", 56, 57, "ClientRequestError"),
    ("connect", 61, 62, None),
    ("connect_secure", 69, 70, None),
    ("read_pair", 81, 82, "ClientSetupError"),
    ("read_status", 100, 101, "EmptyAnswerError"),
], {"class": 10, "super": 13, "service": 25, "no_capacity": 35, "range": 37, "open_plain": 45, "unpack": 47, "no_session": 51,
    "close": 58, "close_super": 59, "connect": 67, "connect_secure": 78, "exchange": 91})


class Loaded:
    """A case with its module imported afresh against the stand-ins."""

    def __init__(self, case, standins):
        self.case = case
        self.standins = standins
        self.host = standins["grove.host"]
        self.load()

    def load(self):
        sys.modules.pop(self.case.module, None)
        self.module = importlib.import_module(self.case.module)
        self.cls = getattr(self.module, self.case.cls)
        return self.module

    def raw(self, name):
        """The function under a method's decorator."""
        method = vars(self.cls)[name]
        return getattr(method, "__wrapped__", getattr(method, "__func__", method))

    def set_up(self, settings=None):
        """An instance set up by the raw __init__, whose failures come out
        unconverted; the instance stays reachable as `self.instance`."""
        self.instance = self.cls.__new__(self.cls)
        self.raw("__init__")(self.instance, {"name": "alpha"} if settings is None else settings)
        return self.instance

    def frames(self, exc):
        return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == self.case.file]


def load(case, standins, monkeypatch):
    """The case's module imported afresh; viburnum's printers silenced (the
    decorators report what they convert)."""
    for name in ("print_error", "print_warning"):
        monkeypatch.setattr(grove.viburnum, name, lambda *args: None)
    yield Loaded(case, standins)
    sys.modules.pop(case.module, None)
    grove.__dict__.pop(case.name, None)


@pytest.fixture(params=[LARCH, KATSURA], ids=lambda case: case.name)
def loaded(request, standins, monkeypatch):
    yield from load(request.param, standins, monkeypatch)


@pytest.fixture
def larch(standins, monkeypatch):
    yield from load(LARCH, standins, monkeypatch)


@pytest.fixture
def katsura(standins, monkeypatch):
    yield from load(KATSURA, standins, monkeypatch)


def cells(function):
    """Free variable name -> cell content."""
    return dict(zip(function.__code__.co_freevars, (c.cell_contents for c in function.__closure__)))


def pair_method(loaded):
    return "query_pair" if loaded.case is LARCH else "read_pair"


# ---- the module and its class ----

def test_module_globals(loaded, standins):
    module, host = loaded.module, loaded.host
    assert module.__doc__ is None and module.annotations is __future__.annotations
    assert module.__spec__.origin == module.__file__ == loaded.case.file
    if loaded.case is LARCH:
        assert module.ServiceBase is standins["hostlib"].ServiceBase
        errors = ("ServiceCallError", "ServiceAnswerError", "ServiceSetupError", "ServiceRequestError")
    else:
        assert module.hostlib is standins["hostlib"]
        errors = ("ClientCallError", "EmptyAnswerError", "ClientSetupError", "ClientRequestError")
    assert (module.make_service_config, module.ServiceClient) == (host.make_service_config, host.ServiceClient)
    assert (module.handle_errors, module.report_error) == (grove.viburnum.handle_errors, grove.viburnum.report_error)
    assert all(getattr(module, name) is getattr(ulmo, name) for name in errors)
    assert loaded.cls.__bases__ == (standins["hostlib"].ServiceBase,) and "__orig_bases__" not in vars(loaded.cls)


def test_methods(loaded):
    cls = loaded.cls
    assert [key for key in vars(cls) if key not in ("__module__", "__doc__")] == [m[0] for m in loaded.case.methods]
    for key, decorator_line, line, error in loaded.case.methods:
        method = vars(cls)[key]
        function = loaded.raw(key)
        assert function.__code__.co_firstlineno == line and function.__qualname__ == f"{loaded.case.cls}.{key}"
        assert function.__code__.co_flags & 0x1000000 and function.__module__ == loaded.case.module
        if error is None:
            assert type(method) is classmethod
            continue
        policy = cells(method)
        assert policy["error_factory"] is getattr(ulmo, error) and isinstance(policy["message"], str)
    init = loaded.raw("__init__")
    assert init.__annotations__ == {"settings": "Optional[dict]", "return": "None"} and init.__defaults__ == (None,)
    assert init.__code__.co_freevars == ("__class__",) and init.__closure__[0].cell_contents is cls
    assert loaded.raw("close").__closure__[0].cell_contents is cls
    assert loaded.raw("connect_secure").__defaults__ == (None,) == loaded.raw(pair_method(loaded)).__defaults__


def test_annotations_are_a_fresh_copy_per_import(loaded):
    first = loaded.raw("__init__")
    first.__annotations__["extra"] = "x"
    loaded.load()
    assert "extra" not in loaded.raw("__init__").__annotations__


def test_class_from_an_mro_entries_base(loaded, standins):
    entries = standins["hostlib"].ServiceBase = Entries()
    loaded.load()
    assert loaded.cls.__bases__ == (Base,) and loaded.cls.__orig_bases__ == (entries,)


def test_namespace_names(loaded, standins, monkeypatch):
    # The namespace's classmethod and handle_errors are used; a global
    # classmethod is passed over for the builtin.
    standins["hostlib"].ServiceBase = preparing(lambda: {
        "classmethod": lambda function: ("ns classmethod", function),
        "handle_errors": lambda **keywords: (lambda function: ("ns factory", keywords)),
    })
    loaded.load()
    connect = vars(loaded.cls)["connect"]
    assert connect[0] == "ns classmethod" and connect[1].__code__.co_firstlineno == loaded.case.methods[2][2]
    marker, keywords = vars(loaded.cls)["__init__"]
    assert marker == "ns factory" and keywords["error_factory"] is getattr(ulmo, loaded.case.methods[0][3])
    standins["hostlib"].ServiceBase = Base
    sys.modules.pop(loaded.case.module)
    monkeypatch.setattr(grove, "classmethod", "a module global", raising=False)
    loaded.load()
    assert type(vars(loaded.cls)["connect"]) is classmethod


def test_prepare_without_getitem(loaded, standins):
    standins["hostlib"].ServiceBase = preparing(lambda: 5)
    with pytest.raises(TypeError) as info:
        loaded.load()
    assert str(info.value) == "Meta.__prepare__() must return a mapping, not int"
    assert loaded.frames(info.value) == [(loaded.case.lines["class"], "<module>")]
    assert loaded.case.module not in sys.modules


def test_import_fails_without_the_base(loaded, standins):
    del standins["hostlib"].ServiceBase
    error, line = (ImportError, 3) if loaded.case is LARCH else (AttributeError, 10)
    with pytest.raises(error) as info:
        loaded.load()
    assert loaded.frames(info.value) == [(line, "<module>")] and loaded.case.module not in sys.modules


def test_a_class_body_failure_has_both_frames(loaded, standins):
    class Namespace(dict):
        def __getitem__(self, key):
            if key == "classmethod":
                raise LookupError("namespace read failed")
            return super().__getitem__(key)

    standins["hostlib"].ServiceBase = preparing(Namespace)
    with pytest.raises(LookupError) as info:
        loaded.load()
    decorator_line = loaded.case.methods[2][1]
    assert loaded.frames(info.value) == [(loaded.case.lines["class"], "<module>"),
                                         (decorator_line, loaded.case.cls)]


# ---- set-up ----

def test_set_up(loaded, standins):
    settings = {"name": 7, "endpoint": "e", "region": "r", "timeout": 5, "retries": 2, "account": "acc"}
    instance = loaded.cls(settings)
    service = instance.service
    assert instance.base_calls == ["__init__"]
    assert (instance.endpoint, instance.region, instance.name, instance.timeout, instance.retries) == ("e", "r", 7, 5, 2)
    assert service.config == {"kind": loaded.case.kind, "endpoint": "e", "region": "r", "retries": 2, "name": 7}
    assert service.name == 7 and service.settings is settings
    assert (instance.slot_names, instance.free_slots) == (["0", "1", "2"], ["0", "1", "2"])
    assert instance.free_slots is not instance.slot_names
    assert service.calls == [("open_plain", ("7", loaded.case.kind, "acc"),
                              {"client_id": "client-1", "channel": "channel-1"})]
    session_id, limits, profile = service.session
    assert (instance.limits, instance.profile) == (limits, profile)
    if loaded.case is KATSURA:
        # The first value replaces the label; versions and the flag follow.
        assert instance.label == session_id
        assert (instance.limits_version, instance.profile_version, instance.stale) == ("v1", "v1", False)
    else:
        assert instance.label == "7"


@pytest.mark.parametrize("settings, name", [
    (None, None),                                 # no settings: an empty mapping
    ({"service": "svc"}, "svc"),                  # the name falls back to the service setting
    ({"name": "n", "service": "svc"}, "n"),
])
def test_the_name_setting(loaded, settings, name):
    instance = loaded.cls(settings)
    assert instance.name == name and instance.service.settings == ({} if settings is None else settings)


@pytest.mark.parametrize("constructor, called, unread, keywords", [
    ("connect_secure", "open_secure", "open_plain", {"capacity": 3, "channel": "channel-1"}),
    ("connect", "open_plain", "open_secure", {"client_id": "client-1", "channel": "channel-1"}),
])
def test_the_service_flag_chooses_how_to_open(loaded, constructor, called, unread, keywords):
    class Service(loaded.host.ServiceClient):
        pass

    setattr(Service, unread, property(lambda self: pytest.fail(f"{unread} read")))
    loaded.module.ServiceClient = Service
    instance = getattr(loaded.cls, constructor)("acc")
    assert instance.service.calls == [(called, ("None", loaded.case.kind, "acc"), keywords)]


@pytest.mark.parametrize("capacity, names", [(3, ["0", "1", "2"]), (-2, []), (True, ["0"])])
def test_slot_names_from_the_capacity(loaded, capacity, names):
    loaded.host.ServiceClient.capacity = capacity
    instance = loaded.set_up()
    assert instance.slot_names == names and instance.free_slots == names


@pytest.mark.parametrize("capacity, error, text", [
    (0, ValueError, "The service offers no capacity."),
    (None, ValueError, "The service offers no capacity."),
    (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_a_capacity_refused(loaded, capacity, error, text):
    loaded.host.ServiceClient.capacity = capacity
    with pytest.raises(error) as info:
        loaded.set_up()
    line = loaded.case.lines["no_capacity" if error is ValueError else "range"]
    assert str(info.value) == text and loaded.frames(info.value) == [(line, "__init__")]
    # What was set before stays; nothing after it is set.
    assert loaded.instance.service.capacity == capacity and not hasattr(loaded.instance, "slot_names")


@pytest.mark.parametrize("session, context", [
    (("only", "two"), "not enough values to unpack (expected 3, got 2)"),
    (("a", "b", "c", "d"), "too many values to unpack (expected 3)"),
    (5, "cannot unpack non-iterable int object"),
])
def test_an_unusable_session_answer(loaded, session, context):
    loaded.host.ServiceClient.session = session
    with pytest.raises(Exception) as info:
        loaded.set_up()
    assert type(info.value) is Exception and info.value.args == ("The service did not open a session.",)
    assert str(info.value.__context__) == context
    assert loaded.frames(info.value) == [(loaded.case.lines["no_session"], "__init__")]
    assert loaded.frames(info.value.__context__) == [(loaded.case.lines["unpack"], "__init__")]
    assert loaded.instance.label == "alpha" and not hasattr(loaded.instance, "limits")


def test_a_session_answer_without_versions(loaded):
    loaded.host.ServiceClient.session = ("first", "no version here", "x")
    if loaded.case is LARCH:
        assert loaded.set_up().limits == "no version here"
        return
    with pytest.raises(Exception) as info:
        loaded.set_up()
    assert type(info.value.__context__) is AttributeError
    # The three values were stored before the version was read.
    assert (loaded.instance.label, loaded.instance.limits) == ("first", "no version here")
    assert not hasattr(loaded.instance, "stale")


def test_keyboard_interrupt_passes_the_set_up(loaded):
    loaded.host.ServiceClient.raises = {"open_plain": KeyboardInterrupt()}
    with pytest.raises(KeyboardInterrupt) as info:
        loaded.set_up()
    assert loaded.frames(info.value) == [(loaded.case.lines["open_plain"], "__init__")]
    assert not hasattr(loaded.instance, "stale") and not hasattr(loaded.instance, "limits")


def test_set_up_through_the_decorator(loaded):
    loaded.host.ServiceClient.capacity = 0
    with pytest.raises(ulmo.PackageError) as info:
        loaded.cls()
    # handle_errors puts its message in place of the ValueError's and raises
    # its conversion, a PackageError.
    context = info.value.__context__
    assert type(context) is ValueError and context.args == (cells(vars(loaded.cls)["__init__"])["message"],)


# ---- the two constructors ----

@pytest.mark.parametrize("method, args, keywords, expected", [
    ("connect", ("acc",), {}, {"account": "acc", "secure": False}),
    ("connect", (None,), {"name": "n"}, {"name": "n", "secure": False}),
    ("connect", (None,), {"account": "kw"}, {"account": "kw", "secure": False}),
    ("connect", ("acc",), {"secure": True, "account": "kw"}, {"secure": False, "account": "acc"}),
    ("connect_secure", (None,), {"account": "kw"}, {"account": None, "secure": True}),
    ("connect_secure", ("acc", "t"), {"secure": False}, {"secure": True, "account": "acc", "token": "t"}),
    ("connect_secure", ("acc",), {"token": "kw"}, {"token": "kw", "account": "acc", "secure": True}),
], ids=["account", "no-account", "account-keyword", "secure-overwritten", "secure-none", "token", "token-keyword"])
def test_constructors(loaded, method, args, keywords, expected):
    given = dict(keywords)
    instance = getattr(loaded.cls, method)(*args, **given)
    assert type(instance) is loaded.cls and given == keywords
    settings = instance.service.settings
    assert settings == expected and list(settings) == list(expected)


def test_constructors_call_the_class_at_their_line(loaded):
    class Refusing(loaded.cls):
        def __init__(self, settings):
            raise RuntimeError(settings)

    for method in ("connect", "connect_secure"):
        with pytest.raises(RuntimeError) as info:
            getattr(Refusing, method)("acc")
        assert loaded.frames(info.value) == [(loaded.case.lines[method], method)]


# ---- close ----

def test_close(loaded):
    instance = loaded.cls()
    instance.close()
    assert instance.service.calls[-1] == ("close", (), {}) and instance.base_calls == ["__init__", "close"]


def test_close_without_a_service_close(loaded):
    instance = loaded.set_up()
    instance.service = object()
    with pytest.raises(AttributeError) as info:
        loaded.raw("close")(instance)
    assert loaded.frames(info.value) == [(loaded.case.lines["close"], "close")] and instance.base_calls == ["__init__"]


# ---- requests ----

def test_the_pair_request(loaded):
    instance = loaded.set_up()
    label = instance.label
    instance.service.answer = {label: {"current": 1, "peak": 2}, "other": {"current": 9}}
    method = pair_method(loaded)
    assert getattr(instance, method)("a", "b") == (1, 2)
    assert getattr(instance, method)("a") == (1, 2)
    requests = [call[1][0] for call in instance.service.calls if call[0] == "exchange"]
    assert requests == [{"action": method, "first": {label: "a"}, "second": {label: "b"}},
                        {"action": method, "first": {label: "a"}, "second": {label: None}}]
    instance.service.answer = {}
    assert getattr(instance, method)("a") == ({}, {})


def test_the_pair_request_fails_at_the_exchange(loaded):
    instance = loaded.set_up()
    instance.service.raises["exchange"] = LookupError("down")
    with pytest.raises(LookupError) as info:
        loaded.raw(pair_method(loaded))(instance, "a")
    assert loaded.frames(info.value) == [(loaded.case.lines["exchange"], pair_method(loaded))]


# larch's query_usage: five values, or five fallback dicts when the exchange fails.

def test_query_usage_answered(larch, monkeypatch):
    instance = larch.set_up()
    monkeypatch.delattr(larch.module, "report_error")  # not read on this path
    monkeypatch.delattr(larch.module, "ServiceAnswerError")
    instance.service.answer = {"alpha": {"current": 1, "weights": 2, "active": 3, "locked": 4, "peak": 5}}
    assert instance.query_usage({"a": 1}) == (1, 2, 3, 4, 5)
    assert instance.service.calls[-1] == ("exchange", ({"action": "query_usage", "values": {"alpha": {"a": 1}}},), {})


class Answer:
    """An answer whose lookups fail at the third pick."""

    def __init__(self):
        self.picks = 0

    def get(self, key, default):
        self.picks += 1
        if self.picks == 3:
            raise KeyError("third")
        return {"current": "c"}


@pytest.mark.parametrize("failure, error_name", [
    ({"raises": {"exchange": LookupError("the secret text")}}, "LookupError"),
    ({"answer": Answer()}, "KeyError"),
    ({"answer": None}, "AttributeError"),
])
def test_query_usage_falls_back(larch, monkeypatch, failure, error_name):
    reported = []
    monkeypatch.setattr(larch.module, "report_error", reported.append)
    instance = larch.set_up()
    for name, value in failure.items():
        setattr(instance.service, name, value)
    current, weights, active, locked, peak = instance.query_usage({"a": 1, "b": 2})
    assert (current, weights) == ({"a": 2.0, "b": 4.0}, {"a": 1.0, "b": 1.0})
    assert type(current["b"]) is float
    assert active == locked == {"a": False, "b": False, "partial": False} and active is not locked
    assert peak == {"a": {}, "b": {}} and peak["a"] is not peak["b"]
    assert [type(e) for e in reported] == [ulmo.ServiceAnswerError]
    assert reported[0].args == ("The service failed to answer; using fallback values.",)
    # The service hears the kind of failure, never its text.
    assert instance.service.reports.submit.calls == [
        ((("event", ("exchange", "failed"), {"detail": error_name}),), {})]


def test_query_usage_fallback_for_no_keys(larch, monkeypatch):
    monkeypatch.setattr(larch.module, "report_error", lambda error: None)
    instance = larch.set_up()
    instance.service.raises["exchange"] = LookupError()
    assert instance.query_usage({}) == ({}, {}, {"partial": False}, {"partial": False}, {})


def test_query_usage_fallback_failure_keeps_the_context(larch, monkeypatch):
    monkeypatch.setattr(larch.module, "report_error", lambda error: None)
    instance = larch.set_up()
    instance.service.raises["exchange"] = LookupError("down")
    with pytest.raises(KeyError) as info:
        larch.raw("query_usage")(instance, {"missing": 1})   # limits has no "missing"
    assert larch.frames(info.value) == [(118, "query_usage")]
    assert type(info.value.__context__) is LookupError


def test_query_usage_lets_keyboard_interrupt_pass(larch):
    instance = larch.set_up()
    instance.service.raises["exchange"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        instance.query_usage({"a": 1})
    assert larch.frames(info.value) == [(103, "query_usage")]
    assert instance.service.reports.submit.calls == []


# katsura's read_status: five values of the client's part of the answer.

@pytest.mark.parametrize("part, expected", [
    ({"current": 1, "rate": "2.5", "active": 0, "locked": "x", "peak": 5}, (1, 2.5, False, True, 5)),
    ({"rate": 3, "active": [1]}, ({}, 3.0, True, False, {})),
    ({"other": 1}, ({}, 0.0, False, False, {})),
])
def test_read_status(katsura, part, expected):
    instance = katsura.set_up()
    instance.service.answer = {instance.label: part}
    result = instance.read_status({"a": 1})
    assert result == expected and type(result[1]) is float
    assert instance.service.calls[-1] == ("exchange", ({"action": "read_status",
                                                         "values": {instance.label: {"a": 1}}},), {})


@pytest.mark.parametrize("answer", [{}, {"session-1": {}}, {"session-1": 0}])
def test_read_status_of_an_empty_part(katsura, answer):
    instance = katsura.set_up()
    instance.service.answer = answer
    with pytest.raises(ulmo.EmptyAnswerError) as info:
        katsura.raw("read_status")(instance, {"a": 1})
    assert info.value.args == ("The service answered nothing for this client.",)
    assert katsura.frames(info.value) == [(117, "read_status")]
    assert instance.service.calls[-1][0] == "exchange"  # the request went out first


def test_read_status_rate_that_is_no_number(katsura):
    instance = katsura.set_up()
    instance.service.answer = {instance.label: {"rate": "fast"}}
    with pytest.raises(ValueError) as info:
        katsura.raw("read_status")(instance, {})
    assert str(info.value) == "could not convert string to float: 'fast'"
    assert katsura.frames(info.value) == [(120, "read_status")]


def test_leaks(loaded, no_leak, monkeypatch):
    monkeypatch.setattr(loaded.module, "report_error", lambda error: None)

    def round_trip():
        instance = loaded.cls.connect_secure("acc", token="t", name="alpha")
        instance.service.answer = {instance.label: {"current": 1, "rate": 2, "peak": 3}}
        getattr(instance, pair_method(loaded))("a", "b")
        if loaded.case is LARCH:
            instance.service.raises = {"exchange": LookupError()}
            instance.query_usage({"a": 1})
        else:
            instance.read_status({"a": 1})
        instance.close()

    def failures():
        loaded.host.ServiceClient.session = ("two", "values")
        with pytest.raises(Exception):
            loaded.set_up()
        loaded.host.ServiceClient.session = ("a", loaded.host.ServiceClient.session[1], "c")

    no_leak(round_trip)
    no_leak(failures)


@pytest.mark.parametrize("case", [LARCH, KATSURA], ids=lambda case: case.name)
def test_a_long_slot_list_can_be_interrupted(case, python):
    # The loop of line 35/37 gives the interpreter its periodic chance: a
    # signal handler's exception stops it (instead of a billion strings).
    result = python(f"""
        import signal, sys, traceback
        import standins
        standins.install()
        import grove.{case.name} as module
        import grove.host

        class Stop(BaseException):
            pass

        def stop(signum, frame):
            raise Stop

        grove.host.ServiceClient.capacity = 10 ** 9
        cls = module.{case.cls}
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            vars(cls)["__init__"].__wrapped__(cls.__new__(cls), {{}})
        except Stop as exc:
            print([t.lineno for t in traceback.extract_tb(exc.__traceback__) if t.filename == module.__file__])
    """)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", f"[{case.lines['range']}]\n")

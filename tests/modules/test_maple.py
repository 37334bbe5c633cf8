"""grove.maple: RequestClient, which sets itself up from a settings mapping,
starts its service once, and builds, sends and unpacks requests."""
import __future__
import os
import sys
import traceback
import types

import pytest

import grove

MODULE = "grove.maple"
FILE = os.path.join(os.path.dirname(grove.__file__), "maple.py")

METHODS = [("__init__", 7), ("ensure_started", 32), ("send_request", 38), ("quote", 47), ("price_range", 64)]


class Service:
    """A service: records its calls; send() answers `answer`; a method named
    in `raises` raises that instead."""

    def __init__(self, answer=None, raises=()):
        self.answer = {} if answer is None else answer
        self.raises = dict(raises)
        self.calls = []

    def _call(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.raises:
            raise self.raises[name]

    def register(self, account):
        self._call("register", account)

    def start(self, **kwargs):
        self._call("start", **kwargs)

    def send(self, request):
        self._call("send", dict(request))
        return self.answer


@pytest.fixture
def maple(standins, fresh_import):
    return fresh_import()


def frames(exc):
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == FILE]


# ---- the module and its class ----

def test_module_globals(maple, standins):
    host = standins["grove.host"]
    assert maple.__doc__ is None and maple.annotations is __future__.annotations
    assert (maple.normalize, maple.ServiceClient) == (host.normalize, host.ServiceClient)
    cls = maple.RequestClient
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__) == ("grove.maple", "RequestClient")
    assert [key for key in vars(cls) if not key.startswith("__") or key == "__init__"] == [m[0] for m in METHODS]
    assert cls.__init__.__defaults__ == ({},)


@pytest.mark.parametrize("name, line", METHODS)
def test_methods(maple, name, line):
    function = vars(maple.RequestClient)[name]
    assert function.__code__.co_firstlineno == line and function.__code__.co_filename == maple.__file__
    assert function.__qualname__ == f"RequestClient.{name}" and function.__code__.co_flags & 0x1000000


def test_defaults_and_annotations(maple, fresh_import):
    cls = maple.RequestClient
    assert cls.quote.__defaults__ == (None, None, None) == cls.price_range.__defaults__
    assert cls.__init__.__annotations__ == {"service": "Any", "account": "str", "settings": "dict", "return": "None"}
    assert cls.send_request.__annotations__ == {"request": "dict", "return": "Any"}
    cls.__init__.__annotations__["extra"] = "x"
    again = fresh_import().RequestClient
    assert "extra" not in again.__init__.__annotations__
    assert again.__init__.__defaults__[0] is not cls.__init__.__defaults__[0]


def test_import_fails_without_the_service_client(standins, fresh_import):
    del standins["grove.host"].ServiceClient
    with pytest.raises(ImportError) as info:
        fresh_import()
    assert frames(info.value) == [(4, "<module>")] and MODULE not in sys.modules


# ---- set-up ----

@pytest.mark.parametrize("settings, attributes", [
    ({}, {"limit": None, "region": None, "zone": "any", "tier": "standard", "format": "json", "min_value": None,
          "max_value": None}),
    ({"limit": "12"}, {"limit": 12}),
    ({"limit": 3.9, "max_items": 8}, {"limit": 3}),
    # A false first lookup gives way to the second.
    ({"limit": 0, "max_items": "5"}, {"limit": 5}),
    ({"limit": "", "max_items": None}, {"limit": None}),
    ({"region": "r", "default_region": "d"}, {"region": "r"}),
    ({"default_region": "d"}, {"region": "d"}),
    ({"zone": "z", "tier": "t", "format": "f", "minimum": 1, "maximum": 2},
     {"zone": "z", "tier": "t", "format": "f", "min_value": 1, "max_value": 2}),
])
def test_set_up(maple, settings, attributes):
    service = Service()
    client = maple.RequestClient(service, 42, settings)
    assert (client.service, client.name, client.account, client.label) == (service, 42, 42, "42")
    assert (client.sent, client.started) == (0, False) and client.settings is settings
    assert {name: getattr(client, name) for name in attributes} == attributes
    assert service.calls == [("register", (42,), {})]


def test_a_limit_that_int_refuses(maple):
    client = maple.RequestClient.__new__(maple.RequestClient)
    with pytest.raises(ValueError) as info:
        client.__init__(Service(), "acc", {"limit": "many"})
    assert frames(info.value) == [(15, "__init__")]
    assert client.limit == "many" and not hasattr(client, "region")


def test_a_failing_registration(maple):
    client = maple.RequestClient.__new__(maple.RequestClient)
    with pytest.raises(LookupError) as info:
        client.__init__(Service(raises={"register": LookupError()}), "acc")
    assert frames(info.value) == [(11, "__init__")] and client.account == "acc"


def test_settings_without_get(maple):
    with pytest.raises(AttributeError) as info:
        maple.RequestClient(Service(), "acc", ["not", "a", "mapping"])
    assert frames(info.value) == [(13, "__init__")]


def test_instances_set_up_without_settings_share_the_default(maple):
    default = maple.RequestClient.__init__.__defaults__[0]
    first, second = maple.RequestClient(Service(), "a"), maple.RequestClient(Service(), "b")
    assert first.settings is default and second.settings is default
    first.settings["changed"] = True
    assert second.settings == {"changed": True}
    # A default that is a mapping of another type is used as it is.
    proxy = types.MappingProxyType({"limit": "4"})
    maple.RequestClient.__init__.__defaults__ = (proxy,)
    third = maple.RequestClient(Service(), "c")
    assert third.settings is proxy and third.limit == 4


# ---- starting once, sending ----

def test_ensure_started_calls_the_service_once(maple):
    service = Service()
    client = maple.RequestClient(service, "acc")
    assert client.ensure_started() is None and client.ensure_started() is None
    assert service.calls[1:] == [("start", (), {"mode": "batch", "verbose": False})] and client.started is True


def test_a_failed_start_is_tried_again(maple):
    service = Service(raises={"start": RuntimeError("not yet")})
    client = maple.RequestClient(service, "acc")
    with pytest.raises(RuntimeError) as info:
        client.ensure_started()
    assert frames(info.value) == [(35, "ensure_started")] and client.started is False
    del service.raises["start"]
    client.ensure_started()
    assert client.started is True and [c[0] for c in service.calls] == ["register", "start", "start"]


def test_send_request_adds_the_account_to_the_callers_mapping(maple):
    service = Service(answer="answer", raises={})
    client = maple.RequestClient(service, "acc")
    request = {"a": 1}
    assert client.send_request(request) == "answer" and request == {"a": 1, "account": "acc"}
    service.raises["send"] = ConnectionError()
    other = {}
    with pytest.raises(ConnectionError):
        client.send_request(other)
    assert other == {"account": "acc"}
    with pytest.raises(TypeError) as info:
        client.send_request(("no", "items"))
    assert frames(info.value) == [(41, "send_request")]


# ---- the two requests ----

def test_quote(maple, standins):
    normalize = standins["grove.host"].normalize
    service = Service({"x": {"price": {"name": "p"}, "fee": 2}, "y": {}})
    client = maple.RequestClient(service, "acc")
    assert client.quote("x", 1, "r", "t", "z", ignored=True) == ("x", {"name": "p"}, 2)
    assert service.calls[-1] == ("send", ({"action": "quote", "amounts": {"x": 1}, "region": {"x": "r"},
                                           "tier": {"x": "t"}, "zone": {"x": "z"}, "account": "acc"},), {})
    # A missing part: both values are looked up in {}, and normalized as {}.
    normalize.calls.clear()
    assert client.quote("absent", 1) == ("absent", {}, {}) and normalize.calls == [{}, {}]


def test_price_range(maple, standins):
    normalize = standins["grove.host"].normalize
    service = Service({"x": {"minimum": {"name": "lo"}, "maximum": None}})
    client = maple.RequestClient(service, "acc")
    normalize.calls.clear()
    assert client.price_range("x", 1, "r", "p", "t", ignored=True) == ("x", {"name": "lo"}, None)
    assert normalize.calls == [{"name": "lo"}]
    assert service.calls[-1] == ("send", ({"action": "range", "amounts": {"x": 1}, "period": {"x": "p"},
                                           "region": {"x": "r"}, "tier": {"x": "t"}, "account": "acc"},), {})
    assert client.price_range("absent", 1) == ("absent", None, None) and len(normalize.calls) == 1


@pytest.mark.parametrize("method, line", [("quote", 50), ("price_range", 67)])
def test_an_item_that_cannot_be_a_key(maple, method, line):
    client = maple.RequestClient(Service(), "acc")
    with pytest.raises(TypeError) as info:
        getattr(client, method)(["unhashable"], 1)
    assert frames(info.value) == [(line, method)] and len(client.service.calls) == 1


class NoParts:
    """An answer without the lookup method."""


# When the part's lookup fails, the frame holds the answer the service gave.
@pytest.mark.parametrize("method, line", [("quote", 56), ("price_range", 73)])
def test_a_failing_part_lookup_shows_the_answer(maple, method, line):
    answer = NoParts()
    client = maple.RequestClient(Service(answer), "acc")
    with pytest.raises(AttributeError) as info:
        getattr(client, method)("x", 1)
    assert frames(info.value) == [(line, method)]
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_locals["answer"] is answer


@pytest.mark.parametrize("method, line", [("quote", 58), ("price_range", 76)])
def test_a_missing_normalize(maple, method, line):
    client = maple.RequestClient(Service({"x": {"minimum": 1}}), "acc")
    del maple.normalize
    with pytest.raises(NameError) as info:
        getattr(client, method)("x", 1)
    assert str(info.value) == "name 'normalize' is not defined" and frames(info.value) == [(line, method)]


def test_leaks(maple, standins, no_leak):
    service = Service({"x": {"price": 1, "minimum": 2}})
    seen = standins["grove.host"].normalize.calls

    def round_trip():
        del service.calls[:], seen[:]
        client = maple.RequestClient(service, "acc", {"limit": "3"})
        maple.RequestClient(service, "acc")
        client.ensure_started()
        client.quote("x", 1)
        client.price_range("x", 1)
        with pytest.raises(ValueError):
            maple.RequestClient(service, "acc", {"limit": "x"})

    no_leak(round_trip)

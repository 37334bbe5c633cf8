"""grove.ginkgo: the module body, ServingClient's constructor, forwarding and
delegate-replacing methods, its coroutines (the serving loop first) and
connect()."""
import __future__
import asyncio
import importlib
import inspect
import pathlib
import sys
import traceback
import types
import typing
import weakref

import pytest

import grove
import grove.cedar
import grove.ulmo
import grove.viburnum

MODULE = "grove.ginkgo"
ulmo = grove.ulmo
# Where the module's code objects say they are (also after a failed import).
FILE = str(pathlib.Path(grove.__file__).with_name("ginkgo.py"))


# ---- fixtures and helpers ----

@pytest.fixture
def ginkgo(standins):
    """grove.ginkgo imported anew against fresh stand-ins."""
    sys.modules.pop(MODULE, None)
    module = importlib.import_module(MODULE)
    yield module
    sys.modules.pop(MODULE, None)
    vars(grove).pop("ginkgo", None)


@pytest.fixture
def loop():
    """The current event loop of the test (the constructor asks for it)."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


@pytest.fixture
def client(ginkgo, loop):
    return ginkgo.ServingClient("acc", "srv", "ch", "tp", "md")


@pytest.fixture
def printed(ginkgo, monkeypatch):
    """The texts report_progress prints."""
    texts = []
    monkeypatch.setattr(ginkgo, "print_info", texts.append)
    return texts


def frames(exc, module=None):
    """(line, code name) of each traceback entry in ginkgo's file, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == FILE]


def raw(cls, name):
    """The method itself, under the decorator that the class stores."""
    method = vars(cls)[name]
    return getattr(method, "__wrapped__", method)


class Fails:
    """A callable (or awaitable maker) that raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __call__(self, *args, **kwargs):
        raise self.exc


async def raising(exc):
    raise exc


def events(peer, *methods):
    return [e for e in peer.events if e[0] in methods]


# ---- the module body ----

def test_module_globals(ginkgo, standins):
    host, hostlib = standins["grove.host"], standins["hostlib"]
    assert ginkgo.__doc__ is None and ginkgo.__cached__ is None
    assert ginkgo.__spec__.origin == ginkgo.__file__ and ginkgo.__file__.endswith("ginkgo.py")
    assert ginkgo.annotations is __future__.annotations
    assert (ginkgo.Any, ginkgo.Dict, ginkgo.Optional) == (typing.Any, typing.Dict, typing.Optional)
    assert (ginkgo.asyncio, ginkgo.hostlib) == (asyncio, hostlib)
    for name in ("Delegate", "open_login", "make_peer", "make_config", "normalize"):
        assert getattr(ginkgo, name) is getattr(host, name)
    assert ginkgo.print_info is grove.cedar.print_info
    assert ginkgo.handle_errors is grove.viburnum.handle_errors
    for name in ("DelegateSetupError", "DelegateCloseError", "ServeLoopError", "DelegateCallError",
                 "DelegateQueryError", "RecordError", "DelegateReplaceError", "StatusReadError", "OptionReadError"):
        assert getattr(ginkgo, name) is getattr(ulmo, name)
    assert vars(ginkgo.DEFAULT_CONFIG) == {"name": "grove", "retries": 3, "timeout": 30.0}
    assert isinstance(ginkgo.ServingClient, type) and ginkgo.ServingClient.__bases__ == (object,)
    assert ginkgo.ServingClient.__module__ == MODULE and ginkgo.ServingClient.__qualname__ == "ServingClient"
    assert list(vars(ginkgo.ServingClient))[:17] == [
        "__module__", "__init__", "shutdown", "__aenter__", "__aexit__", "report_progress", "serve", "invoke",
        "relay", "lookup", "history", "status", "options", "close", "reset", "stop", "respond"]


def test_telemetry_flush_is_silenced_and_kept(standins):
    telemetry = standins["hostlib"].telemetry
    original = telemetry.flush = standins["hostlib.telemetry"].flush
    sys.modules.pop(MODULE, None)
    ginkgo = importlib.import_module(MODULE)
    assert telemetry._original_flush is original
    silenced = telemetry.flush
    assert silenced is not original
    assert (silenced.__name__, silenced.__qualname__, silenced.__module__) == ("<lambda>", "<lambda>", MODULE)
    code = silenced.__code__
    assert (code.co_firstlineno, code.co_flags, code.co_varnames) == (9, 0x100000F, ("args", "kwargs"))
    assert silenced() is None and silenced(1, 2, key=3) is None
    assert original.calls == []
    # A second import finds the module and runs nothing again.
    assert importlib.import_module(MODULE) is ginkgo and telemetry._original_flush is original
    sys.modules.pop(MODULE, None)


# name, first line, flags, argcount, kwonly, varnames, freevars
CODES = [
    ("__init__", 32, 0x1000003, 6, 1,
     ("self", "account", "server", "channel", "topic", "mode", "config", "setup"), ()),
    ("shutdown", 83, 0x1000083, 2, 0, ("self", "timeout"), ()),
    ("__aenter__", 95, 0x1000083, 1, 0, ("self",), ()),
    ("__aexit__", 98, 0x1000087, 1, 0, ("self", "args"), ()),
    ("report_progress", 101, 0x1000003, 2, 0,
     ("self", "message", "reached", "suffix", "kind", "text", "target", "report"), ()),
    ("serve", 123, 0x1000083, 1, 0, ("self", "message", "message_id", "kind", "result"), ()),
    ("invoke", 190, 0x100000B, 2, 0, ("self", "target", "kwargs"), ()),
    ("relay", 194, 0x100000B, 3, 0, ("self", "target", "payload", "kwargs"), ()),
    ("lookup", 198, 0x1000003, 2, 0, ("self", "key", "delegate", "answer"), ()),
    ("history", 214, 0x1000003, 3, 0, ("self", "topic", "limit", "delegate", "answer"), ()),
    ("status", 226, 0x1000003, 1, 0, ("self",), ()),
    ("options", 230, 0x1000003, 1, 0, ("self",), ()),
    ("close", 234, 0x1000003, 2, 0, ("self", "names", "selection"), ()),
    ("reset", 257, 0x1000003, 1, 0, ("self",), ()),
    ("stop", 264, 0x1000083, 1, 0, ("self",), ()),
    ("respond", 271, 0x1000083, 2, 0, ("self", "result"), ()),
]


@pytest.mark.parametrize("name, line, flags, argc, kwonly, varnames, freevars", CODES)
def test_method_code_objects(ginkgo, name, line, flags, argc, kwonly, varnames, freevars):
    function = raw(ginkgo.ServingClient, name)
    code = function.__code__
    assert (function.__name__, function.__qualname__, function.__module__) == (
        name, f"ServingClient.{name}", MODULE)
    assert function.__doc__ is None and function.__closure__ is None
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (ginkgo.__file__, line, flags)
    assert (code.co_argcount, code.co_kwonlyargcount, code.co_posonlyargcount) == (argc, kwonly, 0)
    assert (code.co_varnames, code.co_freevars) == (varnames, freevars)


def test_function_objects(ginkgo):
    cls = ginkgo.ServingClient
    init, connect = raw(cls, "__init__"), ginkgo.connect.__wrapped__
    assert init.__kwdefaults__ == connect.__kwdefaults__ == {"config": None}
    assert init.__kwdefaults__ is not connect.__kwdefaults__
    assert init.__defaults__ is None
    assert raw(cls, "shutdown").__defaults__ == (5.0,)
    # history and close share one defaults tuple; annotations are copies of their own.
    assert raw(cls, "history").__defaults__ is raw(cls, "close").__defaults__ == (None,)
    assert raw(cls, "report_progress").__annotations__ == {"message": "Dict[str, Any]", "return": "None"}
    assert raw(cls, "status").__annotations__ == {} and raw(cls, "serve").__annotations__ == {}
    code = connect.__code__
    assert (connect.__name__, connect.__qualname__, code.co_firstlineno, code.co_flags) == (
        "connect", "connect", 282, 0x1000083)
    assert (code.co_argcount, code.co_kwonlyargcount) == (5, 1)
    assert code.co_varnames == ("account", "server", "channel", "topic", "mode", "config", "client")
    assert connect.__annotations__["return"] == "ServingClient"
    assert inspect.iscoroutinefunction(ginkgo.connect)


def test_each_import_gets_fresh_mappings(ginkgo, standins):
    raw(ginkgo.ServingClient, "lookup").__annotations__["extra"] = 1
    raw(ginkgo.ServingClient, "__init__").__kwdefaults__["config"] = "changed"
    sys.modules.pop(MODULE)
    again = importlib.import_module(MODULE)
    assert "extra" not in raw(again.ServingClient, "lookup").__annotations__
    assert raw(again.ServingClient, "__init__").__kwdefaults__ == {"config": None}


def test_decorators_in_source_order(standins, monkeypatch):
    """Each decorated function goes through handle_errors(error_factory=...)
    at its decorator line; undecorated methods are stored as made."""
    seen = []

    def handle_errors(**keywords):
        def decorator(function):
            seen.append((function.__name__, keywords["error_factory"].__name__))
            return ("decorated", function)
        return decorator

    monkeypatch.setattr(grove.viburnum, "handle_errors", handle_errors)
    sys.modules.pop(MODULE, None)
    ginkgo = importlib.import_module(MODULE)
    try:
        assert seen == [
            ("__init__", "DelegateSetupError"), ("shutdown", "DelegateCloseError"), ("serve", "ServeLoopError"),
            ("invoke", "DelegateCallError"), ("relay", "DelegateCallError"), ("lookup", "DelegateQueryError"),
            ("history", "RecordError"), ("status", "StatusReadError"), ("options", "OptionReadError"),
            ("close", "DelegateReplaceError"), ("reset", "DelegateReplaceError"), ("stop", "DelegateReplaceError"),
            ("connect", "DelegateSetupError")]
        namespace = vars(ginkgo.ServingClient)
        assert namespace["lookup"][0] == "decorated" and ginkgo.connect[0] == "decorated"
        assert namespace["report_progress"].__code__.co_firstlineno == 101
        assert namespace["respond"].__code__.co_firstlineno == 271
    finally:
        sys.modules.pop(MODULE, None)


@pytest.mark.parametrize("fails_at, lines", [
    ("DelegateQueryError", [(25, "<module>"), (197, "ServingClient")]),
    ("DelegateSetupError", [(25, "<module>"), (31, "ServingClient")]),
])
def test_a_failing_decorator_leaves_no_class_and_no_module(standins, monkeypatch, fails_at, lines):
    def handle_errors(**keywords):
        if keywords["error_factory"].__name__ == fails_at:
            raise LookupError("no policy")
        return lambda function: function

    monkeypatch.setattr(grove.viburnum, "handle_errors", handle_errors)
    sys.modules.pop(MODULE, None)
    with pytest.raises(LookupError) as info:
        importlib.import_module(MODULE)
    assert MODULE not in sys.modules
    assert frames(info.value) == lines


@pytest.mark.parametrize("remove, line", [
    (("grove.host", "make_peer"), 11), (("grove.host", "normalize"), 19), (("grove.host", "Delegate"), 7),
])
def test_a_missing_application_name_fails_the_import(standins, remove, line):
    module, name = remove
    delattr(standins[module], name)
    sys.modules.pop(MODULE, None)
    with pytest.raises(ImportError, match=f"cannot import name '{name}'") as info:
        importlib.import_module(MODULE)
    assert frames(info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules


def test_the_patch_needs_telemetry(standins):
    del standins["hostlib"].telemetry
    sys.modules.pop(MODULE, None)
    with pytest.raises(AttributeError, match="telemetry") as info:
        importlib.import_module(MODULE)
    assert frames(info.value) == [(8, "<module>")]


# ---- the constructor and its set-up coroutine ----

def test_constructor_state(ginkgo, client, loop, standins):
    peer = client.peer
    assert {name: getattr(client, name) for name in ("account", "server", "channel", "topic", "mode")} == {
        "account": "acc", "server": "srv", "channel": "ch", "topic": "tp", "mode": "md"}
    assert (client.session_id, client.node_id, client._shut_down) == (None, None, False)
    assert (client.received, client.growth, client.threshold, client.limit) == (0, 2, 1, 1000)
    assert isinstance(client.delegate, standins["grove.host"].Delegate)
    assert client.peer_address == "peer:1"
    assert list(peer.keywords) == ["name", "setup", "config", "loop"]
    assert peer.keywords["name"] == "grove" and peer.keywords["loop"] is loop
    assert peer.keywords["config"] is ginkgo.DEFAULT_CONFIG
    setup = peer.keywords["setup"]
    assert (setup.__name__, setup.__qualname__) == ("setup", "ServingClient.__init__.<locals>.setup")
    assert setup.__code__.co_freevars == ("self",) and setup.__closure__[0].cell_contents is client
    assert setup.__annotations__ == {"return": "Any"} and inspect.iscoroutinefunction(setup)


@pytest.mark.parametrize("config, default", [(None, True), (0, True), ("", True), ([], True), ("mine", False)])
def test_a_false_config_gives_the_default(ginkgo, loop, config, default):
    client = ginkgo.ServingClient("a", "b", "c", "d", "e", config=config)
    assert client.peer.keywords["config"] is (ginkgo.DEFAULT_CONFIG if default else config)


def test_setup_logs_in_subscribes_and_keeps_texts(ginkgo, client, loop):
    other = ginkgo.ServingClient("acc2", "srv2", "x", "y", "z")
    setup = client.peer.keywords["setup"]
    assert setup is not other.peer.keywords["setup"]
    coroutine = setup()
    assert client.session_id is None  # nothing ran yet
    login = loop.run_until_complete(coroutine)
    assert login.server == "srv"
    assert login.calls == [
        ("login", ("acc",), {"retries": 3}),
        ("subscribe", (), {"name": "grove", "fields": {"channel": "ch", "topic": "tp", "mode": "md"},
                           "keys": ["session_id", "node_id"]})]
    assert (client.session_id, client.node_id) == ("41", "node-7")
    assert (other.session_id, other.node_id) == (None, None)


def test_setup_failure_lines(ginkgo, client, loop, monkeypatch):
    class Login:
        def __init__(self, server):
            self.state = {"session_id": 1}

        async def login(self, account, **kwargs):
            pass

        async def subscribe(self, **kwargs):
            pass

    monkeypatch.setattr(ginkgo, "open_login", Login)
    setup = client.peer.keywords["setup"]
    with pytest.raises(KeyError) as info:
        loop.run_until_complete(setup())
    assert frames(info.value, ginkgo) == [(70, "setup")]
    assert (client.session_id, client.node_id) == ("1", None)
    monkeypatch.delattr(ginkgo, "open_login")
    with pytest.raises(NameError, match="name 'open_login' is not defined") as info:
        loop.run_until_complete(setup())
    assert frames(info.value, ginkgo) == [(58, "setup")]


@pytest.mark.parametrize("missing, line", [("Delegate", 50), ("make_peer", 73), ("DEFAULT_CONFIG", 76),
                                           ("asyncio", 77)])
def test_constructor_failure_lines(ginkgo, loop, monkeypatch, missing, line):
    monkeypatch.delattr(ginkgo, missing)
    client = object.__new__(ginkgo.ServingClient)
    with pytest.raises(NameError, match=f"name '{missing}' is not defined") as info:
        raw(ginkgo.ServingClient, "__init__")(client, "a", "b", "c", "d", "e")
    assert frames(info.value, ginkgo) == [(line, "__init__")]
    assert client.mode == "e"  # what was stored before stays
    # Through the class, the decorator reports it as a PackageError.
    with pytest.raises(ulmo.PackageError) as info:
        ginkgo.ServingClient("a", "b", "c", "d", "e")
    assert isinstance(info.value.__context__, NameError)


# ---- the forwarding methods ----

def test_invoke_and_relay_forward_keywords(client):
    assert client.invoke("t") == {"invoked": "t"}
    assert client.invoke("t", x=1, y=2) == {"invoked": "t"}
    assert client.relay("t", "p", z=3) == {"relayed": "t"}
    assert client.delegate.calls == [("invoke", ("t",), {}), ("invoke", ("t",), {"x": 1, "y": 2}),
                                     ("relay", ("t", "p"), {"z": 3})]


ITEM = {"id": 1, "title": "t", "owner": "o", "state": "s", "updated": 9, "other": 0}


@pytest.mark.parametrize("pairs, expected", [
    ([], {}),
    ([("a", ITEM)], {"a": {"id": 1, "title": "t", "owner": "o", "state": "s", "updated": 9}}),
    # A later equal key replaces the earlier record.
    ([("a", ITEM), ("b", ITEM), ("a", {**ITEM, "id": 2})],
     {"a": {"id": 2, "title": "t", "owner": "o", "state": "s", "updated": 9},
      "b": {"id": 1, "title": "t", "owner": "o", "state": "s", "updated": 9}}),
    ({"a": ITEM}.items(), {"a": {"id": 1, "title": "t", "owner": "o", "state": "s", "updated": 9}}),
])
def test_lookup_records(ginkgo, client, pairs, expected):
    client.delegate.lookup = lambda key: types.SimpleNamespace(items=lambda: pairs)
    result = client.lookup("k")
    assert result == expected and list(result) == list(expected)
    assert all(record is not ITEM for record in result.values())
    history = {name: {"id": r["id"], "updated": r["updated"]} for name, r in expected.items()}
    client.delegate.history = lambda **kwargs: types.SimpleNamespace(items=lambda: pairs)
    assert client.history("topic") == history


@pytest.mark.parametrize("pairs, error, text", [
    ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([("a", ITEM, 3)], ValueError, "too many values to unpack (expected 2)"),
    ([()], ValueError, "not enough values to unpack (expected 2, got 0)"),
    ([("a", {"id": 1})], KeyError, "'title'"),
    (5, TypeError, "'int' object is not iterable"),
    ([7], TypeError, "cannot unpack non-iterable int object"),
])
def test_record_failures(ginkgo, client, pairs, error, text):
    answer = types.SimpleNamespace(items=lambda: pairs)
    client.delegate.lookup = lambda key: answer
    with pytest.raises(error) as info:
        raw(ginkgo.ServingClient, "lookup")(client, "k")
    assert str(info.value) == text
    assert frames(info.value, ginkgo) == [(202, "lookup")]
    # The decorator turns it into a PackageError.
    with pytest.raises(ulmo.PackageError) as info:
        client.lookup("k")
    assert isinstance(info.value.__context__, error)


def test_items_runs_at_its_line_and_fails_at_the_return(ginkgo, client):
    seen = []

    def items():
        seen.append(sys._getframe(1).f_lineno)
        raise OSError("items")

    client.delegate.history = lambda **kwargs: types.SimpleNamespace(items=items)
    with pytest.raises(OSError) as info:
        raw(ginkgo.ServingClient, "history")(client, "t")
    assert seen == [222] and frames(info.value, ginkgo) == [(217, "history")]


def test_history_keywords_and_default(client):
    client.history("a")
    client.history("b", 10)
    assert client.delegate.calls == [("history", (), {"topic": "a", "limit": None}),
                                     ("history", (), {"topic": "b", "limit": 10})]


def test_status_and_options_are_normalized(ginkgo, client, monkeypatch):
    assert client.status() == {"state": "ready"} and client.options() == {"retries": 3}
    monkeypatch.delattr(ginkgo, "normalize")
    with pytest.raises(NameError) as info:
        raw(ginkgo.ServingClient, "options")(client)
    assert frames(info.value, ginkgo) == [(231, "options")]


# ---- the delegate-replacing methods ----

@pytest.mark.parametrize("names, selection", [
    ("abc", ["abc"]),
    (("a", "b"), ["a", "b"]),
    ({"a"}, ["a"]),
    ([], []),
    (iter(["x"]), ["x"]),
])
def test_close_with_a_selection_keeps_the_delegate(client, names, selection):
    delegate = client.delegate
    result = client.close(names)
    assert delegate.calls == [("close", (selection,), {})]
    assert client.delegate is delegate
    assert result == {"status": "partial", "detail": f"closed {selection} only"}


def test_close_without_selection_and_reset_replace_the_delegate(ginkgo, client):
    first = client.delegate
    result = client.close()
    assert first.calls == [("close", (None,), {})]
    assert result == {"status": "closed", "detail": "all sessions closed"}
    second = client.delegate
    assert second is not first
    result["status"] = "changed"
    assert client.close(None) == {"status": "closed", "detail": "all sessions closed"}
    third = client.delegate
    reset = client.reset()
    assert third.calls == [("close", (), {})] and client.delegate is not third
    reset["status"] = "changed"
    assert client.reset() == {"status": "reset"}


def test_close_failures(ginkgo, client, monkeypatch):
    delegate = client.delegate
    with pytest.raises(TypeError, match="'int' object is not iterable") as info:
        raw(ginkgo.ServingClient, "close")(client, 5)
    assert frames(info.value, ginkgo) == [(245, "close")] and delegate.calls == []
    monkeypatch.delattr(ginkgo, "Delegate")
    for name, args, line in (("close", (None,), 250), ("reset", (), 260)):
        with pytest.raises(NameError) as info:
            raw(ginkgo.ServingClient, name)(client, *args)
        assert frames(info.value, ginkgo) == [(line, name)]
    # The delegate was told to act, but is not replaced.
    assert client.delegate is delegate and len(delegate.calls) == 2


# ---- the progress report ----

@pytest.mark.parametrize("state, message, text, threshold", [
    # counter below the threshold: nothing
    ((0, 1, 2, 10), {"kind": "x"}, None, 1),
    # equal: the report; the counter is the one read after the update
    ((1, 1, 2, 10), {"kind": "x"}, "progress: 1 messages, last x at N", 2),
    ((3, 2, 3, 10), {}, "progress: 3 messages, last unknown at N", 6),
    # the threshold reaching the limit
    ((5, 5, 2, 10), {"kind": "x"}, "progress: 5 messages, last x at N (limit reached)", 10),
    # a targeted kind asks for its target
    ((1, 1, 2, 10), {"kind": "invoke", "target": "T"}, "progress: 1 messages, last invoke on T at N", 2),
    ((1, 1, 2, 10), {"kind": "relay"}, "progress: 1 messages, last relay on ? at N", 2),
])
def test_report_progress(client, printed, state, message, text, threshold):
    client.received, client.threshold, client.growth, client.limit = state
    client.node_id = "N"
    assert client.report_progress(message) is None
    assert printed == ([] if text is None else [text])
    assert client.threshold == threshold


def test_report_progress_failures(ginkgo, client, printed):
    client.received, client.threshold = "a", 1
    with pytest.raises(TypeError, match="'<' not supported between instances of 'str' and 'int'") as info:
        client.report_progress({})
    assert frames(info.value, ginkgo) == [(102, "report_progress")]
    client.received, client.growth = 1, None
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \*=: 'int' and 'NoneType'") as info:
        client.report_progress({})
    assert frames(info.value, ginkgo) == [(104, "report_progress")] and client.threshold == 1
    client.growth = 2
    with pytest.raises(TypeError, match="unhashable type: 'list'") as info:
        client.report_progress({"kind": []})
    assert frames(info.value, ginkgo) == [(111, "report_progress")] and client.threshold == 2


# ---- the small coroutines ----

def test_shutdown_runs_once(ginkgo, client, loop, monkeypatch):
    peer, delegate = client.peer, client.delegate
    coroutine = client.shutdown()
    assert client._shut_down is False  # not started
    assert loop.run_until_complete(coroutine) is None
    assert client._shut_down is True and client.delegate is not delegate and delegate.calls == [("close", (), {})]
    assert events(peer, "close") == [("close", (), {})]
    replaced = client.delegate
    assert loop.run_until_complete(client.shutdown()) is None
    assert client.delegate is replaced and len(events(peer, "close")) == 1


def test_shutdown_passes_the_timeout_and_swallows_exceptions(ginkgo, client, loop, monkeypatch):
    seen = []

    async def wait_for(awaitable, timeout):
        seen.append(timeout)
        await awaitable
        raise asyncio.TimeoutError()

    monkeypatch.setattr(ginkgo, "asyncio", types.SimpleNamespace(wait_for=wait_for))
    assert loop.run_until_complete(client.shutdown(0.5)) is None
    del client._shut_down  # missing counts as False
    assert loop.run_until_complete(client.shutdown()) is None
    assert seen == [0.5, 5.0]
    monkeypatch.delattr(ginkgo, "asyncio")
    client._shut_down = False
    assert loop.run_until_complete(client.shutdown()) is None  # the NameError is an Exception too


class Stop(BaseException):
    pass


def test_shutdown_lets_base_exceptions_through(ginkgo, client, loop):
    client.peer.close = lambda: raising(Stop())
    with pytest.raises(Stop) as info:
        loop.run_until_complete(raw(ginkgo.ServingClient, "shutdown")(client))
    assert frames(info.value, ginkgo) == [(91, "shutdown")]


def test_async_context(ginkgo, client, loop):
    async def use():
        async with client as entered:
            assert entered is client
        return await client.__aexit__(1, 2, 3)

    assert loop.run_until_complete(use()) is None
    assert events(client.peer, "close") == [("close", (), {})]
    assert client._shut_down is True


def test_aexit_lets_go_of_its_extra_arguments_at_once(ginkgo, client, loop):
    extra = type("Extra", (), {})()
    alive = weakref.ref(extra)
    coro = client.__aexit__(extra, 2, 3)
    del extra
    assert alive() is None  # gone when the coroutine is made, before it runs
    assert loop.run_until_complete(coro) is None
    assert events(client.peer, "close") == [("close", (), {})]


def test_stop_and_respond(ginkgo, client, loop):
    delegate = client.delegate
    assert loop.run_until_complete(client.respond({"r": 1})) is None
    assert loop.run_until_complete(client.stop()) is None
    assert client.delegate is not delegate
    assert client.peer.events == [("send", ({"r": 1},), {}), ("close", (), {})]
    client.reset = Fails(RuntimeError("reset"))
    with pytest.raises(ulmo.PackageError):
        loop.run_until_complete(client.stop())
    assert len(events(client.peer, "close")) == 1  # the second delegate is never called


@pytest.mark.parametrize("config, default", [(None, True), (0, True), ({}, True), ("mine", False)])
def test_connect(ginkgo, loop, config, default):
    made = loop.run_until_complete(ginkgo.connect("a", "b", "c", "d", "e", config=config))
    assert isinstance(made, ginkgo.ServingClient) and made.mode == "e"
    assert made.peer.keywords["config"] is (ginkgo.DEFAULT_CONFIG if default else config)
    assert made.peer.events == [("start", (), {})]


def test_connect_runs_nothing_until_awaited(ginkgo, loop, monkeypatch):
    made = []
    monkeypatch.setattr(ginkgo, "ServingClient", lambda *args, **kwargs: made.append(args))
    coroutine = ginkgo.connect("a", "b", "c", "d", "e")
    assert made == []
    coroutine.close()
    with pytest.raises(ulmo.PackageError) as info:
        loop.run_until_complete(ginkgo.connect("a", "b", "c", "d", "e"))
    assert isinstance(info.value.__context__, AttributeError)  # None has no peer
    assert frames(info.value.__context__, ginkgo) == [(303, "connect")]


# ---- the serving loop ----

class Unkinded(dict):
    """A message whose kind lookup raises (KeyError unless told otherwise)."""

    error = KeyError

    def pop(self, key, *default):
        if key == "kind":
            raise self.error(key)
        return super().pop(key, *default)


class Unreadable(Unkinded):
    error = ValueError


def serve(client, loop, script):
    client.peer.script = list(script)
    return loop.run_until_complete(client.serve())


def test_serving_loop(ginkgo, client, loop, printed, monkeypatch, standins):
    """One scripted run through every way a message can go."""
    calls = client.delegate.calls  # every delegate, the replacements too, records here

    def make_delegate():
        delegate = standins["grove.host"].Delegate()
        delegate.calls = calls
        return delegate

    monkeypatch.setattr(ginkgo, "Delegate", make_delegate)
    client.limit = 3
    client.node_id = "N"
    script = [
        None,                                                           # skipped, not counted
        {"kind": "invoke", "target": "t", "x": 1, "id": 7},             # id and target are taken out
        Unkinded(id=8),                                                 # reported, skipped
        {"kind": "lookup", "key": "k"},
        {"kind": "status"},                                             # past the limit: not counted
        {"kind": "relay", "target": "t", "payload": "p"},
        {"kind": "close", "names": "n"},
        {"kind": "reset"},
        {"kind": "history", "topic": "a", "limit": 2},
        {"kind": "options"},
        {"kind": "what", "n": 1},                                        # unknown: reported once, loop ends
        {"kind": "invoke", "target": "never"},
    ]
    assert serve(client, loop, script) is None
    peer = client.peer
    assert client.received == 3
    assert printed == ["progress: 1 messages, last invoke on t at N",
                       "progress: 2 messages, last unknown at N (limit reached)"]
    sent = [e[1][0] for e in events(peer, "send")]
    assert [r["kind"] for r in sent] == ["invoke", "lookup", "status", "relay", "close", "reset", "history",
                                        "options"]
    assert all(r["node_id"] == "N" for r in sent)
    assert events(peer, "notify") == [
        ("notify", ("warning", "missing-kind"), {"text": "message without a kind: {}"}),
        ("notify", ("warning", "unknown-kind"), {"text": "unknown kind what in message {'n': 1}"})]
    assert peer.events[-1] == ("close", (), {}) and len(events(peer, "close")) == 1
    assert len(events(peer, "receive")) == 11
    assert client._shut_down is True and peer.script == [{"kind": "invoke", "target": "never"}]
    # reset and the clean-up each close the delegate and replace it
    assert calls == [("invoke", ("t",), {"x": 1}), ("lookup", ("k",), {}), ("relay", ("t", "p"), {}),
                     ("close", (["n"],), {}), ("close", (), {}), ("history", (), {"topic": "a", "limit": 2}),
                     ("close", (), {})]


def test_stop_kind_ends_the_loop(client, loop):
    delegate = client.delegate
    assert serve(client, loop, [{"kind": "stop"}, {"kind": "status"}]) is None
    peer = client.peer
    # stop closes the peer, and the clean-up closes it once more
    assert [e[0] for e in peer.events] == ["receive", "close", "close"]
    assert delegate.calls == [("close", (), {})] and events(peer, "send") == []
    assert peer.script == [{"kind": "status"}]


@pytest.mark.parametrize("breaks, error, line", [
    (lambda c: setattr(c.delegate, "invoke", Fails(OSError("delegate"))), ulmo.PackageError, 153),
    (lambda c: setattr(c, "respond", Fails(OSError("respond"))), OSError, 181),
    (lambda c: setattr(c, "invoke", lambda *a, **k: "no item assignment"), TypeError, 179),
    (lambda c: setattr(c, "limit", None), TypeError, 135),
    (lambda c: setattr(c.peer, "receive", lambda: raising(OSError("receive"))), OSError, 131),
    # Only a KeyError of the kind lookup is reported and skipped.
    (lambda c: setattr(c.peer, "script", [Unreadable()]), ValueError, 141),
])
def test_a_failure_still_runs_the_clean_up_once(ginkgo, client, loop, breaks, error, line):
    client.peer.script = [{"kind": "invoke", "target": "t"}]
    breaks(client)
    with pytest.raises(ulmo.PackageError) as info:
        loop.run_until_complete(client.serve())
    # A method's own failure arrives as its PackageError; the loop's, as the
    # serving loop's PackageError made from it.
    failure = info.value if error is ulmo.PackageError else info.value.__context__
    assert isinstance(failure, error)
    assert (line, "serve") in frames(failure)
    assert events(client.peer, "close") == [("close", (), {})]
    assert client._shut_down is True


def test_the_clean_up_sees_the_failure_and_its_own_failure_wins(ginkgo, client, loop):
    seen = []

    async def shutdown():
        seen.append(sys.exc_info()[1])
        raise LookupError("clean-up")

    client.shutdown = shutdown
    client.peer.receive = lambda: raising(OSError("receive"))
    with pytest.raises(LookupError) as info:
        loop.run_until_complete(raw(ginkgo.ServingClient, "serve")(client))
    assert isinstance(seen[0], OSError) and info.value.__context__ is seen[0]
    assert frames(info.value, ginkgo) == [(183, "serve")]


def test_cancellation_runs_the_clean_up(ginkgo, client, loop):
    gate = asyncio.Event()

    async def receive():
        await gate.wait()

    client.peer.receive = receive

    async def main():
        task = asyncio.ensure_future(client.serve())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    loop.run_until_complete(main())
    assert events(client.peer, "close") == [("close", (), {})]


def test_no_leak(ginkgo, loop, no_leak, monkeypatch):
    # Stand-ins that keep nothing of what they are given.
    monkeypatch.setattr(ginkgo, "print_info", lambda text: None)
    monkeypatch.setattr(ginkgo, "normalize", dict)

    def construct_and_serve():
        client = ginkgo.ServingClient("a", "b", "c", "d", "e")
        loop.run_until_complete(client.peer.keywords["setup"]())
        client.limit = 2
        client.peer.script = [None, {"kind": "invoke", "target": "t", "x": 1}, Unkinded(),
                              {"kind": "lookup", "key": "k"}, {"kind": "close", "names": ["a"]},
                              {"kind": "history", "topic": "t"}, {"kind": "status"}, {"kind": "nothing"}]
        loop.run_until_complete(client.serve())

    def failing_serve():
        client = ginkgo.ServingClient("a", "b", "c", "d", "e")
        client.peer.script = [{"kind": "lookup"}]
        client.delegate.lookup = Fails(OSError("x"))
        try:
            loop.run_until_complete(client.serve())
        except ulmo.PackageError:
            pass

    no_leak(construct_and_serve)
    no_leak(failing_serve)
    no_leak(lambda: loop.run_until_complete(ginkgo.connect("a", "b", "c", "d", "e")))

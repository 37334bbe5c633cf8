"""grove.tamarack: MessageChannel's send() and receive() over a recording
channel, through yew's pack, chunk_rows and unpack, and the module's import
and class statement."""
import __future__
import asyncio
import importlib
import inspect
import json
import sys
import traceback
import types
import typing

import pytest

import grove
from runtime.twins import drive

MODULE = "grove.tamarack"


# ---- helpers and fixtures ----

@pytest.fixture
def tamarack(standins, fresh_import):
    """grove.tamarack imported anew while the stand-ins are installed (its
    Channel base is the stand-in's)."""
    importlib.import_module("grove.yew")
    return fresh_import()


def frames(tamarack, exc):
    """(line, name) of each traceback entry of tamarack's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == tamarack.__file__]


def receive(tamarack, items):
    """What receive() gives for these items, and the channel."""
    channel = tamarack.MessageChannel(items)
    return asyncio.run(channel.receive()), channel


def rows(tamarack, message):
    """The rows send() sends for `message`."""
    channel = tamarack.MessageChannel()
    asyncio.run(channel.send(message))
    return channel.pieces.sent


class Unpack:
    """A recording stand-in for yew's unpack: each payload lands in
    `payloads` and a new dict comes back."""

    def __init__(self):
        self.payloads = []

    def __call__(self, payload):
        self.payloads.append(payload)
        return {"unpacked": len(self.payloads)}


@pytest.fixture
def unpacked(tamarack, monkeypatch):
    recorder = Unpack()
    monkeypatch.setattr(tamarack, "unpack", recorder)
    return recorder


def part(index, count, body="x", head="h", label="l"):
    return f"{head}\x1f{index}\x1f{count}\x1f{label}\x1f{body}"


# ---- the module and its class ----

def test_module_globals(tamarack, standins):
    import grove.yew as yew
    assert tamarack.__doc__ is None and tamarack.__cached__ is None
    assert tamarack.__spec__.origin == tamarack.__file__ and tamarack.__spec__.has_location is True
    assert tamarack.__file__.endswith("grove/tamarack.py")
    assert tamarack.annotations is __future__.annotations
    assert tamarack.json is json and (tamarack.Any, tamarack.Optional) == (typing.Any, typing.Optional)
    assert tamarack.Channel is standins["grove.host"].Channel
    assert (tamarack.chunk_rows, tamarack.pack, tamarack.unpack) == (yew.chunk_rows, yew.pack, yew.unpack)
    assert (tamarack.SEPARATOR, tamarack.BYTES_SEPARATOR) == ("\x1f", b"\x1f")
    own = [name for name in vars(tamarack) if not name.startswith("__")]
    assert own == ["annotations", "json", "Any", "Optional", "Channel", "chunk_rows", "pack", "unpack", "SEPARATOR",
                   "BYTES_SEPARATOR", "MessageChannel"]


@pytest.mark.parametrize("module, name, line", [("grove.host", "Channel", 6), ("grove.yew", "unpack", 7)])
def test_import_needs_its_names(tamarack, monkeypatch, module, name, line):
    monkeypatch.delattr(sys.modules[module], name)
    monkeypatch.delitem(sys.modules, MODULE)
    with pytest.raises(ImportError, match=f"cannot import name '{name}'") as info:
        importlib.import_module(MODULE)
    assert frames(tamarack, info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules


def test_class(tamarack):
    cls = tamarack.MessageChannel
    assert cls.__bases__ == (tamarack.Channel,) and type(cls) is type
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("MessageChannel", "MessageChannel", MODULE)
    assert [name for name in vars(cls) if name != "__doc__"] == ["__module__", "send", "receive"]
    for name, line, signature, annotations in [
            ("send", 17, "(self, message: 'Any') -> 'None'", {"message": "Any", "return": "None"}),
            ("receive", 30, "(self) -> 'Optional[Any]'", {"return": "Optional[Any]"})]:
        method = vars(cls)[name]
        assert inspect.iscoroutinefunction(method) and method.__qualname__ == f"MessageChannel.{name}"
        assert (method.__code__.co_firstlineno, method.__code__.co_flags) == (line, 0x1000083)
        assert str(inspect.signature(method)) == signature and method.__annotations__ == annotations
    channel = cls()
    coro = channel.receive()
    assert inspect.getcoroutinestate(coro) == "CORO_CREATED" and coro.__qualname__ == "MessageChannel.receive"
    coro.close()


class Meta(type):
    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        return Meta.space


class Entries:
    """A base that stands for the channel through __mro_entries__."""

    def __init__(self, base):
        self.base = base

    def __mro_entries__(self, bases):
        return (self.base,)


def test_class_statement_bases(tamarack, standins, fresh_import):
    host = standins["grove.host"]
    original = host.Channel
    host.Channel = Entries(original)
    module = fresh_import()
    assert module.MessageChannel.__bases__ == (original,)
    assert module.MessageChannel.__orig_bases__ == (host.Channel,)
    assert "__orig_bases__" not in vars(tamarack.MessageChannel)

    Meta.space = set()
    host.Channel = Meta("Based", (), {})
    with pytest.raises(TypeError, match=r"^Meta\.__prepare__\(\) must return a mapping, not set$") as info:
        fresh_import()
    assert frames(tamarack, info.value) == [(13, "<module>")]


# ---- receive: control items ----

def test_receive_from_an_empty_source(tamarack):
    got, channel = receive(tamarack, [])
    assert got is None and channel.controls == []


def test_receive_answers_a_ping(tamarack):
    got, channel = receive(tamarack, ['{"type": "ping", "n": 1}', part(0, 1, "")])
    assert got == {"type": "ping", "n": 1} and channel.controls == [("pong", {"ok": True})]
    channel.controls[0][1]["ok"] = False
    assert receive(tamarack, ['{"type": "ping"}'])[1].controls == [("pong", {"ok": True})]


@pytest.mark.parametrize("control", ['{"type": "pong"}', '{"n": 1}', '{not json', '{"type": "ping"'])
def test_receive_skips_other_control_items(tamarack, control):
    got, channel = receive(tamarack, [control, part(0, 1, "")])
    assert got == {"channel": "l", "id": "h"} and channel.controls == []


def test_receive_skips_a_control_item_without_get(tamarack, monkeypatch):
    monkeypatch.setattr(tamarack, "json", types.SimpleNamespace(loads=lambda text: [1, 2],
                                                                JSONDecodeError=json.JSONDecodeError))
    got, channel = receive(tamarack, ['{"type": "ping"}', part(0, 1, "")])
    assert got == {"channel": "l", "id": "h"} and channel.controls == []


def test_receive_control_failures(tamarack, monkeypatch):
    def loads(text):
        raise KeyError("loads")

    monkeypatch.setattr(tamarack, "json", types.SimpleNamespace(loads=loads, JSONDecodeError=json.JSONDecodeError))
    with pytest.raises(KeyError) as info:
        receive(tamarack, ['{"type": "ping"}'])
    assert frames(tamarack, info.value) == [(116, "receive"), (48, "receive")]


def test_receive_ignores_a_failing_reply(tamarack):
    class Failing(tamarack.MessageChannel):
        async def send_control(self, kind, data=None):
            raise ConnectionError("gone")

    assert asyncio.run(Failing(['{"type": "ping"}']).receive()) == {"type": "ping"}

    class Cancelled(tamarack.MessageChannel):
        async def send_control(self, kind, data=None):
            raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(Cancelled(['{"type": "ping"}']).receive())


# ---- receive: the parts of a message ----

@pytest.mark.parametrize("item", ["a\x1fb\x1fc\x1fd", "a\x1fb", b"raw", "plain text", "[1, 2]"])
def test_receive_hands_other_items_whole_to_unpack(tamarack, unpacked, item):
    got, _ = receive(tamarack, [item])
    assert got == {"unpacked": 1}
    assert unpacked.payloads == [item if isinstance(item, bytes) else item.encode()]


def test_receive_splits_at_most_four_times(tamarack, unpacked):
    # Six fields are five: the payload keeps its separators.
    assert receive(tamarack, [part(0, 1, "a\x1fb")])[0] == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == [b"a\x1fb"]


def test_receive_a_one_part_message(tamarack, unpacked):
    assert receive(tamarack, [part(0, 1, "")])[0] == {"channel": "l", "id": "h"} and unpacked.payloads == []
    assert receive(tamarack, [b"h\x1f0\x1f1\x1fl\xc3\xa9\x1f"])[0] == {"channel": "lé", "id": "h"}
    assert receive(tamarack, [part(0, 1, "body")])[0] == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == [b"body"]


@pytest.mark.parametrize("order", [[0, 1, 2], [2, 1, 0], [1, 2, 0]])
def test_receive_places_parts_by_index(tamarack, unpacked, order):
    items = [part(i, 3, body) for i, body in zip(order, [f"<{i}>" for i in order])]
    assert receive(tamarack, items)[0] == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == [b"<0><1><2>"]


def test_receive_collects_messages_apart(tamarack, unpacked):
    items = [part(0, 2, "a0", head="a"), part(1, 2, "b1", head="b"), part(0, 2, "l0", label="other", head="a"),
             part(1, 2, "a1", head="a")]
    assert receive(tamarack, items)[0] == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == [b"a0a1"]


def test_receive_joins_bytes_parts(tamarack, unpacked):
    items = [b"h\x1f1\x1f2\x1fl\x1f\xff", b"h\x1f0\x1f2\x1fl\x1f\x00"]
    assert receive(tamarack, items)[0] == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == [b"\x00\xff"]


@pytest.mark.parametrize("item", [part("x", 2), part(0, "two"), part(0, "1.5"), part(0, 10 ** 9), part(0, 65537)])
def test_receive_skips_parts_it_cannot_place(tamarack, unpacked, item):
    # A count that is no integer, or above 65 536, is skipped: nothing is
    # set aside for it.
    got, _ = receive(tamarack, [item, part(0, 1, "")])
    assert got == {"channel": "l", "id": "h"} and unpacked.payloads == []


def test_receive_takes_the_largest_count(tamarack, unpacked):
    # 65 536 parts are set aside (the last index is placed, the next is out
    # of range); one more is skipped.
    with pytest.raises(IndexError):
        receive(tamarack, [part(65535, 65536), part(65536, 65536)])
    assert receive(tamarack, [part(65535, 65537), part(65536, 65537)])[0] is None


def receive_at_once(tamarack, items):
    """What receive() gives for these items, from a stream that never
    suspends (so that many pieces take no event loop's rounds)."""
    channel = tamarack.MessageChannel()
    channel.pieces = Immediate(items)
    return drive(channel.receive())


@pytest.mark.parametrize("order", ["in order", "reversed"])
def test_receive_the_most_parts(tamarack, unpacked, order):
    # Each piece costs the same however many its message has: 65 536
    # one-character parts reassemble at once.
    bodies = [chr(0x100 + (i * 7919) % 4093) for i in range(65536)]
    items = [part(i, 65536, body) for i, body in enumerate(bodies)]
    if order == "reversed":
        items.reverse()
    assert receive_at_once(tamarack, items) == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == ["".join(bodies).encode()]


def test_receive_a_part_sent_twice(tamarack, unpacked):
    # A second piece for a filled index replaces it and fills nothing: the
    # message waits for its last part.
    items = [part(0, 3, "a"), part(1, 3, "b"), part(1, 3, "B"), part(0, 3, "A")]
    assert receive_at_once(tamarack, items) is None and unpacked.payloads == []
    assert receive_at_once(tamarack, items + [part(2, 3, "c")]) == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == [b"ABc"]


def test_receive_a_count_too_negative_for_a_list(tamarack, unpacked):
    # [None] * count fails for a message being collected too.
    with pytest.raises(OverflowError, match="^cannot fit 'int' into an index-sized integer$") as info:
        receive_at_once(tamarack, [part(0, 2), part(1, -10 ** 30)])
    assert frames(tamarack, info.value) == [(116, "receive"), (100, "receive")]


def test_receive_compares_other_pieces_with_none(tamarack, unpacked):
    # A piece that is no exact str takes part in `None in collected` by its
    # own __eq__, as the line says.
    compared = []

    class Piece(str):
        def __eq__(self, other):
            compared.append(str(self))
            return other is None or str.__eq__(self, other)

        __hash__ = str.__hash__

    class Item:
        def __init__(self, index, body):
            self.fields = ["h", str(index), "2", "l", Piece(body)]

        def split(self, separator, maxsplit):
            return self.fields

    assert receive_at_once(tamarack, [Item(0, "a"), Item(1, "b")]) is None
    assert compared == ["a", "a"] and unpacked.payloads == []


@pytest.mark.parametrize("item", [part(2, 2), part(-1, 2), part(0, 0, head="z"), part(5, -3, head="z")])
def test_receive_refuses_an_index_out_of_range(tamarack, unpacked, item):
    with pytest.raises(IndexError, match="^list assignment index out of range$") as info:
        receive(tamarack, [part(0, 2), item])
    assert frames(tamarack, info.value) == [(116, "receive"), (101, "receive")]


def test_receive_failures(tamarack, unpacked):
    with pytest.raises(AttributeError) as info:
        receive(tamarack, [42])
    assert frames(tamarack, info.value) == [(116, "receive"), (69, "receive")]


# What a peer sends that cannot make a message is dropped, and reading goes
# on: pieces of one message that mix bytes and text (they do not join; the
# message starts afresh), a head or label that is no UTF-8.
@pytest.mark.parametrize("items, payload", [
    ([part(0, 2, "s"), b"h\x1f1\x1f2\x1fl\x1fb", part(1, 2, "t"), part(0, 2, "u")], b"ut"),
    ([b"h\x1f1\x1f2\x1fl\x1fb", part(0, 2, "s"), b"h\x1f0\x1f2\x1fl\x1fa", b"h\x1f1\x1f2\x1fl\x1fz"], b"az"),
    ([b"\xff\x1f0\x1f1\x1fl\x1fb", b"h\x1f0\x1f1\x1f\xff\x1fb", part(0, 1, "ok")], b"ok"),
    ([b"\xff\x1f0\x1f2\x1fl\x1fa", part(1, 2, "b"), part(0, 2, "a")], b"ab"),
], ids=["bytes joined to text", "text joined to bytes", "undecodable one-part", "undecodable part"])
def test_receive_drops_what_makes_no_message(tamarack, unpacked, items, payload):
    assert receive(tamarack, items)[0] == {"unpacked": 1, "channel": "l"}
    assert unpacked.payloads == [payload]


# A message that takes no item (the label is set on it) is skipped like a
# control item without get, for a message of one part or of several.
@pytest.mark.parametrize("value", [5, [1], "text", None])
@pytest.mark.parametrize("items", [[part(0, 1, "x")], [part(1, 2, "y"), part(0, 2, "x")]], ids=["one part", "parts"])
def test_receive_skips_a_message_that_takes_no_item(tamarack, monkeypatch, value, items):
    results = [value, {"second": True}]
    monkeypatch.setattr(tamarack, "unpack", lambda payload: results.pop(0))
    assert receive(tamarack, items + [part(0, 1, "z")])[0] == {"second": True, "channel": "l"}
    assert results == []


def test_receive_needs_an_asynchronous_source(tamarack):
    channel = tamarack.MessageChannel()
    channel.pieces = [1]
    with pytest.raises(TypeError, match="^'async for' requires an object with __aiter__ method, got list$") as info:
        asyncio.run(channel.receive())
    assert frames(tamarack, info.value) == [(116, "receive"), (44, "receive")]


# ---- send ----

def text(length):
    """A text that compresses little, so that its packed form needs many rows."""
    return "".join(chr(0x100 + (i * 7919) % 4093) for i in range(length))


def test_send_rows(tamarack):
    import grove.yew as yew
    message = {"id": 7, "channel": "news", "text": text(3000)}
    sent = rows(tamarack, message)
    assert sent == yew.chunk_rows(yew.pack(message), "news", "7") and len(sent) > 1
    assert rows(tamarack, {"x": 1}) == yew.chunk_rows(yew.pack({"x": 1}), "default", "message")


def test_send_stops_at_a_failing_piece(tamarack):
    channel = tamarack.MessageChannel()
    channel.pieces.fail, channel.pieces.fail_after = ConnectionError("gone"), 1
    with pytest.raises(ConnectionError) as info:
        asyncio.run(channel.send({"text": text(5000)}))
    assert info.value is channel.pieces.fail and len(channel.pieces.sent) == 1
    assert frames(tamarack, info.value) == [(28, "send"), (26, "send")]


def test_send_without_pieces(tamarack, monkeypatch):
    monkeypatch.setattr(tamarack, "chunk_rows", lambda payload, label, head: [])
    channel = tamarack.MessageChannel()
    del channel.pieces
    assert asyncio.run(channel.send({})) is None
    monkeypatch.setattr(tamarack, "chunk_rows", lambda payload, label, head: 5)
    with pytest.raises(TypeError, match="^'int' object is not iterable$") as info:
        asyncio.run(channel.send({}))
    assert frames(tamarack, info.value) == [(24, "send")]


def test_send_head_is_text(tamarack, monkeypatch):
    monkeypatch.setattr(tamarack, "pack", lambda message: "payload")

    class Head:
        def __str__(self):
            return "made"

    class Bad:
        def __str__(self):
            return 5

    assert rows(tamarack, {"id": Head()})[0].startswith("made\x1f")
    with pytest.raises(TypeError, match="^__str__ returned non-string \\(type int\\)$") as info:
        rows(tamarack, {"id": Bad()})
    assert frames(tamarack, info.value) == [(22, "send")]


# ---- send and receive together ----

@pytest.mark.parametrize("order", ["in order", "reversed", "as bytes"])
def test_round_trip(tamarack, order):
    message = {"id": "m1", "text": text(2500), "values": [1, 2.5, None, {"k": b"v"}]}
    sent = rows(tamarack, message)
    items = {"in order": sent, "reversed": sent[::-1], "as bytes": [row.encode() for row in sent]}[order]
    got, _ = receive(tamarack, items)
    assert got == message | {"channel": "default"}


# ---- leaks ----

class Immediate:
    """A piece stream that never suspends, for driving the coroutines by
    hand."""

    def __init__(self, items):
        self.items = items
        self.sent = []

    def __aiter__(self):
        return self._stream()

    async def _stream(self):
        for item in self.items:
            yield item

    async def send_piece(self, piece):
        self.sent.append(piece)


def test_no_leak(tamarack, no_leak, monkeypatch):
    monkeypatch.setattr(tamarack, "unpack", lambda payload: {"payload": payload})
    monkeypatch.setattr(tamarack, "pack", lambda message: "p" * 3000)

    class Answering(tamarack.MessageChannel):
        async def send_control(self, kind, data=None):
            pass

    def run(items):
        channel = Answering()
        channel.pieces = Immediate(items)
        try:
            return drive(channel.receive())
        except Exception:
            return None

    def action():
        channel = Answering()
        channel.pieces = Immediate([])
        drive(channel.send({"id": 1}))
        run(channel.pieces.sent[::-1])
        run(['{"type": "ping"}'])
        run(['{bad', part(0, 1, "")])
        run([part(0, 2), part(-1, 2)])
        run([part(0, "x"), part(0, 10 ** 6), b"raw"])
        run([b"\xff\x1f0\x1f1\x1fl\x1fb", part(0, 1, "")])

    no_leak(action)


def test_no_leak_collecting_parts(tamarack, no_leak, monkeypatch):
    monkeypatch.setattr(tamarack, "unpack", lambda payload: [payload] if payload == b"list" else {"payload": payload})

    class Piece(str):
        pass

    class Item:
        def __init__(self, index, count, body):
            self.fields = ["h", str(index), str(count), "l", body]

        def split(self, separator, maxsplit):
            return self.fields

    def run(items):
        try:
            return receive_at_once(tamarack, items)
        except Exception:
            return None

    def action():
        run([part(2, 3, "c"), part(0, 3, "a"), part(0, 3, "A"), part(1, 3, "b")])
        run([part(0, 2, "a"), part(1, 2, b"b")])
        run([Item(0, 2, "a"), Item(1, 2, Piece("b"))])
        run([Item(0, 2, "a"), Item(1, 2, None), Item(0, 2, "z")])
        run([part(0, 2, "a"), b"h\x1f1\x1f2\x1fl\x1fb", part(1, 2, "li"), part(0, 2, "st"), part(0, 1, "list")])

    no_leak(action)

"""grove.yew: the transport encoding (pack, unpack and their walkers and
hooks), chunk_rows, the typed-tree encoder and decoder with the float-token
walkers, guarded(), and the module's import."""
import __future__
import asyncio
import base64
import dataclasses
import datetime
import decimal
import importlib
import inspect
import math
import random
import struct
import sys
import tracemalloc
import traceback
import types
import typing

import lz4.frame
import msgpack
import pytest

from runtime.twins import drive

MODULE = "grove.yew"
MAX_UNPACKED = 64 * 1024 * 1024
MAX_PACKED = 89_489_496          # characters: the longest text of MAX_UNPACKED bytes
CEILING = 256 * 1024 * 1024      # the memory a peer text may cost unpack, whatever it holds


# ---- helpers and fixtures ----

@pytest.fixture
def yew(standins, fresh_import):
    """grove.yew imported anew while the stand-ins are installed, so that its
    hosttypes and nodes globals are the stand-ins."""
    return fresh_import()


@pytest.fixture
def ht(standins):
    """The stand-in hosttypes module (yew reads its attributes at each call)."""
    return standins["hosttypes"]


@pytest.fixture
def nodes(standins):
    return standins["hosttypes.nodes"]


def frames(yew, exc):
    """(line, name) of each traceback entry of yew's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == yew.__file__]


def moment(ht, zone="Asia/Tokyo", micro=6):
    return ht.DateTime(datetime.datetime(2024, 1, 2, 3, 4, 5, micro), ht.timezone(zone))


def nested(kind, depth):
    value = kind()
    for _ in range(depth):
        value = kind((value,))
    return value


# ---- the module ----

def test_module_globals(yew, standins):
    assert yew.__doc__ is None and yew.__cached__ is None
    assert yew.__spec__.origin == yew.__file__ and yew.__spec__.has_location is True
    assert yew.__file__.endswith("grove/yew.py")
    assert yew.annotations is __future__.annotations
    assert (yew.base64, yew.msgpack, yew.math, yew.lz4) == (base64, msgpack, math, lz4)
    assert yew.hosttypes is standins["hosttypes"] and yew.nodes is standins["hosttypes.nodes"]
    assert (yew.Any, yew.Callable, yew.Optional) == (typing.Any, typing.Callable, typing.Optional)
    assert yew.dataclass is dataclasses.dataclass
    functions = ["to_tagged", "from_tagged", "pack_default", "unpack_ext", "prepare", "restore", "pack", "unpack",
                 "chunk_rows", "tokenize_floats", "untokenize_floats", "encode_tree", "decode_tree", "tree_to_plain",
                 "plain_to_tree", "guarded"]
    own = [name for name in vars(yew) if not name.startswith("__")]
    assert own == ["annotations", "base64", "msgpack", "hosttypes", "lz4", "nodes", "Any", "Callable", "Optional",
                   "dataclass", "math", "RowFormat", *functions]
    assert importlib.import_module(MODULE) is yew


def test_import_fails_without_math(yew, monkeypatch):
    monkeypatch.setitem(sys.modules, "math", None)
    monkeypatch.delitem(sys.modules, MODULE)
    with pytest.raises(ImportError) as info:
        importlib.import_module(MODULE)
    assert frames(yew, info.value) == [(10, "<module>")]
    assert MODULE not in sys.modules


def test_row_format_class(yew):
    cls = yew.RowFormat
    assert dataclasses.is_dataclass(cls) and type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("RowFormat", "RowFormat", MODULE)
    assert list(vars(cls))[:4] == ["__module__", "__annotations__", "head", "separator"]
    assert cls.__annotations__ == {"head": "str", "separator": "str"}
    assert list(cls.__annotations__) == ["head", "separator"]
    assert cls() == cls("chunk", "\x1f")


@pytest.mark.parametrize("name, line, flags, signature", [
    ("to_tagged", 20, 0x1000003, "(value: 'Any') -> 'Any'"),
    ("from_tagged", 31, 0x1000003, "(value)"),
    ("pack_default", 41, 0x1000003, "(value)"),
    ("unpack_ext", 48, 0x1000003, "(code, data)"),
    ("prepare", 53, 0x1000003, "(value)"),
    ("restore", 73, 0x1000003, "(value)"),
    ("pack", 90, 0x1000003, "(value: 'Any') -> 'str'"),
    ("unpack", 93, 0x1000003, "(data: 'str | bytes') -> 'Any'"),
    ("chunk_rows", 99, 0x1000003, "(sequence: 'str', label: 'str', head: 'Optional[str]') -> 'list[str]'"),
    ("tokenize_floats", 122, 0x1000003, "(value: 'Any') -> 'Any'"),
    ("untokenize_floats", 154, 0x1000003, "(value)"),
    ("encode_tree", 181, 0x1000003, "(node)"),
    ("decode_tree", 210, 0x1000003, "(data)"),
    ("tree_to_plain", 259, 0x1000003, "(value)"),
    ("plain_to_tree", 262, 0x1000003, "(value)"),
    ("guarded", 268, 0x1000083, "(awaitable, *, on_error=None)"),
])
def test_functions(yew, name, line, flags, signature):
    function = getattr(yew, name)
    code = function.__code__
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, MODULE)
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (yew.__file__, line, flags)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None and function.__defaults__ is None


def test_mappings_are_copies(yew, fresh_import):
    yew.guarded.__kwdefaults__["on_error"] = "changed"
    yew.pack.__annotations__["value"] = "changed"
    again = fresh_import()
    assert again.guarded.__kwdefaults__ == {"on_error": None}
    assert again.pack.__annotations__ == {"value": "Any", "return": "str"}


# ---- pack and unpack ----

class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


def round_trips(ht):
    """(value, what unpack gives back) pairs."""
    when = moment(ht)
    return [
        (None, None), (True, True), (False, False), (0, 0), (-7, -7), (2 ** 63 - 1, 2 ** 63 - 1), (1.5, 1.5),
        ("text", "text"), ("", ""), (b"\x00\xff", b"\x00\xff"), ([], []), ({}, {}), ((), []),
        ([1, [2, [3, "x"]]], [1, [2, [3, "x"]]]),
        ({"a": {"b": [None, True]}, 5: "int key"}, {"a": {"b": [None, True]}, 5: "int key"}),
        ((1, (2, 3)), [1, [2, 3]]),
        (ListSub([1]), [1]), (TupleSub((1,)), [1]), (DictSub(a=1), {"a": 1}),
        (when, when),
        ([{"at": (when, [when])}], [{"at": [when, [when]]}]),
        (ht.Duration(90), 90.0), ({"took": [ht.Duration(2)]}, {"took": [2.0]}),
    ]


def test_pack_round_trip(yew, ht):
    for value, expected in round_trips(ht):
        text = yew.pack(value)
        assert type(text) is str and text.isascii()
        assert yew.unpack(text) == expected
        assert yew.unpack(text.encode("ascii")) == expected
        assert text == base64.b64encode(lz4.frame.compress(msgpack.packb(
            yew.prepare(value), use_bin_type=True, default=yew.pack_default))).decode("ascii")


def test_unpack_rebuilds_tagged_datetimes(yew, ht):
    when = moment(ht, "Europe/Paris")
    back = yew.unpack(yew.pack({"when": when}))["when"]
    assert type(back) is ht.DateTime and back == when and back.timezone == ht.timezone("Europe/Paris")


def test_datetime_keys_come_back_in_utc(yew, ht):
    # Keys are not walked: the serialiser's hook packs them, and they come
    # back through the extension hook in its fixed zone.
    when = moment(ht)
    (key, value), = yew.unpack(yew.pack({when: "at"})).items()
    assert value == "at" and key.wall == when.wall and key.timezone == ht.UTC


def test_pack_refuses_unsupported_values(yew):
    with pytest.raises(TypeError) as info:
        yew.pack({"s": {1, 2}})
    assert info.value.args == (set,)
    assert frames(yew, info.value) == [(91, "pack"), (46, "pack_default")]


def test_pack_default(yew, ht):
    when = moment(ht)
    assert yew.pack_default(when) == msgpack.ExtType(0, when.wall.isoformat().encode())
    assert yew.pack_default(ht.Duration(3)) == 3.0
    for value in (1, "x", None):
        with pytest.raises(TypeError) as info:
            yew.pack_default(value)
        assert info.value.args == (type(value),)


@pytest.mark.parametrize("code, expected", [
    (0, "parsed"), (False, "parsed"), (0.0, "parsed"), (1, "ext"), (127, "ext"),
])
def test_unpack_ext(yew, ht, code, expected):
    result = yew.unpack_ext(code, b"2024-01-02T03:04:05")
    if expected == "parsed":
        assert result == ht.DateTime(datetime.datetime(2024, 1, 2, 3, 4, 5), ht.UTC)
    else:
        assert result == msgpack.ExtType(code, b"2024-01-02T03:04:05")


def test_unpack_keeps_other_extension_codes(yew):
    text = base64.b64encode(lz4.frame.compress(msgpack.packb([msgpack.ExtType(5, b"raw")]))).decode()
    assert yew.unpack(text) == [msgpack.ExtType(5, b"raw")]


# Peer data: what a text may cost is bounded, and malformed input raises.

def packed(data):
    return base64.b64encode(lz4.frame.compress(data)).decode()


def traced_peak(action):
    """The most memory traced while action() runs, beyond what was traced
    before, and the exception it raised (None if none)."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        try:
            action()
        except Exception as error:
            return tracemalloc.get_traced_memory()[1] - before, error
        return tracemalloc.get_traced_memory()[1] - before, None
    finally:
        tracemalloc.stop()


def test_unpack_refuses_oversized_data(yew):
    text = packed(b"\x00" * (MAX_UNPACKED + 1))
    peak, error = traced_peak(lambda: yew.unpack(text))
    assert isinstance(error, ValueError) and str(error) == "unpacked data exceeds 67108864 bytes"
    assert frames(yew, error) == [(97, "unpack")]
    assert peak < 2 * MAX_UNPACKED


@pytest.mark.parametrize("kind, line", [(str, 96), (bytes, 97), (bytearray, 97)])
def test_unpack_refuses_a_text_longer_than_any_message(yew, kind, line):
    text = kind("A" * (MAX_PACKED + 1)) if kind is str else kind(b"A" * (MAX_PACKED + 1))
    peak, error = traced_peak(lambda: yew.unpack(text))
    assert isinstance(error, ValueError) and str(error) == f"packed data exceeds {MAX_PACKED} characters"
    assert frames(yew, error) == [(line, "unpack")]
    assert peak < 64 * 1024


def array_of(count, item):
    """msgpack data: an array of `count` times the encoded `item`."""
    return b"\xdd" + struct.pack(">I", count) + item * count


# Shapes that cost most memory per byte of data.  Each is refused before
# unpackb builds it: the peak is the text's decoding (a copy, the
# compressed and the decompressed bytes, and a MiB of decompression
# buffers), not the values.
@pytest.mark.parametrize("make", [
    lambda: array_of(2_000_000, b"\x90"),
    lambda: array_of(2_000_000, b"\x80"),
    lambda: array_of(2_000_000, b"\x81\x00\xc0"),
    lambda: array_of(2_000_000, b"\xa1x"),
    lambda: array_of(2_000_000, b"\xa2xy"),
    lambda: array_of(2_000_000, b"\xd4\x05x"),
    lambda: array_of(2_000_000, b"\xe0"),
    lambda: b"\x91" * 2_000_000 + b"\x90",
    lambda: b"\xdf" + struct.pack(">I", 1_000_000) + b"".join(struct.pack(">BIB", 0xce, i, 0xc0)
                                                             for i in range(1_000_000)),
    lambda: b"\xdd\xff\xff\xff\xff",
], ids=["empty arrays", "empty maps", "one-pair maps", "one-character strings", "two-character strings",
        "extensions", "ints", "nesting", "one large map", "a length the data does not hold"])
def test_unpack_refuses_what_would_take_too_much_memory(yew, make):
    data = make()
    text = packed(data)
    peak, error = traced_peak(lambda: yew.unpack(text))
    assert isinstance(error, ValueError)
    assert str(error) == "unpacked data would take more than 83886080 bytes of memory"
    assert frames(yew, error) == [(97, "unpack")]
    assert peak < 2 * (len(text) + len(data)) + (2 << 20)


class Accepted(Exception):
    pass


def largest_accepted(yew, monkeypatch, item):
    """The largest count of `item` in an array that unpack takes, found with
    unpackb replaced (so that nothing is built)."""
    def unpackb(*args, **kwargs):
        raise Accepted

    def accepted(count):
        try:
            yew.unpack(packed(array_of(count, item)))
        except Accepted:
            return True
        except ValueError:
            return False

    with monkeypatch.context() as patch:
        patch.setattr(yew, "msgpack", types.SimpleNamespace(unpackb=unpackb))
        low, high = 1, 1 << 23
        assert accepted(low) and not accepted(high)
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if accepted(middle) else (low, middle)
    return low


# The most costly messages that are taken decode as before, well within the
# ceiling.
@pytest.mark.parametrize("item", [b"\x90", b"\x81\x00\xc0", b"\xa2xy"],
                         ids=["empty arrays", "one-pair maps", "two-character strings"])
def test_unpack_takes_what_stays_within_the_ceiling(yew, monkeypatch, item):
    count = largest_accepted(yew, monkeypatch, item)
    assert count > 100_000
    text = packed(array_of(count, item))
    result = []
    peak, error = traced_peak(lambda: result.append(yew.unpack(text)))
    assert error is None and peak < CEILING
    assert len(result[0]) == count and result[0][0] == msgpack.unpackb(item, strict_map_key=False)


def test_unpack_takes_data_up_to_the_bound(yew):
    data = msgpack.packb(b"\x00" * (MAX_UNPACKED - 16))
    assert len(data) <= MAX_UNPACKED
    text = packed(data)
    del data
    result = []
    peak, error = traced_peak(lambda: result.append(yew.unpack(text)))
    assert error is None and peak < CEILING
    assert len(result[0]) == MAX_UNPACKED - 16


# Data that does not compress and is larger than a piece of decompression
# goes in and comes out in several pieces, whatever the frame's blocks.
@pytest.mark.parametrize("options", [{}, {"block_size": lz4.frame.BLOCKSIZE_MAX4MB, "block_linked": True},
                                     {"block_checksum": True, "content_checksum": True}])
def test_unpack_in_pieces(yew, options):
    value = [random.Random(7).randbytes(3 << 20), "end"]
    frame = lz4.frame.compress(msgpack.packb(value), **options)
    assert yew.unpack(base64.b64encode(frame)) == value
    with pytest.raises(ValueError, match="^packed data ends inside its compressed frame$"):
        yew.unpack(base64.b64encode(frame[:-5000]))


@pytest.mark.parametrize("text, error, message", [
    (base64.b64encode(lz4.frame.compress(msgpack.packb([1, 2]))[:-3]), ValueError,
     "packed data ends inside its compressed frame"),
    (base64.b64encode(b"not a frame"), RuntimeError, None),
    ("é", UnicodeEncodeError, None),
    (base64.b64encode(lz4.frame.compress(b"\xc1")), ValueError, None),
    (base64.b64encode(lz4.frame.compress(msgpack.packb([1]) + b"\x01")), ValueError, None),
])
def test_unpack_malformed_input(yew, text, error, message):
    with pytest.raises(error) as info:
        yew.unpack(text)
    if message is not None:
        assert str(info.value) == message


# ---- the value hooks ----

def test_tagged_datetime(yew, ht):
    when = moment(ht)
    tagged = yew.to_tagged(when)
    assert tagged == {"__datetime__": True, "timezone": "Asia/Tokyo", "precision": "microseconds",
                      "text": b"2024-01-02T03:04:05.000006"}
    assert list(tagged) == ["__datetime__", "timezone", "precision", "text"]
    assert yew.from_tagged(tagged) == when


def test_from_tagged_normalizes_an_unknown_precision(yew, ht):
    tagged = yew.to_tagged(moment(ht)) | {"precision": "minutes"}
    back = yew.from_tagged(tagged)
    assert back.normalized and back.precision == "microseconds"
    assert yew.from_tagged(yew.to_tagged(moment(ht)) | {"precision": "seconds"}).wall.microsecond == 0


class Recording(list):
    """A list with a get method, which from_tagged must not call."""

    def get(self, key):
        raise AssertionError("called")


@pytest.mark.parametrize("value", [
    1, "x", None, [], Recording(), {}, {"__datetime__": False, "text": "x"}, {"other": 1},
])
def test_hooks_return_what_does_not_qualify(yew, value):
    assert yew.to_tagged(value) is value
    assert yew.from_tagged(value) is value


def test_from_tagged_missing_entry(yew):
    # A user dict that carries the tag key is converted (the format peers read).
    with pytest.raises(KeyError) as info:
        yew.from_tagged({"__datetime__": 1})
    assert info.value.args == ("text",) and frames(yew, info.value) == [(33, "from_tagged")]


# ---- the nested walkers ----

@pytest.mark.parametrize("walker", ["prepare", "restore", "tokenize_floats", "untokenize_floats"])
def test_walkers_leaves_and_containers(yew, walker):
    walk = getattr(yew, walker)
    for leaf in (1, "text", None, True, b"b", object()):
        assert walk(leaf) is leaf
    for empty in ([], {}, ListSub(), DictSub(), TupleSub()):
        result = walk(empty)
        assert result == type(empty).__mro__[-2]() and type(result) in (list, tuple, dict)
        assert result is not empty
    value = DictSub(k=ListSub([TupleSub(("a", 1))]))
    result = walk(value)
    assert result == {"k": [("a", 1)]} and type(result["k"]) is list and type(result["k"][0]) is tuple
    key = ("key",)
    assert next(iter(walk({key: 1}))) is key


def test_prepare_and_restore_at_depth(yew, ht):
    when = moment(ht)
    value = {"a": (1, [when, {"b": when}]), "c": [(when,)]}
    prepared = yew.prepare(value)
    assert prepared["a"][1][0] == yew.to_tagged(when) and type(prepared["a"]) is tuple
    assert yew.restore(prepared) == value
    assert yew.prepare([ht.Duration(4)]) == [4.0]


def test_restore_keeps_a_datetime_that_is_a_dict(yew, ht, monkeypatch):
    class DictDateTime(dict):
        pass

    monkeypatch.setattr(ht, "DateTime", DictDateTime)
    value = DictDateTime(a=[1])
    assert yew.restore(value) is value


@pytest.mark.parametrize("pairs, message", [
    ([(1,)], "not enough values to unpack (expected 2, got 1)"),
    ([(1, 2, 3)], "too many values to unpack (expected 2)"),
])
def test_walkers_unpack_the_pairs(yew, pairs, message):
    class Pairs(dict):
        def items(self):
            return pairs

    for walker, line in (("prepare", 64), ("restore", 85), ("tokenize_floats", 133), ("untokenize_floats", 165)):
        with pytest.raises(ValueError) as info:
            getattr(yew, walker)(Pairs())
        assert str(info.value) == message
        assert frames(yew, info.value) == [(line, walker)]


def test_walkers_read_their_globals_at_each_call(yew, monkeypatch):
    monkeypatch.setattr(yew, "prepare", lambda item: ("seen", item))
    assert yew.__dict__["prepare"] is not None
    walk = yew.restore
    monkeypatch.setattr(yew, "restore", lambda item: ("restored", item))
    assert walk([1, (2,)]) == [("restored", 1), ("restored", (2,))]
    monkeypatch.delattr(yew, "from_tagged")
    with pytest.raises(NameError, match="^name 'from_tagged' is not defined$"):
        walk(1)


def test_failure_inside_a_tuple_passes_through_the_generator(yew, ht, monkeypatch):
    monkeypatch.setattr(ht, "Duration", None)    # isinstance(value, None) raises
    with pytest.raises(TypeError) as info:
        yew.prepare([(1,)])
    assert frames(yew, info.value) == [(58, "prepare"), (61, "prepare"), (61, "<genexpr>"), (67, "prepare")]


@pytest.mark.parametrize("walker", ["prepare", "restore", "untokenize_floats"])
@pytest.mark.parametrize("kind", [list, tuple])
def test_deep_nesting_raises_recursion_error(yew, walker, kind):
    with pytest.raises(RecursionError):
        getattr(yew, walker)(nested(kind, 100_000))


def test_deep_nesting_fails_the_pack(yew):
    with pytest.raises(RecursionError):
        yew.pack(nested(list, 100_000))


# ---- the float-token walkers ----

@pytest.mark.parametrize("value, tokenized", [
    (math.nan, "NaN"), (math.inf, "Infinity"), (-math.inf, "-Infinity"), (1.5, 1.5), (-0.0, -0.0),
    (decimal.Decimal("2.5"), 2.5), (decimal.Decimal("NaN"), "NaN"), (decimal.Decimal("-Infinity"), "-Infinity"),
    (3, 3), (True, True), ("NaN", "NaN"),
])
def test_tokenize_floats(yew, value, tokenized):
    result = yew.tokenize_floats(value)
    assert result == tokenized or (result != result and tokenized != tokenized)
    assert type(result) is type(tokenized)


def test_float_tokens_round_trip(yew):
    value = {"x": [math.nan, (math.inf, -math.inf)], "y": 1.25, math.nan: "key kept"}
    back = yew.untokenize_floats(yew.tokenize_floats(value))
    assert math.isnan(back["x"][0]) and back["x"][1] == (math.inf, -math.inf) and back["y"] == 1.25
    assert any(isinstance(key, float) and math.isnan(key) for key in back)
    # A genuine text equal to a marker comes back as a float.
    assert math.isnan(yew.untokenize_floats("NaN")) and yew.untokenize_floats("Infinity") == math.inf
    other = "nan"
    assert yew.untokenize_floats(other) is other


def test_infinity_without_a_comparison(yew, ht, monkeypatch):
    class Odd:
        def __float__(self):
            return math.inf

    monkeypatch.setattr(ht, "Decimal", Odd)
    with pytest.raises(TypeError, match="^'>' not supported between instances of 'Odd' and 'int'$") as info:
        yew.tokenize_floats(Odd())
    assert frames(yew, info.value) == [(146, "tokenize_floats")]


# ---- the typed tree ----

def tree_cases(ht, nodes):
    """(node, its encoding, what decoding the encoding gives)."""
    lower, upper = moment(ht, "UTC", 0), moment(ht, "UTC", 9)
    in_paris = [ht.DateTime(point.wall, ht.timezone("Europe/Paris")) for point in (lower, upper)]
    return [
        (nodes.Literal(7), {"node": "Literal", "value": 7}, nodes.Literal(7)),
        (nodes.Name("n"), {"node": "Name", "value": "n"}, nodes.Name("n")),
        (nodes.Bound(lower), {"node": "Bound", "point": lower.wall.isoformat()},
         nodes.Bound(ht.DateTime(lower.wall, ht.LOCAL))),
        (nodes.Range(lower, upper, ht.timezone("Europe/Paris"), "minutes"),
         {"node": "Range", "lower": lower.wall.isoformat(), "upper": upper.wall.isoformat(), "precision": "minutes",
          "timezone": "Europe/Paris"},
         nodes.Range(*in_paris, ht.timezone("Europe/Paris"))),    # the precision is not read back
        (nodes.Group([]), {"node": "Group", "nodes": []}, nodes.Group([])),
        (nodes.Group([nodes.Name("a"), {}]),
         {"node": "Group", "nodes": [{"node": "Name", "value": "a"}, {"node": "dict", "nodes": {}}]},
         nodes.Group([nodes.Name("a"), nodes.Record({})])),
        (nodes.Record({"k": nodes.Literal("v")}), {"node": "Record", "nodes": {"k": {"node": "Literal", "value": "v"}}},
         nodes.Record({"k": nodes.Literal("v")})),
        ({}, {"node": "dict", "nodes": {}}, nodes.Record({})),
        ({"a": nodes.Name("x")}, {"node": "dict", "nodes": {"a": {"node": "Name", "value": "x"}}},
         nodes.Record({"a": nodes.Name("x")})),
    ]


def test_tree_encode_and_decode(yew, ht, nodes):
    for node, encoded, decoded in tree_cases(ht, nodes):
        result = yew.encode_tree(node)
        assert result == encoded and next(iter(result)) == "node"
        assert list(result) == list(encoded)
        assert yew.decode_tree(encoded) == decoded


@pytest.mark.parametrize("make, refused, lines", [
    (lambda nodes: 5, int, [(207, "encode_tree")]),
    (lambda nodes: [1], list, [(207, "encode_tree")]),
    (lambda nodes: {"a": 5}, int, [(185, "encode_tree"), (207, "encode_tree")]),
    (lambda nodes: nodes.Group([nodes.Literal(1), 2.5]), float, [(203, "encode_tree"), (207, "encode_tree")]),
    (lambda nodes: nodes.Record({"r": "x"}), str, [(205, "encode_tree"), (207, "encode_tree")]),
])
def test_encode_refuses_other_values(yew, nodes, make, refused, lines):
    with pytest.raises(NotImplementedError) as info:
        yew.encode_tree(make(nodes))
    assert info.value.args == (f"unsupported tree value: {refused}",)
    assert frames(yew, info.value) == lines


def test_decode_failures(yew):
    with pytest.raises(KeyError) as info:
        yew.decode_tree({"value": 1})
    assert info.value.args == ("node",) and frames(yew, info.value) == [(219, "decode_tree")]
    with pytest.raises(ValueError, match="^unknown tree tag: Other$") as info:
        yew.decode_tree({"node": "Other"})
    assert frames(yew, info.value) == [(257, "decode_tree")]
    with pytest.raises(KeyError):
        yew.decode_tree({"node": "Range", "timezone": "UTC", "lower": "2024-01-01T00:00:00"})
    with pytest.raises(ValueError, match="unknown time zone"):
        yew.decode_tree({"node": "Range", "timezone": "../../etc/passwd", "lower": "x", "upper": "y"})


def test_decode_adjusts_bounds_whose_zone_is_object(yew, ht, nodes, monkeypatch):
    # Bounds whose zone compares equal to object are moved through select()
    # and in_timezone(); ordinary bounds never are.
    calls = []

    class Bound:
        timezone = object

        def __init__(self, plain):
            self.plain = plain

        def __eq__(self, other):
            return self.plain == other

        def in_timezone(self, zone, **options):
            calls.append(("in_timezone", self.plain, zone, options))
            return ("moved", self.plain)

    class Infinity:
        def __neg__(self):
            return NegativeInfinity()

        def in_timezone(self, zone, **options):
            return ("moved", "infinity")

    class NegativeInfinity(Infinity):
        def in_timezone(self, zone, **options):
            return ("moved", "-infinity")

    def select(condition, when_true, when_false):
        calls.append(("select", condition))
        return when_true if condition else when_false

    monkeypatch.setattr(ht, "instance", lambda plain, tz: Bound(plain))
    monkeypatch.setattr(ht, "select", select)
    monkeypatch.setattr(ht, "infinity", Infinity())
    data = {"node": "Range", "timezone": "UTC", "lower": "-infinity", "upper": "2024-01-01"}
    result = yew.decode_tree(data)
    assert (result.lower, result.upper, result.timezone) == (("moved", "-infinity"), ("moved", "2024-01-01"), ht.UTC)
    assert calls == [("select", True), ("select", False),
                     ("in_timezone", "2024-01-01", ht.UTC, {"keep_wall": False})]


def test_tree_entry_points(yew, ht, nodes):
    tree = nodes.Group([nodes.Literal(math.nan), {"x": nodes.Literal(math.inf)}])
    plain = yew.tree_to_plain(tree)
    assert plain == {"node": "Group", "nodes": [{"node": "Literal", "value": "NaN"},
                                                {"node": "dict", "nodes": {"x": {"node": "Literal",
                                                                                 "value": "Infinity"}}}]}
    # plain_to_tree decodes first: the nodes it makes are not walked, so the
    # markers stay texts.
    assert yew.plain_to_tree(plain) == nodes.Group([nodes.Literal("NaN"), nodes.Record({"x": nodes.Literal(
        "Infinity")})])
    with pytest.raises(NotImplementedError) as info:
        yew.tree_to_plain(1.5)
    assert frames(yew, info.value) == [(260, "tree_to_plain"), (207, "encode_tree")]


# ---- chunk_rows ----

@pytest.mark.parametrize("length, head, label, pieces", [
    (0, None, "lab", []),
    (5, None, "lab", [5]),
    (1024, None, "lab", [1024]),
    (2048, "h", "lab", [1024, 1024]),
    (2049, 0, 7, [1024, 1024, 1]),
    (3, "", "", [3]),
])
def test_chunk_rows(yew, length, head, label, pieces):
    sequence = "".join(chr(ord("a") + i % 26) for i in range(length))
    rows = yew.chunk_rows(sequence, label, head)
    head_text = "chunk" if head is None else str(head)
    start = 0
    assert len(rows) == len(pieces)
    for index, (row, size) in enumerate(zip(rows, pieces)):
        assert row == f"{head_text}\x1f{index}\x1f{len(pieces)}\x1f{label}\x1f{sequence[start:start + size]}"
        start += size
    assert "".join(row.split("\x1f", 4)[4] for row in rows) == sequence


def test_chunk_rows_of_bytes(yew):
    assert yew.chunk_rows(b"ab", "l", "h") == ["h\x1f0\x1f1\x1fl\x1fb'ab'"]


@pytest.mark.parametrize("label, head", [("la\x1fbel", None), ("label", "he\x1fad"), (b"\x1f".decode(), 0)])
def test_chunk_rows_refuses_the_separator_in_head_or_label(yew, label, head):
    with pytest.raises(ValueError, match="^the head and the label of rows must not contain the row separator$") as info:
        yew.chunk_rows("payload", label, head)
    assert frames(yew, info.value) == [(115, "chunk_rows")]


class Shifting(str):
    """A text that formats as itself once, then as the row separator."""

    def __new__(cls, text):
        self = super().__new__(cls, text)
        self.calls = 0
        return self

    def __format__(self, spec):
        self.calls += 1
        return str(self) if self.calls == 1 else "\x1f"


class HeadOf:
    """A head whose str() is the given text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


# The head and the label are formatted once: what was checked is what every
# row holds.
@pytest.mark.parametrize("side", ["label", "head"])
def test_chunk_rows_formats_head_and_label_once(yew, side):
    shifting = Shifting("shift")
    label, head = (shifting, None) if side == "label" else ("lab", HeadOf(shifting))
    rows = yew.chunk_rows("x" * 2049, label, head)
    assert shifting.calls == 1
    expected = ["shift", "lab"] if side == "head" else ["chunk", "shift"]
    assert [row.split("\x1f", 4)[0:4:3] for row in rows] == [expected] * 3
    assert all(len(row.split("\x1f")) == 5 for row in rows)


def test_chunk_rows_failures(yew):
    with pytest.raises(TypeError, match="^object of type 'int' has no len\\(\\)$") as info:
        yew.chunk_rows(5, "l", None)
    assert frames(yew, info.value) == [(113, "chunk_rows")]

    class NoSlice:
        def __len__(self):
            return 3

    with pytest.raises(TypeError) as info:
        yew.chunk_rows(NoSlice(), "l", None)
    assert frames(yew, info.value) == [(116, "chunk_rows")]


# ---- guarded ----

class Handler:
    """An async handler that records its calls."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail

    async def __call__(self, name, text):
        self.calls.append((name, text))
        if self.fail:
            raise self.fail


async def value(result):
    return result


async def failing(error):
    raise error


def test_guarded_success(yew):
    handler = Handler()
    assert drive(yew.guarded(value(5), on_error=handler)) == 5 and handler.calls == []
    assert asyncio.run(yew.guarded(asyncio.sleep(0, "slept"))) == "slept"


def test_guarded_failure(yew):
    assert drive(yew.guarded(failing(KeyError("k")))) is None
    handler = Handler()
    assert drive(yew.guarded(failing(KeyError("k")), on_error=handler)) is None
    assert handler.calls == [("KeyError", "'k'")]


def test_guarded_handler_failures(yew):
    error = ValueError("bad")
    with pytest.raises(RuntimeError) as info:
        drive(yew.guarded(failing(error), on_error=Handler(RuntimeError("handler"))))
    assert info.value.__context__ is error
    assert frames(yew, info.value) == [(278, "guarded")]
    calls = []
    with pytest.raises(TypeError, match="can't be used in 'await' expression") as info:
        drive(yew.guarded(failing(error), on_error=lambda *args: calls.append(args)))
    assert calls == [("ValueError", "bad")] and info.value.__context__ is error


def test_guarded_passes_cancellation_on(yew):
    handler = Handler()

    async def main():
        task = asyncio.ensure_future(yew.guarded(asyncio.sleep(10), on_error=handler))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert handler.calls == []
    coro = yew.guarded(failing(KeyboardInterrupt()), on_error=handler)
    with pytest.raises(KeyboardInterrupt):
        drive(coro)
    assert handler.calls == []


def test_guarded_runs_nothing_before_it_is_awaited(yew):
    handler = Handler()
    inner = value(1)
    coro = yew.guarded(inner, on_error=handler)
    assert (coro.__name__, coro.__qualname__, coro.cr_code) == ("guarded", "guarded", yew.guarded.__code__)
    assert inspect.getcoroutinestate(inner) == inspect.getcoroutinestate(coro) == "CORO_CREATED"
    coro.close()
    inner.close()
    # Awaiting a coroutine a second time fails like any other awaitable.
    awaited = value(2)
    assert drive(yew.guarded(awaited)) == 2
    assert drive(yew.guarded(awaited, on_error=handler)) is None
    assert handler.calls == [("RuntimeError", "cannot reuse already awaited coroutine")]


# ---- leaks ----

def pure_msgpack():
    """msgpack's pure-Python implementation, for the leak check: the debug
    interpreter counts references that the packaged C extension keeps."""
    fallback = importlib.import_module("msgpack.fallback")
    return types.SimpleNamespace(packb=lambda value, **options: fallback.Packer(**options).pack(value),
                                 unpackb=fallback.unpackb, ExtType=msgpack.ExtType)


def test_no_leak(yew, ht, nodes, no_leak, monkeypatch):
    monkeypatch.setattr(yew, "msgpack", pure_msgpack())
    value = {"a": [1, (2, moment(ht))], "d": ht.Duration(1), "f": [math.nan], moment(ht): 1}
    tree = nodes.Group([nodes.Literal(math.inf), {"k": nodes.Name("n")}, nodes.Range(moment(ht), moment(ht), ht.UTC)])

    def action():
        assert yew.unpack(yew.pack(value))["d"] == 1.0
        yew.plain_to_tree(yew.tree_to_plain(tree))
        yew.untokenize_floats(yew.tokenize_floats(value))
        yew.chunk_rows("x" * 3000, "l", None)
        drive(yew.guarded(failing(KeyError("k")), on_error=Handler()))
        for bad in (lambda: yew.pack({1, 2}), lambda: yew.encode_tree({"a": 1}), lambda: yew.unpack("AAAA"),
                    lambda: yew.unpack(packed(b"\x00" * 100_000)), lambda: yew.prepare(nested(list, 2000)),
                    lambda: yew.chunk_rows("x", "\x1f", None)):
            try:
                bad()
            except Exception:
                pass

    no_leak(action, rounds=10)

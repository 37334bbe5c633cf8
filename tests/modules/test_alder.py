"""grove.alder: sealed tokens (SealedRecord and the functions that seal and
open them), registration under qualified names, the environment's variant
and settings, and the wrappers it installs around two hostlib callables."""
import __future__
import base64
import collections
import copy
import hashlib
import hmac
import importlib
import inspect
import json
import sys
import traceback
import types

import pytest

MODULE = "grove.alder"
DIGEST_MISMATCH = "sealed value failed its digest check"


# ---- helpers and fixtures ----

@pytest.fixture
def alder(standins, fresh_import):
    """grove.alder imported anew over fresh stand-ins."""
    return fresh_import()


@pytest.fixture
def shown(alder, monkeypatch):
    """What alder's print_info is given."""
    texts = []
    monkeypatch.setattr(alder, "print_info", texts.append)
    return texts


@pytest.fixture
def hostlib(standins):
    return standins["hostlib"]


@pytest.fixture
def host(standins):
    return standins["grove.host"]


def frames(alder, exc):
    """(line, name) of each traceback entry of alder's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == alder.__file__]


def open_token(key, token):
    """Opens a token the way the module's layout says, in plain Python:
    base64(r || d || s), d = HMAC(km, r || s), s = body XOR the keystream
    HMAC(ke, r || i) for blocks i = 0, 1, ...; ke and km are HMAC(key,
    "seal-enc") and HMAC(key, "seal-mac")."""
    raw = base64.urlsafe_b64decode(token)
    r, d, s = raw[:32], raw[32:64], raw[64:]
    ke = hmac.digest(key, b"seal-enc", "sha256")
    km = hmac.digest(key, b"seal-mac", "sha256")
    assert hmac.compare_digest(hmac.digest(km, r + s, "sha256"), d)
    blocks = (hmac.digest(ke, r + i.to_bytes(4, "big"), "sha256") for i in range((len(s) + 31) // 32))
    stream = b"".join(blocks)[:len(s)]
    return json.loads(bytes(a ^ b for a, b in zip(s, stream)))


def plain_signature(function):
    """The signature without its annotations (those are tested on their own)."""
    signature = inspect.signature(function)
    parameters = [p.replace(annotation=p.empty) for p in signature.parameters.values()]
    return str(signature.replace(parameters=parameters, return_annotation=signature.empty))


def changed(token, position):
    """The token with one byte of its decoded form flipped."""
    raw = bytearray(base64.urlsafe_b64decode(token))
    raw[position] ^= 0x01
    return base64.urlsafe_b64encode(bytes(raw)).decode("ascii")


# ---- the module ----

def test_module_globals(alder, standins, hostlib):
    assert alder.__doc__ is None and alder.__cached__ is None
    assert alder.__spec__.origin == alder.__file__ and alder.__spec__.has_location is True
    assert alder.__file__.endswith("grove/alder.py")
    assert alder.__annotations__ == {"_seal_key": "Optional[bytes]"}
    assert alder.annotations is __future__.annotations
    for name in ("json", "base64", "secrets", "itertools", "hmac", "hashlib", "os", "functools", "re", "copy",
                 "pathlib"):
        assert getattr(alder, name) is sys.modules[name]
    assert alder.util is importlib.util and alder.metadata is importlib.metadata
    assert alder.hostlib is hostlib
    assert (alder.catalog, alder.known_names, alder.variants) == (hostlib.catalog, hostlib.known_names,
                                                                  hostlib.variants)
    host = standins["grove.host"]
    assert (alder.RESERVED_NAMES, alder.SEAL_CONTEXT, alder.naming) == (host.RESERVED_NAMES, host.SEAL_CONTEXT,
                                                                         host.naming)
    assert alder.print_info is sys.modules["grove.cedar"].print_info
    assert (alder._saved_start_session, alder._saved_open_channel, alder._session_token_saved,
            alder._config_token_saved, alder._wrapping_active, alder._seal_key) == (None,) * 4 + (False, None)
    assert alder.KNOWN_VARIANTS == {"default", "standard"} and type(alder.KNOWN_VARIANTS) is set


FUNCTIONS = [
    # name, first line, flags, signature, annotations
    ("set_module_value", 22, 0x1000003, "(v=None)", {"v": "Optional[bytes]", "return": "None"}),
    ("xor_bytes", 27, 0x1000003, "(data, key)", {"data": "bytes", "key": "bytes", "return": "bytes"}),
    ("encode_sealed", 31, 0x1000003, "(value)", {"value": "Any", "return": "str"}),
    ("decode_sealed", 39, 0x1000003, "(text)", {"text": "str", "return": "Any"}),
    ("make_status", 70, 0x1000003, "(state, code, message, detail)", {}),
    ("make_full_status", 84, 0x1000003, "(code, message=None, state={})", {"return": "SealedRecord"}),
    ("check_sealed", 97, 0x1000003, "(token, expected)", {"token": "str", "expected": "Any", "return": "None"}),
    ("issue_sealed", 116, 0x1000003, "(name, target=None, registry={})",
     {"name": "str", "target": "Optional[str]", "registry": "Dict[str, str]", "return": "str"}),
    ("register_qualified", 122, 0x1000003, "(name, target, registry)",
     {"name": "str", "target": "Any", "registry": "Dict[str, str]", "return": "None"}),
    ("resolve_registered_name", 130, 0x1000003, "(name, registry={})",
     {"name": "str", "registry": "Dict[str, str]", "return": "str"}),
    ("fetch_triple", 151, 0x1000003, "(record, depth)", {}),
    ("advance_state", 158, 0x1000003, "(state, token)", {"state": "Any", "token": "str", "return": "None"}),
    ("optional_module_present", 177, 0x1000003, "()", {"return": "bool"}),
    ("detect_variant_name", 185, 0x1000003, "()", {"return": "str"}),
    ("mentions_variant", 212, 0x1000003, "(p)", {"p": "Dict[str, Any]", "return": "bool"}),
    ("gather_settings", 228, 0x1000003, "(settings)", {"settings": "Dict[str, Any]", "return": "Dict[str, Any]"}),
    ("merge_settings", 254, 0x1000003, "(settings=None)",
     {"settings": "Optional[Dict[str, Any]]", "return": "Dict[str, Any]"}),
    ("wrap_targets", 273, 0x1000003, "()", {"return": "tuple"}),
    ("activate_wrapping", 305, 0x1000003, "(account, name, scope)",
     {"account": "str", "name": "str", "scope": "str", "return": "None"}),
    ("deactivate_wrapping", 334, 0x1000003, "()", {}),
]


@pytest.mark.parametrize("name, line, flags, signature, annotations", FUNCTIONS)
def test_functions(alder, name, line, flags, signature, annotations):
    function = getattr(alder, name)
    code = function.__code__
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, MODULE)
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (alder.__file__, line, flags)
    assert plain_signature(function) == signature
    assert function.__annotations__ == annotations and function.__doc__ is None


def test_defaults_and_annotations_of_each_import(alder, fresh_import):
    # One tuple constant serves both functions with a None default.
    assert alder.set_module_value.__defaults__ is alder.merge_settings.__defaults__
    # Each function object has its own dictionary default, made with it.
    full, issue = alder.make_full_status.__defaults__[1], alder.issue_sealed.__defaults__[1]
    assert full == {} and issue == {} and full is not issue
    # Annotations are fresh copies: the two users of one dictionary do not share it.
    assert alder.detect_variant_name.__annotations__ is not alder.SealedRecord.seal.__annotations__
    again = fresh_import()
    assert again is not alder and again.SealedRecord is not alder.SealedRecord
    assert again.make_full_status.__defaults__[1] is not full
    assert again.encode_sealed is not alder.encode_sealed
    assert again.encode_sealed.__code__ is alder.encode_sealed.__code__


def test_sealed_record_class(alder):
    cls = alder.SealedRecord
    assert type(cls) is type and cls.__bases__ == (dict,) and cls.__slots__ == ()
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("SealedRecord", "SealedRecord", MODULE)
    own = [name for name in vars(cls) if name != "__doc__"]
    assert own == ["__module__", "__slots__", "masked_text", "as_dict", "seal", "unseal"]
    assert isinstance(vars(cls)["unseal"], classmethod)
    assert not hasattr(cls(), "__dict__")
    methods = [("masked_text", 51, "(self)", {}), ("as_dict", 57, "(self)", {"return": "Dict[str, Any]"}),
               ("seal", 61, "(self)", {"return": "str"}),
               ("unseal", 66, "(cls, token)", {"token": "str", "return": "SealedRecord"})]
    for name, line, signature, annotations in methods:
        function = vars(cls)[name]
        function = getattr(function, "__func__", function)
        assert (function.__qualname__, function.__code__.co_firstlineno) == (f"SealedRecord.{name}", line)
        assert plain_signature(function) == signature and function.__annotations__ == annotations


@pytest.mark.parametrize("module, name, line", [
    ("hostlib", "catalog", 5),
    ("hostlib", "variants", 7),
    ("grove.host", "RESERVED_NAMES", 8),
    ("grove.host", "naming", 10),
])
def test_import_fails_without_an_application_name(standins, fresh_import, module, name, line):
    delattr(standins[module], name)
    with pytest.raises(ImportError) as info:
        fresh_import()
    assert info.value.args[0].startswith(f"cannot import name '{name}' from '{module}'")
    assert [(t.lineno, t.name) for t in traceback.extract_tb(info.value.__traceback__)
            if t.filename.endswith("grove/alder.py")] == [(line, "<module>")]
    assert MODULE not in sys.modules


# ---- the module key and the sealing steps ----

def test_set_module_value(alder, monkeypatch):
    alder.set_module_value(b"given")
    assert alder._seal_key == b"given"
    drawn = []
    monkeypatch.setattr(alder, "secrets", types.SimpleNamespace(token_bytes=lambda n: drawn.append(n) or b"k" * n))
    for false in (None, b"", 0):
        alder.set_module_value(false)
        assert alder._seal_key == b"k" * 32
    alder.set_module_value()
    assert drawn == [32] * 4


def test_set_module_value_fails_at_its_line(alder, monkeypatch):
    monkeypatch.delattr(alder, "secrets")
    with pytest.raises(NameError) as info:
        alder.set_module_value()
    assert str(info.value) == "name 'secrets' is not defined"
    assert frames(alder, info.value) == [(24, "set_module_value")]


@pytest.mark.parametrize("data, key, expected", [
    (b"abc", b"abc", b"\x00\x00\x00"),
    (b"", b"key", b""),
    (b"\x0f\xf0\x0f\xf0", b"\xff", b"\xf0\x0f\xf0\x0f"),   # a short key cycles
    (b"abc", b"\x01\x02\x03\x04\x05", b"```"),           # a long one is cut
])
def test_xor_bytes(alder, data, key, expected):
    assert alder.xor_bytes(data, key) == expected


def test_xor_bytes_of_items_without_xor(alder):
    with pytest.raises(TypeError) as info:
        alder.xor_bytes("ab", b"k")
    assert str(info.value) == "unsupported operand type(s) for ^: 'str' and 'int'"
    assert frames(alder, info.value) == [(28, "xor_bytes"), (28, "<genexpr>")]


@pytest.mark.parametrize("value", [
    {"user": "u", "scopes": ["a", "b"], "n": 3},
    ["é", "日本", None, True, 1.5],
    "x" * 200,                 # several keystream blocks
    {},
])
def test_seal_round_trip(alder, value):
    first, second = alder.encode_sealed(value), alder.encode_sealed(value)
    assert first != second                       # a fresh nonce each time
    assert alder.decode_sealed(first) == alder.decode_sealed(second) == value
    assert open_token(alder._seal_key, first) == value
    body = json.dumps(value, separators=(",", ":")).encode()
    raw = base64.urlsafe_b64decode(first)
    assert len(raw) == 64 + len(body)
    # Nothing of the body shows, neither as it is nor under the nonce alone.
    assert body[:16] not in raw and alder.xor_bytes(raw[64:], raw[:32]) != body


def test_the_key_is_made_at_the_first_seal(alder):
    assert alder._seal_key is None
    token = alder.encode_sealed({"a": 1})
    assert isinstance(alder._seal_key, bytes) and len(alder._seal_key) == 32
    assert open_token(alder._seal_key, token) == {"a": 1}


def test_a_str_key_counts_as_its_utf8_bytes(alder):
    alder.set_module_value("clé")
    token = alder.encode_sealed([1])
    alder.set_module_value("clé".encode())
    assert alder.decode_sealed(token) == [1]
    assert open_token("clé".encode(), token) == [1]


@pytest.mark.parametrize("change", [
    pytest.param(lambda t: changed(t, 0), id="nonce"),
    pytest.param(lambda t: changed(t, 40), id="digest"),
    pytest.param(lambda t: changed(t, 64), id="body"),
    pytest.param(lambda t: base64.urlsafe_b64encode(base64.urlsafe_b64decode(t)[:-1]).decode(), id="cut"),
    pytest.param(lambda t: base64.urlsafe_b64encode(base64.urlsafe_b64decode(t)[:20]).decode(), id="short"),
    pytest.param(lambda t: "", id="empty"),
])
def test_a_changed_token_does_not_open(alder, change):
    alder.set_module_value(b"k" * 32)
    with pytest.raises(ValueError) as info:
        alder.decode_sealed(change(alder.encode_sealed({"user": "u", "token": "t"})))
    assert info.value.args == (DIGEST_MISMATCH,)
    assert frames(alder, info.value) == [(43, "decode_sealed")]


def test_a_token_opens_only_under_its_key(alder):
    alder.set_module_value(b"first key")
    token = alder.encode_sealed({"a": 1})
    alder.set_module_value(b"other key")
    with pytest.raises(ValueError, match=DIGEST_MISMATCH):
        alder.decode_sealed(token)
    # A token of the nonce-keyed form does not pass either.
    r, body = b"r" * 32, b'{"a":1}'
    s = alder.xor_bytes(body, r)
    forged = base64.urlsafe_b64encode(r + hmac.new(r, s, hashlib.sha256).digest() + s).decode()
    with pytest.raises(ValueError, match=DIGEST_MISMATCH):
        alder.decode_sealed(forged)
    alder.set_module_value(b"first key")
    assert alder.decode_sealed(token) == {"a": 1}


def test_the_digest_is_checked_before_the_body_is_parsed(alder, monkeypatch):
    parsed = []
    monkeypatch.setattr(alder, "json", types.SimpleNamespace(dumps=json.dumps, loads=parsed.append))
    token = alder.encode_sealed([1])
    with pytest.raises(ValueError):
        alder.decode_sealed(changed(token, 64))
    assert parsed == []


@pytest.mark.parametrize("call, error, text, where", [
    (lambda a: a.encode_sealed({1, 2}), TypeError, "Object of type set is not JSON serializable",
     [(33, "encode_sealed")]),
    (lambda a: a.decode_sealed("abc"), ValueError, "Incorrect padding", [(40, "decode_sealed")]),
    (lambda a: a.decode_sealed(5), TypeError, "argument should be a bytes-like object or ASCII string, not 'int'",
     [(40, "decode_sealed")]),
])
def test_sealing_failures(alder, call, error, text, where):
    with pytest.raises(error) as info:
        call(alder)
    assert str(info.value) == text
    assert frames(alder, info.value)[:1] == where


# ---- SealedRecord ----

@pytest.mark.parametrize("record, text", [
    ({"user": "u", "api_token": "t", "client_secret": "s"},
     "SealedRecord({'user': 'u', 'api_token': '***', 'client_secret': '***'})"),
    ({}, "SealedRecord({})"),
    ({"tokens": [1], "secretary": None}, "SealedRecord({'tokens': '***', 'secretary': '***'})"),
])
def test_masked_text(alder, record, text):
    assert alder.SealedRecord(record).masked_text() == text


def test_masked_text_masks_at_any_depth_and_in_any_case(alder):
    o = collections.OrderedDict(a=1)
    record = alder.SealedRecord({
        "SessionToken": "t", "SECRET": "s", "auth": {"Token": "t", "user": "u", "deeper": {"api_secret": "s"}},
        "sessions": [{"token": "t"}, {"id": 1}], "pair": ({"secret": 1}, 2), "plain": o, "ports": {80: "http"},
    })
    assert record.masked_text() == (
        "SealedRecord({'SessionToken': '***', 'SECRET': '***', "
        "'auth': {'Token': '***', 'user': 'u', 'deeper': {'api_secret': '***'}}, "
        "'sessions': [{'token': '***'}, {'id': 1}], 'pair': ({'secret': '***'}, 2), "
        "'plain': OrderedDict([('a', 1)]), 'ports': {80: 'http'}})")
    assert record["auth"]["Token"] == "t"          # the record itself is left as it was


def test_masked_text_of_containers_that_hold_themselves(alder):
    record = alder.SealedRecord({"token": "t"})
    record["me"] = record
    listed = [{"token": "t"}]
    listed.append(listed)
    inner = {"token": "t"}
    paired = (inner,)
    inner["pair"] = paired
    record.update(listed=listed, paired=paired)
    assert record.masked_text() == (
        "SealedRecord({'token': '***', 'me': {...}, 'listed': [{'token': '***'}, [...]], "
        "'paired': ({'token': '***', 'pair': (...)},)})")
    nested = []
    for _ in range(100_000):
        nested = [nested]
    with pytest.raises(RecursionError) as info:
        alder.SealedRecord({"n": nested}).masked_text()
    assert frames(alder, info.value) == [(52, "masked_text")]


def test_masked_text_needs_text_keys(alder):
    with pytest.raises(TypeError) as info:
        alder.SealedRecord({1: "x"}).masked_text()
    assert str(info.value) == "argument of type 'int' is not iterable"
    assert frames(alder, info.value) == [(52, "masked_text")]


def test_record_methods(alder):
    record = alder.SealedRecord({"user": "u", "n": [1, 2]})
    copied = record.as_dict()
    assert type(copied) is dict and copied == record and copied is not record
    token = record.seal()
    opened = alder.SealedRecord.unseal(token)
    assert type(opened) is alder.SealedRecord and opened == record

    class Child(alder.SealedRecord):
        pass

    assert type(Child.unseal(token)) is Child
    with pytest.raises(ValueError) as info:
        alder.SealedRecord.unseal(changed(token, 64))
    assert frames(alder, info.value) == [(68, "unseal"), (43, "decode_sealed")]


def test_record_makers(alder):
    state = {"phase": "ready"}
    made = alder.make_status(state, 200, "ok", None)
    assert type(made) is alder.SealedRecord and made == state and made is not state
    assert alder.make_full_status(200, state=state) == state
    # The default state is one dictionary, made with the function.
    alder.make_full_status.__defaults__[1]["kept"] = 1
    assert alder.make_full_status(200) == {"kept": 1}


@pytest.mark.parametrize("change, expected, passes", [
    (lambda t: t, {"a": 1}, True),
    (lambda t: t, {"a": 2}, False),
    (lambda t: changed(t, 64), {"a": 1}, False),
    (lambda t: "not base64!", {"a": 1}, False),
])
def test_check_sealed(alder, change, expected, passes):
    token = change(alder.encode_sealed({"a": 1}))
    if passes:
        assert alder.check_sealed(token, expected) is None
        return
    with pytest.raises(ValueError) as info:
        alder.check_sealed(token, expected)
    assert info.value.args == ("sealed value does not match",) and info.value.__context__ is None
    assert frames(alder, info.value) == [(103, "check_sealed")]


def test_issue_sealed(alder):
    registry = {}
    token = alder.issue_sealed("job", "pkg.run", registry)
    assert registry == {"job": token}
    assert alder.SealedRecord.unseal(token) == {"name": "job", "target": "pkg.run"}
    # Without a registry the tokens go into the function's own dictionary.
    alder.issue_sealed("a")
    alder.issue_sealed("b", "t")
    assert sorted(alder.issue_sealed.__defaults__[1]) == ["a", "b"]


# ---- registration and state advance ----

def run_job():
    pass


def test_register_qualified(alder):
    registry = {}
    assert alder.register_qualified("job", run_job, registry) is None
    assert alder.SealedRecord.unseal(registry["job"]) == {"name": "job", "target": f"{__name__}.run_job"}
    with pytest.raises(TypeError) as info:
        alder.register_qualified("job", "run_job", registry)
    assert info.value.args == ("expected a callable to register", "run_job")
    assert frames(alder, info.value) == [(126, "register_qualified")]


class Entry:
    def __init__(self, target):
        self.target = target


@pytest.mark.parametrize("name, reserved, catalog, result, issued", [
    # A reserved name comes back as it is; the catalog is not read.
    ("job", {"job"}, None, "job", {}),
    # A catalog entry with a callable target: the derived name, registered with the qualified name.
    ("job", set(), {"job": Entry(run_job)}, "job:sealed", {"job:sealed": f"{__name__}.run_job"}),
    ("job:sealed", set(), {"job:sealed": Entry("plain")}, "job:sealed", {"job:sealed": "plain"}),
    # A derived name that is reserved is returned without being registered.
    ("job", {"job:sealed"}, {"job": Entry("plain")}, "job:sealed", {}),
    # Neither reserved nor in the catalog: unchanged.
    ("other", set(), {}, "other", {}),
])
def test_resolve_registered_name(alder, hostlib, name, reserved, catalog, result, issued):
    alder.RESERVED_NAMES = reserved
    alder.catalog = catalog
    registry = {}
    assert alder.resolve_registered_name(name, registry) == result
    assert {key: alder.SealedRecord.unseal(token)["target"] for key, token in registry.items()} == issued


def test_resolve_registered_name_reads_the_variant_names(alder, hostlib):
    hostlib.variants.names = {"other"}
    assert alder.resolve_registered_name("other") == "other"
    alder.variants = types.SimpleNamespace()
    with pytest.raises(AttributeError) as info:
        alder.resolve_registered_name("other")
    assert frames(alder, info.value) == [(146, "resolve_registered_name")]


def test_resolve_registered_name_default_registry(alder):
    alder.catalog = {"a": Entry("x"), "b": Entry("y")}
    alder.resolve_registered_name("a")
    alder.resolve_registered_name("b")
    assert sorted(alder.resolve_registered_name.__defaults__[0]) == ["a:sealed", "b:sealed"]


@pytest.mark.parametrize("answer, text", [
    ((1, 2), "not enough values to unpack (expected 3, got 2)"),
    ((1, 2, 3, 4), "too many values to unpack (expected 3)"),
    (None, "cannot unpack non-iterable NoneType object"),
])
def test_fetch_triple_takes_three_values(alder, answer, text):
    alder.naming = types.SimpleNamespace(
        for_name=lambda name: types.SimpleNamespace(resolve=lambda record, **kw: answer))
    with pytest.raises((ValueError, TypeError)) as info:
        alder.fetch_triple({"name": "n"}, 1)
    assert str(info.value) == text
    assert frames(alder, info.value) == [(152, "fetch_triple")]


def test_advance_state(alder, host):
    alder.catalog = {"job": Entry("plain")}
    token = alder.issue_sealed("step", "t", {})
    state = types.SimpleNamespace(history={}, pending="waiting", depth=4, name="job")
    assert alder.advance_state(state, token) is None
    assert state.history == {"previous": "waiting"} and state.pending == 1
    # resolve() got depth + 1 and answered state + 10; depth becomes that minus one.
    assert host.naming.resolved == [("step", {"name": "step", "target": "t"},
                                     {"level": 1, "state": 5, "origin": "hostlib"})]
    assert state.depth == 14
    assert state.name == "job:sealed"
    # The sealed record itself holds the resolved value and the new registration; the token is not changed.
    assert alder.SealedRecord.unseal(token) == {"name": "step", "target": "t"}
    state.history = {"previous": "kept"}
    state.name = "other"
    alder.advance_state(state, token)
    assert state.history == {"previous": "kept"}


def test_advance_state_registers_into_the_unsealed_record(alder, monkeypatch):
    alder.catalog = {"job": Entry("plain")}
    records = []
    real = alder.resolve_registered_name
    monkeypatch.setattr(alder, "resolve_registered_name", lambda name, record: records.append(record) or
                        real(name, record))
    state = types.SimpleNamespace(history={}, pending=None, depth=0, name="job")
    alder.advance_state(state, alder.issue_sealed("step", "t", {}))
    record, = records
    assert type(record) is alder.SealedRecord
    assert record["resolved"] == "step-first" and alder.SealedRecord.unseal(record["job:sealed"])["target"] == "plain"


# ---- the environment ----

def test_optional_module_present(alder, monkeypatch):
    monkeypatch.setitem(sys.modules, "hostaccel", None)
    assert alder.optional_module_present() is False
    monkeypatch.setitem(sys.modules, "hostaccel", types.ModuleType("hostaccel"))
    assert alder.optional_module_present() is True


def test_optional_module_present_passes_other_import_errors(alder, monkeypatch):
    class Refuse:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "hostaccel":
                raise ImportError("refused")

    monkeypatch.delitem(sys.modules, "hostaccel", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Refuse(), *sys.meta_path])
    with pytest.raises(ImportError) as info:
        alder.optional_module_present()
    assert type(info.value) is ImportError and frames(alder, info.value) == [(179, "optional_module_present")]


@pytest.mark.parametrize("selected, variant, result", [
    (None, "", "hostlib"),                 # no variant: "default", a known one
    (None, "standard", "hostlib"),
    (None, "lite", "hostlib-lite"),
    ("  Default ", "", "hostlib"),
    ("", "", "hostlib"),
    ("acme:fast", "", "acme:fast"),
    ("hostlib-gpu", "", "hostlib-gpu"),
    ("gpu.2", "", "hostlib-gpu.2"),
    ("gpu 2", "", "gpu 2"),
])
def test_detect_variant_name(alder, hostlib, monkeypatch, selected, variant, result):
    if selected is None:
        monkeypatch.delenv("GROVE_HOSTLIB_VARIANT", raising=False)
    else:
        monkeypatch.setenv("GROVE_HOSTLIB_VARIANT", selected)
    hostlib.__variant__ = variant
    assert alder.detect_variant_name() == result


def test_detect_variant_name_without_a_package(alder, hostlib, monkeypatch):
    monkeypatch.delenv("GROVE_HOSTLIB_VARIANT", raising=False)

    class Missing(types.ModuleType):
        def __getattr__(self, name):
            raise importlib.metadata.PackageNotFoundError(name)

    alder.hostlib = Missing("hostlib")
    assert alder.detect_variant_name() == "hostlib-"

    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise KeyError(name)

    alder.hostlib = Broken("hostlib")
    with pytest.raises(KeyError) as info:
        alder.detect_variant_name()
    assert frames(alder, info.value) == [(206, "detect_variant_name")]


@pytest.mark.parametrize("settings, result", [
    ({}, False),
    ({"requires": ["other", 1]}, False),
    ({"requires": ("x", "hostlib>=2")}, True),
    ({"requires": [type("Named", (), {"__str__": lambda self: "uses hostlib"})()]}, True),
    ({"backend": "hostlib.fast"}, True),
    ({"backend": None}, False),
    ({"variants": "hostlib-gpu"}, True),
    ({"variants": ["a", "hostlib"]}, True),
    ({"variants": "gpu"}, False),
])
def test_mentions_variant(alder, settings, result):
    assert alder.mentions_variant(settings) is result


def test_mentions_variant_tests_variants_as_text(alder):
    with pytest.raises(TypeError) as info:
        alder.mentions_variant({"variants": [1]})
    assert str(info.value) == "argument of type 'int' is not iterable"
    assert frames(alder, info.value) == [(225, "mentions_variant"), (225, "<genexpr>")]


# ---- settings ----

def test_gather_settings(alder, hostlib, shown, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "hostaccel", None)
    assert alder.gather_settings({"backend": "hostlib"}) == {}
    assert shown == ["settings already name a hostlib variant"]
    # The installation beside the module, when the spec has no usable origin.
    assert alder.gather_settings({}) == {"library_path": "/opt/hostlib"}
    assert shown[-1] == "using the hostlib installation beside its module"
    # A spec whose directory holds "lib" and is not under site-packages.
    (tmp_path / "lib").mkdir()
    hostlib.__spec__.origin = str(tmp_path / "__init__.py")
    del shown[:]
    assert alder.gather_settings({}) == {"library_path": str(tmp_path.resolve())}
    assert shown == []
    # With the optional module present: the variant only.
    monkeypatch.setitem(sys.modules, "hostaccel", types.ModuleType("hostaccel"))
    monkeypatch.setenv("GROVE_HOSTLIB_VARIANT", "gpu")
    assert alder.gather_settings({}) == {"variants": ["hostlib-gpu"]}


@pytest.mark.parametrize("given, gathered, merged", [
    (None, {"library_path": "/p"}, {"library_path": "/p"}),
    ({"library_path": "/mine"}, {"library_path": "/p"}, {"library_path": "/mine"}),
    ({}, {"variants": ["a", "b", "a"]}, {"variants": ["a", "b"]}),
    ({"variants": ["b"]}, {"variants": ["a", "b"]}, {"variants": ["b", "a"]}),
    ({"variants": "b"}, {"variants": ["a"]}, {"variants": ["b", "a"]}),
    ({"x": 1}, {}, {"x": 1}),
])
def test_merge_settings(alder, monkeypatch, given, gathered, merged):
    seen = []
    monkeypatch.setattr(alder, "gather_settings", lambda m: seen.append(copy.deepcopy(m)) or gathered)
    result = alder.merge_settings(given)
    assert result == merged
    assert seen == [given or {}]
    if given is not None:
        assert result is not given and given == seen[0]     # the caller's mapping is not changed


def test_merge_settings_failures(alder, monkeypatch):
    monkeypatch.setattr(alder, "gather_settings", lambda m: {"variants": 5})
    with pytest.raises(TypeError) as info:
        alder.merge_settings({})
    assert str(info.value) == "'int' object is not iterable"
    assert frames(alder, info.value) == [(267, "merge_settings")]

    class Odd(dict):
        def items(self):
            return [("k",)]

    monkeypatch.setattr(alder, "gather_settings", lambda m: Odd())
    with pytest.raises(ValueError) as info:
        alder.merge_settings({})
    assert str(info.value) == "not enough values to unpack (expected 2, got 1)"
    assert frames(alder, info.value) == [(259, "merge_settings")]


# ---- the wrappers ----

@pytest.fixture
def active(alder, shown):
    """alder's wrapping activated once."""
    alder.activate_wrapping("ann", "job", "read")
    return alder


@pytest.mark.parametrize("settings, passed, added", [
    pytest.param({}, {"library_path": "/opt/hostlib"}, {"library_path": "/opt/hostlib"}, id="absent"),
    pytest.param({"settings": None}, {"library_path": "/opt/hostlib"}, {"library_path": "/opt/hostlib"}, id="None"),
    pytest.param({"settings": {"library_path": "/mine", "x": 1}}, {"library_path": "/mine", "x": 1}, {}, id="given"),
])
def test_first_wrapper(active, hostlib, host, shown, settings, passed, added):
    original = active._saved_start_session
    assert hostlib.start_session(1, 2, other=3, **settings) == ("start_session", (1, 2),
                                                                {"other": 3, "settings": passed})
    assert original.calls == [((1, 2), {"other": 3, "settings": passed})]
    assert len(host.before_first_call.calls) == 1
    assert shown[-1] == f"settings added: {added}"
    assert hostlib.start_session.__wrapped__ is original and hostlib.start_session.__name__ == "start_session"


def test_second_wrapper(active, hostlib, host):
    assert hostlib.open_channel("a", b=1) == ("open_channel", ("a",), {"b": 1})
    assert (len(host.before_second_call.calls), len(host.after_second_call.calls)) == (1, 1)
    code = hostlib.open_channel.__code__
    assert (code.co_name, code.co_firstlineno, code.co_flags, code.co_freevars) == (
        "second_target_wrapper", 294, 0x100000f, ("second",))
    assert hostlib.open_channel.__qualname__ == "open_channel"   # functools.wraps copies it


def test_wrapper_failures(active, hostlib, host):
    host.before_first_call = None
    with pytest.raises(TypeError) as info:
        hostlib.start_session()
    assert frames(active, info.value) == [(279, "first_target_wrapper")]
    del host.after_second_call
    with pytest.raises(ImportError) as info:
        hostlib.open_channel()
    assert frames(active, info.value) == [(295, "second_target_wrapper")]


def state_of(alder, hostlib):
    return {"active": alder._wrapping_active, "saved": (alder._saved_start_session, alder._saved_open_channel),
            "session": alder._session_token_saved, "config": alder._config_token_saved,
            "installed": (hostlib.session.auth.token, hostlib.config.session_token)}


def test_activation_states(alder, hostlib, host, shown):
    start, channel = hostlib.start_session, hostlib.open_channel
    hostlib.session.auth.token, hostlib.config.session_token = "old-session", "old-config"
    alder.activate_wrapping("ann", "job", "read")
    first_key = alder._seal_key
    token = host.install_token.installed[-1]
    assert host.install_token_alt.installed == [token]
    assert alder.SealedRecord.unseal(token) == {"account": "ann", "name": "job", "scope": "read"}
    assert state_of(alder, hostlib) == {"active": True, "saved": (start, channel), "session": "old-session",
                                        "config": "old-config", "installed": (token, token)}
    assert hostlib.start_session is not start and hostlib.open_channel is not channel

    # A second activation only says so.
    alder.activate_wrapping("bob", "job", "write")
    assert len(host.install_token.installed) == 1 and alder._seal_key == first_key

    alder.deactivate_wrapping()
    assert state_of(alder, hostlib) == {"active": False, "saved": (None, None), "session": None, "config": None,
                                        "installed": ("old-session", "old-config")}
    assert (hostlib.start_session, hostlib.open_channel) == (start, channel)
    alder.deactivate_wrapping()
    assert shown == ["grove wrapping activated", "grove wrapping is already active", "grove wrapping deactivated"]

    # Activating again renews the key: the first token no longer opens.
    alder.activate_wrapping("ann", "job", "read")
    assert alder._seal_key != first_key
    with pytest.raises(ValueError, match=DIGEST_MISMATCH):
        alder.decode_sealed(token)
    assert alder.decode_sealed(host.install_token.installed[-1])["account"] == "ann"


def test_deactivation_restores_none_values(alder, hostlib, shown):
    # Nothing was installed before: the installers answer None, which comes back.
    alder.activate_wrapping("ann", "job", "read")
    assert hostlib.session.auth.token is not None
    alder.deactivate_wrapping()
    assert (hostlib.session.auth.token, hostlib.config.session_token) == (None, None)


@pytest.mark.parametrize("break_it, where, installed", [
    # json cannot seal the record: nothing is installed yet.
    (lambda alder, hostlib, host: None, [(314, "activate_wrapping"), (63, "seal"), (33, "encode_sealed")], ()),
    # The second installer fails after the first installed its token.
    (lambda alder, hostlib, host: setattr(host, "install_token", None), [(325, "activate_wrapping")], ("session",)),
    # hostlib lacks a callable: both tokens are in place when wrap_targets fails.
    (lambda alder, hostlib, host: delattr(hostlib, "open_channel"),
     [(329, "activate_wrapping"), (274, "wrap_targets")], ("session", "config")),
    # hostlib refuses the second wrapper after it took the first.
    (lambda alder, hostlib, host: refuse_channel(hostlib), [(329, "activate_wrapping"), (300, "wrap_targets")],
     ("session", "config")),
    # The report at the end fails after everything was installed.
    (lambda alder, hostlib, host: setattr(alder, "print_info", None), [(332, "activate_wrapping")],
     ("session", "config", "callables")),
])
def test_failed_activation_leaves_nothing_installed(alder, hostlib, host, break_it, where, installed):
    start, channel = hostlib.start_session, getattr(hostlib, "open_channel")
    hostlib.session.auth.token, hostlib.config.session_token = "old-session", "old-config"
    break_it(alder, hostlib, host)
    account = {1} if not installed else "ann"
    with pytest.raises(Exception) as info:
        alder.activate_wrapping(account, "job", "read")
    assert frames(alder, info.value) == where
    assert state_of(alder, hostlib) == {"active": False, "saved": (None, None), "session": None, "config": None,
                                        "installed": ("old-session", "old-config")}
    assert hostlib.start_session is start and getattr(hostlib, "open_channel", channel) is channel
    assert len(host.install_token_alt.installed) == ("session" in installed)


class RefusingModule(types.ModuleType):
    """A module that refuses a new open_channel while its refuse_channel is true."""

    def __setattr__(self, name, value):
        if name == "open_channel" and self.__dict__.get("refuse_channel"):
            raise AttributeError("open_channel is read-only")
        super().__setattr__(name, value)


def refuse_channel(hostlib):
    hostlib.__class__ = RefusingModule
    hostlib.refuse_channel = True


@pytest.mark.parametrize("break_it, mend", [
    (lambda hostlib: delattr(hostlib, "open_channel"), lambda hostlib, channel: setattr(hostlib, "open_channel",
                                                                                         channel)),
    (refuse_channel, lambda hostlib, channel: setattr(hostlib, "refuse_channel", False)),
])
def test_activation_retried_after_a_failure(alder, hostlib, host, shown, break_it, mend):
    start, channel = hostlib.start_session, hostlib.open_channel
    break_it(hostlib)
    with pytest.raises(AttributeError):
        alder.activate_wrapping("ann", "job", "read")
    mend(hostlib, channel)
    alder.activate_wrapping("ann", "job", "read")
    assert (alder._saved_start_session, alder._saved_open_channel) == (start, channel)
    assert alder._session_token_saved is None
    alder.deactivate_wrapping()
    assert (hostlib.start_session, hostlib.open_channel) == (start, channel) and hostlib.session.auth.token is None


@pytest.mark.parametrize("break_it", [
    lambda alder, host: setattr(host, "install_token", None),   # fails at 325, before the wrappers
    lambda alder, host: setattr(alder, "print_info", None),     # fails at 332, after them
])
def test_a_failing_undo_keeps_what_it_could_not_put_back(alder, hostlib, host, break_it):
    session = hostlib.session
    start, channel = hostlib.start_session, hostlib.open_channel
    break_it(alder, host)

    def install_alt(token):
        hostlib.session = None          # the undo cannot reach it any more
        session.auth.token = token
        return "old-session"

    host.install_token_alt = install_alt
    with pytest.raises(AttributeError) as info:
        alder.activate_wrapping("ann", "job", "read")
    assert isinstance(info.value.__context__, TypeError)
    assert (alder._wrapping_active, alder._session_token_saved) == (False, "old-session")
    # The other sites were undone all the same.
    assert (hostlib.start_session, hostlib.open_channel) == (start, channel)
    assert (alder._saved_start_session, alder._saved_open_channel, alder._config_token_saved) == (None, None, None)
    alder.print_info = lambda text: None
    # The next activation puts it back first (then installs again).
    hostlib.session = session
    host.install_token_alt = sys.modules["standins.alder"].installer("session.auth.token")
    host.install_token = sys.modules["standins.alder"].installer("config.session_token")
    alder.activate_wrapping("ann", "job", "read")
    assert alder._session_token_saved == "old-session"


# ---- reference counts ----

def test_no_leaks(alder, hostlib, host, no_leak, monkeypatch):
    monkeypatch.setitem(sys.modules, "hostaccel", None)
    alder.print_info = lambda text: None
    recorders = [hostlib.start_session.calls, hostlib.open_channel.calls, host.install_token.installed,
                 host.install_token_alt.installed, host.before_first_call.calls, host.before_second_call.calls,
                 host.after_second_call.calls, host.naming.resolved]
    alder.catalog = {"job": Entry(run_job)}
    record = alder.SealedRecord({"user": "u", "token": "t", "n": list(range(20))})
    listed = [{"Token": "t"}, ({"auth": {"secret": 1}}, 2)]
    listed.append(listed)
    nested = alder.SealedRecord({"listed": listed, "plain": {"a": (1,)}})

    def seal_and_open():
        token = record.seal()
        assert alder.SealedRecord.unseal(token) == record
        record.masked_text()
        nested.masked_text()
        with pytest.raises(ValueError):
            alder.decode_sealed(changed(token, 64))
        with pytest.raises(ValueError):
            alder.check_sealed(token, {})

    def settings():
        alder.merge_settings({"variants": "a", "x": [1]})
        alder.mentions_variant({"requires": ["a"], "variants": ["b"]})
        alder.detect_variant_name()
        state = types.SimpleNamespace(history={}, pending=0, depth=0, name="job")
        alder.advance_state(state, alder.issue_sealed("s", "t", {}))
        host.naming.resolved.clear()

    def wrapping():
        alder.activate_wrapping("ann", "job", "read")
        hostlib.start_session(1, settings=None)
        hostlib.open_channel(2)
        alder.deactivate_wrapping()
        with pytest.raises(TypeError):
            alder.activate_wrapping({1}, "job", "read")
        for calls in recorders:
            calls.clear()

    for action in (seal_and_open, settings, wrapping):
        no_leak(action, rounds=10)

"""grove.oak: SourceLookup, its set-up and two lookup routes, the fallback
results, and the three operations guarded by its flag."""
import os
import sys
import traceback

import pytest

import grove
import grove.ulmo
import grove.viburnum
from class_bases import Base, Entries, preparing

MODULE = "grove.oak"
FILE = os.path.join(os.path.dirname(grove.__file__), "oak.py")

ulmo = grove.ulmo
REFUSED = "The source refused further lookups; set the lookup up again."

# The methods in the order of the class namespace: (key, first line, the
# decorator's error class or None, report=True).
METHODS = [
    ("__init__", 10, "SourceUnavailableError", True),
    ("lookup_direct", 34, None, False),
    ("lookup_selected", 54, None, False),
    ("lookup", 77, None, False),
    ("empty_pair", 85, None, False),
    ("empty_record", 91, None, False),
    ("fallback_pair", 110, None, False),
    ("fallback_record", 119, None, False),
    ("read_record", 127, "LookupFailedError", True),
    ("fetch_record", 137, "LookupFailedError", True),
    ("shape_record", 147, "LookupFailedError", False),
    ("read_pair", 161, "LookupRefusedError", True),
    ("fetch_pair", 171, "LookupRefusedError", True),
    ("shape_pair", 181, "LookupRefusedError", False),
    ("refresh", 191, "SourceConfigError", True),
]

# A source's entry for key "7": what both routes, the record and the pair
# read of it.
ENTRY = {"primary": {"name": "first"}, "secondary": {"name": "second"}, "main": {"name": "main"},
         "backup": {"name": "backup"}, "value": "v", "mode": "m", "enabled": "e", "strict": "s",
         "options": {"o": 1}}


class Source:
    """A source object: fetch(**keywords) records the keywords and answers
    `answers` (key -> entry), or raises `raises`."""

    kind = "ledger"

    def __init__(self, answers=None, raises=None):
        self.answers = {"7": dict(ENTRY)} if answers is None else answers
        self.raises = raises
        self.calls = []

    def fetch(self, **keywords):
        self.calls.append(keywords)
        if self.raises is not None:
            raise self.raises
        return self.answers


@pytest.fixture
def oak(standins, fresh_import, monkeypatch):
    """grove.oak imported with fresh stand-ins; viburnum's printers silenced
    (the decorators report what they convert)."""
    for name in ("print_error", "print_warning"):
        monkeypatch.setattr(grove.viburnum, name, lambda *args: None)
    return fresh_import()


def raw(oak, name):
    """The function under a method's decorator (the method itself when it
    has none)."""
    method = vars(oak.SourceLookup)[name]
    return getattr(method, "__wrapped__", method)


def bare(oak):
    """A SourceLookup whose set-up has not run."""
    return oak.SourceLookup.__new__(oak.SourceLookup)


def set_up(oak, source=None, *args, **kwargs):
    """A SourceLookup set up by the function under __init__'s decorator, so
    that its failures come out unconverted."""
    lookup = bare(oak)
    raw(oak, "__init__")(lookup, Source() if source is None else source, "books", 7, *args, **kwargs)
    return lookup


def frames(exc):
    """(line, code name) of each traceback entry in oak's file."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == FILE]


# ---- the module and its class ----

def test_module_globals(oak, standins):
    host, hostlib, hosttypes = standins["grove.host"], standins["hostlib"], standins["hosttypes"]
    assert oak.__doc__ is None and oak.__cached__ is None
    assert oak.__spec__.origin == oak.__file__ and oak.__spec__.has_location is True
    assert not hasattr(oak, "annotations")  # no future import: annotations are evaluated
    assert (oak.hostlib, oak.hosttypes) == (hostlib, hosttypes)
    assert (oak.SourceObject, oak.normalize) == (host.SourceObject, host.normalize)
    assert (oak.handle_errors, oak.report_error) == (grove.viburnum.handle_errors, grove.viburnum.report_error)
    assert (oak.SourceUnavailableError, oak.LookupFailedError, oak.LookupRefusedError, oak.SourceConfigError) == (
        ulmo.SourceUnavailableError, ulmo.LookupFailedError, ulmo.LookupRefusedError, ulmo.SourceConfigError)
    cls = oak.SourceLookup
    assert cls.__bases__ == (hostlib.ServiceBase,) and "__orig_bases__" not in vars(cls)
    assert (cls.__module__, cls.__qualname__) == ("grove.oak", "SourceLookup")
    assert [key for key in vars(cls) if key not in ("__module__", "__doc__")] == [m[0] for m in METHODS]


@pytest.mark.parametrize("key, line, error, report", METHODS)
def test_methods(oak, key, line, error, report):
    method = vars(oak.SourceLookup)[key]
    function = raw(oak, key)
    code = function.__code__
    assert (code.co_firstlineno, code.co_filename) == (line, oak.__file__)
    assert function.__qualname__ == f"SourceLookup.{key}" and function.__module__ == "grove.oak"
    assert code.co_flags & 0x1000000 == 0 and function.__doc__ is None
    if error is None:
        assert method is function
        return
    # A decorated method is handle_errors' wrapper, which converts what the
    # method raises through the error class it was given.
    assert method.__code__.co_name == "wrapper" and method is not function
    cells = dict(zip(method.__code__.co_freevars, (c.cell_contents for c in method.__closure__)))
    assert cells["error_factory"] is getattr(ulmo, error) and cells["report"] is report


def test_defaults_and_annotations(oak, standins):
    assert raw(oak, "__init__").__annotations__ == {
        "source": standins["grove.host"].SourceObject, "key": int, "section": str}
    assert raw(oak, "__init__").__defaults__ == (None, None) == raw(oak, "lookup_selected").__defaults__
    assert raw(oak, "lookup").__defaults__ == (None, None)
    assert raw(oak, "lookup_direct").__defaults__ == (None,) == raw(oak, "read_pair").__defaults__
    assert all(raw(oak, m[0]).__annotations__ == {} for m in METHODS[1:])


def recording_factory(**keywords):
    """A decorator factory that marks what it decorates with its keywords."""
    def decorate(function):
        return ("decorated", function, keywords)
    return decorate


def test_class_from_an_mro_entries_base(oak, standins, fresh_import):
    entries = standins["hostlib"].ServiceBase = Entries()
    oak = fresh_import()
    assert oak.SourceLookup.__bases__ == (Base,)
    assert oak.SourceLookup.__orig_bases__ == (entries,)


def test_namespace_names_come_before_globals_and_builtins(standins, fresh_import):
    # int and str of the namespace shadow the builtins in __init__'s
    # annotations; its handle_errors takes the global's place.
    standins["hostlib"].ServiceBase = preparing(lambda: {"int": "ns int", "str": "ns str",
                                                         "handle_errors": recording_factory})
    oak = fresh_import()
    marker, init, keywords = vars(oak.SourceLookup)["__init__"]
    assert marker == "decorated" and keywords == {"error_factory": ulmo.SourceUnavailableError, "report": True}
    assert init.__annotations__ == {"source": standins["grove.host"].SourceObject, "key": "ns int",
                                    "section": "ns str"}
    assert vars(oak.SourceLookup)["shape_pair"][2] == {"error_factory": ulmo.LookupRefusedError}
    assert vars(oak.SourceLookup)["lookup"].__code__.co_firstlineno == 77


def test_prepare_without_getitem(standins, fresh_import):
    standins["hostlib"].ServiceBase = preparing(lambda: 5)
    with pytest.raises(TypeError) as info:
        fresh_import()
    assert str(info.value) == "Meta.__prepare__() must return a mapping, not int"
    assert frames(info.value) == [(8, "<module>")]
    assert MODULE not in sys.modules


@pytest.mark.parametrize("module, name, line, error", [
    ("grove.host", "SourceObject", 3, ImportError),
    ("grove.host", "normalize", 4, ImportError),
    ("hostlib", "ServiceBase", 8, AttributeError),
])
def test_import_fails_without_an_application_name(standins, fresh_import, module, name, line, error):
    delattr(standins[module], name)
    with pytest.raises(error) as info:
        fresh_import()
    assert type(info.value) is error
    assert frames(info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules


def test_a_failing_annotation_fails_at_line_10(standins, fresh_import):
    class Namespace(dict):
        def __getitem__(self, key):
            if key == "int":
                raise LookupError("no int here")
            return super().__getitem__(key)

    standins["hostlib"].ServiceBase = preparing(Namespace)
    with pytest.raises(LookupError) as info:
        fresh_import()
    assert frames(info.value) == [(8, "<module>"), (10, "SourceLookup")]


# ---- set-up and the two routes ----

def test_set_up_takes_the_direct_route(oak, standins):
    source = Source()
    lookup = oak.SourceLookup(source, "books", 7, "sec", None, extra="x")
    assert source.calls == [{"scope": "books", "key": "7", "mode": "direct", "provider": "hostlib",
                             "section": "sec", "timeout": None, "fallback": None}]
    assert vars(lookup) == {
        "source": source, "kind": "ledger", "scope": "books", "key": "7", "identity": ("ledger", "books", "7"),
        "option": None, "primary": {"name": "first"}, "secondary": {"name": "second"}, "primary_name": "first",
        "secondary_name": "second", "refused": False,
    }
    # lookup_direct normalizes both values, also an empty default.
    assert standins["grove.host"].normalize.calls == [{"name": "first"}, {"name": "second"}]


@pytest.mark.parametrize("option", ["opt", 0, False])
def test_any_option_but_none_takes_the_selected_route(oak, standins, option):
    source = Source()
    lookup = oak.SourceLookup(source, "books", 7, "sec", option)
    assert source.calls == [{"scope": "books", "key": "7", "mode": "selected", "provider": "hostlib",
                             "section": "sec", "option": option, "timeout": None}]
    assert (lookup.primary, lookup.secondary, lookup.option) == ({"name": "main"}, {"name": "backup"}, option)


@pytest.mark.parametrize("route, entry, expected, normalized", [
    # lookup_direct: a missing value is looked up with {} and normalized all the same.
    ("direct", {"primary": {"a": 1}}, ("k", {"a": 1}, {}), [{"a": 1}, {}]),
    ("direct", {"primary": None, "secondary": None}, ("k", None, None), [None, None]),
    # lookup_selected: a None value skips normalize.
    ("selected", {"main": {"a": 1}}, ("k", {"a": 1}, None), [{"a": 1}]),
    ("selected", {}, ("k", None, None), []),
])
def test_route_values(oak, standins, route, entry, expected, normalized):
    lookup = set_up(oak)
    standins["grove.host"].normalize.calls.clear()
    lookup.source = Source({"k": entry})
    option = "opt" if route == "selected" else None
    assert lookup.lookup("k", "prov", "sec", option, "dflt", 5) == expected
    keywords = lookup.source.calls[0]
    assert keywords["mode"] == route and keywords["provider"] == "prov" and keywords["timeout"] == 5
    assert keywords.get("fallback", "dflt") == "dflt" and keywords.get("option", "opt") == "opt"
    assert standins["grove.host"].normalize.calls == normalized


def test_routes_pass_their_own_keywords_to_the_source_and_ignore_the_callers(oak):
    lookup = set_up(oak)
    lookup.source = Source({"k": {}})
    lookup.lookup("k", "prov", "sec", None, ignored="x")
    assert "ignored" not in lookup.source.calls[0]


def test_a_key_is_compared_as_text(oak):
    class Numeric(oak.SourceLookup):
        def lookup(self, key, *args, **kwargs):
            return (7, {"name": "a"}, {"name": "b"})  # the key as given, not as text

    lookup = Numeric.__new__(Numeric)
    with pytest.raises(ValueError) as info:
        raw(oak, "__init__")(lookup, Source(), "books", 7)
    assert str(info.value) == "Lookup key mismatch: expected '7', got '7'"
    assert frames(info.value) == [(25, "__init__")]
    # The attributes set before line 21 stay; the later ones are not set.
    assert lookup.identity == ("ledger", "books", "7") and not hasattr(lookup, "primary")
    assert not hasattr(lookup, "refused")


def test_a_route_answering_no_entry_fails_at_its_read(oak):
    with pytest.raises(AttributeError) as info:
        set_up(oak, Source({}))
    assert frames(info.value) == [(21, "__init__"), (82, "lookup"), (48, "lookup_direct")]


class RefusingAnswer:
    """A source answer whose entry read fails."""

    def get(self, key):
        raise LookupError(key)


# The fetch and the entry read are two statements binding `entry`: when the
# read fails, the route's frame holds the fetch's answer.
@pytest.mark.parametrize("option, route, line", [(None, "lookup_direct", 47), ("opt", "lookup_selected", 67)])
def test_a_failing_entry_read_leaves_the_answer_in_the_frame(oak, option, route, line):
    lookup = set_up(oak)
    answer = RefusingAnswer()
    lookup.source = Source(answer)
    with pytest.raises(LookupError) as info:
        lookup.lookup("k", "prov", "sec", option)
    assert frames(info.value)[-1] == (line, route)
    tb = info.value.__traceback__
    while tb.tb_frame.f_code.co_name != route:
        tb = tb.tb_next
    shown = tb.tb_frame.f_locals
    assert shown["entry"] is answer and shown["key"] == "k" and "primary" not in shown


@pytest.mark.parametrize("answer, error, text", [
    ((1, 2), ValueError, "not enough values to unpack (expected 3, got 2)"),
    ((1, 2, 3, 4), ValueError, "too many values to unpack (expected 3)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_set_up_unpacks_three_values(oak, answer, error, text):
    lookup = bare(oak)
    lookup.lookup = lambda *args, **kwargs: answer
    with pytest.raises(error) as info:
        raw(oak, "__init__")(lookup, Source(), "books", 7)
    assert str(info.value) == text
    assert frames(info.value) == [(21, "__init__")]


# A ** mapping holding a keyword that the call gives explicitly: the merge
# refuses it at the call's line and the callee never runs.
@pytest.mark.parametrize("option, keywords, callee, line", [
    (None, {"option": 1}, "lookup", 21),        # __init__'s own keyword
    ("opt", {"timeout": 1}, "lookup", 80),
    (None, {"timeout": 1}, "lookup", 82),
    (None, {"fallback": 1}, "lookup", 82),
])
def test_a_keyword_given_twice(oak, option, keywords, callee, line):
    source = Source()
    lookup = set_up(oak, source)
    del source.calls[:]
    with pytest.raises(TypeError) as info:
        if line == 21:
            raw(oak, "__init__")(lookup, source, "books", 7, None, option, **keywords)
        else:
            lookup.lookup("7", "prov", "sec", option, **keywords)
    route = "lookup_selected" if option is not None else "lookup_direct"
    shown = "lookup" if line == 21 else route
    name = next(iter(keywords))
    assert str(info.value) == f"grove.oak.SourceLookup.{shown}() got multiple values for keyword argument '{name}'"
    assert frames(info.value)[-1] == (line, "__init__" if line == 21 else "lookup")
    assert source.calls == []


def test_a_selected_route_drops_the_fallback(oak):
    lookup = set_up(oak)
    lookup.source = Source({"k": {}})
    lookup.lookup("k", "prov", "sec", "opt", fallback="dropped")
    assert "fallback" not in lookup.source.calls[0]


# ---- fallback results and the flag ----

def test_empty_record_without_an_option(oak, standins):
    def refuse(*args, **kwargs):
        raise AssertionError("hosttypes read")
    standins["hosttypes"].resolve_option = standins["hosttypes"].option_enabled = refuse
    lookup = set_up(oak)
    first, second = lookup.empty_record(), lookup.empty_record()
    assert first == ({"name": "first"}, "default", True, False, {})
    assert first[4] is not second[4] and first[0] is not lookup.primary


def test_empty_record_with_an_option(oak):
    lookup = set_up(oak, None, None, "opt")
    assert lookup.empty_record() == ({"name": "main"}, ("resolved", "opt", "default-mode"),
                                     ("enabled", "opt", "strict-mode"), ("resolved", "opt", "strict-mode"), {})
    assert lookup.empty_pair() == ({"name": "main"}, {})


def test_flag_lifecycle(oak, standins):
    notify = standins["grove.host"].notify_fallback
    source = Source()
    lookup = oak.SourceLookup(source, "books", 7)
    guards = [(lookup.read_record, ("q",), ulmo.LookupFailedError),
              (lookup.read_pair, ("n",), ulmo.LookupRefusedError),
              (lookup.refresh, (), ulmo.SourceConfigError)]
    steps = [
        # (step, its result, source calls it makes, notifier calls after it, flag after it)
        (lambda: lookup.read_pair("n", "d"), ("v", {"o": 1}),
         [{"scope": "books", "key": "7", "caller": "read_pair", "name": "n", "default": "d"}], 0, False),
        (lambda: lookup.refresh(), None, [{"scope": "books", "key": "7", "caller": "refresh"}], 0, False),
        (lambda: lookup.read_record("q"), ("v", "m", "e", "s", {"o": 1}),
         [{"scope": "books", "key": "7", "caller": "read_record", "request": "q"}], 0, False),
        # A false lookup: the fallback tuple, the notifier, the flag.
        (lambda: source.answers.update({"7": {}}) or lookup.read_record("q"),
         ({"name": "first"}, "default", True, False, {}),
         [{"scope": "books", "key": "7", "caller": "read_record", "request": "q"}], 1, True),
    ]
    for step, result, calls, notified, refused in steps:
        del source.calls[:]
        assert step() == result
        assert source.calls == calls and len(notify.calls) == notified and lookup.refused is refused
    # Every guard refuses now, without asking the source.
    del source.calls[:]
    for guard, args, error in guards:
        with pytest.raises(ulmo.PackageError) as info:
            guard(*args)
        assert type(info.value.__context__) is error and str(info.value.__context__) == REFUSED
    assert source.calls == []
    # Set-up again clears the flag; a false pair lookup gives the 2-tuple.
    source.answers = {"7": dict(ENTRY)}
    lookup.__init__(source, "books", 7)
    source.answers = {"7": None}
    assert lookup.refused is False and lookup.read_pair("n") == ({"name": "first"}, {})
    assert lookup.refused is True and len(notify.calls) == 2


@pytest.mark.parametrize("guard, args, line, error", [
    ("read_record", ("q",), 129, "LookupFailedError"),
    ("read_pair", ("n",), 163, "LookupRefusedError"),
    ("refresh", (), 193, "SourceConfigError"),
])
def test_a_refusing_guard_raises_its_error(oak, guard, args, line, error):
    lookup = set_up(oak)
    lookup.refused = True
    with pytest.raises(getattr(ulmo, error)) as info:
        raw(oak, guard)(lookup, *args)
    assert info.value.args == (REFUSED,)
    assert frames(info.value) == [(line, guard)]


def test_the_flag_stays_set_when_the_notifier_fails(oak, standins):
    standins["grove.host"].notify_fallback = lambda: 1 / 0
    lookup = set_up(oak)
    with pytest.raises(ZeroDivisionError) as info:
        lookup.fallback_pair()
    assert frames(info.value) == [(114, "fallback_pair")] and lookup.refused is True


def test_the_notifier_is_imported_at_each_call(oak, standins):
    lookup = set_up(oak)
    del standins["grove.host"].notify_fallback
    with pytest.raises(ImportError) as info:
        lookup.fallback_record()
    assert str(info.value) == "cannot import name 'notify_fallback' from 'grove.host' (unknown location)"
    assert frames(info.value) == [(121, "fallback_record")] and lookup.refused is True
    notified = []
    standins["grove.host"].notify_fallback = lambda: notified.append(True)
    assert lookup.fallback_record() == ({"name": "first"}, "default", True, False, {})
    assert notified == [True]


def test_a_source_changing_the_key_during_the_call(oak):
    lookup = set_up(oak)

    class Changing(Source):
        def fetch(self, **keywords):
            lookup.key = 8
            return {"8": {"value": "eight"}}

    lookup.source = Changing()
    assert raw(oak, "fetch_pair")(lookup, "n") == {"value": "eight"}


def test_leaks(oak, standins, no_leak):
    source = Source()
    # What the stand-ins record, emptied each round.
    records = (source.calls, standins["grove.host"].normalize.calls, standins["grove.host"].notify_fallback.calls)

    def round_trip():
        for record in records:
            del record[:]
        source.answers = {"7": dict(ENTRY)}
        lookup = oak.SourceLookup(source, "books", 7, "sec", "opt")
        lookup.read_pair("n")
        lookup.read_record("q")
        source.answers = {"7": {}}
        lookup.read_record("q")
        try:
            lookup.refresh()
        except ulmo.PackageError:
            pass

    def failures():
        for record in records:
            del record[:]
        with pytest.raises(TypeError):
            raw(oak, "__init__")(bare(oak), source, "books", 7, None, None, option=1)
        with pytest.raises(AttributeError):
            set_up(oak, Source({}))

    no_leak(round_trip)
    no_leak(failures)

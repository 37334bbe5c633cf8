"""grove.elm: the module body and its probes, create_with_options, and the
EntryRegistry class: its state, queries, close() and the two fills."""
import __future__
import functools
import importlib
import importlib.util
import logging
import pathlib
import signal
import sys
import traceback
import types
import typing

import pytest

import grove
import grove.ulmo
import grove.viburnum

MODULE = "grove.elm"
ulmo = grove.ulmo
FILE = str(pathlib.Path(grove.__file__).with_name("elm.py"))


# ---- fixtures and helpers ----

def load():
    sys.modules.pop(MODULE, None)
    return importlib.import_module(MODULE)


@pytest.fixture
def elm(standins):
    """grove.elm imported anew against fresh stand-ins."""
    yield load()
    sys.modules.pop(MODULE, None)
    vars(grove).pop("elm", None)


@pytest.fixture
def registry(elm):
    return elm.EntryRegistry()


@pytest.fixture
def host(standins):
    return standins["hostlib"]


def frames(exc):
    """(line, code name) of each traceback entry in elm's file, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == FILE]


def raw(cls, name):
    """The method itself, under the decorator that the class stores."""
    method = vars(cls)[name]
    return getattr(method, "__wrapped__", method)


class Fails:
    def __init__(self, exc):
        self.exc = exc

    def __call__(self, *args, **kwargs):
        raise self.exc


class Entry:
    """An entry of the registry: its close() and truth value are the test's."""

    def __init__(self, log, name, truth=True, fails=None):
        self.log, self.name, self.truth, self.fails = log, name, truth, fails

    def __bool__(self):
        return self.truth

    def close(self):
        self.log.append(self.name)
        if self.fails:
            raise self.fails


def holding(registry, entries):
    """Puts entries into the three tables as a fill would."""
    for name, entry in entries.items():
        registry.entries[name] = entry
        registry.config[name] = f"config {name}"
        registry.metadata[name] = f"metadata {name}"


def tables(registry):
    return (list(registry.entries), list(registry.config), list(registry.metadata))


# ---- the module body ----

def test_module_globals(elm, standins):
    host = standins["grove.host"]
    assert elm.__doc__ is None and elm.__cached__ is None
    assert elm.__spec__.origin == elm.__file__ == FILE
    assert elm.annotations is __future__.annotations and elm.functools is functools
    assert (elm.Any, elm.Dict, elm.Optional) == (typing.Any, typing.Dict, typing.Optional)
    assert elm.getLogger is logging.getLogger and elm.importlib is importlib
    assert elm.hostlib is standins["hostlib"] and elm.host_errors is standins["hostlib.errors"]
    assert (elm.SecondaryProvider, elm.summarize) == (host.SecondaryProvider, host.summarize)
    assert elm.handle_errors is grove.viburnum.handle_errors and elm.RegistryError is ulmo.RegistryError
    assert elm.HAS_WATCHERS is True
    cls = elm.EntryRegistry
    assert cls.__bases__ == (object,) and (cls.__module__, cls.__qualname__) == (MODULE, "EntryRegistry")
    assert list(vars(cls))[:10] == ["__module__", "__init__", "__exit__", "query", "configure", "config", "metadata",
                                    "close", "create", "create_pair"]
    assert isinstance(vars(cls)["config"], property) and isinstance(vars(cls)["metadata"], property)
    assert vars(cls)["config"].fset is None


# name, first line, argcount, flags, varnames
CODES = [
    ("__init__", 36, 1, 0x1000003, ("self",)),
    ("__exit__", 42, 4, 0x1000003, ("self", "exc_type", "exc_value", "traceback")),
    ("query", 45, 2, 0x1000003, ("self", "requests", "result", "name", "value", "entry", "status", "count", "size",
                                 "owner", "updated")),
    ("configure", 59, 3, 0x1000003, ("self", "values", "options", "result", "requests", "name", "request", "entry",
                                     "first", "second")),
    ("close", 90, 2, 0x1000003, ("self", "names", "name", "entry")),
    ("create", 111, 2, 0x100000B, ("self", "entries", "options", "result", "backend", "watch", "settings",
                                   "position", "key", "value", "key_backend", "key_watch", "key_settings", "entry",
                                   "fallback", "callback", "watchers", "error")),
    ("create_pair", 189, 3, 0x100000B, ("self", "entries", "companions", "options", "backend", "watch", "result",
                                        "position", "key", "value", "companion", "key_backend", "key_watch", "entry",
                                        "fallback", "callback", "watchers", "error")),
]


@pytest.mark.parametrize("name, line, argc, flags, varnames", CODES)
def test_code_objects(elm, name, line, argc, flags, varnames):
    function = raw(elm.EntryRegistry, name)
    code = function.__code__
    assert (function.__name__, function.__qualname__, function.__module__) == (
        name, f"EntryRegistry.{name}", MODULE)
    assert function.__doc__ is None and function.__closure__ is None
    assert (code.co_filename, code.co_firstlineno, code.co_flags, code.co_argcount) == (FILE, line, flags, argc)
    assert code.co_varnames == varnames


def test_function_objects(elm):
    cls = elm.EntryRegistry
    getters = [vars(cls)[name].fget for name in ("config", "metadata")]
    assert [(g.__qualname__, g.__code__.co_firstlineno) for g in getters] == [
        ("EntryRegistry.config", 83), ("EntryRegistry.metadata", 87)]
    # configure and close share one defaults tuple; annotations are copies.
    assert raw(cls, "configure").__defaults__ is raw(cls, "close").__defaults__ == (None,)
    forward = elm.create_with_options
    assert (forward.__code__.co_firstlineno, forward.__code__.co_varnames) == (29, ("value", "options"))
    assert forward.__annotations__ == {"value": "Any", "options": "Dict[str, Any]", "return": "Any"}
    forward.__annotations__["extra"] = 1
    raw(cls, "create").__annotations__["extra"] = 1
    again = load()
    assert "extra" not in again.create_with_options.__annotations__
    assert "extra" not in raw(again.EntryRegistry, "create").__annotations__
    assert raw(cls, "__init__").__annotations__ == {}


def test_the_fills_are_decorated(standins, monkeypatch):
    seen = []

    def handle_errors(**keywords):
        def decorator(function):
            seen.append((function.__name__, keywords))
            return ("decorated", function)
        return decorator

    monkeypatch.setattr(grove.viburnum, "handle_errors", handle_errors)
    try:
        elm = load()
        assert seen == [("create", {"error_factory": ulmo.RegistryError}),
                        ("create_pair", {"error_factory": ulmo.RegistryError})]
        assert vars(elm.EntryRegistry)["create"][0] == "decorated"
    finally:
        sys.modules.pop(MODULE, None)


def test_a_failing_decorator_leaves_no_class(standins, monkeypatch):
    monkeypatch.setattr(grove.viburnum, "handle_errors", Fails(LookupError("no policy")))
    sys.modules.pop(MODULE, None)
    with pytest.raises(LookupError) as info:
        importlib.import_module(MODULE)
    assert frames(info.value) == [(35, "<module>"), (110, "EntryRegistry")]
    assert MODULE not in sys.modules


class FindSpec:
    """importlib.util.find_spec scripted by name: a value to return or an
    exception to raise; the names asked are kept."""

    def __init__(self, script):
        self.script = script
        self.asked = []

    def __call__(self, name):
        self.asked.append(name)
        outcome = self.script[name]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


SPEC = object()


@pytest.mark.parametrize("package, watchers, flag, asked", [
    (None, SPEC, False, ["hostlib"]),
    (ModuleNotFoundError("no hostlib"), SPEC, False, ["hostlib"]),
    (SPEC, None, False, ["hostlib", "hostlib.watchers"]),
    (SPEC, ModuleNotFoundError("no watchers"), False, ["hostlib", "hostlib.watchers"]),
    (SPEC, SPEC, True, ["hostlib", "hostlib.watchers"]),
])
def test_probes(standins, monkeypatch, package, watchers, flag, asked):
    find_spec = FindSpec({"hostlib": package, "hostlib.watchers": watchers})
    monkeypatch.setattr(importlib.util, "find_spec", find_spec)
    try:
        assert load().HAS_WATCHERS is flag
    finally:
        sys.modules.pop(MODULE, None)
    assert find_spec.asked == asked


@pytest.mark.parametrize("package, watchers, error, line", [
    (AttributeError("probe broke"), SPEC, AttributeError, 16),
    (SPEC, ValueError("hostlib.watchers.__spec__ is None"), ValueError, 22),
])
def test_a_probe_error_other_than_module_not_found_fails_the_import(standins, monkeypatch, package, watchers, error,
                                                                     line):
    monkeypatch.setattr(importlib.util, "find_spec", FindSpec({"hostlib": package, "hostlib.watchers": watchers}))
    sys.modules.pop(MODULE, None)
    with pytest.raises(error) as info:
        importlib.import_module(MODULE)
    assert frames(info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules


def test_a_missing_provider_fails_the_import(standins):
    del standins["hostlib.errors"].RegistrationError  # not read at import
    del standins["grove.host"].summarize
    sys.modules.pop(MODULE, None)
    with pytest.raises(ImportError, match="cannot import name 'summarize'") as info:
        importlib.import_module(MODULE)
    assert frames(info.value) == [(10, "<module>")]


def test_failing_hard_import_of_functools_aborts(python):
    result = python("""
import sys
import standins; standins.install()
sys.modules["functools"] = None
import grove.elm
print("imported")
""")
    assert result.returncode == -signal.SIGABRT, result.stderr
    assert "IMPORT_HARD_FUNCTOOLS : \"Unexpected failure of hard import of 'functools'\"\n" in result.stderr
    assert "imported" not in result.stdout


# ---- create_with_options ----

class Mapping:
    """A mapping by keys() and item access; keys() may repeat a key."""

    def __init__(self, keys, values):
        self._keys, self._values = keys, values

    def keys(self):
        return list(self._keys)

    def __getitem__(self, key):
        return self._values[key]


def description(function):
    return f"{function.__module__}.{function.__qualname__}()"


@pytest.mark.parametrize("options, details, error", [
    ({}, {}, None),
    ({"a": 1, "b": 2}, {"a": 1, "b": 2}, None),
    (Mapping("ab", {"a": 1, "b": 2}), {"a": 1, "b": 2}, None),
    ([("a", 1)], None, "{} argument after ** must be a mapping, not list"),
    (5, None, "{} argument after ** must be a mapping, not int"),
    (Mapping("aa", {"a": 1}), None, "{} got multiple values for keyword argument 'a'"),
])
def test_create_with_options(elm, host, options, details, error):
    if error is None:
        made = elm.create_with_options("v", options)
        assert (made.made_by, made.value, made.details) == ("hostlib.create", "v", details)
        return
    with pytest.raises(TypeError) as info:
        elm.create_with_options("v", options)
    assert str(info.value) == error.format(description(host.create))
    assert frames(info.value) == [(33, "create_with_options")]


def test_create_with_options_reads_hostlib_at_each_call(elm, monkeypatch):
    seen = []
    monkeypatch.setattr(elm, "hostlib", types.SimpleNamespace(create=lambda value, **kw: seen.append((value, kw))))
    elm.create_with_options(1, {"k": 2})
    assert seen == [(1, {"k": 2})]
    monkeypatch.delattr(elm, "hostlib")
    with pytest.raises(NameError, match="name 'hostlib' is not defined"):
        elm.create_with_options(1, {})


# ---- the registry: state, properties, queries ----

def test_registry_state_and_properties(elm, registry):
    assert registry.logger is logging.getLogger("grove.elm")
    assert (registry.entries, registry._configs, registry._metadata) == ({}, {}, {})
    assert registry.config is registry._configs and registry.metadata is registry._metadata
    registry.config["x"] = 1
    assert registry._configs == {"x": 1}
    with pytest.raises(AttributeError):
        registry.config = {}


def test_init_failure(elm, monkeypatch):
    monkeypatch.delattr(elm, "getLogger")
    with pytest.raises(NameError, match="name 'getLogger' is not defined") as info:
        elm.EntryRegistry()
    assert frames(info.value) == [(37, "__init__")]


class Answering:
    """An entry whose answers are the test's."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def query(self, value):
        self.calls.append(("query", value))
        return self.answer

    def configure(self, **kwargs):
        self.calls.append(("configure", kwargs))
        return self.answer


def test_query(registry):
    registry.entries.update(a=Answering([1, 2, 3, 4, 5]), b=Answering(iter("vwxyz")))
    result = registry.query({"b": "B", "a": "A"})
    assert list(result) == ["b", "a"]
    assert result["a"] == {"status": 1, "count": 2, "size": 3, "owner": 4, "updated": 5}
    assert list(result["b"]) == ["status", "count", "size", "owner", "updated"]
    assert registry.entries["a"].calls == [("query", "A")]
    assert registry.query({}) == {}


def test_configure(registry):
    registry.entries.update(a=Answering((1, 2)), b=Answering([3, 4]))
    assert registry.configure({"a": "A", "b": "B"}, {"a": {"x": 1}}) == {
        "a": {"status": 1, "updated": 2}, "b": {"status": 3, "updated": 4}}
    assert registry.entries["a"].calls == [("configure", {"value": "A", "options": {"x": 1}})]
    for options in (None, {}, 0):
        registry.configure({"a": "A", "b": "B"}, options)
        given = [e.calls[-1][1]["options"] for e in registry.entries.values()]
        assert given == [{}, {}] and given[0] is not given[1]
    registry.configure({"a": "A"})
    assert registry.entries["a"].calls[-1] == ("configure", {"value": "A", "options": {}})


@pytest.mark.parametrize("method, answer, error, text, line", [
    ("query", (1, 2), ValueError, "not enough values to unpack (expected 5, got 2)", 49),
    ("query", 7, TypeError, "cannot unpack non-iterable int object", 49),
    ("configure", (1, 2, 3), ValueError, "too many values to unpack (expected 2)", 74),
])
def test_query_and_configure_failures(elm, registry, method, answer, error, text, line):
    registry.entries["a"] = Answering(answer)
    with pytest.raises(error) as info:
        getattr(registry, method)({"a": 1})
    assert str(info.value) == text and frames(info.value) == [(line, method)]


def test_unknown_names_and_options_are_looked_up_first(elm, registry):
    registry.entries["a"] = Answering((1, 2))
    with pytest.raises(KeyError) as info:
        registry.query({"z": 1})
    assert frames(info.value) == [(48, "query")]
    with pytest.raises(KeyError) as info:
        registry.configure({"a": 1, "z": 2})
    assert frames(info.value) == [(73, "configure")]
    assert registry.entries["a"].calls == [("configure", {"value": 1, "options": {}})]
    options = types.SimpleNamespace(get=Fails(OSError("options")))
    with pytest.raises(OSError) as info:
        registry.configure({"a": 1}, options)
    assert frames(info.value) == [(67, "configure")] and len(registry.entries["a"].calls) == 1
    with pytest.raises(ValueError, match="expected 2, got 1") as info:
        registry.query(types.SimpleNamespace(items=lambda: [("a",)]))
    assert frames(info.value) == [(47, "query")]


# ---- close ----

@pytest.mark.parametrize("names, closed, left", [
    ("b", ["b"], ["a", "c"]),
    (["a", "c"], ["a", "c"], ["b"]),
    (("c", "zz"), ["c"], ["a", "b"]),
    ([], [], ["a", "b", "c"]),
    (None, ["a", "b", "c"], []),
])
def test_close(registry, names, closed, left):
    log = []
    holding(registry, {name: Entry(log, name) for name in "abc"})
    assert registry.close(names) is None
    assert log == closed
    assert tables(registry) == (left, left, left)


def test_close_by_name_closes_false_entries(registry):
    log = []
    holding(registry, {"a": Entry(log, "a", truth=False), "b": Entry(log, "b")})
    registry.close(["a", "b"])
    assert log == ["a", "b"] and tables(registry) == ([], [], [])


def test_close_all_takes_out_what_it_closed(registry):
    """An entry whose close fails stops the walk: the ones closed before it
    are gone from all three tables, it has left the entry table (as close
    by name leaves it), the later ones stay, and the next call closes only
    those."""
    log = []
    failing = Entry(log, "b", fails=OSError("cannot close"))
    holding(registry, {"a": Entry(log, "a"), "b": failing, "c": Entry(log, "c")})
    with pytest.raises(OSError) as info:
        registry.close()
    assert frames(info.value) == [(105, "close")]
    assert log == ["a", "b"] and tables(registry) == (["c"], ["b", "c"], ["b", "c"])
    registry.close()
    assert log == ["a", "b", "c"] and tables(registry) == ([], [], [])


@pytest.mark.parametrize("during_close_of_a, closed", [
    # a closes b by name: b is closed once, not again by the walk.
    (lambda registry, log: registry.close("b"), ["a", "b", "c"]),
    # a registers d: d is closed too before the tables are cleared.
    (lambda registry, log: holding(registry, {"d": Entry(log, "d")}), ["a", "b", "c", "d"]),
])
def test_close_all_closes_each_entry_once(registry, during_close_of_a, closed):
    log = []
    holding(registry, {name: Entry(log, name) for name in "abc"})
    registry.entries["a"].close = lambda: (log.append("a"), during_close_of_a(registry, log))
    registry.close()
    assert log == closed and tables(registry) == ([], [], [])


def test_close_all_lets_a_close_change_the_table(registry):
    log = []
    holding(registry, {"a": Entry(log, "a"), "b": Entry(log, "b")})
    registry.entries["a"].close = lambda: registry.entries.pop("b")
    registry.close()
    assert tables(registry) == ([], [], [])


def test_close_by_name_failures(elm, registry):
    log = []
    holding(registry, {"a": Entry(log, "a"), "b": Entry(log, "b", fails=OSError("no")), "c": Entry(log, "c")})
    with pytest.raises(OSError) as info:
        registry.close(["a", "b", "c"])
    assert frames(info.value) == [(99, "close")]
    # "b" has left the entry table, as its pop came first.
    assert tables(registry) == (["c"], ["b", "c"], ["b", "c"])
    with pytest.raises(TypeError, match="'int' object is not iterable") as info:
        registry.close(5)
    assert frames(info.value) == [(96, "close")]


def test_exit_closes_everything(registry):
    log = []
    holding(registry, {"a": Entry(log, "a")})
    assert registry.__exit__(None, None, None) is None
    assert log == ["a"] and tables(registry) == ([], [], [])
    registry.close = lambda: log.append("replaced")
    registry.__exit__(1, 2, 3)
    assert log[-1] == "replaced"


# ---- the fills ----

class Registrations:
    """hostlib's two registrations, refusing as scripted; the calls kept."""

    def __init__(self, host, fallback=None, options=None):
        self.calls = []
        host.register_fallback = self.record("register_fallback", fallback)
        host.register_options = self.record("register_options", options)

    def record(self, name, refusal):
        def register(value, **kwargs):
            self.calls.append((name, value, kwargs))
            if refusal is not None:
                raise refusal
        return register


def refused(text):
    return sys.modules["hostlib.errors"].RegistrationError(text)


# backend, watchers available, watch, the watch's failure, the registrations'
# refusals (first, second), the provider that makes the object, the
# registration calls (register_fallback, register_options), whether watch ran
PATHS = [
    pytest.param("secondary", True, False, None, (None, None), "SecondaryProvider", [], False, id="primary"),
    pytest.param("watched", True, True, None, (None, None), "SecondaryProvider", [], True, id="primary watched"),
    pytest.param("secondary", True, True, OSError("already registered here"), (None, None), "SecondaryProvider", [],
                 True, id="watched, already registered"),
    pytest.param("secondary", True, True, OSError("watch refused"), (None, None), "SecondaryProvider",
                 ["register_fallback"], True, id="watch fails: fallback"),
    pytest.param("secondary", True, True, ImportError("no watchers"), (None, None), "SecondaryProvider",
                 ["register_fallback"], True, id="import fails: fallback"),
    pytest.param("secondary", False, True, None, (None, None), "SecondaryProvider", [], False,
                 id="no watchers: secondary fallback"),
    pytest.param("hostlib", True, False, None, (None, None), "hostlib", [], False, id="host"),
    pytest.param("hostlib", True, True, None, (None, None), "hostlib", ["register_fallback"], False,
                 id="host registered"),
    pytest.param("registered", False, True, None, ("refused", None), "hostlib",
                 ["register_fallback", "register_options"], False, id="first registration refused"),
    pytest.param("hostlib", True, True, None, ("refused", "already registered"), "hostlib",
                 ["register_fallback", "register_options"], False, id="both refused, already registered"),
]


@pytest.mark.parametrize("pair", [False, True], ids=["create", "create_pair"])
@pytest.mark.parametrize("backend, available, watch, watch_failure, refusals, made_by, registered, watched", PATHS)
def test_fill_paths(elm, registry, host, monkeypatch, pair, backend, available, watch, watch_failure, refusals,
                    made_by, registered, watched):
    monkeypatch.setattr(elm, "HAS_WATCHERS", available)
    if watch_failure is not None:
        if isinstance(watch_failure, ImportError):
            del sys.modules["hostlib"].watchers
            monkeypatch.setitem(sys.modules, "hostlib.watchers", None)
        else:
            sys.modules["hostlib.watchers"].watch = Fails(watch_failure)
    registrations = Registrations(host, *(refused(r) if r else None for r in refusals))
    if pair:
        result = registry.create_pair({"k": "v"}, {"k": "c"}, backend=backend, watch=watch, ignored=1)
    else:
        result = registry.create({"k": "v"}, backend=backend, watch=watch, settings="s", ignored=1)
    entry = registry.entries["k"]
    assert entry.made_by == f"{made_by}.{'create_pair' if pair else 'create'}"
    assert entry.details == ({"companion": "c"} if pair else {"settings": "s"})
    assert [c[0] for c in registrations.calls] == registered
    if "register_options" in registered:
        expected = {"watch": watch, "notify": watch} if pair else {"watch": watch}
        assert registrations.calls[1] == ("register_options", "v", expected)
    watchers = sys.modules["hostlib.watchers"]
    watch_calls = getattr(watchers.watch, "calls", []) if watchers else []
    assert (len(watch_calls) == 1) is (watched and watch_failure is None)
    if watch_calls:
        value, callback = watch_calls[0][0]
        assert value == "v" and callback.func is elm.create_with_options and callback.args == ("v",)
    assert result == {"k": {"config": ("summary", {"value": "v"}), "metadata": ("summary", entry.metadata)}}
    assert registry.config == {"k": {"value": "v"}} and registry.metadata == {"k": entry.metadata}


@pytest.mark.parametrize("pair", [False, True], ids=["create", "create_pair"])
def test_a_second_refusal_becomes_a_registry_error(elm, registry, host, pair):
    Registrations(host, refused("no"), refused("not allowed"))
    operation = "create_pair" if pair else "create"
    with pytest.raises(ulmo.RegistryError) as info:
        raw(elm.EntryRegistry, operation)(registry, {"k": "v"}, *([{"k": "c"}] if pair else []), watch=True)
    assert str(info.value) == "cannot register entry for v with watch=True"
    assert isinstance(info.value.__context__, sys.modules["hostlib.errors"].RegistrationError)
    assert frames(info.value) == [((235 if pair else 167), operation)]
    assert tables(registry) == ([], [], [])
    # Through the class, the caller gets the PackageError made from it.
    with pytest.raises(ulmo.PackageError) as info:
        registry.create({"k": "v"}, watch=True)
    assert isinstance(info.value.__context__, ulmo.RegistryError)


@pytest.mark.parametrize("pair", [False, True], ids=["create", "create_pair"])
@pytest.mark.parametrize("backend, line, pair_line", [("secondary", 154, 221), ("secondary-off", 170, 238),
                                                      ("hostlib", 172, 240)])
def test_a_failing_creation_becomes_a_registry_error(elm, registry, host, monkeypatch, pair, backend, line,
                                                     pair_line):
    operation = "create_pair" if pair else "create"
    if backend == "secondary-off":
        monkeypatch.setattr(elm, "HAS_WATCHERS", False)
        backend = "secondary"
    provider = elm.SecondaryProvider if backend == "secondary" else host
    monkeypatch.setattr(provider, operation, Fails(KeyError("broken")))
    fill = raw(elm.EntryRegistry, operation)
    with pytest.raises(ulmo.RegistryError) as info:
        fill(registry, {"k": 1}, *([{"k": 2}] if pair else []), backend=backend)
    assert str(info.value) == "cannot create entry for 1 with watch=False"
    assert isinstance(info.value.__context__, KeyError)
    assert frames(info.value.__context__)[-1][0] == (pair_line if pair else line)
    assert tables(registry) == ([], [], [])


def test_other_registration_errors_propagate(elm, registry, host, monkeypatch):
    host.register_fallback = Fails(OSError("host down"))
    with pytest.raises(OSError) as info:
        raw(elm.EntryRegistry, "create")(registry, {"k": 1}, watch=True)
    assert frames(info.value) == [(161, "create")]
    # The class of the except clause is read when an error is to be matched.
    monkeypatch.setattr(elm, "host_errors", types.SimpleNamespace())
    with pytest.raises(AttributeError) as info:
        raw(elm.EntryRegistry, "create")(registry, {"k": 1}, watch=True)
    assert frames(info.value) == [(162, "create")] and isinstance(info.value.__context__, OSError)


class Unreadable:
    """A provider's object whose metadata cannot be read."""

    made_by = "broken"
    config = {"value": 1}

    @property
    def metadata(self):
        raise OSError("no metadata")


@pytest.mark.parametrize("pair", [False, True], ids=["create", "create_pair"])
def test_a_failing_read_stores_nothing(elm, registry, host, monkeypatch, pair):
    """The key's object goes into all three tables or none, so the next fill
    for the key makes it again."""
    operation = "create_pair" if pair else "create"
    original = getattr(host, operation)
    monkeypatch.setattr(host, operation, lambda *args, **kwargs: Unreadable())
    args = ({"k": 1},) + (({"k": 2},) if pair else ())
    with pytest.raises(OSError) as info:
        raw(elm.EntryRegistry, operation)(registry, *args)
    assert frames(info.value) == [((246 if pair else 179), operation)]
    assert tables(registry) == ([], [], [])
    monkeypatch.setattr(host, operation, original)
    assert list(getattr(registry, operation)(*args)) == ["k"]
    assert tables(registry) == (["k"], ["k"], ["k"])


def test_a_known_key_is_summarized_as_it_stands(elm, registry, host, monkeypatch):
    registry.entries["k"] = "held"
    registry.config["k"], registry.metadata["k"] = "c", "m"
    monkeypatch.setattr(host, "create", Fails(AssertionError("not made again")))
    assert registry.create({"k": 1}, watch=True) == {"k": {"config": ("summary", "c"), "metadata": ("summary", "m")}}
    assert registry.create_pair({"k": 1}, {"k": 2}) == {"k": {"config": ("summary", "c"),
                                                              "metadata": ("summary", "m")}}
    assert registry.entries["k"] == "held"
    # The companion is read even for a known key.
    with pytest.raises(KeyError) as info:
        raw(elm.EntryRegistry, "create_pair")(registry, {"k": 1}, {})
    assert frames(info.value) == [(201, "create_pair")]


def test_per_key_options(elm, registry, host):
    result = registry.create({"a": 1, "b": 2}, backend={"a": "secondary", "b": "hostlib"}, settings={"a": "s"})
    assert list(result) == ["a", "b"]
    assert [registry.entries[k].made_by for k in "ab"] == ["SecondaryProvider.create", "hostlib.create"]
    assert [registry.entries[k].details for k in "ab"] == [{"settings": "s"}, {"settings": None}]
    # A dict backend lacking a key is a KeyError; a dict watch is read with get().
    with pytest.raises(KeyError) as info:
        raw(elm.EntryRegistry, "create")(registry, {"c": 3}, backend={})
    assert frames(info.value) == [(131, "create")]
    assert registry.create({"d": 4}, watch={"x": True}) and "d" in registry.entries


@pytest.mark.parametrize("key", [1, ("t",), None])
def test_create_refuses_keys_that_are_not_strings(elm, registry, key):
    with pytest.raises(ValueError) as info:
        raw(elm.EntryRegistry, "create")(registry, {key: 1})
    assert str(info.value) == f"entry keys must be str, not {type(key)}"
    assert frames(info.value) == [(135, "create")] and registry.entries == {}
    registry.create_pair({key: 1}, {key: 2})
    assert list(registry.entries) == [key]


def test_empty_entries_make_nothing(registry):
    assert registry.create({}, backend="secondary", watch=True, settings=1, other=2) == {}
    assert registry.create_pair({}, {}, watch=True) == {}
    assert tables(registry) == ([], [], [])


def test_no_leak(elm, no_leak, monkeypatch, host, standins):
    monkeypatch.setattr(sys.modules["hostlib.watchers"], "watch", lambda value, callback: None)
    Registrations(host)
    host.register_fallback = host.register_options = lambda *args, **kwargs: None

    def fill_and_close():
        registry = elm.EntryRegistry()
        registry.create({"a": 1, "b": 2, "c": 3}, backend={"a": "secondary", "b": "hostlib", "c": "registered"},
                        watch=True, settings={"a": 1})
        registry.create_pair({"a": 1, "d": 4}, {"a": 0, "d": 5}, backend="watched", watch=True)
        registry.query({"a": 1})
        registry.configure({"a": 1, "d": 2}, {"a": {"o": 1}})
        registry.close("a")
        registry.close()

    def failures():
        registry = elm.EntryRegistry()
        for call in (lambda: registry.create({1: 1}), lambda: registry.create({"a": 1}, backend={}),
                     lambda: elm.create_with_options(1, [1])):
            try:
                call()
            except Exception:
                pass
        holding(registry, {"x": Entry([], "x", fails=OSError("x"))})
        try:
            registry.close()
        except OSError:
            pass

    no_leak(fill_and_close)
    no_leak(failures)

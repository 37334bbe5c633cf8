"""grove.ulmo: the exception classes, ERROR_TABLE and classify_error, and how
the module behaves while it is imported."""
import __future__
import builtins
import http.client
import importlib
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import re
import shutil
import signal
import sys
import traceback
import types
import typing

import pytest

import grove
import grove.ulmo

MODULE = "grove.ulmo"

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The class tree: group heads under GroveError and their members, in source
# order.
GROUPS = {
    "ConfigurationError": ["MissingSettingError", "InvalidSettingError", "HostEnvironmentError",
                           "DependencyMissingError", "VersionMismatchError"],
    "TransportError": ["ListenerError", "StateAccessError", "SessionCloseError", "ChannelSendError",
                       "ChannelRequestError", "ChannelWatchError"],
    "ServiceError": ["DuplicateKeyError", "OperationFailedError", "OperationTimeoutError", "CallbackFailedError",
                     "SourceUnavailableError", "LookupFailedError", "LookupRefusedError", "SourceConfigError",
                     "ExchangeError", "ExchangeTimeoutError", "ExchangeCancelledError", "ExchangeLimitError",
                     "InvalidAmountError", "InvalidKindError", "BatchRefusedError", "BatchFailedError"],
    "LifecycleError": ["NotInitializedError", "InitializationError", "InitializationSkippedError",
                       "SessionStartError", "BridgeAttachError", "MetricsStartError", "TracerInstallError",
                       "InitializationAborted", "RuntimeCheckError", "ListenerStartError", "PoolError",
                       "PoolReleaseError"],
    "OperationError": ["ServiceCallError", "ServiceAnswerError", "ServiceSetupError", "ServiceRequestError",
                       "ClientCallError", "EmptyAnswerError", "ClientSetupError", "ClientRequestError",
                       "RegistryError", "DelegateSetupError", "DelegateCloseError", "ServeLoopError",
                       "DelegateCallError", "DelegateQueryError", "RecordError", "DelegateReplaceError",
                       "StatusReadError", "OptionReadError", "BatchLimitError", "SessionShutdownError",
                       "WrapperError", "SealError", "RegistrationConflictError", "SettingsMergeError",
                       "PluginInstallError"],
    "SecurityError": ["TokenError", "SignatureError", "PermissionDeniedError"],
    "UnexpectedError": [],
}

# (class name, name of its only base); the builtin base is named as such.
TREE = [("PackageError", "Exception"), ("GroveError", "Exception")] + [
    row for head, members in GROUPS.items() for row in [(head, "GroveError")] + [(m, head) for m in members]]

# The keys of ERROR_TABLE as the body builds them: members before their group
# head, so that no member is shadowed by its head.
TABLE_ORDER = [
    "MissingSettingError", "InvalidSettingError", "HostEnvironmentError", "DependencyMissingError",
    "VersionMismatchError", "ConfigurationError",
    "ListenerError", "StateAccessError", "SessionCloseError", "ChannelSendError", "ChannelRequestError",
    "ChannelWatchError", "TransportError",
    "DuplicateKeyError", "OperationFailedError", "OperationTimeoutError", "CallbackFailedError",
    "SourceUnavailableError", "LookupFailedError", "LookupRefusedError", "SourceConfigError", "ExchangeError",
    "ExchangeTimeoutError", "ExchangeCancelledError", "ExchangeLimitError", "InvalidAmountError",
    "InvalidKindError", "BatchRefusedError", "BatchFailedError", "ServiceError",
    "NotInitializedError", "InitializationError", "InitializationSkippedError", "SessionStartError",
    "BridgeAttachError", "MetricsStartError", "TracerInstallError", "InitializationAborted", "RuntimeCheckError",
    "ListenerStartError", "PoolError", "PoolReleaseError", "LifecycleError",
    "ServiceCallError", "ServiceAnswerError", "ServiceSetupError", "ServiceRequestError", "ClientCallError",
    "EmptyAnswerError", "ClientSetupError", "ClientRequestError", "RegistryError", "RecordError",
    "DelegateSetupError", "DelegateCloseError", "ServeLoopError", "DelegateCallError", "DelegateQueryError",
    "DelegateReplaceError", "StatusReadError", "OptionReadError", "BatchLimitError", "SessionShutdownError",
    "WrapperError", "SealError", "RegistrationConflictError", "SettingsMergeError", "PluginInstallError",
    "OperationError",
    "TokenError", "SignatureError", "PermissionDeniedError", "SecurityError",
    "UnexpectedError",
]

ROOT_ENTRY = ("GEN-000", "general", "The package failed.")
JSON_ENTRY = ("NET-207", "transport", "The answer is not valid JSON.")


# ---- helpers and fixtures ----

@pytest.fixture
def ulmo():
    """The grove.ulmo that is loaded now."""
    return sys.modules["grove.ulmo"]


def ulmo_frames(exc):
    """(line, name) of each traceback entry of ulmo's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == grove.ulmo.__file__]


@pytest.fixture
def restore_ulmo(ulmo):
    """Lets a test rebind, delete or add ulmo's globals and change
    ERROR_TABLE in place; all of it is put back afterwards."""
    saved = dict(vars(ulmo))
    table = dict(ulmo.ERROR_TABLE)
    yield ulmo
    current = vars(ulmo)
    for name in set(current) - set(saved):
        del current[name]
    current.update(saved)
    ulmo.ERROR_TABLE.clear()
    ulmo.ERROR_TABLE.update(table)


def run(python, code, timeout=60, **env):
    # The working directory holds the source tree's grove/ package, which has
    # no built modules: keep it off the child's sys.path.
    return python(code, env={"PYTHONSAFEPATH": "1", **env}, timeout=timeout)


# Child-process side of the import tests: one JSON line per attempt.
ATTEMPT = '''
import importlib, importlib.util, json, os, sys, traceback
ULMO_FILE = os.path.join(os.path.dirname(importlib.util.find_spec("grove.ulmo").origin), "ulmo.py")

def attempt():
    sys.modules.pop("grove.ulmo", None)
    try:
        module = importlib.import_module("grove.ulmo")
    except BaseException as e:
        frames = [[t.lineno, t.name] for t in traceback.extract_tb(e.__traceback__) if t.filename == ULMO_FILE]
        print(json.dumps({"error": type(e).__name__, "message": str(e), "frames": frames,
                          "loaded": "grove.ulmo" in sys.modules}))
    else:
        print(json.dumps({"error": None, "entries": len(module.ERROR_TABLE)}))
'''


def attempts(result):
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


LOADED = {"error": None, "entries": 77}


# ---- the classes ----

@pytest.mark.parametrize("name, base", TREE)
def test_class_tree(ulmo, name, base):
    cls = getattr(ulmo, name)
    expected_base = getattr(builtins, base) if base == "Exception" else getattr(ulmo, base)
    assert type(cls) is type
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "grove.ulmo")
    assert cls.__bases__ == (expected_base,)
    if name == "PackageError":
        return
    # Only what every class statement stores, plus what type() adds.
    assert set(vars(cls)) - {"__doc__", "__weakref__"} == {"__module__"}
    assert cls.__doc__ is None
    assert cls().args == ()
    assert cls("text").args == ("text",) and str(cls("text")) == "text"


# The lines of the class statements, in the order of TREE.
CLASS_LINES = [58, 79, 87, 90, 93, 96, 99, 102, 108, 111, 114, 117, 120, 123, 126, 132, 135, 138, 141, 144, 147, 150,
               153, 156, 159, 162, 165, 168, 171, 174, 177, 180, 186, 189, 192, 195, 198, 201, 204, 207, 210, 213, 216,
               219, 222, 228, 232, 235, 238, 241, 244, 247, 251, 254, 257, 260, 264, 267, 270, 273, 276, 279, 283, 286,
               289, 292, 295, 298, 301, 305, 308, 314, 317, 320, 323, 329]


def test_each_class_is_made_at_its_line(python):
    # With builtins.Exception replaced (before ulmo's constants first load)
    # by a subclass that records where each subclass is made, every class
    # statement of the module reports the line its frame holds.
    result = run(python, """
        import builtins, json, sys
        seen = []
        class Exception(builtins.Exception):
            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                if cls.__module__ == "grove.ulmo":
                    seen.append([cls.__name__, sys._getframe(1).f_lineno])
        builtins.Exception = Exception
        import grove.ulmo
        print(json.dumps(seen))
    """)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [[name, line] for (name, _), line in zip(TREE, CLASS_LINES, strict=True)]


def test_module_binds_exactly_these_classes(ulmo):
    own = {name for name, value in vars(ulmo).items() if isinstance(value, type) and value.__module__ == "grove.ulmo"}
    assert own == {name for name, _ in TREE}


def test_module_globals(ulmo):
    assert ulmo.__doc__ is None and ulmo.__cached__ is None
    assert ulmo.annotations is __future__.annotations
    assert (ulmo.Any, ulmo.Tuple) == (typing.Any, typing.Tuple)
    assert (ulmo.json, ulmo.ssl, ulmo.http) == (sys.modules["json"], sys.modules["ssl"], sys.modules["http"])
    assert ulmo.ERROR_CLASSES == tuple(ulmo.ERROR_TABLE)
    assert ulmo.__spec__.origin == ulmo.__file__ and ulmo.__spec__.has_location is True


def test_package_error_methods(ulmo):
    cls = ulmo.PackageError
    assert set(vars(cls)) - {"__doc__", "__weakref__"} == {"__module__", "__init__", "__str__"}
    for name, line in [("__init__", 64), ("__str__", 75)]:
        method = vars(cls)[name]
        assert (method.__name__, method.__qualname__, method.__module__) == (name, f"PackageError.{name}",
                                                                            "grove.ulmo")
        assert (method.__code__.co_filename, method.__code__.co_firstlineno) == (ulmo.__file__, line)
        # Both reach the class through their __class__ cell.
        assert method.__code__.co_freevars == ("__class__",)
        assert [c.cell_contents for c in method.__closure__] == [cls]
    assert cls.__init__.__defaults__ == (None,)


# ---- PackageError ----

@pytest.mark.parametrize("args, kwargs, cause", [
    (("CFG-1", "configuration", "detail", "message"), {}, None),
    (("CFG-1", "configuration", "detail", "message", ValueError), {}, ValueError),
    ((), {"code": "CFG-1", "category": "configuration", "detail": "detail", "message": "message",
          "cause": KeyError}, KeyError),
])
def test_package_error_attributes(ulmo, args, kwargs, cause):
    e = ulmo.PackageError(*args, **kwargs)
    assert list(vars(e).items()) == [("code", "CFG-1"), ("category", "configuration"), ("detail", "detail"),
                                     ("pending", True), ("message", "message"), ("cause", cause)]
    # The base always gets the same text, whatever was passed.
    assert e.args == ("package error",)
    assert str(e) == "package error"


@pytest.mark.parametrize("args, message", [
    (("a",), "PackageError.__init__() missing 3 required positional arguments: 'category', 'detail', and 'message'"),
    (("a",) * 6, "PackageError.__init__() takes from 5 to 6 positional arguments but 7 were given"),
])
def test_package_error_argument_binding(ulmo, args, message):
    with pytest.raises(TypeError) as info:
        ulmo.PackageError(*args)
    assert str(info.value) == message


class Recording(Exception):
    """Next after PackageError in a subclass's MRO: records what reaches it."""
    def __init__(self, *args):
        self.seen = args
        super().__init__(*args)

    def __str__(self):
        return "recorded text"


def test_zero_argument_super_follows_the_class_not_the_instance(ulmo):
    class Both(ulmo.PackageError, Recording):
        pass

    class Override(ulmo.PackageError):
        def __str__(self):
            return "override: " + super().__str__()

    both = Both("a", "b", "c", "d")
    assert both.seen == ("package error",)
    assert str(both) == "recorded text"
    # Were the super call made from type(self), this would recurse.
    assert str(Override("a", "b", "c", "d")) == "override: package error"


def raising_init(self, *args):
    raise RuntimeError("base refused")


def raising_super(cls, obj):
    raise RuntimeError("super refused")


@pytest.mark.parametrize("how", ["base __init__ raises", "module global super raises"])
def test_failing_super_call_sets_no_attribute(restore_ulmo, how):
    ulmo = restore_ulmo
    bases = (ulmo.PackageError,)
    if how == "base __init__ raises":
        bases += (type("Refusing", (Exception,), {"__init__": raising_init}),)
    else:
        ulmo.super = raising_super
    cls = type("Sub", bases, {})
    obj = cls.__new__(cls)
    with pytest.raises(RuntimeError) as info:
        obj.__init__("a", "b", "c", "d")
    assert ulmo_frames(info.value) == [(66, "__init__")]
    assert vars(obj) == {}


@pytest.mark.parametrize("line, attribute", [
    (67, "code"), (68, "category"), (69, "detail"), (70, "pending"), (71, "message"), (72, "cause")])
def test_failing_attribute_store_keeps_earlier_ones(ulmo, line, attribute):
    cls = type("Sub", (ulmo.PackageError,), {attribute: property(lambda self: "read only")})
    obj = cls.__new__(cls)
    with pytest.raises(AttributeError) as info:
        obj.__init__("a", "b", "c", "d")
    assert ulmo_frames(info.value) == [(line, "__init__")]
    order = ["code", "category", "detail", "pending", "message", "cause"]
    assert list(vars(obj)) == order[:order.index(attribute)]


def test_failing_str_is_reported_at_its_line(ulmo):
    class Refusing(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError) as info:
        str(type("Both", (ulmo.PackageError, Refusing), {})("a", "b", "c", "d"))
    assert ulmo_frames(info.value) == [(76, "__str__")]


# ---- ERROR_TABLE and classify_error ----

def test_error_table_order(ulmo):
    assert list(ulmo.ERROR_TABLE) == [getattr(ulmo, name) for name in TABLE_ORDER] + [
        json.JSONDecodeError, http.client.HTTPException, ulmo.GroveError]
    assert all(isinstance(v, tuple) and len(v) == 3 and all(type(p) is str for p in v)
               for v in ulmo.ERROR_TABLE.values())


def test_every_key_gets_its_own_entry(ulmo):
    # No entry is shadowed by an earlier, more general key.
    for key, value in ulmo.ERROR_TABLE.items():
        if key.__module__ == "grove.ulmo":
            assert ulmo.classify_error(key()) == value, key


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("make, expected", [
    # A leaf: its text joined from parts and a hint, then the object's text.
    (lambda u: u.MissingSettingError("port"),
     ("CFG-101", "configuration", "A required setting is missing. Check the package settings. (port)")),
    # An empty str() keeps the entry's text unchanged.
    (lambda u: u.ListenerError(), ("NET-201", "transport", "The listener failed. Check the package settings.")),
    (lambda u: u.OperationTimeoutError("after 5 s"), ("SVC-303", "timeout", "The operation timed out. (after 5 s)")),
    # A group head, with both hints in its text.
    (lambda u: u.ServiceError(),
     ("SVC-300", "service", "The service failed. Try again later. Check the package settings.")),
    (lambda u: u.UnexpectedError("?"), ("UNX-900", "internal", "Something unexpected happened. Try again later. (?)")),
    # Classes of the caller's own find their nearest listed base.
    (lambda u: type("Custom", (u.ServiceError,), {})("x"),
     ("SVC-300", "service", "The service failed. Try again later. Check the package settings. (x)")),
    (lambda u: type("Custom", (u.PermissionDeniedError,), {})(),
     ("SEC-603", "security", "Permission was denied. Check the package settings.")),
    # Several matching keys: the first in the table wins, not the first base.
    (lambda u: type("Both", (u.TokenError, u.ListenerError), {})(),
     ("NET-201", "transport", "The listener failed. Check the package settings.")),
    (lambda u: type("Both", (u.ListenerError, u.TokenError), {})(),
     ("NET-201", "transport", "The listener failed. Check the package settings.")),
    # The root is a key itself: an empty text keeps its entry as it is.
    (lambda u: u.GroveError(), ROOT_ENTRY),
    (lambda u: u.GroveError("boom"), ("GEN-000", "general", "The package failed. (boom)")),
    # No key matches: the root's entry, the text appended even when empty.
    (lambda u: ValueError("bad value"), ("GEN-000", "general", "The package failed. (bad value)")),
    (lambda u: Text(""), ("GEN-000", "general", "The package failed. ()")),
    (lambda u: u.PackageError("a", "b", "c", "d"), ("GEN-000", "general", "The package failed. (package error)")),
    # The entries that the optional imports add.
    (lambda u: json.JSONDecodeError("Expecting value", "", 0),
     ("NET-207", "transport", "The answer is not valid JSON. (Expecting value: line 1 column 1 (char 0))")),
    (lambda u: http.client.RemoteDisconnected("closed"),
     ("NET-208", "transport", "The HTTP exchange failed. (closed)")),
])
def test_classify_error(ulmo, make, expected):
    assert ulmo.classify_error(make(ulmo)) == expected


def test_classify_error_reads_the_globals_at_each_call(restore_ulmo, monkeypatch):
    ulmo = restore_ulmo
    ulmo.ERROR_TABLE = {ValueError: ("V", "value", "Bad."), ulmo.GroveError: ("R", "root", "Root.")}
    assert ulmo.classify_error(ValueError("x")) == ("V", "value", "Bad. (x)")
    assert ulmo.classify_error(KeyError()) == ("R", "root", "Root. ()")
    # Missing from the module, the table is taken from builtins.
    monkeypatch.setattr(builtins, "ERROR_TABLE", {KeyError: ("K", "key", "Key.")}, raising=False)
    del ulmo.ERROR_TABLE
    assert ulmo.classify_error(KeyError()) == ("K", "key", "Key.")


class Items:
    """A table whose items() yields what it is given, and whose root entry
    is `root`."""
    def __init__(self, items, root=ROOT_ENTRY):
        self._items, self._root = items, root

    def items(self):
        return self._items

    def __getitem__(self, key):
        assert key is sys.modules["grove.ulmo"].GroveError
        return self._root


class NotAnIterator:
    def __iter__(self):
        return 5


class Mutating(type):
    """A key class whose isinstance test (it matches nothing) runs its action."""
    def __instancecheck__(cls, obj):
        cls.action()
        return False


def changed_during(action):
    """ERROR_TABLE with a first key whose isinstance test runs action(table, key)."""
    def change(u):
        table = {}
        key = Mutating("Key", (), {"action": staticmethod(lambda: action(table, key))})
        table[key] = ("a", "b", "c")
        table.update(u.ERROR_TABLE)
        return table
    return change


class BadFormat:
    def __format__(self, spec):
        raise ValueError("bad format")


def in_front(table):
    """ERROR_TABLE with one more entry in front of the others."""
    def change(u):
        return {**table(u), **u.ERROR_TABLE}
    return change


@pytest.mark.parametrize("change, obj, error, message, line", [
    # An entry is unpacked before its key is tested, so a bad entry fails
    # every object that reaches it.
    (in_front(lambda u: {KeyError: ("a", "b")}), ValueError(), ValueError,
     "not enough values to unpack (expected 3, got 2)", 466),
    (in_front(lambda u: {KeyError: ("a", "b", "c", "d")}), ValueError(), ValueError,
     "too many values to unpack (expected 3)", 466),
    (in_front(lambda u: {KeyError: 5}), ValueError(), TypeError, "cannot unpack non-iterable int object", 466),
    (lambda u: Items([(KeyError, ("a", "b", "c"), "extra")]), ValueError(), ValueError,
     "too many values to unpack (expected 2)", 466),
    (lambda u: Items([(KeyError,)]), ValueError(), ValueError, "not enough values to unpack (expected 2, got 1)", 466),
    (lambda u: Items(5), ValueError(), TypeError, "'int' object is not iterable", 466),
    (lambda u: Items(NotAnIterator()), ValueError(), TypeError, "'int' object is not an iterator", 466),
    (in_front(lambda u: {"not a class": ("a", "b", "c")}), ValueError(), TypeError,
     "isinstance() arg 2 must be a type, a tuple of types, or a union", 467),
    (lambda u: u.ERROR_TABLE, type("Bad", (KeyError,), {"__str__": lambda self: 3})(), TypeError,
     "__str__ returned non-string (type int)", 475),
    (lambda u: u.ERROR_TABLE, Text(b"bytes"), TypeError, "__str__ returned non-string (type bytes)", 475),
    (in_front(lambda u: {KeyError: ("a", "b", "c")}), type("Bad", (KeyError,), {"__str__": lambda self: 3})(),
     TypeError, "__str__ returned non-string (type int)", 468),
    # The text step of a matching entry.
    (in_front(lambda u: {KeyError: ("a", "b", BadFormat())}), KeyError("k"), ValueError, "bad format", 470),
    # The table changes while it is walked: the dict iterator's own checks.
    (changed_during(lambda table, key: table.update(extra=("a", "b", "c"))), ValueError(), RuntimeError,
     "dictionary changed size during iteration", 466),
    (changed_during(lambda table, key: (table.pop(key), table.update(extra=("a", "b", "c")))), ValueError(),
     RuntimeError, "dictionary keys changed during iteration", 466),
    # The root's entry is needed only when no key matches.
    (lambda u: Items([], root=("a", "b")), ValueError(), ValueError,
     "not enough values to unpack (expected 3, got 2)", 474),
    (lambda u: Items([], root=("a", "b", "c", "d")), ValueError(), ValueError,
     "too many values to unpack (expected 3)", 474),
])
def test_classify_error_failures(restore_ulmo, change, obj, error, message, line):
    ulmo = restore_ulmo
    ulmo.ERROR_TABLE = change(ulmo)
    with pytest.raises(error) as info:
        ulmo.classify_error(obj)
    assert type(info.value) is error and str(info.value) == message
    assert ulmo_frames(info.value) == [(line, "classify_error")]


def test_the_walk_of_the_table_gives_the_interpreter_its_periodic_chance(python):
    # An endless table of keys that match nothing, walked by native code
    # alone: only the loop's periodic check lets the alarm's handler stop it.
    result = run(python, """
        import itertools, signal, traceback
        import grove.ulmo as ulmo
        class Endless:
            def items(self):
                return itertools.repeat((KeyError, ("a", "b", "c")))
        class Alarm(Exception):
            pass
        def ring(*args):
            raise Alarm
        ulmo.ERROR_TABLE = Endless()
        signal.signal(signal.SIGALRM, ring)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        try:
            ulmo.classify_error(ValueError())
        except Alarm as e:
            entry = traceback.extract_tb(e.__traceback__)[-2]
            print(entry.lineno, entry.name)
    """, timeout=20)
    assert (result.returncode, result.stdout) == (0, "466 classify_error\n"), result.stderr


def test_bad_entry_hurts_only_objects_that_reach_it(restore_ulmo):
    ulmo = restore_ulmo
    ulmo.ERROR_TABLE[KeyError] = ("a", "b")    # after the root's entry
    assert ulmo.classify_error(ulmo.TokenError())[0] == "SEC-601"
    assert ulmo.classify_error(ulmo.GroveError()) == ROOT_ENTRY
    with pytest.raises(ValueError):
        ulmo.classify_error(KeyError())


@pytest.mark.parametrize("missing, line", [("ERROR_TABLE", 466), ("GroveError", 474)])
def test_classify_error_missing_globals(restore_ulmo, missing, line):
    ulmo = restore_ulmo
    delattr(ulmo, missing)
    with pytest.raises(NameError) as info:
        ulmo.classify_error(ValueError())
    assert str(info.value) == f"name '{missing}' is not defined" and info.value.name == missing
    assert ulmo_frames(info.value) == [(line, "classify_error")]


def test_missing_root_entry(restore_ulmo):
    ulmo = restore_ulmo
    del ulmo.ERROR_TABLE[ulmo.GroveError]
    with pytest.raises(KeyError) as info:
        ulmo.classify_error(ValueError())
    assert info.value.args == (ulmo.GroveError,)
    assert ulmo_frames(info.value) == [(474, "classify_error")]


def test_calls_leak_nothing(restore_ulmo, no_leak):
    ulmo = restore_ulmo
    objects = [ulmo.MissingSettingError("port"), ulmo.ServiceError(), ulmo.GroveError(), ValueError("x"), Text(""),
               json.JSONDecodeError("Expecting value", "", 0)]
    bad_text = type("Bad", (ulmo.TokenError,), {"__str__": lambda self: 3})()
    refusing = type("Sub", (ulmo.PackageError, type("Refusing", (Exception,), {"__init__": raising_init})), {})
    read_only = type("Sub", (ulmo.PackageError,), {"detail": property(lambda self: "")})
    table = ulmo.ERROR_TABLE
    bad_table = {KeyError: ("a", "b"), **table}

    def expect(error, call, *args):
        try:
            call(*args)
        except error:
            pass
        else:
            raise AssertionError(f"{call} did not raise {error}")

    def calls():
        for obj in objects:
            ulmo.classify_error(obj)
        expect(TypeError, ulmo.classify_error, bad_text)
        str(ulmo.PackageError("a", "b", "c", "d", None))
        expect(RuntimeError, refusing, "a", "b", "c", "d")
        expect(AttributeError, read_only, "a", "b", "c", "d")
        expect(TypeError, ulmo.PackageError, "a")
        ulmo.ERROR_TABLE = bad_table
        expect(ValueError, ulmo.classify_error, ValueError())
        del ulmo.ERROR_TABLE
        expect(NameError, ulmo.classify_error, ValueError())
        ulmo.ERROR_TABLE = table

    no_leak(calls)


# ---- the import ----

@pytest.mark.parametrize("hook, state", [
    ("ulmo-preLoad", []),                                  # before the body
    ("ulmo-postLoad", ["GroveError", "classify_error"]),   # after its last statement
])
def test_hook_modules(fresh_import, monkeypatch, hook, state):
    seen = []

    class Hook:
        # An import that finds its module in sys.modules looks at __spec__.
        @property
        def __spec__(self):
            module = vars(sys.modules["grove.ulmo"])
            seen.append([name for name in ("GroveError", "classify_error") if name in module])

    monkeypatch.setitem(sys.modules, hook, Hook())
    fresh_import()
    assert seen and seen[0] == state

    # A hook that cannot be imported fails the import; the body's own frame
    # is not involved.
    monkeypatch.setitem(sys.modules, hook, None)
    with pytest.raises(ModuleNotFoundError) as info:
        fresh_import()
    assert str(info.value) == f"import of {hook} halted; None in sys.modules"
    assert "grove.ulmo" not in sys.modules
    assert ulmo_frames(info.value) == []
    monkeypatch.delitem(sys.modules, hook)
    assert len(fresh_import().ERROR_TABLE) == 77


def test_failing_spec_store_ends_the_body_at_line_1(fresh_import, monkeypatch):
    class Spec:
        # The module learns its loader through this spec; line 1 then
        # cannot record the location.
        name = "grove.ulmo"

        @property
        def origin(self):
            return None

        @origin.setter
        def origin(self, value):
            raise RuntimeError("origin refused")

    class Hook:
        @property
        def __spec__(self):
            sys.modules["grove.ulmo"].__spec__ = Spec()

    monkeypatch.setitem(sys.modules, "ulmo-preLoad", Hook())
    with pytest.raises(RuntimeError, match="origin refused") as info:
        fresh_import()
    assert "grove.ulmo" not in sys.modules
    assert ulmo_frames(info.value) == [(1, "<module>")]
    monkeypatch.delitem(sys.modules, "ulmo-preLoad")
    assert len(fresh_import().ERROR_TABLE) == 77


class RaisingFinder:
    """Fails the import of one module name with the given exception."""
    def __init__(self, name, error):
        self.name, self.error = name, error

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise self.error
        return None


def standin(name, **attrs):
    module = types.ModuleType(name)
    vars(module).update(attrs)
    return module


@pytest.mark.parametrize("modules, raising, bound, added", [
    ({"json.decoder": None}, None, ["ssl", "http"], ["HTTPException"]),
    ({"ssl": None}, None, ["json", "http"], ["JSONDecodeError", "HTTPException"]),
    ({}, "ssl", ["json", "http"], ["JSONDecodeError", "HTTPException"]),   # any Exception is ignored
    ({"http": None}, None, ["json", "ssl"], ["JSONDecodeError"]),
    # The first import of the group binds http; the failing second one
    # skips the table's update.
    ({"http": standin("http"), "http.client": None}, None, ["json", "ssl", "http"], ["JSONDecodeError"]),
    ({"json.decoder": None, "ssl": None, "http": None}, None, [], []),
])
def test_optional_imports_that_fail_are_skipped(fresh_import, monkeypatch, modules, raising, bound, added):
    for name, value in modules.items():
        monkeypatch.setitem(sys.modules, name, value)
    if raising:
        monkeypatch.delitem(sys.modules, raising)
        monkeypatch.setattr(sys, "meta_path", [RaisingFinder(raising, RuntimeError("finder broke"))] + sys.meta_path)
    ulmo = fresh_import()
    assert [name for name in ("json", "ssl", "http") if name in vars(ulmo)] == bound
    if "http" in bound:
        assert ulmo.http is sys.modules["http"]
    extra = {"JSONDecodeError": json.JSONDecodeError, "HTTPException": http.client.HTTPException}
    assert list(ulmo.ERROR_TABLE) == [getattr(ulmo, name) for name in TABLE_ORDER] + [
        extra[name] for name in added] + [ulmo.GroveError]
    assert ulmo.ERROR_CLASSES == tuple(ulmo.ERROR_TABLE)


@pytest.mark.parametrize("name, error, line", [
    ("json.decoder", KeyboardInterrupt(), 430),
    ("ssl", KeyboardInterrupt(), 438),
    ("http", KeyboardInterrupt(), 443),
    ("http.client", KeyboardInterrupt(), 444),
    ("ssl", SystemExit(3), 438),
], ids=["430", "438", "443", "444", "438-SystemExit"])
def test_guarded_imports_let_base_exceptions_through(fresh_import, name, error, line):
    with pytest.MonkeyPatch.context() as patch:
        patch.delitem(sys.modules, name)
        patch.setattr(sys, "meta_path", [RaisingFinder(name, error)] + sys.meta_path)
        with pytest.raises(type(error)) as info:
            fresh_import()
    assert info.value is error
    assert "grove.ulmo" not in sys.modules
    # One entry for the module frame, at the import's line.
    assert ulmo_frames(info.value) == [(line, "<module>")]
    assert len(fresh_import().ERROR_TABLE) == 77


def test_optional_key_equal_to_a_listed_class_replaces_its_value(fresh_import, monkeypatch):
    class Decoder:
        # The key that the first optional import yields: a class of the
        # module being imported, read while its body runs.
        @property
        def JSONDecodeError(self):
            return sys.modules["grove.ulmo"].TransportError

    json_standin = standin("json", decoder=Decoder())
    monkeypatch.setitem(sys.modules, "json", json_standin)
    monkeypatch.setitem(sys.modules, "json.decoder", json_standin.decoder)
    ulmo = fresh_import()
    assert ulmo.json is json_standin
    assert list(ulmo.ERROR_TABLE) == [getattr(ulmo, name) for name in TABLE_ORDER] + [
        http.client.HTTPException, ulmo.GroveError]
    assert ulmo.ERROR_TABLE[ulmo.TransportError] == JSON_ENTRY


TYPING_FILE = typing.__file__


@pytest.mark.parametrize("setup, restore, first, again", [
    # A name missing from typing; put back, the next import works.
    ("import typing; saved = typing.Any; del typing.Any", "typing.Any = saved",
     f"ImportError: cannot import name 'Any' from 'typing' ({TYPING_FILE})", LOADED),
    # typing is imported once per process: a stand-in met first stays.
    ("import types, typing; real = typing; sys.modules['typing'] = types.ModuleType('typing')",
     "sys.modules['typing'] = real",
     "ImportError: cannot import name 'Any' from 'typing' (unknown location)", "same"),
    ("import types; m = types.ModuleType('typing'); del m.__name__; sys.modules['typing'] = m", "",
     "ImportError: cannot import name 'Any' from '<unknown module name>' (unknown location)", "same"),
    # Not a module: the names are plain attributes.
    ("import types; sys.modules['typing'] = types.SimpleNamespace(Any=1)", "",
     "AttributeError: 'types.SimpleNamespace' object has no attribute 'Tuple'", "same"),
])
def test_names_from_typing(python, setup, restore, first, again):
    result = run(python, ATTEMPT + f"{setup}\nattempt()\n{restore}\nattempt()\n")
    failed, second = attempts(result)
    error, message = first.split(": ", 1)
    assert failed == {"error": error, "message": message, "frames": [[56, "<module>"]], "loaded": False}
    assert second == (failed if again == "same" else again)


@pytest.mark.parametrize("module, tag", [("__future__", "IMPORT_HARD___FUTURE__"), ("typing", "IMPORT_HARD_TYPING")])
def test_failing_hard_import_aborts(python, module, tag):
    result = run(python, f"import sys\nsys.modules[{module!r}] = None\nimport grove.ulmo\nprint('imported')\n")
    assert result.returncode == -signal.SIGABRT
    assert f"{tag} : \"Unexpected failure of hard import of '{module}'\"\n" in result.stderr
    assert result.stdout == ""


# The interpreter cannot import source modules without __import__, so the
# hard imports that come before ulmo's first use of it are done first.
NO_IMPORT_IN_BUILTINS = '''
import builtins, importlib, grove, __future__, typing
del builtins.__dict__["__import__"]
try:
    importlib.import_module("grove.ulmo")
except BaseException as e:
    print("caught", repr(e))
print("after")
'''

# The module's own builtins lack __import__; the interpreter's own lookups
# (which go through __getitem__) still find it.
NO_IMPORT_IN_MODULE_BUILTINS = '''
import builtins, importlib.util, sys, grove
class Builtins(dict):
    def __getitem__(self, key):
        return builtins.__import__ if key == "__import__" else dict.__getitem__(self, key)
spec = importlib.util.find_spec("grove.ulmo")
module = importlib.util.module_from_spec(spec)
module.__builtins__ = Builtins((k, v) for k, v in vars(builtins).items() if k != "__import__")
sys.modules["grove.ulmo"] = module
try:
    spec.loader.exec_module(module)
except BaseException as e:
    print("caught", repr(e))
print("after")
'''


@pytest.mark.parametrize("code", [NO_IMPORT_IN_BUILTINS, NO_IMPORT_IN_MODULE_BUILTINS],
                         ids=["interpreter builtins", "module builtins"])
def test_builtins_without_import_end_the_process(python, code):
    result = run(python, code)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.endswith("ImportError: __import__ not found\n")


# A replacement __import__ put in place before the first use is the one the
# body's imports call, with five positional arguments.
REPLACED_IMPORT = '''
import builtins, json
original = builtins.__import__
calls = []
def recording(*args, **kwargs):
    if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == "grove.ulmo":
        calls.append([args[0], type(args[1]).__name__, args[2], args[3], args[4], len(args), sorted(kwargs)])
    return original(*args, **kwargs)
builtins.__import__ = recording
import grove.ulmo
print(json.dumps(calls))
'''


def test_replaced_import_is_honoured(python):
    result = run(python, REPLACED_IMPORT)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [[name, "dict", None, None, 0, 5, []]
                                         for name in ("json.decoder", "ssl", "http", "http.client")]


RELOAD = '''
import importlib, json, grove.ulmo as ulmo
before = {"module": ulmo, "root": ulmo.GroveError, "table": ulmo.ERROR_TABLE, "file": ulmo.__file__,
          "loader": ulmo.__loader__}
again = importlib.reload(ulmo)
print(json.dumps({
    "same module": again is before["module"],
    "new root class": ulmo.GroveError is not before["root"],
    "new table": ulmo.ERROR_TABLE is not before["table"],
    "table keys are the new classes": list(ulmo.ERROR_TABLE)[0] is ulmo.MissingSettingError
                                      and list(ulmo.ERROR_TABLE)[-1] is ulmo.GroveError,
    "entries": len(ulmo.ERROR_TABLE),
    "classify": ulmo.classify_error(ulmo.TokenError()),
    "file kept": ulmo.__file__ == before["file"],
    "loader kept": ulmo.__loader__ is before["loader"],
}))
'''


def test_reload_runs_the_body_again_on_the_same_module(python):
    result = run(python, RELOAD)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "same module": True, "new root class": True, "new table": True, "table keys are the new classes": True,
        "entries": 77, "classify": ["SEC-601", "security", "The token is not valid. Check the package settings."],
        "file kept": True, "loader kept": True}


def test_loader_makes_and_runs_a_new_module(ulmo):
    loader = ulmo.__loader__
    assert os.path.basename(loader.path).startswith("ulmo.") and loader.name == "grove.ulmo"
    spec = importlib.machinery.ModuleSpec("grove.ulmo", loader, origin=loader.path)
    module = importlib.util.module_from_spec(spec)
    assert module is not ulmo and "GroveError" not in vars(module)
    loader.exec_module(module)
    assert module.GroveError is not ulmo.GroveError
    assert module.classify_error(module.TokenError())[0] == "SEC-601"
    assert module.__file__ == ulmo.__file__
    assert module.__loader__ is loader and module.__spec__ is spec
    assert sys.modules["grove.ulmo"] is ulmo
    with pytest.raises(TypeError, match="exec_module\\(\\) argument must be a module, not int"):
        loader.exec_module(5)


def test_compiled_module_information(ulmo):
    info = ulmo.__compiled__
    version = re.search(r"project\(grove VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    directory = os.path.dirname(ulmo.__loader__.path)
    assert (info.name, info.directory, info.version) == ("grove.ulmo", directory, version)
    for name in ("name", "directory", "version"):
        with pytest.raises(AttributeError):
            setattr(info, name, "x")
        with pytest.raises(AttributeError):
            delattr(info, name)
    assert ulmo.__file__ == os.path.join(directory, "ulmo.py")
    for function in (ulmo.classify_error, ulmo.PackageError.__init__, ulmo.PackageError.__str__):
        assert function.__code__.co_filename == ulmo.__file__


def packed_table_prefix(build):
    """The first bytes of ulmo's packed constants, as the build generated them."""
    source = (build / "generated" / "modules" / "ulmo" / "constants.cpp").read_text()
    body = re.search(r"blob\[\] = \{(.*?)\}", source, re.S).group(1)
    return bytes(int(x, 16) for x in re.findall(r"0x[0-9a-fA-F]{2}", body)[:32])


@pytest.mark.parametrize("corrupt", [False, True], ids=["intact copy", "one byte flipped"])
def test_corrupted_constants_abort(python, ulmo, tmp_path, corrupt):
    library = pathlib.Path(ulmo.__loader__.path)
    package = tmp_path / "grove"
    shutil.copytree(library.parent, package, ignore=shutil.ignore_patterns("__pycache__"))
    copy = package / library.name
    if corrupt:
        prefix = packed_table_prefix(library.parent.parent)
        data = bytearray(copy.read_bytes())
        at = data.find(prefix)
        assert at >= 0 and data.find(prefix, at + 1) < 0
        data[at + len(prefix) // 2] ^= 0x01
        copy.write_bytes(data)
    result = run(python, "import grove.ulmo\nprint(grove.ulmo.__file__)", PYTHONPATH=str(tmp_path))
    if corrupt:
        assert result.returncode == -signal.SIGABRT
        assert "Error, corrupted constants object\n" in result.stderr
        assert result.stdout == ""
    else:
        assert (result.returncode, result.stdout) == (0, f"{package / 'ulmo.py'}\n"), result.stderr

"""Statements of compiled code against the Python twin: with, * and **
calls, unpacking, f-strings, cells, raise, except clauses, global and
builtin lookups, and from-imports."""
import builtins
import collections
import collections.abc
import itertools
import sys
import types

import pytest

import grove_probe
import probe

from .twins import MODULES, each, entries, outcome, run_twins


class Manager:
    """A context manager that logs what its methods see."""

    def __init__(self, swallow=False, exit_error=None, enter_error=None):
        self.swallow, self.exit_error, self.enter_error = swallow, exit_error, enter_error
        self.log = []

    def __enter__(self):
        self.log.append("enter")
        if self.enter_error:
            raise self.enter_error("in __enter__")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.log.append((exc_type, exc is sys.exc_info()[1], tb is (exc and exc.__traceback__)))
        if self.exit_error:
            raise self.exit_error("in __exit__")
        return self.swallow


class NoEnter:
    def __exit__(self, *exc):
        return False


class NoExit:
    def __init__(self):
        self.log = []

    def __enter__(self):
        self.log.append("enter")


class OnInstance:
    def __init__(self):
        self.__enter__ = lambda: 1
        self.__exit__ = lambda *exc: None


class Reraise:
    def __enter__(self):
        return 1

    def __exit__(self, exc_type, exc, tb):
        if exc is not None:
            raise exc


class BadTruth:
    def __bool__(self):
        raise ArithmeticError("truth of the __exit__ result")


class TruthFailing(Manager):
    def __exit__(self, *exc):
        return BadTruth()


def with_manager(make, fail):
    """with_block over a new manager: the outcome and what the manager logged."""
    def run(m):
        manager = make()
        return outcome(m.with_block, manager, fail), getattr(manager, "log", None)
    return run


WITH = [
    pytest.param(with_manager(Manager, False), id="plain"),
    pytest.param(with_manager(Manager, True), id="body-raises"),
    pytest.param(with_manager(lambda: Manager(swallow=True), True), id="swallowed"),
    pytest.param(with_manager(lambda: Manager(swallow=1), True), id="swallowed-by-int"),
    pytest.param(with_manager(lambda: Manager(exit_error=OSError), True), id="exit-raises-in-handler"),
    pytest.param(with_manager(lambda: Manager(exit_error=OSError), False), id="exit-raises"),
    pytest.param(with_manager(lambda: Manager(enter_error=KeyError), False), id="enter-raises"),
    pytest.param(with_manager(Reraise, True), id="exit-reraises"),
    pytest.param(with_manager(TruthFailing, True), id="exit-result-truth-fails"),
    pytest.param(with_manager(NoEnter, False), id="no-enter"),
    pytest.param(with_manager(NoExit, False), id="no-exit"),
    pytest.param(with_manager(OnInstance, False), id="methods-on-instance"),
    pytest.param(with_manager(lambda: 5, False), id="not-a-manager"),
]


@pytest.mark.parametrize("case", WITH)
def test_with(case):
    native, twin = (case(m) for m in MODULES)
    assert native == twin


def test_with_exception_context():
    results = []
    for m in MODULES:
        try:
            m.with_block(Manager(exit_error=OSError), True)
        except OSError as exc:
            context = exc.__context__
            results.append((type(context), context.args, entries(context)[-1], exc.__suppress_context__))
    assert results[0] == results[1] == (ValueError, ("value",), (probe.__file__, 67, "with_block"), False)


def collect(*args, **kwargs):
    return args, kwargs


class Keys:
    """A mapping known only through keys() and item access."""

    def keys(self):
        return ["p", "x"] if self.clash else ["p", "q"]

    def __getitem__(self, key):
        return key * 2

    def __init__(self, clash=False):
        self.clash = clash


class KeysFail:
    def keys(self):
        raise RuntimeError("keys() failed")


class ItemFail:
    def keys(self):
        return ["p"]

    def __getitem__(self, key):
        raise LookupError(f"no item {key}")


def numbers_then_failure():
    yield 1
    yield 2
    raise EOFError("iteration failed")


STAR = [
    pytest.param(lambda: ((1, 2), {"y": 3}), id="tuple-dict"),
    pytest.param(lambda: ([1], {}), id="list"),
    pytest.param(lambda: ("ab", {"x": 2}), id="duplicate-keyword"),
    pytest.param(lambda: (5, {}), id="not-iterable"),
    pytest.param(lambda: (None, {}), id="none"),
    pytest.param(lambda: ((), 5), id="not-a-mapping"),
    pytest.param(lambda: ((), [("p", 1)]), id="list-of-pairs"),
    pytest.param(lambda: ((), Keys()), id="keys-mapping"),
    pytest.param(lambda: ((), Keys(clash=True)), id="keys-mapping-duplicate"),
    pytest.param(lambda: ((), KeysFail()), id="keys-fails"),
    pytest.param(lambda: ((), ItemFail()), id="item-fails"),
    pytest.param(lambda: ((), {1: 2}), id="non-string-key"),
    pytest.param(lambda: (numbers_then_failure(), {}), id="generator-raises"),
    pytest.param(lambda: (iter([3, 4]), {"z": 5}), id="iterator"),
]


@pytest.mark.parametrize("callee", [collect, len, print], ids=["python", "builtin", "print"])
@pytest.mark.parametrize("make", STAR)
def test_star_call(make, callee):
    native, twin = (outcome(m.star_call, callee, *make()) for m in MODULES)
    assert native == twin


def test_star_call_into_compiled_functions():
    for target in ("p2", "vk", "full", "kw"):
        for args, kwargs in [((), {"a": 1}), ((1,), {"k": 2}), ((1, 2), {"x": 3}), ((1,), {"b": 2})]:
            native = outcome(grove_probe.star_call, getattr(grove_probe, target), args, kwargs)
            twin = outcome(probe.star_call, getattr(probe, target), args, kwargs)
            assert native == twin


def three_then_failure():
    yield from (1, 2, 3)
    raise EOFError("after three")


UNPACK = [
    pytest.param(lambda: (1, 2, 3), id="tuple"),
    pytest.param(lambda: [1, 2, 3], id="list"),
    pytest.param(lambda: "abc", id="str"),
    pytest.param(lambda: {1: 1, 2: 2, 3: 3}, id="dict"),
    pytest.param(lambda: (1, 2), id="too-few"),
    pytest.param(lambda: [], id="empty"),
    pytest.param(lambda: (1, 2, 3, 4), id="too-many"),
    pytest.param(lambda: itertools.count(), id="endless"),
    pytest.param(lambda: 5, id="not-iterable"),
    pytest.param(lambda: None, id="none"),
    pytest.param(lambda: numbers_then_failure(), id="generator-raises"),
    pytest.param(lambda: three_then_failure(), id="generator-raises-after-three"),
]


@pytest.mark.parametrize("make", UNPACK)
def test_unpack(make):
    native, twin = (outcome(m.unpack3, make()) for m in MODULES)
    assert native == twin


class Formatted:
    def __format__(self, spec):
        return f"[{spec}]"


class FormatFails:
    def __format__(self, spec):
        raise ValueError(f"cannot format with {spec!r}")


class FormatNotStr:
    def __format__(self, spec):
        return 5


class TextSub(str):
    def __format__(self, spec):
        return "sub:" + spec


@pytest.mark.parametrize("x, y", [
    (1, 2),
    ("s", "longer than five"),
    (Formatted(), Formatted()),
    (TextSub("t"), TextSub("u")),
    (FormatFails(), 1),
    (1, FormatFails()),
    (FormatNotStr(), 1),
    (1, object()),
    (1.5, None),
], ids=lambda v: type(v).__name__)
def test_fstring(x, y):
    native, twin = (outcome(m.fstring, x, y) for m in MODULES)
    assert native == twin


@pytest.mark.parametrize("case", [
    pytest.param(lambda m: m.closure_reader(), id="free-variable"),
    pytest.param(lambda m: m.unbound(0), id="unbound-local"),
    pytest.param(lambda m: m.unbound(1), id="bound-local"),
    pytest.param(lambda m: m.make_type("T")().greet(), id="cell-parameter"),
])
def test_cells_and_locals(case):
    native, twin = each(case)
    assert native == twin


def test_name_errors_carry_the_name():
    # The traceback printer's "Did you mean" suggestions read it.
    results = []
    for m in MODULES:
        for call in (m.closure_reader, lambda: m.unbound(0)):
            try:
                call()
            except NameError as exc:
                results.append((type(exc), exc.name))
    assert results[:2] == results[2:]


class NotAnException(Exception):
    def __new__(cls):
        return 5


@pytest.mark.parametrize("make", [
    pytest.param(lambda: ValueError, id="class"),
    pytest.param(lambda: ValueError("text"), id="instance"),
    pytest.param(lambda: KeyboardInterrupt, id="base-exception"),
    pytest.param(lambda: StopIteration(1), id="stop-iteration"),
    pytest.param(lambda: 5, id="int"),
    pytest.param(lambda: int, id="non-exception-class"),
    pytest.param(lambda: NotAnException, id="class-making-a-non-exception"),
])
def test_raise(make):
    native, twin = (outcome(m.raise_it, make()) for m in MODULES)
    assert native == twin


def test_raise_again_extends_the_traceback():
    results = []
    for m in MODULES:
        exc = ValueError("raised twice")
        outcome(m.raise_it, exc)
        results.append(entries(exc))
        outcome(m.raise_it, exc)
        results.append(entries(exc))
    assert results[:2] == results[2:]
    assert len(results[1]) == 2 * len(results[0])


def test_handler_sees_and_chains_the_exception():
    results = []
    for m in MODULES:
        seen = []
        first = ValueError("first")

        def fail():
            raise first

        def inside():
            seen.append((sys.exc_info()[1], sys.exception()))

        try:
            m.handle(fail, inside)
        except KeyError as exc:
            new = exc
        results.append((seen == [(first, first)], type(new), new.args, new.__context__ is first,
                        new.__suppress_context__, entries(new)[-1], entries(first)[1:], sys.exc_info()))
    assert results[0] == results[1]
    assert results[0][5] == (probe.__file__, 124, "handle")


def test_handler_lets_other_exceptions_through_unchanged():
    results = []
    for m in MODULES:
        other = OSError("not handled")

        def fail():
            raise other

        called = []
        try:
            m.handle(fail, lambda: called.append(1))
        except OSError as exc:
            results.append((exc is other, exc.__context__, called, entries(exc)[1:]))
        results.append(sys.exc_info())
    assert results[:2] == results[2:]
    assert results[0][3][0] == (probe.__file__, 121, "handle")


def test_handler_restores_the_outer_exception():
    results = []
    for m in MODULES:
        try:
            raise IndexError("outer")
        except IndexError as outer:
            def fail():
                raise ValueError("inner")

            def inside():
                raise LookupError("in inside")

            try:
                m.handle(fail, inside)
            except LookupError as exc:
                chained = (type(exc.__context__), type(exc.__context__.__context__),
                           exc.__context__.__context__ is outer)
            results.append((chained, sys.exc_info()[1] is outer))
        results.append(sys.exc_info())
    assert results[:2] == results[2:]
    assert results[0] == ((ValueError, IndexError, True), True)


def test_handler_not_entered_when_the_body_succeeds():
    assert each(lambda m: m.handle(lambda: None, lambda: 1 / 0)) == [("returned", None)] * 2


def raiser(error):
    def fail():
        raise error
    return fail


@pytest.mark.parametrize("action, final", [
    pytest.param(None, None, id="both-end"),
    pytest.param(ValueError("block"), None, id="block-raises"),
    pytest.param(None, KeyError("final"), id="final-raises"),
    pytest.param(ValueError("block"), KeyError("final"), id="both-raise"),
])
def test_try_finally(action, final):
    """The final block runs once however the block ends, sees the block's
    exception as the handled one, and the exception goes on from the line
    it failed at (one traceback entry for the frame); one of the final
    block replaces it, with it as context."""
    results = []
    for m in MODULES:
        seen = []

        def final_step():
            seen.append(sys.exc_info()[1])
            if final is not None:
                raise final

        result = outcome(m.tried, raiser(action) if action else (lambda: None), final_step)
        context = final.__context__ if final is not None else None
        results.append((result, seen, context))
        for error in (action, final):
            if error is not None:
                error.__traceback__ = error.__context__ = None
    assert results[0] == results[1]
    result, seen, context = results[0]
    assert seen == [action] and context is (action if final is not None else None)
    if action is not None and final is None:
        assert [e[1:] for e in result[2] if e[0] == probe.__file__] == [(283, "tried")]


def test_import_into_locals(monkeypatch):
    """A from-import inside a function binds its locals in order; a missing
    name fails at the statement's line."""
    import json

    assert each(lambda m: m.import_pair()) == [("returned", (json.loads, json.dumps))] * 2
    monkeypatch.delattr(json, "dumps")
    native, twin = each(lambda m: m.import_pair())
    assert native == twin and native[0] is ImportError and native[2][-1][1:] == (290, "import_pair")


@pytest.mark.parametrize("flag", [True, False])
def test_a_local_read_unbound(flag):
    native, twin = each(lambda m: m.maybe_bound(flag))
    assert native == twin
    if not flag:
        assert native[:2] == (UnboundLocalError,
                              "cannot access local variable 'value' where it is not associated with a value")


class Attributes:
    @property
    def missing(self):
        raise self.error("from the property")

    def __init__(self, error):
        self.error = error


@pytest.mark.parametrize("case", [
    pytest.param(lambda m: m.get_default(object(), "default"), id="get_default-absent"),
    pytest.param(lambda m: m.get_default(type("O", (), {"missing": 1})(), 0), id="get_default-present"),
    pytest.param(lambda m: m.get_default(Attributes(AttributeError), 0), id="get_default-attribute-error"),
    pytest.param(lambda m: m.get_default(Attributes(KeyError), 0), id="get_default-other-error"),
    pytest.param(lambda m: m.has_missing(object()), id="has_missing-absent"),
    pytest.param(lambda m: m.has_missing(Attributes(AttributeError)), id="has_missing-attribute-error"),
    pytest.param(lambda m: m.has_missing(Attributes(KeyError)), id="has_missing-other-error"),
])
def test_attribute_lookups(case):
    native, twin = each(case)
    assert native == twin


def test_module_attributes_follow_the_module():
    # Module attributes are read through a cache: each change to the module,
    # a rebinding, a deletion, a module __getattr__ or a new module class, is
    # seen at the next read.
    def steps(m, module):
        seen = [m.read_missing(module)]
        module.missing = "rebound"
        seen.append(m.read_missing(module))
        other = types.ModuleType("other")
        other.missing = "other"
        seen += [m.read_missing(other), m.read_missing(module)]
        del module.missing
        seen.append(outcome(m.read_missing, module)[:2])
        module.__getattr__ = lambda name: f"computed {name}"
        seen.append(m.read_missing(module))
        module.missing = "bound again"

        class Special(types.ModuleType):
            missing = property(lambda self: "from the class")

        module.__class__ = Special
        seen.append(m.read_missing(module))
        return seen

    results = []
    for m in MODULES:
        module = types.ModuleType("sample")
        module.missing = "first"
        results.append(steps(m, module))
    assert results[0] == results[1]
    assert results[0][-1] == "from the class"


class ListClass:
    """An object that says it is a list."""
    __class__ = list


class Lying:
    """An object whose __class__ raises."""
    @property
    def __class__(self):
        raise KeyError("no class")


@pytest.mark.parametrize("make, cls", [
    (list, int), (tuple, tuple), (dict, dict), (str, str), (bytes, bytes), (int, int), (bool, int),
    (type("L", (list,), {}), list), (type("S", (str,), {}), str), (collections.OrderedDict, dict),
    (ListClass, ListClass), (Lying, Manager), (Manager, Manager), (Manager, int),
    (Manager, collections.abc.Sized), (list, collections.abc.Sized),
    # tuples of classes: decided in place while every member is an exact type
    (list, (list, tuple)), (tuple, (list, tuple)), (int, (list, tuple)), (bool, (str, int)), (int, ()),
    (type("L", (list,), {}), (tuple, list)), (ListClass, (tuple, list)), (Lying, (int, str)),
    (Manager, (int, collections.abc.Sized)), (list, (int, (str, list))),
], ids=lambda v: getattr(v, "__name__", None) or repr(v))
def test_isinstance(make, cls):
    obj = make()
    native, twin = each(lambda m: m.kinds(obj, cls))
    assert native == twin


@pytest.mark.parametrize("changed", ["class", "base"])
def test_isinstance_sees_a_class_attribute_set_later(changed):
    """A class found to take __class__ from object, then given an attribute
    lookup of its own that shows another __class__ (or given it through its
    base): every kind of isinstance test sees it at once, and the plain
    class again once it is gone."""
    def case(m):
        class Base:
            pass

        class Plain(Base):
            pass

        obj = Plain()
        seen = [m.kinds(obj, int), m.kinds(obj, (int, str))]
        target = Plain if changed == "class" else Base
        target.__getattribute__ = lambda self, name: list if name == "__class__" else object.__getattribute__(self,
                                                                                                               name)
        seen += [m.kinds(obj, int), m.kinds(obj, (int, list))]
        del target.__getattribute__
        seen += [m.kinds(obj, list), m.kinds(obj, (int, list))]
        return seen

    native, twin = each(case)
    assert native == twin
    assert native[1][2][0] is True and native[1][5][0] is False


class Missing(dict):
    def __missing__(self, key):
        return f"missing {key}"


class Getter:
    """Not a dict, but with item access and a get of its own."""
    def __getitem__(self, key):
        return ("item", key)

    def get(self, key, fallback="no fallback"):
        return ("get", key, fallback)


class Text(str):
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("obj, key", [
    ({"a": 1}, "a"), ({"a": 1}, "b"), ({1: "one"}, True), ({}, []), (Missing(a=1), "a"), (Missing(), "b"),
    (collections.OrderedDict(a=1), "a"), ({Text("t"): 1}, Text("t")), ({"a": 1}, Text("a")),
    ([10, 20, 30], 0), ([10, 20, 30], 2), ([10, 20, 30], -1), ([10, 20, 30], -3), ([10, 20, 30], 3),
    ([10, 20, 30], -4), ([10, 20, 30], 2**70), ([10, 20, 30], True), ([10, 20, 30], "0"),
    (type("L", (list,), {"__getitem__": lambda self, i: "own"})([1]), 0), ((10, 20), 1), (Getter(), 5),
], ids=repr)
def test_subscripts_and_get(obj, key):
    """obj[key], str(key) and obj.get(key[, fallback]) as the interpreter
    runs them, exact dicts and lists included."""
    for case in (lambda m: m.reads(obj, key), lambda m: m.lookups(obj, key, "fallback")):
        native, twin = each(case)
        assert native == twin


class Unshown(str):
    def __str__(self):
        raise ValueError("no text")


class Shrinks:
    """Its text takes the last item off `items`."""
    def __init__(self, items):
        self.items = items

    def __str__(self):
        self.items.pop()
        return "shrank"


class Grows:
    def __init__(self, items):
        self.items = items

    def __str__(self):
        if len(self.items) < 6:
            self.items.append(len(self.items))
        return "grew"


def make_walks():
    """(items, other) pairs: each call makes fresh ones, as the loops may
    change them."""
    def shrinking():
        items = [1, 2, 3, 4]
        items.insert(1, Shrinks(items))
        return items, [5, 6, 7, 8, 9]

    def growing():
        items = [1, 2]
        items.insert(0, Grows(items))
        return items, (5, 6, 7, 8, 9, 10)

    return {
        "lists": lambda: ([1, 2, 3], ["a", "b", "c"]),
        "tuple and shorter list": lambda: ((1, 2, 3), ["a"]),
        "empty": lambda: ([], ()),
        "generator": lambda: ([1, 2, 3], (x for x in "ab")),
        "dict": lambda: ({"k": 1, "j": 2}, [1, 2, 3]),
        "not iterable items": lambda: (5, []),
        "not iterable other": lambda: ([1], 5),
        "list shrinking": shrinking,
        "list growing": growing,
        "failing text": lambda: ([1, Text.__new__(Unshown), 3], [1]),
        "list subclass": lambda: (type("L", (list,), {"__iter__": lambda self: iter("xy")})([1, 2, 3]), [1, 2]),
    }


@pytest.mark.parametrize("name", make_walks())
def test_for_and_zip_loops(name):
    """for item in items and for a, b in zip(items, other): exact lists and
    tuples read in place see what their iterators would, changes made by
    the loop's own steps included."""
    make = make_walks()[name]
    native, twin = each(lambda m: m.walk(*make()))
    assert native == twin


def test_globals_are_read_at_each_call(monkeypatch):
    deep = [m.deep for m in MODULES]
    assert [f(3) for f in deep] == [3, 3]
    for m in MODULES:
        monkeypatch.setattr(m, "deep", lambda n: 100)
    assert [f(3) for f in deep] == [101, 101]
    for m in MODULES:
        monkeypatch.delattr(m, "deep")
    assert [outcome(f, 3)[:2] for f in deep] == [(NameError, "name 'deep' is not defined")] * 2
    monkeypatch.setattr(builtins, "deep", lambda n: 200, raising=False)
    assert [f(3) for f in deep] == [201, 201]


def test_builtins_only_lookup_exits(python):
    code = """
        import builtins, importlib, sys
        m = importlib.import_module(sys.argv[1])
        del builtins.len
        print("before", flush=True)
        m.builtin_len([1])
        print("after")
    """
    native, twin = run_twins(python, code)
    assert native.returncode == twin.returncode == 1
    assert native.stdout == twin.stdout == "before\n"
    assert native.stderr.splitlines()[-1] == twin.stderr.splitlines()[-1] == "NameError: name 'len' is not defined"


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package with a submodule `sub`; with $GROVE_PROBE_IMPORTER set, it
    imports `circular` while initialising, which imports a name from the
    package (defined only after that) through that module's from_import."""
    name = "grove_probe_pkg"
    root = tmp_path / name
    root.mkdir()
    (root / "__init__.py").write_text(
        "import os\n"
        "value = 1\n"
        "if os.environ.get('GROVE_PROBE_IMPORTER'):\n"
        "    from . import circular\n"
        "defined_later = 3\n")
    (root / "sub.py").write_text("inside = 2\n")
    (root / "circular.py").write_text(
        "import importlib, os\n"
        "m = importlib.import_module(os.environ['GROVE_PROBE_IMPORTER'])\n"
        f"result = m.from_import({name!r}, 'defined_later')\n")
    monkeypatch.syspath_prepend(str(tmp_path))

    def forget():
        for module in list(sys.modules):
            if module == name or module.startswith(name + "."):
                del sys.modules[module]

    yield name, forget
    forget()


def import_error(m, module, name):
    try:
        m.from_import(module, name)
    except ImportError as exc:
        return type(exc), str(exc), exc.name, exc.path
    raise AssertionError("no ImportError")


def test_from_import(package):
    package, _ = package
    for module, name in [("os", "path"), ("os.path", "join"), (package, "value"), (package, "sub")]:
        native, twin = (outcome(m.from_import, module, name) for m in MODULES)
        assert native == twin and native[0] == "returned"
    for module, name in [("json", "no_such_name"), ("sys", "no_such_name"), (package, "no_such_name"),
                         ("no_such_module_here", "x"), (package + ".sub", "no_such_name")]:
        assert import_error(grove_probe, module, name) == import_error(probe, module, name)
    assert import_error(grove_probe, package, "nope")[1] == \
        f"cannot import name 'nope' from '{package}' ({sys.modules[package].__file__})"


def test_from_import_reaches_a_submodule_through_the_fallback(package):
    package, _ = package
    import importlib
    sub = importlib.import_module(package + ".sub")
    pkg = sys.modules[package]
    results = []
    for m in MODULES:
        del pkg.sub                     # in sys.modules, not an attribute of the package
        results.append(m.from_import(package, "sub"))
        pkg.sub = sub
    assert results == [sub, sub]


def test_from_import_of_a_partially_initialised_package(package, monkeypatch):
    package, forget = package
    import importlib
    results = []
    for m in MODULES:
        monkeypatch.setenv("GROVE_PROBE_IMPORTER", m.__name__)
        try:
            importlib.import_module(package)
        except ImportError as exc:
            results.append((type(exc), str(exc), exc.name, exc.path))
        forget()
    assert len(results) == 2 and results[0] == results[1]
    assert "from partially initialized module 'grove_probe_pkg' (most likely due to a circular import)" \
        in results[0][1]

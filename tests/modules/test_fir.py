"""grove.fir: the Ensemble class, which makes its elements through
hostlib.make, forwards start, advance and close to every element and
gathers their results by element identifier."""
import __future__
import importlib
import inspect
import sys
import traceback
import types

import pytest

MODULE = "grove.fir"


# ---- helpers and fixtures ----

@pytest.fixture
def fir(standins, fresh_import):
    """grove.fir imported anew while the stand-ins are installed, so that its
    hostlib global is the stand-in (whose `make.made` lists the elements)."""
    return fresh_import()


@pytest.fixture
def made(standins):
    """The elements the stand-in hostlib.make has made, in order."""
    return standins["hostlib"].make.made


def frames(fir, exc):
    """(line, name) of each traceback entry of fir's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == fir.__file__]


def state(ensemble):
    """The instance attributes that the methods keep."""
    names = ("ids", "index_of", "initial_ids", "accepts", "produces", "finished_ids", "halted_ids")
    return {name: getattr(ensemble, name) for name in names}


class Scripted:
    """An element whose start and advance return what the test gives."""

    def __init__(self, started=(None, None), advanced=(None,) * 5, accepts=None, produces=None):
        self.started, self.advanced = started, advanced
        self.accepts, self.produces = accepts, produces

    def start(self, **kwargs):
        return self.started

    def advance(self, value):
        return self.advanced

    def close(self):
        pass


# ---- the module ----

def test_module_globals(fir, standins):
    assert fir.__doc__ is None and fir.__cached__ is None
    assert fir.__spec__.origin == fir.__file__ and fir.__spec__.has_location is True
    assert fir.__file__.endswith("grove/fir.py")
    assert fir.annotations is __future__.annotations
    assert fir.hostlib is standins["hostlib"]
    own = {name for name in vars(fir) if not name.startswith("__")}
    assert own == {"annotations", "hostlib", "Ensemble"}
    assert importlib.import_module(MODULE) is fir


def test_import_fails_without_the_host_framework(fir, monkeypatch):
    monkeypatch.setitem(sys.modules, "hostlib", None)
    monkeypatch.delitem(sys.modules, MODULE)
    with pytest.raises(ImportError) as info:
        importlib.import_module(MODULE)
    assert frames(fir, info.value) == [(2, "<module>")]
    assert MODULE not in sys.modules


def test_class(fir):
    cls = fir.Ensemble
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__, cls.__doc__) == ("Ensemble", "Ensemble", MODULE, None)
    own = [name for name in vars(cls) if name not in ("__dict__", "__weakref__", "__doc__")]
    assert own == ["__module__", "__init__", "start", "advance", "close", "make", "make_many"]
    assert isinstance(vars(cls)["make"], classmethod) and isinstance(vars(cls)["make_many"], classmethod)
    # The class cell of __init__ holds the class.
    init = vars(cls)["__init__"]
    assert init.__code__.co_freevars == ("__class__",)
    assert init.__closure__[0].cell_contents is cls


@pytest.mark.parametrize("name, line, flags, signature", [
    ("__init__", 38, 0x100000b, "(self, arg, **kwargs)"),
    ("start", 54, 0x1000003, "(self, key=None, options=None)"),
    ("advance", 66, 0x1000003, "(self, inputs)"),
    ("close", 92, 0x1000003, "(self)"),
    ("make", 104, 0x100000b, "(cls, arg, **kwargs)"),
    ("make_many", 108, 0x100000b, "(cls, arg, number, **kwargs)"),
])
def test_methods(fir, name, line, flags, signature):
    function = vars(fir.Ensemble)[name]
    if isinstance(function, classmethod):
        function = function.__func__
    code = function.__code__
    assert (function.__name__, function.__qualname__, function.__module__) == (name, f"Ensemble.{name}", MODULE)
    assert (code.co_filename, code.co_firstlineno, code.co_flags) == (fir.__file__, line, flags)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None and function.__annotations__ == {} and function.__kwdefaults__ is None


# ---- set-up and the forwarded operations ----

COUNTS = [
    pytest.param({}, 1, id="count absent"),
    pytest.param({"count": 0}, 0, id="count 0"),
    pytest.param({"count": 3}, 3, id="count 3"),
]


@pytest.mark.parametrize("keywords, count", COUNTS)
def test_set_up(fir, made, keywords, count):
    ensemble = fir.Ensemble("arg", other="ignored", **keywords)
    assert ensemble.elements == made and len(made) == count
    assert [e.arg for e in made] == ["arg"] * count
    ids = [str(i) for i in range(count)]
    assert state(ensemble) == {
        "ids": ids, "index_of": {id_: i for i, id_ in enumerate(ids)}, "initial_ids": ids,
        "accepts": {id_: ("accepts", i) for i, id_ in enumerate(ids)},
        "produces": {id_: ("produces", i) for i, id_ in enumerate(ids)},
        "finished_ids": set(), "halted_ids": set(),
    }
    assert ensemble.initial_ids is not ensemble.ids


@pytest.mark.parametrize("keywords, count", COUNTS)
def test_operations_in_sequence(fir, made, keywords, count):
    ensemble = fir.Ensemble("arg", **keywords)
    ids = [str(i) for i in range(count)]

    outputs, details = ensemble.start("k", options={"o": 1})
    assert (outputs, details) == ({id_: ("output", i) for i, id_ in enumerate(ids)},
                                  {id_: ("detail", i) for i, id_ in enumerate(ids)})
    assert [e.calls for e in made] == [[("start", {"key": "k", "options": {"o": 1}})]] * count

    # No flags: every element still running.
    results = ensemble.advance({id_: "go" for id_ in ids})
    assert results == (
        {id_: ("output", "go") for id_ in ids}, {id_: ("score", "go") for id_ in ids},
        {**{id_: False for id_ in ids}, "all": count == 0},
        {**{id_: False for id_ in ids}, "all": count == 0},
        {id_: ("detail", "go") for id_ in ids})
    assert (ensemble.finished_ids, ensemble.halted_ids) == (set(), set())

    # Flags on some elements; the summary still counts every element.
    flags = dict(zip(ids, ["finish", "halt", "go"]))
    results = ensemble.advance(flags)
    finished = {id_ for id_, v in flags.items() if v == "finish"}
    halted = {id_ for id_, v in flags.items() if v == "halt"}
    assert (ensemble.finished_ids, ensemble.halted_ids) == (finished, halted)
    assert results[2] == {**{id_: v == "finish" for id_, v in flags.items()},
                          "all": len(finished | halted) == count}
    assert results[3] == {**{id_: v == "halt" for id_, v in flags.items()}, "all": len(halted) == count}

    assert ensemble.close() is None
    assert [e.calls[-1] for e in made] == [("close",)] * count
    assert state(ensemble) == {"ids": [], "index_of": {}, "initial_ids": ids, "accepts": {}, "produces": {},
                               "finished_ids": set(), "halted_ids": set()}
    assert ensemble.elements == []

    # After close: nothing to forward to; both summaries hold (no elements).
    assert ensemble.advance({}) == ({}, {}, {"all": True}, {"all": True}, {})
    assert ensemble.start() == ({}, {})
    ensemble.close()
    assert [len(e.calls) for e in made] == [4] * count


@pytest.mark.parametrize("first, second, all_finished", [
    # One element finished both ways, the other still running: not all finished.
    ("both", "go", False),
    ("both", "finish", True),
    ("halt", "finish", True),
    ("both", "both", True),
])
def test_summary_counts_each_finished_element_once(fir, first, second, all_finished):
    ensemble = fir.Ensemble("arg", count=2)
    results = ensemble.advance({"0": first, "1": second})
    assert results[2]["all"] is all_finished
    assert results[3]["all"] is (first in ("halt", "both") and second in ("halt", "both"))


def test_flag_sets_grow_until_start_empties_them(fir):
    ensemble = fir.Ensemble("arg", count=3)
    ensemble.advance({"0": "finish"})
    ensemble.advance({"1": "halt"})
    assert (ensemble.finished_ids, ensemble.halted_ids) == ({"0"}, {"1"})
    assert ensemble.advance({})[2] == {"all": False}
    ensemble.start()
    assert (ensemble.finished_ids, ensemble.halted_ids) == (set(), set())


def test_results_are_fresh_dictionaries(fir):
    ensemble = fir.Ensemble("arg", count=0)
    first = ensemble.start()
    first[0]["kept"] = 1
    second = ensemble.start()
    assert second == ({}, {}) and second[0] is not first[0]
    advanced = ensemble.advance({})
    advanced[0]["kept"] = 1
    assert ensemble.advance({})[0] == {}


def test_start_stops_at_the_shorter_of_ids_and_elements(fir, made):
    ensemble = fir.Ensemble("arg", count=3)
    ensemble.ids = ["a", "b"]
    assert ensemble.start()[0] == {"a": ("output", 0), "b": ("output", 1)}
    assert made[2].calls == []


@pytest.mark.parametrize("value", [[("0", "go")], "0", None, 3])
def test_advance_takes_only_a_dict(fir, made, value):
    ensemble = fir.Ensemble("arg", count=2)
    with pytest.raises(ValueError) as info:
        ensemble.advance(value)
    assert info.value.args == ("advance() expects a dict of element id to input",)
    assert frames(fir, info.value) == [(70, "advance")]
    assert [e.calls for e in made] == [[], []]


def test_advance_accepts_a_dict_subclass(fir):
    class Inputs(dict):
        pass

    assert fir.Ensemble("arg").advance(Inputs({"0": "go"}))[0] == {"0": ("output", "go")}


class BadItems(dict):
    def items(self):
        return [("0", "go"), ("1",)]


@pytest.mark.parametrize("method, args, element, error, text, line", [
    ("start", (), Scripted(started=5), TypeError, "cannot unpack non-iterable int object", 60),
    ("start", (), Scripted(started=(1,)), ValueError, "not enough values to unpack (expected 2, got 1)", 60),
    ("start", (), Scripted(started=(1, 2, 3)), ValueError, "too many values to unpack (expected 2)", 60),
    ("advance", ({"0": 1},), Scripted(advanced=None), TypeError, "cannot unpack non-iterable NoneType object", 74),
    ("advance", ({"0": 1},), Scripted(advanced=[1, 2, 3, 4]), ValueError,
     "not enough values to unpack (expected 5, got 4)", 74),
    ("advance", ({"0": 1},), Scripted(advanced=iter(range(6))), ValueError,
     "too many values to unpack (expected 5)", 74),
    ("advance", ({"9": 1},), Scripted(), KeyError, "'9'", 73),
    ("advance", (BadItems(),), Scripted(), ValueError, "not enough values to unpack (expected 2, got 1)", 72),
])
def test_failures_carry_their_line(fir, standins, method, args, element, error, text, line):
    standins["hostlib"].make = lambda arg: element
    ensemble = fir.Ensemble("arg", count=2)
    with pytest.raises(error) as info:
        getattr(ensemble, method)(*args)
    assert str(info.value) == text
    assert frames(fir, info.value) == [(line, method)]


def test_a_failed_advance_keeps_the_flags_it_recorded(fir, standins):
    elements = [Scripted(advanced=(1, 2, True, True, 5)), Scripted(advanced=None)]
    standins["hostlib"].make = lambda arg: elements.pop(0)
    ensemble = fir.Ensemble("arg", count=2)
    with pytest.raises(TypeError):
        ensemble.advance({"0": 1, "1": 2})
    assert (ensemble.finished_ids, ensemble.halted_ids) == ({"0"}, {"0"})


class Falsy:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("advanced, line", [((1, 2, Falsy(), False, 5), 82), ((1, 2, False, Falsy(), 5), 84)])
def test_failing_truth_tests(fir, standins, advanced, line):
    standins["hostlib"].make = lambda arg: Scripted(advanced=advanced)
    with pytest.raises(RuntimeError) as info:
        fir.Ensemble("arg").advance({"0": 1})
    assert frames(fir, info.value) == [(line, "advance")]


def test_set_up_failures(fir, standins):
    calls = []

    def make(arg):
        calls.append(arg)
        if len(calls) == 2:
            raise LookupError("no element")
        return Scripted()

    standins["hostlib"].make = make
    ensemble = fir.Ensemble.__new__(fir.Ensemble)
    with pytest.raises(LookupError) as info:
        ensemble.__init__("arg", count=3)
    assert frames(fir, info.value) == [(42, "__init__")]
    assert calls == ["arg", "arg"] and vars(ensemble) == {}

    with pytest.raises(TypeError) as info:
        fir.Ensemble("arg", count="3")
    assert str(info.value) == "'str' object cannot be interpreted as an integer"
    assert frames(fir, info.value) == [(42, "__init__")]

    # An element without the attribute: what was set before stays set.
    standins["hostlib"].make = lambda arg: types.SimpleNamespace(accepts=1)
    ensemble = fir.Ensemble.__new__(fir.Ensemble)
    with pytest.raises(AttributeError) as info:
        ensemble.__init__("arg")
    assert frames(fir, info.value) == [(50, "__init__")]
    assert ensemble.accepts == {"0": 1} and not hasattr(ensemble, "produces")


def test_close_stops_at_a_failing_element(fir, made):
    ensemble = fir.Ensemble("arg", count=3)

    def refuse():
        raise OSError("busy")

    made[1].close = refuse
    with pytest.raises(OSError) as info:
        ensemble.close()
    assert frames(fir, info.value) == [(94, "close")]
    assert [e.calls for e in made] == [[("close",)], [], []]
    assert ensemble.ids == ["0", "1", "2"]

    ensemble = fir.Ensemble("arg")
    ensemble.halted_ids = None
    with pytest.raises(AttributeError) as info:
        ensemble.close()
    assert frames(fir, info.value) == [(101, "close")]
    assert ensemble.finished_ids == set() and ensemble.ids == []


# ---- the base class's __init__ and the class methods ----

def test_init_calls_the_next_init_up_the_mro(fir):
    seen = []

    class Base:
        def __init__(self, *args, **kwargs):
            seen.append((type(self).__name__, args, kwargs))

    class Both(fir.Ensemble, Base):
        pass

    both = Both("arg", count=2, extra=1)
    assert seen == [("Both", (), {})]
    assert both.ids == ["0", "1"]


def test_super_is_the_module_global_when_it_has_one(fir, monkeypatch):
    calls = []

    class Next:
        def __init__(self):
            calls.append("next init")

    def fake_super(*args):
        calls.append(args)
        return Next.__new__(Next)

    monkeypatch.setattr(fir, "super", fake_super, raising=False)
    ensemble = fir.Ensemble("arg")
    assert calls == [(fir.Ensemble, ensemble), "next init"]
    # With None as the instance, super gets the class alone.
    calls.clear()
    with pytest.raises(AttributeError):
        fir.Ensemble.__init__(None, "arg")
    assert calls == [(fir.Ensemble,), "next init"]


@pytest.mark.parametrize("construct, count", [
    (lambda cls: cls.make("arg"), 1),
    (lambda cls: cls.make("arg", count=2, other=1), 2),
    (lambda cls: cls.make_many("arg", 3), 3),
    (lambda cls: cls.make_many("arg", 0, other=1), 0),
])
def test_class_methods_construct_the_class_they_are_called_on(fir, made, construct, count):
    class Sub(fir.Ensemble):
        pass

    for cls in (fir.Ensemble, Sub):
        made.clear()
        ensemble = construct(cls)
        assert type(ensemble) is cls and len(made) == count


@pytest.mark.parametrize("extra", [{"count": 3}, {"other": 1, "count": 3}])
def test_make_many_refuses_a_second_count(fir, made, extra):
    with pytest.raises(TypeError) as info:
        fir.Ensemble.make_many("arg", 2, **extra)
    assert str(info.value) == "grove.fir.Ensemble() got multiple values for keyword argument 'count'"
    assert frames(fir, info.value) == [(109, "make_many")]
    assert made == []


def test_class_method_failures_carry_their_line(fir):
    with pytest.raises(TypeError) as info:
        fir.Ensemble.make("arg", count="x")
    assert frames(fir, info.value) == [(105, "make"), (42, "__init__")]


# ---- references ----

def test_no_leak(fir, standins, no_leak):
    def action():
        ensemble = fir.Ensemble.make_many("arg", 3, other=1)
        ensemble.start("k")
        ensemble.advance({"0": "finish", "1": "both", "2": "halt"})
        ensemble.advance({"1": "go"})
        for bad in ([1], {"9": 1}):
            try:
                ensemble.advance(bad)
            except (ValueError, KeyError):
                pass
        try:
            fir.Ensemble.make_many("arg", 1, count=2)
        except TypeError:
            pass
        ensemble.close()
        fir.Ensemble.make("arg", count=0)
        standins["hostlib"].make.made.clear()

    no_leak(action)

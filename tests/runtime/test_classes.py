"""Class statements (make_class) and type() calls (make_type) of compiled
code against the Python twin."""
import builtins
import sys

import pytest

import grove_probe

from .twins import MODULES, each, outcome


class Base:
    def greet(self):
        return "base"


class Entries:
    """A base that stands for others (PEP 560)."""

    def __mro_entries__(self, bases):
        return (Base,)


class ListEntries:
    """Stands for others in a list, which a class statement refuses."""

    def __mro_entries__(self, bases):
        return [Base]


class Meta(type):
    def __new__(mcls, name, bases, ns, **keywords):
        cls = super().__new__(mcls, name, bases, dict(ns))
        cls.seen = (type(ns).__name__, keywords)
        return cls

    def __init__(cls, name, bases, ns, **keywords):
        super().__init__(name, bases, ns)


class Namespace(dict):
    """A namespace that answers LABEL itself."""

    def __getitem__(self, key):
        if key == "LABEL":
            return "namespace label"
        return super().__getitem__(key)


class PreparingMeta(Meta):
    @classmethod
    def __prepare__(mcls, name, bases, **keywords):
        return Namespace()


class BadPrepare(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return 5


class NamelessMeta:
    """A metaclass that is no class, without a __name__."""

    def __prepare__(self, name, bases):
        return 5

    def __call__(self, name, bases, ns):
        return (name, bases, ns)


def function_meta(name, bases, ns):
    return type(name, bases, ns)


function_meta.__prepare__ = lambda name, bases: 5


class ItemOnInstance:
    def __init__(self):
        self.__getitem__ = lambda key: None


class InstanceItemPrepare(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return ItemOnInstance()


class M1(type):
    pass


class M2(type):
    pass


A1 = M1("A1", (), {})
A2 = M2("A2", (), {})


def summary(cls):
    ns = vars(cls)
    made = cls()
    sub = type("Sub", (cls,), {"greet": lambda self: ("sub", super(sub, self).greet())})
    return {
        "type": (type(cls).__name__, cls.__name__, cls.__qualname__, cls.__module__.replace("grove_", "")),
        "mro": [c.__name__ for c in cls.__mro__],
        "keys": sorted(ns),
        "label": cls.label,
        "orig_bases": ns.get("__orig_bases__"),
        "wrapping": (type(ns["__new__"]).__name__, type(ns["__init_subclass__"]).__name__),
        "seen": getattr(cls, "seen", None),
        "subclassed": (getattr(cls, "subclassed", None), getattr(sub, "subclassed", None)),
        "greet": outcome(made.greet)[:2],
        "sub greet": outcome(sub().greet)[:2],
        "instance": type(made) is cls and type(cls(1, 2)) is cls,
    }


def class_outcome(m, bases, keywords):
    result = outcome(m.make_class, bases, keywords)
    if result[0] == "returned":
        return summary(result[1])
    return result


CLASSES = [
    pytest.param((Base,), {}, id="plain-base"),
    pytest.param((), {}, id="no-base"),
    pytest.param((Entries(),), {}, id="mro-entries"),
    pytest.param((ListEntries(),), {}, id="mro-entries-not-a-tuple"),
    pytest.param((Base,), {"metaclass": Meta}, id="metaclass"),
    pytest.param((Base,), {"metaclass": Meta, "extra": 1}, id="metaclass-keywords"),
    pytest.param((Base,), {"metaclass": PreparingMeta}, id="prepare"),
    pytest.param((), {"metaclass": BadPrepare}, id="prepare-not-a-mapping"),
    pytest.param((), {"metaclass": NamelessMeta()}, id="prepare-nameless-metaclass"),
    pytest.param((A1, A2), {}, id="metaclass-conflict"),
    pytest.param((A1,), {"metaclass": M2}, id="metaclass-keyword-conflict"),
    pytest.param((5,), {}, id="base-not-a-class"),
    pytest.param((), {"unexpected": 1}, id="keyword-to-object"),
    pytest.param((), {"metaclass": 5}, id="metaclass-not-callable"),
]


@pytest.mark.parametrize("bases, keywords", CLASSES)
def test_class_statement(bases, keywords):
    native, twin = (class_outcome(m, bases, keywords) for m in MODULES)
    assert native == twin


# Compiled class statements check what __prepare__ returns by its
# __getitem__ attribute (so one set on the instance counts) and name the
# metaclass in the message by its __name__ (a function has one), where the
# interpreter asks the type for a mapping and says "<metaclass>" for a
# metaclass that is no class.
@pytest.mark.parametrize("keywords, expected", [
    pytest.param({"metaclass": function_meta},
                 (TypeError, "function_meta.__prepare__() must return a mapping, not int"),
                 id="prepare-function-metaclass"),
    # Accepted by the check; storing the first key then fails.
    pytest.param({"metaclass": InstanceItemPrepare},
                 (TypeError, "'ItemOnInstance' object does not support item assignment"),
                 id="prepare-item-on-instance"),
])
def test_prepare_result_checked_by_its_getitem(keywords, expected):
    result = outcome(grove_probe.make_class, (), keywords)
    assert result[:len(expected)] == expected


def test_label_through_namespace_then_globals_then_builtins(monkeypatch):
    def labels():
        return [outcome(lambda: m.make_class((), {}).label)[:2] for m in MODULES]

    assert labels() == [("returned", "global label")] * 2
    for m in MODULES:
        monkeypatch.setattr(m, "LABEL", "changed")
    assert labels() == [("returned", "changed")] * 2
    for m in MODULES:
        monkeypatch.delattr(m, "LABEL")
    assert labels() == [(NameError, "name 'LABEL' is not defined")] * 2
    monkeypatch.setattr(builtins, "LABEL", "builtin label", raising=False)
    assert labels() == [("returned", "builtin label")] * 2


class ModuleNamed(dict):
    """A namespace that holds a __name__ of its own."""

    def __init__(self):
        super().__init__(__name__="namespace module")


class ModuleNaming(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return ModuleNamed()


def test_module_key_is_the_module_global():
    # Compiled class statements store the module global __name__ under
    # __module__, whatever the prepared namespace holds (a Python class body
    # would read the namespace first).
    result = outcome(lambda: grove_probe.make_class((), {"metaclass": ModuleNaming}).__module__)
    assert result[:2] == ("returned", "grove_probe")


def test_namespace_steps_run_in_the_class_body():
    results = []
    for m in MODULES:
        steps = []

        class Recording(dict):
            def __setitem__(self, key, value):
                f = sys._getframe(1)
                steps.append((key, f.f_code.co_qualname, f.f_lineno))
                super().__setitem__(key, value)

        class Recorder(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Recording()

        m.make_class((), {"metaclass": Recorder})
        results.append([step for step in steps if step[0] != "__classcell__"])
    assert results[0] == results[1]


class Early(Base):
    """Makes and uses an instance of each subclass while it is created."""

    def __init_subclass__(cls, **keywords):
        super().__init_subclass__(**keywords)
        cls.early = cls().greet()


def keep_namespace(name, bases, ns):
    cls = type(name, bases, ns)
    cls.namespace_keys = sorted(ns)
    return cls


class DropsCell(type):
    def __new__(mcls, name, bases, ns):
        ns = dict(ns)
        ns.pop("__classcell__", None)
        return super().__new__(mcls, name, bases, ns)


@pytest.mark.parametrize("case", [
    pytest.param(lambda m: m.make_class((Early,), {}).early, id="super-during-creation"),
    pytest.param(lambda m: m.make_class((Base,), {"metaclass": keep_namespace}).namespace_keys,
                 id="namespace-holds-the-cell"),
])
def test_class_cell(case):
    native, twin = each(case)
    if native[0] == twin[0] == "returned" and isinstance(native[1], type):
        native, twin = (o[1].__name__ for o in (native, twin))
    assert native == twin


def test_cell_filled_when_the_metaclass_drops_it():
    # A compiled class statement fills the class cell once the class is made,
    # so a metaclass that does not pass __classcell__ on still gets working
    # zero-argument super (the interpreter would raise RuntimeError).
    cls = grove_probe.make_class((Base,), {"metaclass": DropsCell})
    assert cls().greet() == ("probe", "base")


@pytest.mark.parametrize("name", ["T", 5, "with space"], ids=repr)
def test_make_type(name):
    def made(m):
        cls = m.make_type(name)
        greet = vars(cls)["greet"]
        return (cls.__name__, cls.__qualname__, cls.__module__.replace("grove_", ""), cls.__bases__,
                sorted(vars(cls)), cls().greet(), greet.__qualname__, type(greet).__name__ != "staticmethod")

    native, twin = each(made)
    assert native == twin


def shown_super(s, sub, obj):
    """What a super object is bound to, comparable between the twins."""
    return (s.__thisclass__ is sub, s.__self__ is obj, s.__self_class__ is (None if obj is None else sub))


@pytest.mark.parametrize("bound", [False, True], ids=["class-alone-for-None", "class-and-instance"])
def test_super_with_the_class_alone_when_argument_0_is_none(bound):
    def case(m):
        sub = m.make_sub(Base)
        obj = sub() if bound else None
        return shown_super(sub.which(obj), sub, obj)
    native, twin = each(case)
    assert native == twin == ("returned", (True, True, True))


def test_super_variant_calls_the_module_global_super_first(monkeypatch):
    seen = []
    for m in MODULES:
        calls = []
        monkeypatch.setattr(m, "super", lambda *args: calls.append(args) or "global super", raising=False)
        sub = m.make_sub(Base)
        obj = sub()
        seen.append((sub.which(None), sub.which(obj), [len(args) for args in calls], calls[0][0] is sub,
                     calls[1][1] is obj))
    assert seen[0] == seen[1] == ("global super", "global super", [1, 2], True, True)

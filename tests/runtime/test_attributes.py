"""Attribute reads of native code keep the interpreter's rules while the
runtime remembers where instances of a type keep an attribute: every read
below goes through read_value (obj.value) in both twins, between changes to
the object and its class that the remembered place must notice."""
import pytest

from runtime.twins import MODULES, outcome


def plain():
    class Plain:
        pass
    return Plain


def reads(m, obj, *changes):
    """obj.value through m, once before each change and once at the end."""
    seen = []
    for change in changes + (None,):
        seen.append(outcome(m.read_value, obj))
        if change is not None:
            change(obj)
    return seen


def set_value(value, name="value", holder=None):
    """A change that sets the attribute on the object read, or on `holder`
    (a callable given that object: type for its class)."""
    def change(obj):
        setattr(obj if holder is None else holder(obj), name, value)
    return change


def delete_value(obj):
    del obj.value


def delete_from(holder, name="value"):
    def change(obj):
        delattr(holder(obj), name)
    return change


def instance_value(m):
    obj = plain()()
    return reads(m, obj, set_value(1), set_value(2), delete_value, set_value(3))


def class_gains_a_property(m):
    obj = plain()()
    obj.value = "own"

    def add_property(o):
        type(o).value = property(lambda self: "property")

    def remove_property(o):
        del type(o).value

    return reads(m, obj, lambda o: None, add_property, lambda o: None, remove_property)


def class_gains_an_attribute(m):
    obj = plain()()
    obj.value = "own"

    def add_attribute(o):
        type(o).value = "class"

    return reads(m, obj, add_attribute, delete_value)


def dict_made(m):
    obj = plain()()
    obj.value = 1

    def through_dict(o):
        vars(o)["value"] = 2

    return reads(m, obj, through_dict, delete_value)


def class_changed(m):
    first, second = plain(), plain()
    second.value = property(lambda self: "second's")
    obj = first()
    obj.value = "own"

    def move(o):
        o.__class__ = second

    return reads(m, obj, move)


def many_types(m):
    # Instances of several types in turn, each keeping the value at another
    # place among its attributes.
    seen = []
    for n in range(6):
        cls = plain()
        obj = cls()
        for i in range(n):
            setattr(obj, f"a{i}", i)
        obj.value = n
        other = cls()
        seen += [outcome(m.read_value, obj), outcome(m.read_value, other), outcome(m.read_value, obj)]
    return seen


def many_attributes(m):
    # More attributes than the shared keys hold: the instance gets a dict.
    obj = plain()()
    obj.value = "early"
    return reads(m, obj, lambda o: [setattr(o, f"a{i}", i) for i in range(40)], set_value("late"))


def other_kinds(m):
    class Slotted:
        __slots__ = ("value",)

    class Fallback:
        def __getattr__(self, name):
            return ("fallback", name)

    slotted, fallback = Slotted(), Fallback()
    return (reads(m, slotted, set_value("slot"), delete_value) + reads(m, fallback, set_value("own"), delete_value)
            + [outcome(m.read_value, 5), outcome(m.read_value, type("T", (), {"value": "class"}))])


def real_dict(m):
    # Attributes in a real __dict__ (made by vars(), as code that fills an
    # instance through it does): the name's place there moves, the dict is
    # replaced, by a dict subclass too.
    obj = object.__new__(plain())
    vars(obj).update(first=1, value="own")

    def move(o):
        del o.value
        o.other = 0
        o.value = "moved"

    def replace(o):
        o.__dict__ = {"value": "new dict"}

    def replace_by_subclass(o):
        o.__dict__ = Missing(other=1, value="subclass dict")

    return reads(m, obj, move, replace, delete_value, replace_by_subclass, delete_value)


class Missing(dict):
    """An instance __dict__ whose own lookup attribute reads do not use."""

    def __missing__(self, key):
        return "missing"


def missing_then_found(m):
    # A name the instance lacks at first, then has, then finds on its class.
    obj = plain()()
    other = type(obj)()

    def set_on_class(o):
        type(o).value = "class"

    return (reads(m, obj, set_value("late"), delete_value, set_on_class, set_value("own"))
            + [outcome(m.read_value, other)])


def class_value(m):
    # A plain value of the class, hidden by the instance's own, then
    # replaced, made a function, a property, removed.
    cls = plain()
    cls.value = 1
    obj = cls()

    def on_class(value):
        return set_value(value, holder=type)

    return described(reads(m, obj, set_value("own"), delete_value, on_class(2), on_class(len),
                           on_class(probe_method), on_class(property(lambda self: "property")),
                           delete_from(type)), obj)


def probe_method(self):
    return ("method of", type(self).__name__)


def described(seen, obj):
    """The outcomes with `obj` (each twin has its own) and methods bound to
    it told by name, so that the twins' outcomes compare."""
    def describe(value):
        if value is obj:
            return "the object"
        if hasattr(value, "__self__") and hasattr(value, "__func__"):
            return ("bound", value.__func__.__name__, describe(value.__self__))
        if type(value) is tuple:
            return tuple(describe(v) for v in value)
        return value
    return [describe(o) for o in seen]


def base_changes(m):
    # The class's value comes from a base that changes.
    base = plain()
    base.value = "base"
    obj = type("Derived", (base,), {})()

    def on_base(value):
        return set_value(value, holder=lambda o: base)

    return described(reads(m, obj, on_base("base again"), on_base(probe_method), delete_from(lambda o: base)), obj)


@pytest.mark.parametrize("case", [instance_value, class_gains_a_property, class_gains_an_attribute, dict_made,
                                  class_changed, many_types, many_attributes, other_kinds, real_dict,
                                  missing_then_found, class_value, base_changes])
def test_reads_follow_the_object(case):
    native, twin = (case(m) for m in MODULES)
    assert native == twin


class NamedByMeta(type):
    @property
    def __name__(cls):
        return "named by its metaclass"


class NameFails(type):
    @property
    def __name__(cls):
        raise LookupError("no name")


def renamed():
    cls = plain()
    cls.__name__ = "Renamed"
    return cls()


@pytest.mark.parametrize("obj", [
    5, ValueError("text"), KeyboardInterrupt(), renamed(), NamedByMeta("M", (), {})(), NameFails("F", (), {})(),
], ids=["int", "exception", "base exception", "renamed class", "metaclass name", "metaclass fails"])
def test_type_names(obj):
    # type(obj).__name__ reads the name through the type, as Python does.
    native, twin = (outcome(m.kind_of, obj) for m in MODULES)
    assert native == twin


def alternating(m):
    # Three types read in turn under one name: an instance value, a
    # property, an instance value at another place; one of them changes.
    first, second, third = plain(), plain(), plain()
    second.value = property(lambda self: "property")
    a, b, c = first(), second(), third()
    a.value = "a"
    c.other = 0
    c.value = "c"
    seen = []
    for round_ in range(4):
        seen += [outcome(m.read_value, o) for o in (a, b, c, a, c, b)]
        if round_ == 1:
            del a.value
        if round_ == 2:
            third.value = property(lambda self: "now a property")
    return seen


def test_reads_across_types_in_turn():
    native, twin = (alternating(m) for m in MODULES)
    assert native == twin


def method_calls(m):
    # obj.value() between changes to the object and its class: the class's
    # function, a compiled one, hidden by the instance's own, through a real
    # __dict__, a static method, a value that cannot be called, gone, then
    # found by __getattr__.
    cls = plain()
    cls.value = probe_method
    obj = cls()

    def on_class(value):
        return set_value(value, holder=type)

    def own(o):
        o.value = lambda: "instance's own"

    def through_dict(o):
        vars(o)["value"] = lambda: "own in a real dict"

    remove = delete_from(type)

    def fallback(o):
        type(o).__getattr__ = lambda self, name: lambda: ("fallback", name)

    changes = [on_class(m.kd), own, delete_value, through_dict, delete_value, on_class(staticmethod(lambda: "static")),
               on_class(5), remove, fallback]
    seen = []
    for change in changes + [None]:
        seen.append(outcome(m.call_value, obj))
        if change is not None:
            change(obj)
    return described(seen, obj)


def test_method_calls_follow_the_object():
    native, twin = (method_calls(m) for m in MODULES)
    assert native == twin


def presence(m):
    # hasattr(obj, "missing") between changes: the instance's own value,
    # the class's function and plain value, a property that raises
    # AttributeError (absent) or another error (raised), __getattr__.
    cls = plain()
    obj = cls()

    def set_own(o):
        o.missing = 1

    def delete_own(o):
        del o.missing

    def on_class(value):
        return set_value(value, "missing", type)

    def raising(error):
        def get(self):
            raise error("from the property")
        return property(get)

    remove = delete_from(type, "missing")

    def fallback(o):
        type(o).__getattr__ = lambda self, name: name

    changes = [set_own, delete_own, on_class(probe_method), on_class(3), set_own, delete_own,
               on_class(raising(AttributeError)), on_class(raising(LookupError)), remove, fallback]
    seen = []
    for change in changes + [None]:
        seen.append(outcome(m.has_missing, obj))
        if change is not None:
            change(obj)
    return seen


def test_presence_follows_the_object():
    native, twin = (presence(m) for m in MODULES)
    assert native == twin

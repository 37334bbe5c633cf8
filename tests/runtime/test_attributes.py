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


def set_value(value):
    def change(obj):
        obj.value = value
    return change


def delete_value(obj):
    del obj.value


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


@pytest.mark.parametrize("case", [instance_value, class_gains_a_property, class_gains_an_attribute, dict_made,
                                  class_changed, many_types, many_attributes, other_kinds])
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

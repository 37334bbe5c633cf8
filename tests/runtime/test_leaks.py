"""Reference leaks (under the debug interpreter): calls of many shapes,
successful and failing, leave the total reference count unchanged."""
import sys
import warnings

import grove_probe as g


class Manager:
    def __init__(self, swallow):
        self.swallow = swallow

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.swallow


class Keys:
    def keys(self):
        return ["p"]

    def __getitem__(self, key):
        return key


class Base:
    def greet(self):
        return "base"


class Entries:
    def __mro_entries__(self, bases):
        return (Base,)


class Namespace(dict):
    pass


class Preparing(type):
    @classmethod
    def __prepare__(mcls, name, bases, **keywords):
        return Namespace()


def fail():
    raise ValueError("fail")


def calls():
    yield lambda: g.p0()
    yield lambda: g.p2(1, b=2)
    yield lambda: g.pd(1, c=3)
    yield lambda: g.po(1, 2, c=3)
    yield lambda: g.kw(1, k=2)
    yield lambda: g.va(1, 2, 3)
    yield lambda: g.vk(1, x=2, y=3)
    yield lambda: g.full(1, 2, 3, 4, k=5, z=6)
    yield lambda: g.full(*[1, 2], **{"k": 3, "b": 4})
    yield lambda: g.nothing(1)
    yield lambda: type("Holder", (), {"method": g.p2})().method(1)
    # binding failures
    yield lambda: g.p2(1)
    yield lambda: g.po()
    yield lambda: g.po(1, b=2, c=3)
    yield lambda: g.pd(1, 2, 3, 4)
    yield lambda: g.kw(1, 2, k=3)
    yield lambda: g.kw(1)
    yield lambda: g.p2(1, a=2)
    yield lambda: g.p2(1, 2, z=3)
    yield lambda: g.full(1, **{1: 2})
    yield lambda: g.nothing()
    # bodies, successful and failing
    yield lambda: g.add(1, 2)
    yield lambda: g.add(1, "x")
    yield lambda: g.add_frameless(1, "x")
    yield lambda: g.call_back(lambda x: sys._getframe(1), 0)
    yield lambda: g.call_back(lambda x: 1 / x, 0)
    yield lambda: g.fail_with_locals(1, 2)
    yield lambda: g.with_block(Manager(False), False)
    yield lambda: g.with_block(Manager(True), True)
    yield lambda: g.with_block(Manager(False), True)
    yield lambda: g.with_block(5, False)
    yield lambda: g.star_call(g.vk, (1,), {"y": 2})
    yield lambda: g.star_call(g.vk, (1,), Keys())
    yield lambda: g.star_call(g.vk, (1,), {"x": 2})
    yield lambda: g.star_call(g.vk, 5, {})
    yield lambda: g.unpack3([1, 2, 3])
    yield lambda: g.unpack3(iter([1, 2]))
    yield lambda: g.unpack3((i for i in range(5)))
    yield lambda: g.fstring(1, "x")
    yield lambda: g.fstring(1, object())
    yield lambda: g.closure_reader()
    yield lambda: g.unbound(0)
    yield lambda: g.unbound(1)
    yield lambda: g.builtin_len([1])
    yield lambda: g.spin([1])
    yield lambda: g.deep(30)
    yield lambda: g.deep(10 ** 6)
    yield lambda: g.raise_it(ValueError)
    yield lambda: g.raise_it(5)
    yield lambda: g.handle(fail, lambda: None)
    yield lambda: g.handle(lambda: None, fail)
    yield lambda: g.handle(lambda: g.raise_it(OSError), fail)
    yield lambda: g.get_default(1, 2)
    yield lambda: g.has_missing(1)
    yield lambda: g.from_import("os", "path")
    yield lambda: g.from_import("os", "no_such_name")
    yield lambda: g.warn_here("leak check")
    yield lambda: g.make_class((Base,), {})().greet()
    yield lambda: g.make_class((Entries(),), {"metaclass": Preparing})
    yield lambda: g.make_class((), {"metaclass": 5})
    yield lambda: g.make_type("T")().greet()
    yield lambda: g.scaled([1, 2], 3)
    yield lambda: g.scaled([1, None], 3)
    yield lambda: g.late_bound([1], False)
    yield lambda: g.late_bound([1], True)
    yield lambda: g.make_sub(Base).which(None)
    yield lambda: g.make_sub(Base)().which()


def test_no_leaks(no_leak):
    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for call in calls():
                try:
                    call()
                except Exception:
                    pass

    no_leak(run)

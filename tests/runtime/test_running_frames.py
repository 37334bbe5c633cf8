"""Running and suspended compiled frames as introspection sees them: their
f_locals, and the zero-argument super() of an unbound super reading the
running frame.  Each is compared with the Python twin."""
import inspect
import sys

import pytest

import grove_probe
import probe

from .twins import each

PROBE_FILE = probe.__file__


def shown(mapping):
    """A frame's locals in a form that compares equal between the twins:
    functions, classes and other objects by their (qualified) names."""
    def plain(v):
        if v is None or isinstance(v, (bool, int, str)):
            return v
        if isinstance(v, (list, tuple)):
            return type(v)(plain(x) for x in v)
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        return getattr(v, "__qualname__", type(v).__qualname__)
    return plain(dict(mapping))


def caller_locals():
    """The locals of the caller of the function calling this one."""
    return shown(inspect.currentframe().f_back.f_back.f_locals)


class Pause:
    """An awaitable that suspends its awaiter once."""

    def __await__(self):
        yield "paused"
        return "resumed"


def suspended_generator(m):
    gen = m.count_up(3)
    views = [shown(gen.gi_frame.f_locals)]
    next(gen)
    views.append(shown(gen.gi_frame.f_locals))
    next(gen)
    views.append(shown(gen.gi_frame.f_locals))
    gen.close()
    return views


def suspended_coroutine(m):
    log = []
    coro = m.co_finally(Pause(), log)
    assert coro.send(None) == "paused"
    view = shown(coro.cr_frame.f_locals)
    coro.close()
    return view, log


def rebinding(m):
    # The locals read twice: the second read sees the rebound and the new
    # locals (a cell shows its content), not the first read's.
    first, second, keep = m.rebinding(lambda: shown(sys._getframe(1).f_locals))
    return first, second, keep()


LOCALS = [
    pytest.param(lambda m: m.call_back(lambda x: caller_locals(), 5), id="callee-reads-caller"),
    pytest.param(rebinding, id="rebinding"),
    pytest.param(lambda m: shown(m.call_back(lambda x: sys._getframe(1), 7).f_locals), id="returned"),
    pytest.param(suspended_generator, id="generator"),
    pytest.param(suspended_coroutine, id="coroutine"),
]


@pytest.mark.parametrize("case", LOCALS)
def test_frame_locals_are_current(case, no_leak):
    native, twin = each(case)
    assert native == twin
    assert native[0] == "returned"
    no_leak(lambda: case(grove_probe))


def test_rebinding_shows_each_state():
    first, second, kept = rebinding(grove_probe)
    assert first == {"look": "rebinding.<locals>.<lambda>", "step": 1}
    assert second == dict(first, step=2, first=first, later=[1], keep="rebinding.<locals>.keep")
    assert kept == [1]


# ---- the zero-argument super() reading the running frame ----

def test_unbound_super_init_reads_the_running_frame(no_leak):
    # super().__init__() with None as self: super gets the class alone, and
    # that super's own __init__ reads argument 0 and the __class__ cell from
    # the running frame; the method then fails at its next line.
    def case(m):
        cls = m.make_unbound(object)
        return cls(4).value, cls.__init__(None, 5)

    native, twin = each(case)
    assert native == twin
    assert native[:2] == (AttributeError, "'NoneType' object has no attribute 'value'")
    assert native[2][-1] == (PROBE_FILE, 352, "__init__")
    cls = grove_probe.make_unbound(object)
    no_leak(lambda: each(lambda m: cls.__init__(None, 5)))

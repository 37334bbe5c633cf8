"""cr_origin against the Python twin: with origin tracking on
(sys.set_coroutine_origin_tracking_depth), a coroutine records the
innermost frames of where it was made, Python or native, so that asyncio's
debug mode can say where a coroutine that was never awaited came from."""
import functools
import gc
import os
import sys
import warnings

import pytest

from .twins import MODULES


class Pause:
    def __await__(self):
        return (yield "paused")


@pytest.fixture
def tracking():
    """Sets the tracking depth for the test (0 again afterwards)."""
    yield sys.set_coroutine_origin_tracking_depth
    sys.set_coroutine_origin_tracking_depth(0)


def shown(origin):
    return None if origin is None else [(os.path.basename(file), line, name) for file, line, name in origin]


def made_here(m):
    return m.co_add(1, 2)


def made_in_native_code(m):
    """The coroutine that co_await_call's body makes and awaits."""
    outer = m.co_await_call(functools.partial(m.co_await_value, Pause()))
    outer.send(None)
    inner = outer.cr_await
    outer.close()
    return inner


@pytest.mark.parametrize("make, depth, innermost", [
    (made_here, 0, None),
    (made_here, 2, [("test_coroutine_origin.py", 33, "made_here"), ("test_coroutine_origin.py", 52, "origins")]),
    (made_in_native_code, 1, [("probe.py", 278, "co_await_call")]),
])
def test_origin(tracking, make, depth, innermost):
    def origins(m):
        coro = make(m)
        origin = coro.cr_origin
        coro.close()
        return shown(origin)

    tracking(depth)
    native, twin = (origins(m) for m in MODULES)
    assert native == twin == innermost


def test_an_unawaited_coroutine_says_where_it_was_made(tracking):
    def warning(m):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            made_here(m)
            gc.collect()
        [message] = [str(w.message) for w in seen]
        return message

    tracking(1)
    native, twin = (warning(m) for m in MODULES)
    assert native == twin
    assert native.startswith("coroutine 'co_add' was never awaited\nCoroutine created at (most recent call last)\n")
    assert f'File "{__file__}", line 33, in made_here' in native


def test_origins_go_with_their_coroutines(tracking, no_leak):
    import grove_probe

    def made_and_dropped():
        made_here(grove_probe).close()
        made_in_native_code(grove_probe).close()

    tracking(3)
    made_and_dropped()
    no_leak(made_and_dropped)
    # A coroutine made later, without tracking, in the same memory: no origin.
    tracking(0)
    coro = made_here(grove_probe)
    assert coro.cr_origin is None
    coro.close()

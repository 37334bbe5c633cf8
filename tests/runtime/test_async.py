"""Compiled coroutines under asyncio, and async for / async with, against
the Python twin: results, cancellation, timeouts, the texts of misused
asynchronous iterators and context managers, and how asyncio and inspect
recognise compiled coroutines."""
import asyncio
import collections.abc
import functools
import inspect
import sys
import threading

import pytest

from .twins import Countdown, assert_twins_end_alike, drive, each, ends_in, entries, outcome


def run(main):
    """A case that runs main(m) under asyncio.run."""
    return lambda m: asyncio.run(main(m))


async def future_value(m):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_later(0.001, future.set_result, "from the future")
    return await m.co_await_value(future)


async def future_failure(m):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_exception, ValueError("future failed"))
    return await m.co_catch(future)


async def python_coroutine(m):
    async def inner():
        await asyncio.sleep(0)
        return "python"
    return await m.co_await_value(inner())


async def python_coroutine_fails(m):
    async def inner():
        await asyncio.sleep(0)
        raise KeyError("inner")
    return await m.co_catch(inner())


async def gathered(m):
    worker = m.make_worker("tag")()
    return await asyncio.gather(m.co_add(1, 2), m.co_chain(3), m.co_await_value(asyncio.sleep(0.001, "slept")),
                                m.co_loop(5), worker.run(asyncio.sleep(0, "ran")), m.co_catch(m.co_chain(2)))


async def gathered_failure(m):
    results = await asyncio.gather(m.co_add(1, 2), m.co_chain("x"), return_exceptions=True)
    return [repr(r) for r in results]


async def timed_out(m):
    future = asyncio.get_running_loop().create_future()
    log = []
    try:
        await asyncio.wait_for(m.co_finally(m.co_await_value(future), log), 0.001)
    except asyncio.TimeoutError:
        return "timed out", future.cancelled(), log


async def in_time(m):
    return await asyncio.wait_for(m.co_chain(4), 5)


async def cancelled(m, message=None, awaiting=None):
    future = asyncio.get_running_loop().create_future()
    log = []
    task = asyncio.ensure_future(m.co_finally(awaiting(m) if awaiting else future, log))
    await asyncio.sleep(0)
    task.cancel(message)
    try:
        await task
    except asyncio.CancelledError as exc:
        return exc.args, log, future.cancelled() or awaiting is not None, task.cancelled()


async def cancelled_through_catch(m):
    # CancelledError is no ValueError: co_catch passes it on.
    task = asyncio.ensure_future(m.co_catch(asyncio.sleep(5)))
    await asyncio.sleep(0)
    task.cancel()
    await task


async def cancel_swallowed(m):
    # The awaited iterator turns the cancellation into the await's value.
    class Shielding:
        def __await__(self):
            try:
                yield from asyncio.sleep(5).__await__()
            except asyncio.CancelledError:
                return "kept going"
    task = asyncio.ensure_future(m.co_await_value(Shielding()))
    await asyncio.sleep(0)
    task.cancel()
    return await task, task.cancelled()


async def awaited_from_python(m):
    results = []
    for coro in (m.co_add(2, 3), m.co_chain(2), m.co_exc_info(asyncio.sleep(0), lambda: repr(sys.exc_info()[1]))):
        results.append(await coro)
    return results


async def task_of_native(m):
    task = asyncio.create_task(m.co_await_value(asyncio.sleep(0, 7)))
    return await task, task.get_coro().__qualname__, task.done()


async def deep_chain(m):
    return await m.co_chain(200)


ASYNCIO = [
    pytest.param(run(future_value), "returned", id="future"),
    pytest.param(run(future_failure), "returned", id="future-failure-caught"),
    pytest.param(run(lambda m: m.co_await_value(asyncio.sleep(0.001, "slept"))), "returned", id="sleep"),
    pytest.param(run(python_coroutine), "returned", id="python-coroutine"),
    pytest.param(run(python_coroutine_fails), KeyError, id="python-coroutine-fails"),
    pytest.param(run(lambda m: m.co_await_value(m.co_add(1, 2))), "returned", id="native-coroutine"),
    pytest.param(run(lambda m: m.co_chain(30)), "returned", id="chain"),
    pytest.param(run(deep_chain), "returned", id="deep-chain"),
    pytest.param(run(lambda m: m.co_chain("x")), TypeError, id="chain-fails"),
    pytest.param(run(lambda m: m.co_loop(50)), "returned", id="loop"),
    pytest.param(run(gathered), "returned", id="gather"),
    pytest.param(run(gathered_failure), "returned", id="gather-failure"),
    pytest.param(run(timed_out), "returned", id="wait_for-timeout"),
    pytest.param(run(in_time), "returned", id="wait_for-in-time"),
    pytest.param(run(cancelled), "returned", id="cancel"),
    pytest.param(run(lambda m: cancelled(m, "why")), "returned", id="cancel-with-message"),
    pytest.param(run(lambda m: cancelled(m, awaiting=lambda m: m.co_await_value(asyncio.sleep(5)))), "returned",
                 id="cancel-nested"),
    pytest.param(run(cancelled_through_catch), asyncio.CancelledError, id="cancel-through-catch"),
    pytest.param(run(cancel_swallowed), "returned", id="cancel-swallowed-by-awaited"),
    pytest.param(run(awaited_from_python), "returned", id="awaited-from-python"),
    pytest.param(run(task_of_native), "returned", id="task"),
]


@pytest.mark.parametrize("case, expected", ASYNCIO)
def test_asyncio_against_twin(case, expected):
    assert_twins_end_alike(case, expected)


def test_exception_in_native_coroutine_under_asyncio_has_its_lines():
    native, twin = each(run(lambda m: m.co_chain(Countdown(3))))
    assert native == twin
    assert [(line, name) for _, line, name in native[2][-5:-1]] == [(201, "co_chain")] * 3 + [(199, "co_chain")]


def test_run_coroutine_threadsafe_drives_native_coroutines():
    def case(m):
        loop = asyncio.new_event_loop()
        thread = threading.Thread(target=loop.run_forever)
        thread.start()
        try:
            results = []
            for coro in (m.co_loop(10), m.co_await_value(asyncio.sleep(0.001, "slept")), m.co_chain("x"),
                         m.make_worker("tag")().run(asyncio.sleep(0, 1))):
                future = asyncio.run_coroutine_threadsafe(coro, loop)
                results.append(outcome(future.result, 10)[:2])
            failing = asyncio.run_coroutine_threadsafe(m.co_chain("x"), loop)
            try:
                failing.result(10)
            except TypeError as exc:
                results.append(entries(exc)[-1])
            return results
        finally:
            loop.call_soon_threadsafe(loop.stop)
            thread.join()
            loop.close()

    native, twin = each(case)
    assert native == twin
    assert native[1][0] == ("returned", 55)
    assert native[1][-1][1:] == (201, "co_chain")


def test_recognised_as_coroutines():
    def case(m):
        worker = m.make_worker("tag")

        @functools.wraps(m.co_add)
        async def wrapped_async(*args):
            return await m.co_add(*args)

        @functools.wraps(m.co_add)
        def wrapped_sync(*args):
            return m.co_add(*args)

        functions = [m.co_add, m.co_chain, worker.run, worker().run, wrapped_async, wrapped_sync,
                     functools.partial(m.co_add, 1), inspect.unwrap(wrapped_sync), m.count_up, m.make_worker]
        kinds = [(inspect.iscoroutinefunction(f), asyncio.iscoroutinefunction(f), inspect.isgeneratorfunction(f),
                  inspect.isasyncgenfunction(f)) for f in functions]
        coro = m.co_add(1, 2)
        method_coro = worker().run(None)
        objects = [(asyncio.iscoroutine(c), isinstance(c, collections.abc.Coroutine),
                    isinstance(c, collections.abc.Awaitable), inspect.isawaitable(c)) for c in (coro, method_coro)]
        coro.close()
        method_coro.close()
        return kinds, objects

    native, twin = each(case)
    assert native == twin
    kinds, objects = native[1]
    assert kinds[:5] == [(True, True, False, False)] * 5
    assert kinds[5] == (False, False, False, False)
    assert objects == [(True, True, True, True)] * 2



class Pause:
    def __await__(self):
        return (yield)


class Counter:
    """Yields 1..n asynchronously; fails in __anext__ at step `fail`."""

    def __init__(self, n, fail=None):
        self.i, self.n, self.fail = 0, n, fail

    def __aiter__(self):
        return self

    async def __anext__(self):
        await Pause()
        if self.i == self.fail:
            raise KeyError("in __anext__")
        if self.i >= self.n:
            raise StopAsyncIteration
        self.i += 1
        return self.i


async def async_generator(n):
    for i in range(n):
        yield i
        await Pause()


class NoAiter:
    pass


class AiterGivesInt:
    def __aiter__(self):
        return 5


class AiterFails:
    def __aiter__(self):
        raise OSError("in __aiter__")


class AnextGivesInt:
    def __aiter__(self):
        return self

    def __anext__(self):
        return 5


class AnextGivesBadAwaitable:
    """__anext__ gives an object whose __await__ returns no iterator."""

    def __aiter__(self):
        return self

    def __anext__(self):
        return self

    def __await__(self):
        return 5


class AnextStops:
    def __aiter__(self):
        return self

    def __anext__(self):
        raise StopAsyncIteration


class AnextFails:
    def __aiter__(self):
        return self

    def __anext__(self):
        raise OSError("in __anext__")


class AwaitStops:
    """The awaitable of __anext__ raises StopAsyncIteration when awaited."""

    def __aiter__(self):
        return self

    def __anext__(self):
        return self

    def __await__(self):
        raise StopAsyncIteration
        yield


ASYNC_FOR = [
    pytest.param(lambda: Counter(3), "returned", id="iterator"),
    pytest.param(lambda: async_generator(4), "returned", id="async-generator"),
    pytest.param(lambda: Counter(3, fail=1), KeyError, id="anext-coroutine-fails"),
    pytest.param(NoAiter, TypeError, id="no-aiter"),
    pytest.param(lambda: [1, 2], TypeError, id="list"),
    pytest.param(AiterGivesInt, TypeError, id="aiter-gives-no-anext"),
    pytest.param(AiterFails, OSError, id="aiter-fails"),
    pytest.param(AnextGivesInt, TypeError, id="anext-gives-non-awaitable"),
    pytest.param(AnextGivesBadAwaitable, TypeError, id="anext-gives-bad-awaitable"),
    pytest.param(AnextStops, "returned", id="anext-raises-stop"),
    pytest.param(AnextFails, OSError, id="anext-fails"),
    pytest.param(AwaitStops, "returned", id="await-raises-stop"),
]


@pytest.mark.parametrize("make, expected", ASYNC_FOR)
def test_async_for_against_twin(make, expected):
    assert_twins_end_alike(lambda m: drive(m.async_for(make())), expected)


@pytest.mark.parametrize("make, text, cause", [
    pytest.param(NoAiter, "'async for' requires an object with __aiter__ method, got NoAiter", "None",
                 id="no-aiter"),
    pytest.param(AiterGivesInt, "'async for' received an object from __aiter__ that does not implement __anext__: int",
                 "None", id="aiter-gives-no-anext"),
    # The error of awaiting what __anext__ gave is the cause.
    pytest.param(AnextGivesInt, "'async for' received an invalid object from __anext__: int",
                 "TypeError(\"object int can't be used in 'await' expression\")", id="anext-gives-non-awaitable"),
    pytest.param(AnextGivesBadAwaitable,
                 "'async for' received an invalid object from __anext__: AnextGivesBadAwaitable",
                 "TypeError(\"__await__() returned non-iterator of type 'int'\")", id="anext-gives-bad-awaitable"),
])
def test_async_for_texts(make, text, cause):
    def case(m):
        try:
            drive(m.async_for(make()))
        except TypeError as exc:
            return str(exc), repr(exc.__cause__), exc.__suppress_context__ or exc.__cause__ is None

    native, twin = each(case)
    assert native == twin == ("returned", (text, cause, True))


class Manager:
    """An asynchronous context manager that logs what __aexit__ sees."""

    def __init__(self, swallow=False):
        self.swallow = swallow
        self.log = []

    async def __aenter__(self):
        await Pause()
        self.log.append("enter")
        return "value"

    async def __aexit__(self, exc_type, exc, tb):
        self.log.append((exc_type, exc is sys.exc_info()[1], tb is (exc and exc.__traceback__)))
        await Pause()
        return self.swallow


class NoAenter:
    async def __aexit__(self, *exc):
        return False


class NoAexit:
    async def __aenter__(self):
        return 1


class AenterGivesInt:
    def __aenter__(self):
        return 5

    async def __aexit__(self, *exc):
        return False


class AexitGivesInt:
    async def __aenter__(self):
        return 1

    def __aexit__(self, *exc):
        return 5


class AenterFails(Manager):
    async def __aenter__(self):
        raise OSError("in __aenter__")


class AexitFails(Manager):
    async def __aexit__(self, *exc):
        raise OSError("in __aexit__")


class BadTruth:
    def __bool__(self):
        raise ArithmeticError("truth of the __aexit__ result")


class AexitTruthFails(Manager):
    async def __aexit__(self, *exc):
        self.log.append("exit")
        return BadTruth()


class OnInstance:
    def __init__(self):
        self.__aenter__ = Manager().__aenter__
        self.__aexit__ = Manager().__aexit__


ASYNC_WITH = [
    pytest.param(Manager, "returned", ValueError, id="manager"),
    pytest.param(lambda: Manager(swallow=True), "returned", "returned", id="swallowing"),
    pytest.param(lambda: 5, TypeError, TypeError, id="int"),
    pytest.param(NoAenter, TypeError, TypeError, id="no-aenter"),
    pytest.param(NoAexit, TypeError, TypeError, id="no-aexit"),
    pytest.param(OnInstance, TypeError, TypeError, id="methods-on-instance"),
    pytest.param(AenterGivesInt, TypeError, TypeError, id="aenter-gives-non-awaitable"),
    pytest.param(AexitGivesInt, TypeError, TypeError, id="aexit-gives-non-awaitable"),
    pytest.param(AenterFails, OSError, OSError, id="aenter-fails"),
    pytest.param(AexitFails, OSError, OSError, id="aexit-fails"),
    pytest.param(AexitTruthFails, "returned", ArithmeticError, id="aexit-truth-fails"),
]


@pytest.mark.parametrize("make, without_error, with_error", ASYNC_WITH)
def test_async_with_against_twin(make, without_error, with_error):
    for fail, expected in ((False, without_error), (True, with_error)):
        def case(m):
            manager = make()
            return outcome(drive, m.async_with(manager, fail)), getattr(manager, "log", None)

        native, twin = each(case)
        assert native == twin, fail
        assert ends_in(native[1][0], expected), fail
        if make is Manager and fail:
            # __aexit__ saw the block's exception as the handled one.
            assert native[1][1] == ["enter", (ValueError, True, True)]


def test_async_with_exception_context():
    def case(m):
        try:
            drive(m.async_with(AexitFails(), True))
        except OSError as exc:
            return repr(exc.__context__), exc.__suppress_context__

    native, twin = each(case)
    assert native == twin
    assert native[1] == ("ValueError('value')", False)


def test_async_with_texts():
    from grove_probe import async_with

    def text(make):
        try:
            drive(async_with(make(), False))
        except TypeError as exc:
            return str(exc)

    assert text(NoAenter) == "'NoAenter' object does not support the asynchronous context manager protocol"
    assert text(NoAexit) == ("'NoAexit' object does not support the asynchronous context manager protocol "
                             "(missed __aexit__ method)")
    for make, method in ((AenterGivesInt, "__aenter__"), (AexitGivesInt, "__aexit__")):
        assert text(make) == f"'async with' received an object from {method} that does not implement __await__: int"


def test_async_with_keeps_outer_handled_exception():
    def case(m):
        try:
            raise IndexError("outer")
        except IndexError:
            manager = Manager(swallow=True)
            result = drive(m.async_with(manager, True))
            return result, manager.log, repr(sys.exc_info()[1])

    native, twin = each(case)
    assert native == twin
    assert native[1] == ("value", ["enter", (ValueError, True, True)], "IndexError('outer')")


def test_handled_exceptions_stay_with_their_tasks():
    """While a native coroutine suspends with an exception handled (inside
    async with's __aexit__, or in an except clause), other tasks see none."""
    def case(m):
        async def other():
            seen = []
            for _ in range(6):
                seen.append(sys.exc_info()[1])
                await asyncio.sleep(0)
            return seen

        class Sleep:
            def __await__(self):
                yield from asyncio.sleep(0).__await__()
                return repr(sys.exc_info()[1])

        async def main():
            manager = Manager(swallow=True)
            results = await asyncio.gather(m.async_with(manager, True), other(),
                                           m.co_exc_info(Sleep(), lambda: repr(sys.exc_info()[1])))
            return results, manager.log, sys.exc_info()[1]
        return asyncio.run(main())

    native, twin = each(case)
    assert native == twin
    assert native[1][0][1] == [None] * 6


def test_asyncio_runs_do_not_leak(no_leak):
    import grove_probe as g

    loop = asyncio.new_event_loop()

    async def main():
        future = loop.create_future()
        task = asyncio.ensure_future(g.co_finally(g.co_await_value(future), []))
        results = await asyncio.gather(g.co_chain(3), g.co_await_value(asyncio.sleep(0)),
                                       g.co_catch(g.co_chain("x")), g.async_for(Counter(2)),
                                       g.async_with(Manager(swallow=True), True), return_exceptions=True)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        try:
            await asyncio.wait_for(g.co_await_value(loop.create_future()), 0)
        except asyncio.TimeoutError:
            pass
        return results

    try:
        no_leak(lambda: loop.run_until_complete(main()))
    finally:
        loop.close()

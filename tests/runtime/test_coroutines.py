"""Compiled coroutines driven by hand against the Python twin: send, throw
and close through awaits, the texts of misused awaits, the never-awaited
warning, the handled exception across suspensions, the frames seen from
awaited code, garbage-collected cycles and reference leaks."""
import gc
import inspect
import sys
import traceback
import warnings

import pytest

import grove_probe

from .twins import MODULES, assert_cycle_collected, assert_twins_end_alike, drive, each, entries, outcome, run_twins



def started(coro):
    coro.send(None)
    return coro


def handled():
    """The handled exception, as comparable text."""
    exc = sys.exc_info()[1]
    return None if exc is None else repr(exc)


class Pause:
    """Awaiting it suspends once; the value sent in is the await's result."""

    def __await__(self):
        return (yield "paused")


class Catching:
    """Its __await__ iterator catches a thrown ValueError and returns, so the
    await it stands for ends with that value."""

    def __await__(self):
        try:
            yield "paused"
        except ValueError as exc:
            return ("handled", exc.args)
        return "plain"


class CloseRaises:
    """Its __await__ iterator fails with `exc_type` when closed."""

    def __init__(self, exc_type):
        self.exc_type = exc_type

    def __await__(self):
        try:
            yield "paused"
        except GeneratorExit:
            raise self.exc_type("on close")


class Steps:
    """Its __await__ iterator is a plain iterator, which has no send()."""

    def __await__(self):
        return iter(["one", "two"])


class IgnoresClose:
    def __await__(self):
        try:
            yield 1
        except GeneratorExit:
            yield 2


def thrown(make, exc_type, *args):
    """Throws a new exc_type(*args) into make(m), started."""
    def case(m):
        return started(make(m)).throw(exc_type(*args))
    return case


def closed(make):
    def case(m):
        coro = started(make(m))
        return coro.close(), inspect.getcoroutinestate(coro), coro.cr_frame, coro.cr_await
    return case


def close_running_finally(m):
    log = []
    coro = started(m.co_finally(Pause(), log))
    return coro.close(), log


def close_native_delegate(m):
    log = []
    inner = m.co_finally(Pause(), log)
    coro = started(m.co_finally(inner, log))
    return coro.close(), log, inspect.getcoroutinestate(inner)


def close_unstarted(m):
    log = []
    coro = m.co_finally(Pause(), log)
    return coro.close(), coro.close(), log, inspect.getcoroutinestate(coro)


def async_for_over(anext):
    class Iterator:
        def __aiter__(self):
            return self

        def __anext__(self):
            return anext
    return Iterator()


def wrapper_steps(m):
    coro = m.co_await_value(Pause())
    wrapper = coro.__await__()
    return (type(wrapper).__name__, iter(wrapper) is wrapper, next(wrapper), inspect.getcoroutinestate(coro),
            outcome(wrapper.send, "sent"), inspect.getcoroutinestate(coro))


def wrapper_next(m):
    # Each next() of the wrapper reaches the awaited iterator as its next().
    wrapper = m.co_await_value(Steps()).__await__()
    return next(wrapper), next(wrapper), outcome(next, wrapper)


def wrapper_throw(m):
    wrapper = m.co_catch(Pause()).__await__()
    next(wrapper)
    return wrapper.throw(ValueError("through the wrapper"))


def wrapper_close(m):
    log = []
    wrapper = m.co_finally(Pause(), log).__await__()
    next(wrapper)
    return wrapper.close(), log


def sent_twice(coro):
    return outcome(coro.send, None), outcome(coro.send, None)


def just_started(m, action):
    coro = m.co_add(1, 2)
    try:
        return action(coro)
    finally:
        coro.close()


def after_close(m, method, *args):
    coro = m.co_add(1, 2)
    coro.close()
    return getattr(coro, method)(*args)


def already_executing(m):
    coro = None

    class Reenter:
        def __await__(self):
            coro.send(None)
            yield
    coro = m.co_await_value(Reenter())
    coro.send(None)


PROTOCOL = [
    pytest.param(lambda m: drive(m.co_add(1, 2)), "returned", id="return"),
    pytest.param(lambda m: m.co_add(1, "x").send(None), TypeError, id="fail"),
    pytest.param(lambda m: drive(m.co_await_value(Pause())), "returned", id="suspend-once"),
    pytest.param(lambda m: started(m.co_await_value(Pause())).send("in"), StopIteration, id="sent-value-is-result"),
    pytest.param(lambda m: drive(m.co_chain(6)), "returned", id="native-chain"),
    # The awaited object's maker fails: the failure passes on at the await's line.
    pytest.param(lambda m: drive(m.co_await_call(Pause)), "returned", id="await-call"),
    pytest.param(lambda m: drive(m.co_await_call(lambda: {}["missing"])), KeyError, id="await-failed-call"),
    pytest.param(lambda m: drive(m.co_await_call(int)), TypeError, id="await-call-not-awaitable"),
    pytest.param(lambda m: drive(m.co_loop(4)), "returned", id="native-loop"),
    pytest.param(lambda m: just_started(m, lambda coro: coro.send(1)), TypeError, id="send-just-started"),
    pytest.param(lambda m: just_started(m, lambda coro: coro.__await__().send(1)), TypeError,
                 id="send-just-started-wrapper"),
    pytest.param(lambda m: sent_twice(m.co_add(1, 2)), "returned", id="reuse-by-send"),
    pytest.param(lambda m: after_close(m, "send", None), RuntimeError, id="send-after-close"),
    pytest.param(lambda m: after_close(m, "throw", KeyError(1)), RuntimeError, id="throw-after-close"),
    pytest.param(lambda m: after_close(m, "close"), "returned", id="close-after-close"),
    pytest.param(already_executing, ValueError, id="already-executing"),
    # A throw reaches the awaited object first: its iterator catches and
    # returns, and that value is the await's result.
    pytest.param(thrown(lambda m: m.co_await_value(Catching()), ValueError, "t"), StopIteration, id="throw-to-awaited"),
    pytest.param(thrown(lambda m: m.co_catch(Catching()), KeyError, "t"), KeyError, id="throw-through-awaited"),
    pytest.param(thrown(lambda m: m.co_catch(Pause()), ValueError, "t"), StopIteration, id="throw-caught-by-body"),
    pytest.param(thrown(lambda m: m.co_catch(m.co_catch(Pause())), KeyError, "deep"), KeyError, id="throw-nested"),
    pytest.param(thrown(lambda m: m.co_finally(m.co_await_value(Catching()), []), ValueError, "n"), StopIteration,
                 id="throw-nested-handled"),
    pytest.param(lambda m: m.co_add(1, 2).throw(OSError("early")), OSError, id="throw-unstarted"),
    pytest.param(close_running_finally, "returned", id="close-runs-finally"),
    pytest.param(close_native_delegate, "returned", id="close-native-delegate"),
    pytest.param(close_unstarted, "returned", id="close-unstarted"),
    pytest.param(closed(lambda m: m.co_catch(CloseRaises(KeyError))), KeyError, id="close-delegate-fails"),
    pytest.param(closed(lambda m: m.co_catch(IgnoresClose())), RuntimeError, id="close-delegate-ignores-exit"),
    # The delegate's error on close is caught and the body returns: close()
    # gives None.
    pytest.param(closed(lambda m: m.co_catch(CloseRaises(ValueError))), "returned", id="close-body-returns"),
    pytest.param(closed(lambda m: m.async_for(async_for_over(CloseRaises(StopAsyncIteration)))), "returned",
                 id="close-ends-async-for"),
    pytest.param(thrown(lambda m: m.co_catch(CloseRaises(ValueError)), GeneratorExit), StopIteration,
                 id="throw-exit-body-returns"),
    pytest.param(wrapper_steps, "returned", id="wrapper"),
    pytest.param(wrapper_next, "returned", id="wrapper-next-through-iterator"),
    pytest.param(wrapper_throw, StopIteration, id="wrapper-throw"),
    pytest.param(wrapper_close, "returned", id="wrapper-close"),
]


@pytest.mark.parametrize("case, expected", PROTOCOL)
def test_protocol_against_twin(case, expected):
    assert_twins_end_alike(case, expected)


class NotAwaitable:
    pass


class AwaitReturns:
    def __init__(self, make):
        self.make = make

    def __await__(self):
        self.made = self.make()
        return self.made


class AwaitFails:
    def __await__(self):
        raise OSError("in __await__")


def python_coroutine():
    async def inner():
        pass
    return inner()


def awaiting(obj):
    """co_await_value of `obj` (a maker taking the module) started."""
    def case(m):
        target = obj(m)
        coro = m.co_await_value(target)
        try:
            return coro.send(None)
        finally:
            coro.close()
            made = getattr(target, "made", None)
            if made is not None and hasattr(made, "close"):
                made.close()
    return case


AWAIT_TEXTS = [
    pytest.param(lambda m: 5, "object int can't be used in 'await' expression", id="int"),
    pytest.param(lambda m: NotAwaitable(), "object NotAwaitable can't be used in 'await' expression", id="plain"),
    pytest.param(lambda m: AwaitReturns(lambda: 5), "__await__() returned non-iterator of type 'int'",
                 id="non-iterator"),
    pytest.param(lambda m: AwaitReturns(lambda: m.co_add(1, 2)), "__await__() returned a coroutine",
                 id="native-coroutine"),
    pytest.param(lambda m: AwaitReturns(python_coroutine), "__await__() returned a coroutine", id="python-coroutine"),
    pytest.param(lambda m: AwaitFails(), "in __await__", id="await-fails"),
]


@pytest.mark.parametrize("awaited, text", AWAIT_TEXTS)
def test_await_texts(awaited, text):
    native, twin = each(awaiting(awaited))
    assert native == twin
    assert native[1] == text
    # The await's line is in the traceback.
    assert ("co_await_value" in [e[2] for e in native[2]])


def test_await_of_a_types_coroutine_generator():
    import types

    @types.coroutine
    def legacy():
        value = yield "legacy"
        return value

    native, twin = each(lambda m: (started(m.co_await_value(legacy())).send("back")))
    assert native == twin
    assert native[:2] == (StopIteration, "back")


# "coroutine is being awaited already", in its three forms.
def awaited_from_python_while_native_awaits(m):
    inner = m.co_await_value(Pause())
    outer = started(m.co_await_value(inner))

    async def second():
        return await inner
    try:
        second().send(None)
    finally:
        outer.close()


def awaited_natively_while_python_drives(m):
    inner = m.co_await_value(Pause())

    async def first():
        return await inner
    driver = started(first())
    try:
        m.co_catch(inner).send(None)
    finally:
        driver.close()


def awaited_natively_while_native_drives(m):
    inner = m.co_await_value(Pause())
    driver = started(m.co_await_value(inner))
    try:
        m.co_catch(inner).send(None)
    finally:
        driver.close()


def python_coroutine_awaited_natively_while_driven(m):
    async def inner():
        return await Pause()
    coro = inner()

    async def first():
        return await coro
    driver = started(first())
    try:
        m.co_await_value(coro).send(None)
    finally:
        driver.close()


def reused_after_await(m):
    coro = m.co_add(1, 2)
    drive(m.co_await_value(coro))
    m.co_await_value(coro).send(None)


def reused_from_python(m):
    coro = m.co_add(1, 2)
    drive(m.co_await_value(coro))

    async def again():
        return await coro
    again().send(None)


@pytest.mark.parametrize("case, text", [
    pytest.param(awaited_from_python_while_native_awaits, "coroutine is being awaited already", id="python-awaits"),
    pytest.param(awaited_natively_while_python_drives, "coroutine is being awaited already", id="native-awaits"),
    pytest.param(awaited_natively_while_native_drives, "coroutine is being awaited already", id="native-twice"),
    pytest.param(python_coroutine_awaited_natively_while_driven, "coroutine is being awaited already",
                 id="python-coroutine-awaited-natively"),
    pytest.param(reused_after_await, "cannot reuse already awaited coroutine", id="reuse-native"),
    pytest.param(reused_from_python, "cannot reuse already awaited coroutine", id="reuse-python"),
])
def test_misused_awaits(case, text):
    native, twin = each(case)
    assert native == twin
    assert native[:2] == (RuntimeError, text)


def test_never_awaited_warning():
    results = []
    for m in MODULES:
        caught = []
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            # Not record=True: its records would keep the coroutines alive.
            warnings.showwarning = lambda message, category, filename, lineno, *rest: caught.append(
                (category, str(message), filename, lineno))
            for _ in range(3):
                m.co_add(1, 2)
                m.make_worker("tag")().run(None)
            gc.collect()
            # Closed before it started, finished, or suspended and dropped
            # (then closed): no warning.
            coro = m.co_add(1, 2)
            coro.close()
            del coro
            drive(m.co_add(1, 2))
            coro = started(m.co_await_value(Pause()))
            del coro
            gc.collect()
        results.append(caught)
    assert results[0] == results[1]
    assert [r[1] for r in results[0]] == [
        "coroutine 'co_add' was never awaited",
        "coroutine 'make_worker.<locals>.Worker.run' was never awaited",
    ] * 3


def test_never_awaited_warning_as_error_is_unraisable(python):
    code = """
        import importlib, sys, warnings
        m = importlib.import_module(sys.argv[1])
        warnings.simplefilter("error")
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, str(u.exc_value)))
        m.co_add(1, 2)
        print(seen)
    """
    native, twin = run_twins(python, code)
    assert (native.returncode, native.stdout, native.stderr) == (twin.returncode, twin.stdout, twin.stderr)
    assert "coroutine 'co_add' was never awaited" in native.stdout


class Look:
    """Awaited: records, at each of its steps, what Python code running
    under the awaiting coroutine sees."""

    def __init__(self, steps=2):
        self.coro = None
        self.steps = steps
        self.seen = []

    def __await__(self):
        for _ in range(self.steps):
            caller = sys._getframe(1)
            self.seen.append((handled(), caller is self.coro.cr_frame, caller.f_code.co_name, caller.f_lineno,
                              caller.f_back is sys._getframe(2)))
            yield
        return "looked"


def looked(make):
    def case(m):
        look = Look()
        look.coro = make(m, look)
        outside = []
        for _ in range(look.steps):
            look.coro.send(None)
            outside.append(handled())
        try:
            look.coro.send(None)
        except StopIteration as stop:
            result = stop.value
        return result, look.seen, outside, handled()
    return case


def test_handled_exception_kept_across_suspensions():
    """co_exc_info suspends inside its except clause: what awaited code sees,
    what the driver sees between steps, what probe() sees after."""
    native, twin = each(looked(lambda m, look: m.co_exc_info(look, handled)))
    assert native == twin
    result, seen, outside, after = native[1]
    assert result == "KeyError('k')"
    assert [s[:4] for s in seen] == [("KeyError('k')", True, "co_exc_info", 236)] * 2
    assert outside == [None, None] and after is None


def exc_info_inside_outer_handlers(m):
    look = Look()
    look.coro = m.co_exc_info(look, handled)
    try:
        raise OSError("outer")
    except OSError:
        look.coro.send(None)
        first = handled()
    look.coro.send(None)
    try:
        raise OSError("outer again")
    except OSError:
        try:
            look.coro.send(None)
        except StopIteration as stop:
            result = stop.value
        last = handled()
    return first, result, last, look.seen


def exc_info_thrown(m):
    coro = started(m.co_exc_info(Pause(), handled))
    try:
        coro.throw(OSError("thrown"))
    except OSError as exc:
        return repr(exc.__context__), handled(), entries(exc)[-1]


def exc_info_probe_fails(m):
    coro = started(m.co_exc_info(Pause(), lambda: 1 / 0))
    try:
        coro.send(None)
    except ZeroDivisionError as exc:
        return repr(exc.__context__), handled(), entries(exc)[-2:]


@pytest.mark.parametrize("case", [
    pytest.param(exc_info_inside_outer_handlers, id="outer-handlers"),
    pytest.param(exc_info_thrown, id="thrown-in-handler"),
    pytest.param(exc_info_probe_fails, id="failure-in-handler"),
])
def test_handled_exception_cases(case):
    native, twin = each(case)
    assert native == twin
    assert native[0] == "returned"


@pytest.mark.parametrize("make, name, line", [
    pytest.param(lambda m, look: m.co_await_value(look), "co_await_value", 195, id="co_await_value"),
    pytest.param(lambda m, look: m.make_worker("tag")().run(look), "run", 243, id="method"),
    pytest.param(lambda m, look: m.co_exc_info(look, handled), "co_exc_info", 236, id="in-handler"),
])
def test_coroutine_frame_is_current_on_every_resume(make, name, line):
    native, twin = each(looked(make))
    assert native == twin
    seen = native[1][1]
    assert [s[1:] for s in seen] == [(True, name, line, True)] * 2


def test_frame_chain_through_native_coroutines():
    def case(m):
        chains = []

        class Chain:
            def __await__(self):
                for _ in range(2):
                    caller = sys._getframe(1)
                    chains.append([(f.f_code.co_name, f.f_lineno)
                                   for f in (caller, caller.f_back, caller.f_back.f_back)])
                    yield
                return 1

        async def top():
            return await m.co_catch(m.co_await_value(Chain()))

        def resume(coro):
            return coro.send(None)

        coro = top()
        resume(coro)
        resume(coro)
        return outcome(resume, coro)[:2], chains

    native, twin = each(case)
    assert native == twin
    chains = native[1][1]
    assert [chain[:2] for chain in chains] == [[("co_await_value", 195), ("co_catch", 206)]] * 2
    assert chains[0][2] == chains[1][2] and chains[0][2][0] == "top"


def test_traceback_through_resumed_native_coroutines():
    def case(m):
        class Fails:
            def __await__(self):
                yield
                yield
                raise LookupError("after two resumes")

        log = []
        coro = m.co_finally(m.co_catch(m.co_await_value(Fails())), log)
        try:
            drive(coro)
        except LookupError as exc:
            return entries(exc)[1:], log, traceback.format_exception_only(exc)

    native, twin = each(case)
    assert native == twin
    tb = native[1][0]
    assert [(line, name) for _, line, name in tb[-4:]] == [(213, "co_finally"), (206, "co_catch"),
                                                          (195, "co_await_value"), (tb[-1][1], "__await__")]


def test_coroutine_attributes():
    def case(m):
        coro = m.co_await_value(Pause())
        before = (coro.cr_running, coro.cr_suspended, coro.cr_await, coro.cr_origin, inspect.getcoroutinestate(coro),
                  coro.cr_frame.f_lineno)
        coro.send(None)
        during = (coro.cr_running, coro.cr_suspended, type(coro.cr_await).__name__, coro.cr_frame.f_lineno,
                  inspect.getcoroutinestate(coro), coro.cr_code is m.co_await_value.__code__)
        coro.close()
        after = (coro.cr_await, coro.cr_frame, inspect.getcoroutinestate(coro))
        worker = m.make_worker("t")().run(None)
        names = (coro.__name__, coro.__qualname__, repr(coro).split(" at 0x")[0], worker.__qualname__)
        worker.close()
        return before, during, after, names

    native, twin = each(case)
    assert native == twin
    assert native[1][1][:3] == (False, True, "generator")
    assert native[1][3][3] == "make_worker.<locals>.Worker.run"


def test_running_state_seen_from_awaited_code():
    """While the coroutine runs (here: drives what it awaits) it is running
    and awaits nothing, on the first step and after a resume alike; awaiting
    it then finds it executing."""
    def case(m):
        states = []

        class Peek:
            def __await__(self):
                for _ in range(2):
                    states.append((coro.cr_running, coro.cr_suspended, inspect.getcoroutinestate(coro),
                                   coro.cr_await, outcome(m.co_await_value(coro).send, None)[:2]))
                    yield
        coro = m.co_await_value(Peek())
        drive(coro)
        return states

    native, twin = each(case)
    assert native == twin
    assert native[1] == [(True, False, "CORO_RUNNING", None, (ValueError, "coroutine already executing"))] * 2


# Reference cycles through suspended native coroutines: the holder's weak
# reference dies once the collector runs, and finally blocks run.
class Holder:
    pass


class Log(list):
    def __init__(self, seen):
        super().__init__()
        self.seen = seen

    def append(self, item):
        self.seen.append(item)


class HolderAwait(Holder):
    def __await__(self):
        yield


def through_slot(m, seen):
    log = Log(seen)
    log.coro = started(m.co_finally(Pause(), log))
    return log


def through_awaited(m, seen):
    holder = HolderAwait()
    holder.coro = started(m.co_await_value(holder))
    return holder


def through_awaited_native(m, seen):
    holder = HolderAwait()
    holder.coro = started(m.co_catch(m.co_await_value(holder)))
    return holder


def through_async_for_iterator(m, seen):
    # Only the loop's iterator (not a slot, not the awaited object) holds
    # the holder.
    made = []

    class Iterable:
        def __aiter__(self):
            holder = Holder()
            made.append(holder)
            return Iterator(holder)

    class Iterator:
        def __init__(self, holder):
            holder.iterator = self

        def __anext__(self):
            return Pause()

    coro = started(m.async_for(Iterable()))
    holder = made.pop()
    holder.coro = coro
    return holder


def through_async_with_exit(m, seen):
    # Only the kept __aexit__ holds the holder.
    made = []

    class Exit(Holder):
        async def __call__(self, *exc):
            return False

    class MakesExit:
        def __get__(self, obj, cls):
            made.append(Exit())
            return made[-1]

    class Manager:
        __aexit__ = MakesExit()

        def __aenter__(self):
            return Pause()

    coro = started(m.async_with(Manager(), False))
    holder = made.pop()
    holder.coro = coro
    return holder


def through_cell(m, seen):
    holder = Holder()
    holder.coro = started(m.make_worker(holder)().run(Pause()))
    return holder


def through_handler(m, seen):
    holder = HolderAwait()
    holder.coro = started(m.co_exc_info(holder, handled))
    return holder


def through_handled_exception(m, seen):
    # Only the exception the coroutine handles while it waits holds the
    # holder (the awaited object is another).
    holder = Holder()

    class Tags(Pause):
        def __await__(self):
            sys.exc_info()[1].holder = holder
            return super().__await__()

    holder.coro = started(m.co_exc_info(Tags(), handled))
    return holder


@pytest.mark.parametrize("make, finally_log", [
    pytest.param(through_slot, ["finally"], id="slot"),
    pytest.param(through_awaited, [], id="awaited-object"),
    pytest.param(through_awaited_native, [], id="awaited-native-coroutine"),
    pytest.param(through_async_for_iterator, [], id="async-for-iterator"),
    pytest.param(through_async_with_exit, [], id="async-with-exit"),
    pytest.param(through_cell, [], id="closure-cell"),
    pytest.param(through_handler, [], id="in-handler"),
    pytest.param(through_handled_exception, [], id="handled-exception"),
])
def test_cycle_through_suspended_coroutine_is_collected(make, finally_log):
    assert_cycle_collected(make, finally_log)


def test_dropped_suspended_coroutine_runs_its_finally():
    for m in MODULES:
        log = []
        for _ in range(5):
            coro = started(m.co_finally(Pause(), log))
            del coro
        assert log == ["finally"] * 5, m.__name__


def test_generators_and_coroutines_do_not_leak(no_leak):
    g = grove_probe

    def fails(fn, *args):
        try:
            fn(*args)
        except BaseException:
            pass

    def action():
        log = []
        list(g.count_up(4))
        list(g.evens(range(6)))
        fails(list, g.evens([2, "a"]))
        fails(started_gen(g.count_up(3)).throw, ValueError("v"))
        fails(lambda: g.count_up(3).send(1))
        gen = started_gen(g.guarded(log))
        gen.close()
        gen = started_gen(g.guarded(log))
        del gen
        drive(g.co_add(1, 2))
        drive(g.co_chain(4))
        drive(g.co_loop(3))
        fails(drive, g.co_chain("x"))
        fails(drive, g.co_await_value(5))
        fails(drive, g.co_await_value(AwaitReturns(lambda: 5)))
        drive(g.co_await_value(Pause()))
        fails(started(g.co_catch(Pause())).throw, ValueError("caught"))
        fails(started(g.co_catch(Catching())).throw, KeyError("passes"))
        started(g.co_finally(Pause(), log)).close()
        fails(started(g.co_catch(CloseRaises(KeyError))).close)
        fails(started(g.co_catch(IgnoresClose())).close)
        drive(g.co_exc_info(Pause(), handled))
        fails(drive, g.co_exc_info(Pause(), lambda: 1 / 0))
        coro = g.co_add(1, 2)
        coro.close()
        fails(coro.send, None)
        drive(g.make_worker("tag")().run(Pause()))
        drive(g.async_for(Countdown(3)))
        fails(drive, g.async_for(5))
        fails(drive, g.async_with(5, False))
        inner = g.co_await_value(Pause())
        outer = started(g.co_await_value(inner))
        fails(g.co_catch(inner).send, None)
        outer.close()

    no_leak(action)


def started_gen(it):
    next(it)
    return it


class Countdown:
    """An asynchronous iterator of n, ..., 1, each step suspending once."""

    def __init__(self, n):
        self.n = n

    def __aiter__(self):
        return self

    async def __anext__(self):
        await Pause()
        if self.n == 0:
            raise StopAsyncIteration
        self.n -= 1
        return self.n + 1

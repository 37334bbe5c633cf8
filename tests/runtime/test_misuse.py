"""Compiled generators, coroutines, frames and modules used the way hostile
code uses them: closed or thrown into while they run, dropped in long
chains, their frames cleared or kept past their module, imported in a
subinterpreter, left unawaited until shutdown.  Cases that could crash run
in a child process; the Python twin shows what the interpreter does."""
import sys
import traceback
import warnings

import pytest

from .twins import MODULES, each

# close() or throw() while the body runs (from the iterator it runs, or
# from another thread meanwhile) fails with ValueError and changes nothing:
# the body goes on to its normal end.
MEDDLING = """
import importlib
import sys
import threading

module = importlib.import_module(sys.argv[1])
kind, op, where = sys.argv[2:5]
log = []


def attempt(target):
    try:
        if op == "close":
            target.close()
        else:
            target.throw(KeyError("thrown"))
    except BaseException as exc:
        return f"{type(exc).__name__}: {exc}"
    return "no error"


def meddle(target):
    if where == "inside":
        log.append(attempt(target))
        return
    outcomes = []
    worker = threading.Thread(target=lambda: outcomes.append(attempt(target)))
    worker.start()
    worker.join()
    log.append(outcomes[0])


if kind == "coroutine":
    class Awaited:
        def __await__(self):
            meddle(coro)
            log.append(("running", coro.cr_running, coro.cr_await is None))
            sent = yield "first"
            meddle(coro)
            sent = yield ("second", sent)
            return ("result", sent)

    coro = module.co_await_value(Awaited())
    log.append(coro.send(None))
    log.append(coro.send("a"))
    log.append(("suspended", coro.cr_suspended, type(coro.cr_await).__name__))
    try:
        coro.send("b")
    except StopIteration as stop:
        log.append(stop.value)
    log.append(("after", coro.cr_frame, coro.cr_await))
else:
    class Numbers:
        def __init__(self):
            self.n = 0

        def __iter__(self):
            return self

        def __next__(self):
            self.n += 1
            if self.n > 4:
                raise StopIteration
            meddle(gen)
            log.append(("running", gen.gi_running))
            return self.n

    gen = module.evens(Numbers())
    log.append(list(gen))
    log.append(("after", gen.gi_frame))
for entry in log:
    print(entry)
"""


@pytest.mark.parametrize("where", ["inside", "thread"])
@pytest.mark.parametrize("op", ["close", "throw"])
@pytest.mark.parametrize("kind", ["coroutine", "generator"])
def test_close_and_throw_refused_while_running(python, kind, op, where):
    native, twin = (python(MEDDLING, m.__name__, kind, op, where) for m in MODULES)
    assert native.returncode == 0, native.stderr
    assert native.stdout == twin.stdout
    refusals = native.stdout.count(f"ValueError: {kind} already executing\n")
    assert refusals == (2 if kind == "coroutine" else 4)


def test_dropping_a_long_chain_of_unstarted_generators(python):
    # Each generator holds the next; freeing the first frees them all.
    result = python("""
        import grove_probe
        chain = iter(())
        for _ in range(100_000):
            chain = grove_probe.evens(chain)
        del chain
        print("freed")
    """)
    assert (result.returncode, result.stdout, result.stderr) == (0, "freed\n", "")


def test_frames_outlive_their_module(python):
    # A traceback's frame and a finished generator's frame keep the globals
    # and builtins they show, after the module itself is gone.
    result = python("""
        import gc
        import sys
        import grove_probe
        try:
            grove_probe.raise_it(ValueError("kept"))
        except ValueError as exc:
            failed = exc.__traceback__.tb_next.tb_frame
        gen = grove_probe.count_up(1)
        finished = gen.gi_frame
        list(gen)
        del gen, grove_probe, sys.modules["grove_probe"]
        gc.collect()
        for frame in (failed, finished):
            print(frame.f_code.co_name, frame.f_globals["LABEL"], frame.f_globals["__name__"],
                  frame.f_builtins["len"] is len)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "raise_it global label grove_probe True\ncount_up global label grove_probe True\n"


def test_subinterpreter_refused(python):
    # Refused whether or not the main interpreter imported the module first;
    # the main interpreter's modules work on afterwards.
    result = python("""
        import sys
        import _testcapi
        import grove.ulmo
        code = '''
        import sys
        sys.path[:0] = %r
        for name in ("grove_probe", "grove.ulmo"):
            try:
                __import__(name)
            except ImportError as exc:
                print(exc)
        '''
        print(_testcapi.run_in_subinterp(code % (sys.path,)))
        import grove_probe
        print(grove_probe.p2(1, 2), grove.ulmo.__name__)
    """)
    assert result.returncode == 0, result.stderr
    refusal = "cannot be imported in a subinterpreter: grove's modules run only in the main interpreter"
    assert result.stdout == (f"grove.grove_probe {refusal}\ngrove.ulmo {refusal}\n0\n(1, 2) grove.ulmo\n")


def test_never_awaited_at_shutdown_warns_without_importing(python):
    code = """
        import builtins
        import importlib
        import sys
        builtins.kept = importlib.import_module(sys.argv[1]).co_add(1, 2)
    """
    native, twin = (python(code, m.__name__) for m in MODULES)
    assert native.stderr == twin.stderr == "sys:1: RuntimeWarning: coroutine 'co_add' was never awaited\n"


class Pause:
    """Awaiting it suspends once, keeping the exception being handled."""

    def __await__(self):
        self.handled = sys.exc_info()[1]
        return (yield "paused")


class Clearing:
    """An iterator that clears the frame of the generator running it."""

    def __init__(self):
        self.gen = None
        self.seen = []

    def __iter__(self):
        return self

    def __next__(self):
        if self.seen:
            raise StopIteration
        try:
            self.gen.gi_frame.clear()
        except RuntimeError as exc:
            self.seen.append(str(exc))
        return 2


def suspended_generator(m):
    log = []
    gen = m.guarded(log)
    next(gen)
    return gen.gi_frame.clear(), log, gen.gi_frame, list(gen)


def suspended_coroutine(m):
    log = []
    coro = m.co_finally(Pause(), log)
    coro.send(None)
    coro.cr_frame.clear()
    return log, coro.cr_frame, coro.cr_await


def unstarted_coroutine(m):
    coro = m.co_add(1, 2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro.cr_frame.clear()
    coro.close()
    return [str(w.message) for w in caught], coro.cr_frame


def running_generator(m):
    source = Clearing()
    gen = source.gen = m.evens(source)
    return list(gen), source.seen


def traceback_through_suspended_coroutine(m):
    # clear_frames() clears the frames of a traceback; one of them is the
    # frame of a coroutine suspended in the handler of that exception.
    pause = Pause()
    coro = m.co_exc_info(pause, list)
    coro.send(None)
    traceback.clear_frames(pause.handled.__traceback__)
    return coro.cr_frame, coro.cr_suspended


def finished_generator(m):
    gen = m.count_up(1)
    frame = gen.gi_frame
    list(gen)
    return frame.clear(), frame.f_locals


@pytest.mark.parametrize("case", [suspended_generator, suspended_coroutine, unstarted_coroutine, running_generator,
                                  traceback_through_suspended_coroutine, finished_generator])
def test_frame_clear(case):
    native, twin = each(case)
    assert native == twin


def test_frame_clear_of_a_module_imported_before_another(python):
    # Each module's runtime puts its frame.clear() before the one it found;
    # a generator of an earlier module is still closed.
    result = python("""
        import grove_probe
        import grove.viburnum
        log = []
        gen = grove_probe.guarded(log)
        next(gen)
        gen.gi_frame.clear()
        print(log, gen.gi_frame)
    """)
    assert (result.returncode, result.stdout) == (0, "['closed'] None\n"), result.stderr


def test_await_method_of_a_coroutine_suspended_in_an_await():
    # __await__() gives the iterator; only an await refuses such a coroutine.
    def case(m):
        coro = m.co_await_value(Pause())
        coro.send(None)
        wrapper = coro.__await__()
        return iter(wrapper) is wrapper, wrapper.send("back")

    native, twin = each(case)
    assert native == twin
    assert native[:2] == (StopIteration, "back")

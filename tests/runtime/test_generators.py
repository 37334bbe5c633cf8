"""Compiled generators and generator expressions against the Python twin:
iteration, send, throw, close, exhaustion, re-entry, StopIteration inside
the body, the generator's attributes, and what dropping one does."""
import collections.abc
import inspect
import sys
import tracemalloc

import pytest

from .twins import MODULES, assert_cycle_collected, assert_twins_end_alike


def drain(it):
    """Every value left in `it` and the value of its StopIteration."""
    values = []
    while True:
        try:
            values.append(next(it))
        except StopIteration as stop:
            return values, stop.value


def started(make):
    """`make()` advanced to its first yield."""
    it = make()
    next(it)
    return it


class Less:
    """Compares as `i < self` by running `action` (the generator's loop test)."""

    def __init__(self, action):
        self.action = action

    def __gt__(self, other):
        return self.action()


def stop_in_test(m):
    def stop():
        raise StopIteration("inside")
    return next(m.count_up(Less(stop)))


def stop_cause(m):
    try:
        stop_in_test(m)
    except RuntimeError as exc:
        return type(exc.__cause__), exc.__cause__.args, exc.__suppress_context__


def stop_in_source(m):
    def source():
        yield 2
        raise StopIteration("from the source")
    return list(m.evens(source()))


def send_from_inside(m):
    it = None
    it = m.count_up(Less(lambda: it.send(None)))
    next(it)


def next_from_close(m):
    class Log(list):
        def append(self, item):
            next(it)
    it = started(lambda: m.guarded(Log()))
    it.close()


def thrown_then_exhausted(m):
    it = started(lambda: m.count_up(3))
    try:
        it.throw(KeyError("k"))
    except KeyError:
        pass
    return inspect.getgeneratorstate(it), list(it), it.gi_frame


def throw_then_log(m, times):
    log = []
    it = m.guarded(log)
    for _ in range(times):
        next(it)
    try:
        it.throw(LookupError("thrown"))
    except LookupError as exc:
        return log, exc.args, inspect.getgeneratorstate(it)


def thrown_into_unstarted(m):
    log = []
    it = m.guarded(log)
    try:
        it.throw(OSError("early"))
    except OSError:
        pass
    return log, inspect.getgeneratorstate(it), list(it)


def closes(m):
    log = []
    closed = started(lambda: m.guarded(log))
    first = (closed.close(), closed.close(), list(log))
    unstarted = m.guarded(log)
    second = (unstarted.close(), list(log), list(unstarted))
    done = m.guarded(log)
    third = (list(done), done.close(), list(log))
    return first, second, third, inspect.getgeneratorstate(closed)


def genexit_thrown(m):
    log = []
    it = started(lambda: m.guarded(log))
    try:
        it.throw(GeneratorExit("by hand"))
    except GeneratorExit as exc:
        return exc.args, log, inspect.getgeneratorstate(it)


def reuse(m):
    it = m.count_up(2)
    return drain(it), drain(it), next(it, "default")


def send_exhausted(m):
    it = m.count_up(1)
    list(it)
    return it.send(None)


def throw_exhausted(m):
    it = m.count_up(1)
    list(it)
    it.throw(KeyError("late"))


def throw_form(*args):
    def case(m):
        return started(lambda: m.count_up(5)).throw(*args)
    return case


def throw_traceback(m):
    try:
        raise OSError("kept")
    except OSError as exc:
        tb = exc.__traceback__
    it = started(lambda: m.count_up(5))
    it.throw(OSError, OSError("with traceback"), tb)


GENERATORS = [
    pytest.param(lambda m: drain(m.count_up(4)), "returned", id="iterate"),
    pytest.param(lambda m: drain(m.count_up(0)), "returned", id="empty"),
    pytest.param(lambda m: list(m.count_up(3)) + list(m.count_up(2)), "returned", id="list"),
    pytest.param(lambda m: [started(lambda: m.count_up(9)).send(v) for v in (None, 5, 8)], "returned", id="send"),
    pytest.param(lambda m: started(lambda: m.count_up(9)).send(9), StopIteration, id="send-to-the-end"),
    pytest.param(lambda m: m.count_up(3).send(1), TypeError, id="send-just-started"),
    pytest.param(lambda m: m.count_up(3).send(None), "returned", id="send-none-just-started"),
    pytest.param(lambda m: next(m.count_up(0)), StopIteration, id="stop-value"),
    pytest.param(lambda m: next(m.count_up("x")), TypeError, id="failing-test"),
    pytest.param(stop_in_test, RuntimeError, id="stop-iteration-inside"),
    pytest.param(stop_cause, "returned", id="stop-iteration-cause"),
    pytest.param(stop_in_source, RuntimeError, id="stop-iteration-in-genexpr"),
    pytest.param(send_from_inside, ValueError, id="already-executing-send"),
    pytest.param(next_from_close, ValueError, id="already-executing-in-finally"),
    pytest.param(lambda m: started(lambda: m.count_up(3)).throw(ValueError("x")), ValueError, id="throw-uncaught"),
    pytest.param(thrown_then_exhausted, "returned", id="throw-then-state"),
    pytest.param(lambda m: throw_then_log(m, 1), "returned", id="throw-first-yield-finally"),
    pytest.param(lambda m: throw_then_log(m, 2), "returned", id="throw-second-yield-finally"),
    pytest.param(lambda m: m.count_up(3).throw(OSError("early")), OSError, id="throw-unstarted"),
    pytest.param(thrown_into_unstarted, "returned", id="throw-unstarted-skips-finally"),
    pytest.param(throw_form(ValueError), ValueError, id="throw-class"),
    pytest.param(throw_form(ValueError, "text"), ValueError, id="throw-class-value"),
    pytest.param(throw_form(ValueError, ("a", "b")), ValueError, id="throw-class-tuple"),
    pytest.param(throw_form(ValueError(1), 2), TypeError, id="throw-instance-and-value"),
    pytest.param(throw_form(5), TypeError, id="throw-non-exception"),
    pytest.param(throw_form(ValueError, ValueError(1), 5), TypeError, id="throw-bad-traceback"),
    pytest.param(throw_traceback, OSError, id="throw-with-traceback"),
    pytest.param(throw_exhausted, KeyError, id="throw-exhausted"),
    pytest.param(closes, "returned", id="close"),
    pytest.param(genexit_thrown, "returned", id="throw-generator-exit"),
    pytest.param(reuse, "returned", id="reuse-after-exhaustion"),
    pytest.param(send_exhausted, StopIteration, id="send-exhausted"),
    pytest.param(lambda m: list(m.evens(range(9))), "returned", id="genexpr"),
    pytest.param(lambda m: list(m.evens(iter([3, 4, 6, 7]))), "returned", id="genexpr-iterator"),
    pytest.param(lambda m: m.evens(5), TypeError, id="genexpr-not-iterable"),
    pytest.param(lambda m: list(m.evens([2, "a"])), TypeError, id="genexpr-failing-step"),
    pytest.param(lambda m: started(lambda: m.evens([2, 4])).throw(KeyError(3)), KeyError, id="genexpr-throw"),
    pytest.param(lambda m: started(lambda: m.evens([2, 4])).send(7), "returned", id="genexpr-send"),
    pytest.param(lambda m: m.evens([2]).send(7), TypeError, id="genexpr-send-just-started"),
    # Generator expressions that read a variable of the enclosing function.
    pytest.param(lambda m: m.scaled([1, 2, "a"], 3), "returned", id="genexpr-free-variable"),
    pytest.param(lambda m: m.scaled([1, None], 3), TypeError, id="genexpr-free-variable-step-fails"),
    pytest.param(lambda m: m.scaled(5, 3), TypeError, id="genexpr-free-variable-not-iterable"),
    pytest.param(lambda m: m.late_bound([1, 2], False), "returned", id="genexpr-cell-bound-later"),
    pytest.param(lambda m: m.late_bound([1, 2], True), NameError, id="genexpr-cell-still-empty"),
]


@pytest.mark.parametrize("case, expected", GENERATORS)
def test_generator_against_twin(case, expected):
    assert_twins_end_alike(case, expected)


def test_stop_iteration_value_of_exhaustion():
    for m in MODULES:
        it = m.count_up(2)
        assert drain(it) == ([0, 1], "done")
        with pytest.raises(StopIteration) as stop:
            next(it)
        assert stop.value.value is None


def test_attributes_through_the_states():
    """What a generator shows before, while, between and after it runs."""
    def observe(it):
        frame = it.gi_frame
        return (inspect.getgeneratorstate(it), it.gi_running, it.gi_suspended, it.gi_yieldfrom,
                None if frame is None else (frame.f_lineno, frame.f_code is it.gi_code, frame.f_back))

    results = []
    for m in MODULES:
        seen = []
        it = None
        # sys._getframe(2): past the lambda and Less.__gt__, the generator's frame.
        it = m.count_up(Less(lambda: seen.append((observe(it), sys._getframe(2) is it.gi_frame)) or True))
        created = observe(it)
        first = next(it)
        suspended = observe(it)
        kept = it.gi_frame
        it.close()
        results.append((created, first, seen, suspended, observe(it), kept.f_lineno, it.gi_code.co_name,
                        it.gi_code is m.count_up.__code__, it.__name__, it.__qualname__,
                        repr(it).split(" at 0x")[0]))
    assert results[0] == results[1]
    created, _, seen, suspended, closed = results[0][:5]
    assert created[0] == "GEN_CREATED" and created[4][0] == 167
    assert seen == [(("GEN_RUNNING", True, False, None, (169, True, sys._getframe())), True)]
    assert suspended[:3] == ("GEN_SUSPENDED", False, True) and suspended[4][0] == 170
    assert closed == ("GEN_CLOSED", False, False, None, None)


def test_frame_kept_across_resumes():
    for m in MODULES:
        it = started(lambda: m.count_up(3))
        frame = it.gi_frame
        next(it)
        assert it.gi_frame is frame and frame.f_lineno == 170
        assert frame.f_code is m.count_up.__code__


def test_genexpr_attributes():
    results = []
    for m in MODULES:
        it = m.evens([1, 2])
        code = it.gi_code
        results.append((it.__name__, it.__qualname__, repr(it).split(" at 0x")[0], code.co_name,
                        code.co_firstlineno, code.co_varnames, bool(code.co_flags & inspect.CO_GENERATOR),
                        inspect.getgeneratorstate(it), next(it), it.gi_frame.f_lineno))
    assert results[0] == results[1]
    assert results[0][:2] == ("<genexpr>", "evens.<locals>.<genexpr>")


class Peek:
    """An iterator that records, at each step, what the generator
    expression's frame (its caller) shows of its code."""

    def __init__(self, values):
        self.values = iter(values)
        self.seen = []

    def __iter__(self):
        return self

    def __next__(self):
        frame = sys._getframe(1)
        code = frame.f_code
        self.seen.append((code.co_qualname, code.co_varnames, code.co_freevars, frame.f_lineno))
        return next(self.values)


def test_genexpr_free_variables_are_its_freevars():
    results = []
    for m in MODULES:
        peek = Peek([1, 2])
        results.append((m.scaled(peek, 4), peek.seen))
    assert results[0] == results[1]
    assert results[0][1][0] == ("scaled.<locals>.<genexpr>", (".0", "x"), ("factor",), 255)


def test_names_can_be_replaced():
    results = []
    for m in MODULES:
        it = m.count_up(1)
        it.__name__, it.__qualname__ = "renamed", "Outer.renamed"
        errors = []
        for name, value in (("__name__", 5), ("__qualname__", None)):
            try:
                setattr(it, name, value)
            except TypeError as exc:
                errors.append(str(exc))
        try:
            del it.__name__
        except TypeError as exc:
            errors.append(str(exc))
        results.append((it.__name__, it.__qualname__, repr(it).split(" at 0x")[0], errors))
    assert results[0] == results[1]
    assert results[0][2] == "<generator object Outer.renamed"


def test_names_come_from_the_function_when_made():
    # A generator takes the names its function has when it is made, and
    # keeps them; the finished objects kept for reuse carry none over.
    results = []
    for m in MODULES:
        f = m.count_up
        saved = f.__name__, f.__qualname__
        try:
            f.__name__, f.__qualname__ = "other", "Other.other"
            made = [f(1) for _ in range(3)]
            f.__qualname__ = "Third.other"
            made.append(f(1))
        finally:
            f.__name__, f.__qualname__ = saved
        names = [(it.__name__, it.__qualname__) for it in made]
        made[0].__name__, made[0].__qualname__ = saved
        names.append(repr(made[0]).split(" at 0x")[0])
        del made
        names.extend((it.__name__, it.__qualname__) for it in [f(1) for _ in range(4)])
        results.append(names)
    assert results[0] == results[1]
    assert results[0][2:6] == [("other", "Other.other"), ("other", "Third.other"), "<generator object count_up",
                               ("count_up", "count_up")]


def test_generator_protocols():
    # A compiled generator is its own type, so types.GeneratorType and
    # inspect.isgenerator do not count it; the abstract classes do.
    results = []
    for m in MODULES:
        it = m.count_up(1)
        results.append((isinstance(it, collections.abc.Generator), isinstance(it, collections.abc.Iterator),
                        iter(it) is it, inspect.isgeneratorfunction(m.count_up), inspect.isgeneratorfunction(m.evens),
                        bool(m.count_up.__code__.co_flags & inspect.CO_GENERATOR)))
    assert results[0] == results[1] == (True, True, True, True, False, True)



def test_size_counts_everything_the_object_holds():
    # sys.getsizeof of a native generator or coroutine is the memory it was
    # made with, whatever state it is in (each is one block).
    native = MODULES[0]

    def made(make):
        # Held, these use up the finished objects kept for reuse: the next
        # one is a new block.
        held = [make() for _ in range(40)]
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            obj = make()
            return obj, tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
            for other in held:
                other.close()

    for make in (lambda: native.count_up(3), lambda: native.co_add(1, 2)):
        obj, traced = made(make)
        sizes = [sys.getsizeof(obj)]
        if hasattr(obj, "gi_frame"):
            next(obj)
            sizes.append(sys.getsizeof(obj))
        obj.close()
        sizes.append(sys.getsizeof(obj))
        assert sizes == [traced] * len(sizes)


class Log(list):
    """A list whose appends are reported to `seen` (it may die in a cycle)."""

    def __init__(self, seen):
        super().__init__()
        self.seen = seen

    def append(self, item):
        self.seen.append(item)


def test_dropped_generator_runs_its_finally():
    # Several rounds: generator objects are recycled, and each must be
    # finalized afresh.
    for m in MODULES:
        log = []
        for _ in range(5):
            it = started(lambda: m.guarded(log))
            del it
            # Unstarted or finished ones have nothing to run.
            it = m.guarded(log)
            del it
            it = m.guarded(log)
            list(it)
            del it
        assert log == ["closed"] * 10, m.__name__


def cycle_through_slot(m, seen):
    log = Log(seen)
    log.gen = started(lambda: m.guarded(log))
    return log


def cycle_through_genexpr_source(m, seen):
    class Source:
        def __iter__(self):
            return self

        def __next__(self):
            return 2
    source = Source()
    source.gen = started(lambda: m.evens(source))
    return source


@pytest.mark.parametrize("make, finally_log", [
    pytest.param(cycle_through_slot, ["closed"], id="slot"),
    pytest.param(cycle_through_genexpr_source, [], id="genexpr-iterator"),
])
def test_cycle_through_suspended_generator_is_collected(make, finally_log):
    assert_cycle_collected(make, finally_log)

"""Builtins the modules read from the builtins dictionary only: one missing
on first use raises the interpreter's NameError at the step's line, so the
caller can handle it (a lock the step holds is released, the process goes
on).  Each case runs in a fresh interpreter, before the builtin is kept."""
import textwrap

import pytest

PRELUDE = """
import builtins, sys, traceback
import standins
standins.install()

def entries(exc):
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if "/grove/" in t.filename]

def without(name, step):
    saved = getattr(builtins, name)
    delattr(builtins, name)
    try:
        step()
    except BaseException as exc:
        return exc
    finally:
        setattr(builtins, name, saved)
"""

CASES = [
    pytest.param("""
        import grove.poplar as poplar
        pool = poplar.SlotPool({"pool_slots": 2, "pool_groups": 1})
        exc = without("sum", pool.select).__context__  # (the method's policy converts it)
        print(type(exc).__name__, exc, entries(exc)[-1], pool.lock.locked())
    """, "NameError name 'sum' is not defined (99, 'select') False", id="poplar-select-under-its-lock"),
    pytest.param("""
        import grove.dogwood as dogwood
        policy = dogwood.BackoffPolicy(max_attempts=3, base_delay=1.0, max_delay=4.0, jitter=0.0)
        exc = without("min", lambda: policy.capped_delay(2))
        print(type(exc).__name__, exc, entries(exc), policy.capped_delay(2))
    """, "NameError name 'min' is not defined [(136, 'capped_delay')] 2.0", id="dogwood-capped_delay"),
    pytest.param("""
        exc = without("classmethod", lambda: __import__("grove.fir"))
        print(type(exc).__name__, exc, entries(exc), "grove.fir" in sys.modules)
    """, "NameError name 'classmethod' is not defined [(4, '<module>')] False", id="fir-import"),
    pytest.param("""
        import grove.viburnum as viburnum
        exc = without("callable", lambda: viburnum.handle_errors(print))
        print(type(exc).__name__, exc, entries(exc))
    """, "NameError name 'callable' is not defined [(154, 'handle_errors')]", id="viburnum-handle_errors"),
]


@pytest.mark.parametrize("case, expected", CASES)
def test_a_missing_builtin_raises_name_error(python, case, expected):
    result = python(PRELUDE + textwrap.dedent(case), timeout=20)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == expected + "\n"

"""Builtins read from the builtins dictionary only (looked up on first use
and kept), against the Python twin: a builtin missing on first use raises
the interpreter's NameError at the step's line, which the caller can
handle; each run starts in a fresh interpreter, before anything is kept."""
from .twins import run_twins


def test_a_missing_builtin_raises_name_error(python):
    code = """
        import builtins, importlib, sys, traceback
        m = importlib.import_module(sys.argv[1])
        saved = builtins.len
        del builtins.len
        try:
            m.builtin_len([1])
        except NameError as exc:
            caught = exc
        builtins.len = saved
        entries = [(t.lineno, t.name) for t in traceback.extract_tb(caught.__traceback__)]
        print(type(caught).__name__, caught, caught.name, entries[1:])
        # Not kept: the next call looks it up again.
        print(m.builtin_len([1, 2]))
    """
    native, twin = run_twins(python, code)
    assert (native.returncode, native.stderr) == (twin.returncode, twin.stderr) == (0, "")
    assert native.stdout == twin.stdout == "NameError name 'len' is not defined len [(99, 'builtin_len')]\n2\n"


def test_no_memory_for_the_kept_names_raises_memory_error(python):
    code = """
        import _testcapi, grove_probe
        builtin_len, argument = grove_probe.builtin_len, [1]
        _testcapi.set_nomemory(0)
        try:
            builtin_len(argument)
        except MemoryError:
            outcome = "MemoryError"
        else:
            outcome = "returned"
        finally:
            _testcapi.remove_mem_hooks()
        print(outcome)
    """
    result = python(code)
    assert (result.returncode, result.stdout) == (0, "MemoryError\n"), result.stderr

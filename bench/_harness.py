"""Shared benchmark helpers: put the build on sys.path and time pairs of
callables the same way, interleaved, keeping the best of many rounds (the
machine is shared and noisy, so ratios are what to read).  Every figure is
also kept, with its goal, for the summary that bench/run.py prints."""
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (name, value, goal, met) of every figure printed so far; goal None: none set.
figures = []


def use_build():
    default = "build-debug" if hasattr(sys, "gettotalrefcount") else "build"
    build = pathlib.Path(os.environ.get("GROVE_BUILD_DIR", ROOT / default)).resolve()
    for p in (build / "testmods", build, ROOT / "tests", ROOT / "bench"):
        if str(p) not in sys.path:
            sys.path.insert(0, str(p))
    return build


def best_time(run, rounds):
    """Best wall time of run() over `rounds` calls."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def record(name, value, goal=None, detail="", label="ratio"):
    """Prints one figure (`label`: a ratio native / Python unless it says
    otherwise) beside its goal, an upper bound, and keeps it for the
    summary."""
    met = None if goal is None else value <= goal
    shown = f"{value:.2f}" if isinstance(value, float) else str(value)
    mark = "" if goal is None else f"  (goal <= {goal}: {'met' if met else 'NOT MET'})"
    print(f"{name}: {detail}{', ' if detail else ''}{label} {shown}{mark}")
    figures.append((name, value, goal, met))
    return value


def compare(name, native, python, rounds=15, goal=None):
    """Times two zero-argument runners interleaved; prints and returns the
    ratio native / python (below 1: native is faster)."""
    native_best = python_best = float("inf")
    for _ in range(rounds):
        native_best = min(native_best, best_time(native, 1))
        python_best = min(python_best, best_time(python, 1))
    detail = f"native {native_best * 1e3:8.2f} ms, python {python_best * 1e3:8.2f} ms"
    return record(name, native_best / python_best, goal, detail)


def summary():
    """The goals not met, after a run of every benchmark."""
    missed = [(name, value, goal) for name, value, goal, met in figures if met is False]
    goals = sum(1 for *_, met in figures if met is not None)
    print()
    print(f"{goals - len(missed)} of {goals} goals met")
    for name, value, goal in missed:
        print(f"  not met: {name}: {value:.2f} > {goal}" if isinstance(value, float) else
              f"  not met: {name}: {value} > {goal}")
    return not missed

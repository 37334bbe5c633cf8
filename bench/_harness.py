"""Shared benchmark helpers: put the build on sys.path and time pairs of
callables the same way, interleaved, keeping the best of many rounds (the
machine is shared and noisy, so ratios are what to read)."""
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def use_build():
    default = "build-debug" if hasattr(sys, "gettotalrefcount") else "build"
    build = pathlib.Path(os.environ.get("GROVE_BUILD_DIR", ROOT / default)).resolve()
    for p in (build / "testmods", build, ROOT / "tests", ROOT / "bench"):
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


def compare(name, native, python, rounds=15):
    """Times two zero-argument runners interleaved; prints and returns the
    ratio native / python (below 1: native is faster)."""
    native_best = python_best = float("inf")
    for _ in range(rounds):
        native_best = min(native_best, best_time(native, 1))
        python_best = min(python_best, best_time(python, 1))
    ratio = native_best / python_best
    print(f"{name}: native {native_best * 1e3:8.2f} ms, python {python_best * 1e3:8.2f} ms, ratio {ratio:.2f}")
    return ratio

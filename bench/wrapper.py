"""grove.viburnum.handle_errors on its success path: a Python loop awaiting
a Python coroutine function wrapped by handle_errors(func) with no options,
against a Python wrapper of the same shape."""
import functools

import _harness

_harness.use_build()

import grove.viburnum as viburnum  # noqa: E402

AWAITS = 100_000


def handle_errors(func):
    """What handle_errors(func) makes, in Python: the success path is the
    try around the await."""
    @functools.wraps(func)
    async def async_wrapper(*args, **kwargs):
        try:
            return await func(*args, **kwargs)
        except viburnum.PackageError:
            raise
        except Exception:
            raise
    return async_wrapper


async def target(value):
    return value


def loop(wrapped):
    async def run_loop():
        total = 0
        for i in range(AWAITS):
            total += await wrapped(i)
        return total

    def run():
        coro = run_loop()
        try:
            coro.send(None)
        except StopIteration as stop:
            assert stop.value == AWAITS * (AWAITS - 1) // 2
    return run


def main():
    _harness.compare(f"{AWAITS} awaits of handle_errors(func), success path", loop(viburnum.handle_errors(target)),
                     loop(handle_errors(target)), rounds=9, goal=1.0)


if __name__ == "__main__":
    main()

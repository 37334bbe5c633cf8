"""Awaiting native coroutines: deep chains of nested coroutines and a loop of
awaits of a trivial one, each against the same in pure Python."""
import _harness

_harness.use_build()

import asyncio  # noqa: E402

import grove_probe  # noqa: E402
import probe  # noqa: E402

CHAINS, DEPTH = 200, 500
AWAITS = 100_000


def drive(coro):
    """Runs a coroutine that never suspends, as an event loop would step it."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


def chains(module):
    def run():
        for _ in range(CHAINS):
            assert drive(module.co_chain(DEPTH)) == DEPTH
    return run


def native_loop(module):
    def run():
        assert drive(module.co_loop(AWAITS)) == AWAITS * (AWAITS + 1) // 2
    return run


def python_loop(module):
    add = module.co_add

    async def loop():
        total = 0
        for i in range(AWAITS):
            total += await add(i, 1)
        return total

    def run():
        drive(loop())
    return run


def main():
    _harness.compare(f"{CHAINS} chains of {DEPTH} nested coroutines", chains(grove_probe), chains(probe), rounds=7)
    _harness.compare(f"a loop of {AWAITS} awaits of a trivial coroutine", native_loop(grove_probe),
                     native_loop(probe), rounds=7)
    _harness.compare(f"a Python loop of {AWAITS} awaits of native coroutines that reach no await",
                     python_loop(grove_probe), python_loop(probe), rounds=7, goal=1.0)
    asyncio.run(asyncio.sleep(0))


if __name__ == "__main__":
    main()

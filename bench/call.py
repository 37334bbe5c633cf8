"""Call overhead: a compiled function of two arguments (its frame current
while it runs) against a Python function of the same shape."""
import _harness

_harness.use_build()

import grove_probe  # noqa: E402
import probe  # noqa: E402

N = 1_000_000


def loop(fn):
    def run():
        for _ in range(N):
            fn(1, 2)
    return run


def main():
    _harness.compare(f"{N} calls f(1, 2)", loop(grove_probe.add), loop(probe.add))
    _harness.compare(f"{N} calls f(1, 2), no frame", loop(grove_probe.add_frameless), loop(probe.add))
    _harness.compare(f"{N} calls f(a, b=2, c=3) as f(1, c=4)",
                     lambda: [grove_probe.pd(1, c=4) for _ in range(N)],
                     lambda: [probe.pd(1, c=4) for _ in range(N)])


if __name__ == "__main__":
    main()

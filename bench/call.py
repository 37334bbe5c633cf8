"""Call overhead: compiled functions of several shapes (their frame current
while they run) against Python functions of the same shapes, each called a
million times from a Python loop."""
import _harness

_harness.use_build()

import grove_probe  # noqa: E402
import probe  # noqa: E402

N = 1_000_000
GOAL = 1.0


def shapes(m):
    """name -> a runner making N calls of one shape, for module m."""
    add, pd, kw, add_frameless = m.add, m.pd, m.kw, m.add_frameless
    named = m.make_type("Named")
    greet = named.greet  # a function reading a free variable
    obj = named()

    def positional():
        for _ in range(N):
            add(1, 2)

    def frameless():
        for _ in range(N):
            add_frameless(1, 2)

    def keywords():
        for _ in range(N):
            add(a=1, b=2)

    def keyword_only():
        for _ in range(N):
            kw(1, k=2)

    def defaults():
        for _ in range(N):
            pd(1)

    def some_defaults():
        for _ in range(N):
            pd(1, c=4)

    def closure():
        for _ in range(N):
            greet(obj)

    def method():
        for _ in range(N):
            obj.greet()

    return {
        "f(1, 2)": (positional, GOAL),
        "f(a=1, b=2)": (keywords, GOAL),
        "f(1, k=2), keyword-only with a default": (keyword_only, GOAL),
        "f(1) filling b=2, c=3": (defaults, GOAL),
        "f(1, c=4) filling b=2": (some_defaults, GOAL),
        "f(obj), a closure": (closure, GOAL),
        "obj.f(), a method": (method, GOAL),
        "f(1, 2), compiled without a frame": (frameless, None),
    }


def main():
    native, python = shapes(grove_probe), shapes(probe)
    for name, (run, goal) in native.items():
        _harness.compare(f"{N} calls {name}", run, python[name][0], goal=goal)


if __name__ == "__main__":
    main()

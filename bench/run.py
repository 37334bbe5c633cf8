"""Every benchmark in one run: each figure native / Python beside its goal,
then the goals not met.  Run it with the interpreter the build is for:

    /usr/bin/python3.11 bench/run.py

The machine may be shared: for steadier figures pin it to one core
(taskset -c N) and read the ratios, not the times."""
import sys

import _harness
import call
import classify
import coroutines
import ginkgo_serve
import imports
import larch
import listen
import memory
import progress
import willow
import wrapper

SECTIONS = [
    ("calls", call),
    ("coroutines", coroutines),
    ("handle_errors", wrapper),
    ("classify_error", classify),
    ("Progress", progress),
    ("ginkgo serving loop", ginkgo_serve),
    ("spruce listener", listen),
    ("willow throttled send", willow),
    ("larch requests", larch),
    ("memory", memory),
    ("imports", imports),
]


def main():
    for title, section in SECTIONS:
        print(f"---- {title}")
        section.main()
    return 0 if _harness.summary() else 1


if __name__ == "__main__":
    sys.exit(main())

"""grove.cedar.Progress against a pure-Python twin of the same logic: a run of
updates (the smoothed rate) and renders (getattr defaults, durations, the
formatted pieces and the generator expression that filters them)."""
import itertools
import sys
import types

import _harness

_harness.use_build()

import grove.cedar as cedar  # noqa: E402

# The twin reads its clock and durations through module globals, as the
# native class does.
time = None
timedelta = cedar.timedelta


class Progress:
    def __init__(self, label):
        self.label = label
        self.started = None
        self.remaining = None
        self.updated = None
        self.rate = 0.0
        self.fraction = None
        self.status = None

    def update(self, remaining, status):
        now = time.time()
        if self.started is None:
            self.started = now
            self.updated = now
            self.remaining = remaining
            self.rate = 0.0
            self.status = status
            return
        previous = self.remaining
        previous_time = self.updated
        if previous is not None and now > previous_time:
            fall = previous - remaining
            elapsed = (now - previous_time) / 1
            if fall > 0 and elapsed > 0:
                sample = fall / elapsed
                self.rate = 0.7 * self.rate + 0.3 * sample
            elif fall < 0:
                self.rate *= 0.7
        self.remaining = remaining
        self.updated = now
        if status:
            self.status = status

    def render(self):
        remaining = getattr(self, "remaining", 0)
        rate = getattr(self, "rate", 0.0)
        started = getattr(self, "started", time.time())
        fraction = getattr(self, "fraction", None)
        status = getattr(self, "status", None)
        elapsed = timedelta(seconds=int(time.time() - started))
        if rate > 0.001:
            eta = timedelta(seconds=int(remaining / rate))
        else:
            eta = "estimating" if elapsed < timedelta(seconds=10) else "unknown"
        pieces = ["progress", self.label, f"{remaining:,} left", status, f"elapsed {elapsed}", f"ETA {eta}",
                  f"done {fraction:.0%}" if fraction else None]
        return " | ".join(piece for piece in pieces if piece)


STEPS = 2000


def clock():
    """A clock that costs the same on both sides: a C-level counter."""
    return types.SimpleNamespace(time=itertools.count(1000.0, 0.25).__next__)


def session(cls, module):
    """Updates with a falling (now and then rising) value; a render after
    each; returns the rendered lines."""
    def run():
        module.time = clock()
        progress = cls("bench")
        lines = []
        for i in range(STEPS):
            progress.update(100_000 - 7 * i + (50 if i % 10 == 9 else 0), "copying" if i % 100 == 0 else None)
            progress.fraction = i / STEPS
            lines.append(progress.render())
        return lines
    return run


def renders(cls, module):
    """Renders only, of one fed record."""
    module.time = clock()
    progress = cls("bench")
    progress.update(5000, "copying")
    progress.update(4000, None)
    progress.fraction = 0.25

    def run():
        for _ in range(STEPS):
            progress.render()
    return run


def main():
    twin = sys.modules[__name__]
    saved = cedar.time
    try:
        native_lines, twin_lines = session(cedar.Progress, cedar)(), session(Progress, twin)()
        assert native_lines == twin_lines and "ETA" in native_lines[-1]
        _harness.compare(f"{STEPS} updates, each with a render", session(cedar.Progress, cedar),
                         session(Progress, twin))
        _harness.compare(f"{STEPS} renders", renders(cedar.Progress, cedar), renders(Progress, twin))
    finally:
        cedar.time = saved


if __name__ == "__main__":
    main()

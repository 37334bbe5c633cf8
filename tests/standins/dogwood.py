"""What dogwood reads of the application: its one setting RETRY_SETTINGS,
open_reporter() (the report target of an opened handle) and the two raw
handle classes that adapt_handle recognises.

The raw handles and the report target record what they are asked in a
shared `log` list of (name, args) pairs; a test makes a step fail by putting
an exception under the step's name in the object's `fails` (a list of
exceptions is used up one per call)."""
import types


class Recording:
    """The recording shared by the stand-ins: log and failures by step."""

    def __init__(self, log=None, fails=None):
        self.log = [] if log is None else log
        self.fails = dict(fails or {})

    def step(self, name, *args, **kwargs):
        self.log.append((name, args, kwargs) if kwargs else (name, args))
        failure = self.fails.get(name)
        if isinstance(failure, list):
            failure = failure.pop(0) if failure else None
        if failure is not None:
            raise failure


class Reporter(Recording):
    """What open_reporter(handle) gives: an awaitable report(a, b, c, *, level)."""

    def __init__(self, handle, log=None, fails=None):
        super().__init__(log, fails)
        self.handle = handle

    async def report(self, category, action, message, *, level):
        self.step("report", category, action, message, level=level)


def open_reporter(handle):
    """A Reporter sharing the handle's log (the handle's `report_fails`, if
    any, make its reports fail)."""
    return Reporter(handle, getattr(handle, "log", None), getattr(handle, "report_fails", None))


class State:
    def __init__(self, is_closed=False):
        self.is_closed = is_closed


class FirstKindHandle(Recording):
    """A raw handle of the first kind: awaitable call(*args, **kwargs),
    complete() and close(), and state.is_closed."""

    def __init__(self, log=None, fails=None, result="completed"):
        super().__init__(log, fails)
        self.state = State()
        self.result = result

    async def call(self, *args, **kwargs):
        self.step("call", *args, **kwargs)
        return "ignored"

    async def complete(self):
        self.step("complete")
        return self.result

    async def close(self):
        self.step("close")
        self.state.is_closed = True


class SecondKindHandle(Recording):
    """A raw handle of the second kind: awaitable submit(*args, **kwargs),
    shutdown() and close()."""

    def __init__(self, log=None, fails=None, result="shut down"):
        super().__init__(log, fails)
        self.state = State()
        self.result = result

    async def submit(self, *args, **kwargs):
        self.step("submit", *args, **kwargs)
        return "ignored"

    async def shutdown(self):
        self.step("shutdown")
        return self.result

    async def close(self):
        self.step("close")
        self.state.is_closed = True


def provide(add):
    add("grove.host", open_reporter=open_reporter, FirstKindHandle=FirstKindHandle, SecondKindHandle=SecondKindHandle)
    # An object with a float default_timeout.
    add("grove.settings", RETRY_SETTINGS=types.SimpleNamespace(default_timeout=30.0))

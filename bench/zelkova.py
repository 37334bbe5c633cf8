"""grove.zelkova's cached-instance path against a pure-Python twin: calling
the cached class (its metaclass's __call__ finds the instance in the class's
own namespace) and get_shutdown_sequence() once the shared instance
exists.  The call protocol bounds the first: the type call, the
metaclass's __call__ and its argument packing."""
import threading
from typing import Optional

import _harness

_harness.use_build()

import grove.zelkova as zelkova  # noqa: E402

CALLS = 100_000


class Singleton(type):
    _lock = threading.RLock()
    instance: Optional[object] = None

    def __call__(cls, *args, **kwargs):
        if vars(cls).get("instance") is None:
            with cls._lock:
                if vars(cls).get("instance") is None:
                    cls.instance = super().__call__(*args, **kwargs)
        return vars(cls).get("instance")


class ShutdownSequence(metaclass=Singleton):
    def __init__(self):
        self._run_lock = threading.Lock()
        self._started = False
        self._disabled = False


_shutdown_lock = threading.RLock()
_shutdown = None


def get_shutdown_sequence():
    global _shutdown
    if _shutdown is None:
        with _shutdown_lock:
            if _shutdown is None:
                _shutdown = ShutdownSequence()
    return _shutdown


def calls(target):
    def run():
        for _ in range(CALLS):
            target()
    return run


def main():
    native = zelkova.get_shutdown_sequence()
    assert zelkova.ShutdownSequence() is native and get_shutdown_sequence() is ShutdownSequence()
    _harness.compare(f"cached class call ({CALLS:,} calls)", calls(zelkova.ShutdownSequence),
                     calls(ShutdownSequence), goal=1.0)
    _harness.compare(f"get_shutdown_sequence ({CALLS:,} calls)", calls(zelkova.get_shutdown_sequence),
                     calls(get_shutdown_sequence), goal=1.0)


if __name__ == "__main__":
    main()

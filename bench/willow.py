"""grove.willow's throttle against a pure-Python twin of ThrottledSender: a
burst of 100 000 send_record calls over 50 events, the clock moving slowly
so that most of them are held back, each coroutine driven without an event
loop.  Every decision is one coroutine round trip and a clock read, which
bounds what the native code can gain."""
import itertools
import types

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.willow as willow  # noqa: E402

CALLS, EVENTS = 100_000, 50


def clock():
    """A time module whose time() moves 1 ms per reading; a builtin, as
    time.time is."""
    return types.SimpleNamespace(time=itertools.count(1000.0, 0.001).__next__)


class Client:
    closed = False

    def __init__(self):
        self.sent = 0

    async def send(self, channel, *, payload):
        self.sent += 1


# The twin reads its clock through a module global, as the native class does.
time = None


class ThrottledSender:
    DEFAULT_INTERVAL = 60

    def __init__(self, client, interval=DEFAULT_INTERVAL):
        self.client = client
        self._last_sent = {}
        self._pair_sent = {}
        self._held_back = {}
        self.key_interval = interval // 2
        self.pair_interval = interval

    @property
    def closed(self):
        return self.client.closed if hasattr(self.client, "closed") else True

    async def send_record(self, event, severity="info", message="", *, detail=None):
        if self.closed:
            return
        key = str(event).lower()
        pair = (key, message)
        now = time.time()
        last_key = self._last_sent.get(key, 0)
        if now - last_key < self.key_interval:
            return
        last_pair = self._pair_sent.get(pair, 0)
        if now - last_pair < self.pair_interval:
            self._held_back[pair] = self._held_back.get(pair, 0) + 1
            return
        held = self._held_back.pop(pair, 0)
        if held:
            message = f"{message} (+{held} more held back)"
        record = {"event": event, "level": severity, "message": message}
        if detail:
            record["detail"] = detail
        pair_present, key_present = pair in self._pair_sent, key in self._last_sent
        self._pair_sent[pair] = now
        self._last_sent[key] = now
        try:
            await self.client.send("events", payload=record)
        except BaseException:
            for stamps, stamp, present, previous in ((self._pair_sent, pair, pair_present, last_pair),
                                                     (self._last_sent, key, key_present, last_key)):
                if stamps.get(stamp) is now:
                    if present:
                        stamps[stamp] = previous
                    else:
                        del stamps[stamp]
            raise


def burst(module_globals, cls):
    """A runner: a fresh sender over a fresh clock, then the burst; the
    number of records sent (the same for both)."""
    events = [f"Event{i}" for i in range(EVENTS)]

    def run():
        client = Client()
        module_globals["time"] = clock()
        sender = cls(client, 2)
        for i in range(CALLS):
            coro = sender.send_record(events[i % EVENTS], "info", "burst")
            try:
                coro.send(None)
            except StopIteration:
                pass
        return client.sent
    return run


def main():
    native, twin = burst(vars(willow), willow.ThrottledSender), burst(globals(), ThrottledSender)
    assert native() == twin()
    _harness.compare(f"{CALLS} throttled sends over {EVENTS} events", native, twin, goal=0.95)


if __name__ == "__main__":
    main()

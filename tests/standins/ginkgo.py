"""What ginkgo reads of the application.

grove.host: `Delegate()` (the first delegate), `open_login(server)` (the
log-in its set-up coroutine drives), `make_peer(**keywords)` (the second
delegate, which delivers messages and takes reports and results),
`make_config(**keywords)` (called once at import) and `normalize(value)` (which
oak's file provides).
hostlib: `telemetry.flush`, which ginkgo keeps as `_original_flush` and
replaces by a function that does nothing.

The delegates record what they are asked in order, so tests read the calls
back; tests replace behaviour by rebinding ginkgo's globals or the
delegates' attributes.
"""
import types

from . import recorder


class Answer:
    """A delegate's answer: items() returns the pairs as given."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


class Delegate:
    """The first delegate: each call is recorded in `calls` as (method,
    args, kwargs)."""

    def __init__(self):
        self.calls = []
        self.status = {"state": "ready"}
        self.options = {"retries": 3}

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))

    def invoke(self, target, **kwargs):
        self._record("invoke", (target,), kwargs)
        return {"invoked": target}

    def relay(self, target, payload, **kwargs):
        self._record("relay", (target, payload), kwargs)
        return {"relayed": target}

    def lookup(self, key):
        self._record("lookup", (key,), {})
        return Answer([(key, {"id": 1, "title": "t", "owner": "o", "state": "open", "updated": 5, "extra": 0})])

    def history(self, *, topic, limit):
        self._record("history", (), {"topic": topic, "limit": limit})
        return Answer([(topic, {"id": 2, "updated": 6})])

    def close(self, *selection):
        self._record("close", selection, {})


class Login:
    """What open_login returns: two awaitable steps and the state they
    leave."""

    def __init__(self, server):
        self.server = server
        self.calls = []
        self.state = {"session_id": 41, "node_id": "node-7"}

    async def login(self, account, **kwargs):
        self.calls.append(("login", (account,), kwargs))

    async def subscribe(self, **kwargs):
        self.calls.append(("subscribe", (), kwargs))


class Peer:
    """The second delegate: receive() delivers the messages of `script` in
    turn (a stop message once they run out); every awaited call is
    recorded in `events` as (method, args, kwargs)."""

    def __init__(self, **keywords):
        self.keywords = keywords
        self.address = "peer:1"
        self.script = []
        self.events = []

    async def receive(self):
        self.events.append(("receive", (), {}))
        return self.script.pop(0) if self.script else {"kind": "stop"}

    async def notify(self, *args, **kwargs):
        self.events.append(("notify", args, kwargs))

    async def send(self, result):
        self.events.append(("send", (result,), {}))

    async def close(self):
        self.events.append(("close", (), {}))

    async def start(self):
        self.events.append(("start", (), {}))


def provide(add):
    add("grove.host", Delegate=Delegate, open_login=Login, make_peer=Peer,
        make_config=lambda **keywords: types.SimpleNamespace(**keywords))
    add("hostlib.telemetry", flush=recorder())

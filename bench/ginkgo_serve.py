"""grove.ginkgo's serving loop against a pure-Python twin of the same class,
both decorated by grove.viburnum.handle_errors: 10 000 scripted messages of
the forwarding kinds, served under asyncio.  The loop is bounded by its
awaits and the delegates' calls; the goal is a ratio of 0.95 or below."""
import asyncio
import itertools

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.ginkgo as ginkgo  # noqa: E402
from grove.ulmo import (DelegateCallError, DelegateCloseError, DelegateQueryError,  # noqa: E402
                        DelegateReplaceError, OptionReadError, RecordError, ServeLoopError, StatusReadError)
from grove.viburnum import handle_errors  # noqa: E402

MESSAGES = 10_000


def Delegate():
    """The stand-in delegate, keeping no record of its calls."""
    delegate = standin_delegate()
    delegate._record = lambda *args: None
    return delegate


# The twin reads these globals, as the native class reads its own.
standin_delegate = ginkgo.Delegate
ginkgo.Delegate = Delegate
normalize = ginkgo.normalize = dict


def print_info(text):
    pass


ginkgo.print_info = print_info


class Twin:
    def __init__(self, peer):
        self.delegate = Delegate()
        self.node_id = "node"
        self.received = 0
        self.growth = 2
        self.threshold = 1
        self.limit = 1000
        self.peer = peer
        self._shut_down = False

    @handle_errors(error_factory=DelegateCloseError)
    async def shutdown(self, timeout=5.0):
        if getattr(self, "_shut_down", False):
            return
        self._shut_down = True
        self.reset()
        try:
            await asyncio.wait_for(self.peer.close(), timeout)
        except Exception:
            pass

    def report_progress(self, message):
        if self.received < self.threshold:
            return
        self.threshold *= self.growth
        reached = self.threshold >= self.limit
        suffix = " (limit reached)" if reached else ""
        kind = message.get("kind", "unknown")
        text = f"progress: {self.received} messages, last {kind}"
        if kind in {"invoke", "relay"}:
            target = message.get("target", "?")
            report = f"{text} on {target} at {self.node_id}{suffix}"
        else:
            report = f"{text} at {self.node_id}{suffix}"
        print_info(report)

    @handle_errors(error_factory=ServeLoopError)
    async def serve(self):
        try:
            while True:
                message = await self.peer.receive()
                if message is None:
                    continue
                message_id = message.pop("id", None)  # noqa: F841
                if self.received < self.limit:
                    self.received += 1
                    self.report_progress(message)
                try:
                    kind = message.pop("kind", None)
                except KeyError:
                    await self.peer.notify("warning", "missing-kind", text=f"message without a kind: {message}")
                    continue
                if kind == "invoke":
                    result = self.invoke(message.pop("target"), **message)
                elif kind == "relay":
                    result = self.relay(message.pop("target"), message.pop("payload"), **message)
                elif kind == "history":
                    result = self.history(message.get("topic"), message.get("limit"))
                elif kind == "lookup":
                    result = self.lookup(message.get("key"))
                elif kind == "status":
                    result = self.status()
                elif kind == "options":
                    result = self.options()
                elif kind == "close":
                    result = self.close(message.get("names"))
                elif kind == "reset":
                    result = self.reset()
                elif kind == "stop":
                    await self.stop()
                    break
                else:
                    await self.peer.notify("warning", "unknown-kind", text=f"unknown kind {kind} in message {message}")
                    break
                result["kind"] = kind
                result["node_id"] = self.node_id
                await self.respond(result)
        finally:
            await self.shutdown()

    @handle_errors(error_factory=DelegateCallError)
    def invoke(self, target, **kwargs):
        return self.delegate.invoke(target, **kwargs)

    @handle_errors(error_factory=DelegateCallError)
    def relay(self, target, payload, **kwargs):
        return self.delegate.relay(target, payload, **kwargs)

    @handle_errors(error_factory=DelegateQueryError)
    def lookup(self, key):
        delegate = self.delegate
        answer = delegate.lookup(key)
        return {name: {"id": record["id"], "title": record["title"], "owner": record["owner"],
                       "state": record["state"], "updated": record["updated"]}
                for name, record in answer.items()}

    @handle_errors(error_factory=RecordError)
    def history(self, topic, limit=None):
        delegate = self.delegate
        answer = delegate.history(topic=topic, limit=limit)
        return {name: {"id": record["id"], "updated": record["updated"]} for name, record in answer.items()}

    @handle_errors(error_factory=StatusReadError)
    def status(self):
        return normalize(self.delegate.status)

    @handle_errors(error_factory=OptionReadError)
    def options(self):
        return normalize(self.delegate.options)

    @handle_errors(error_factory=DelegateReplaceError)
    def close(self, names=None):
        if names is None:
            selection = None
        elif isinstance(names, str):
            selection = [names]
        else:
            selection = list(names)
        self.delegate.close(selection)
        if selection is None:
            self.delegate = Delegate()
            return {"status": "closed", "detail": "all sessions closed"}
        return {"status": "partial", "detail": f"closed {selection} only"}

    @handle_errors(error_factory=DelegateReplaceError)
    def reset(self):
        self.delegate.close()
        self.delegate = Delegate()
        return {"status": "reset"}

    @handle_errors(error_factory=DelegateReplaceError)
    async def stop(self):
        self.reset()
        await self.peer.close()

    async def respond(self, result):
        await self.peer.send(result)


class Peer:
    """Delivers the script, then a stop message; keeps nothing it is sent."""

    def __init__(self, script):
        self.next = iter(script).__next__

    async def receive(self):
        return self.next()

    async def send(self, result):
        pass

    async def notify(self, *args, **kwargs):
        pass

    async def close(self):
        pass


KINDS = [
    {"kind": "invoke", "target": "t", "x": 1},
    {"kind": "relay", "target": "t", "payload": "p"},
    {"kind": "lookup", "key": "k"},
    {"kind": "history", "topic": "a", "limit": 3},
    {"kind": "status"},
    {"kind": "options"},
]


def script():
    messages = [dict(m) for m in itertools.islice(itertools.cycle(KINDS), MESSAGES)]
    return messages + [{"kind": "stop"}]


def runner(make):
    loop = asyncio.new_event_loop()

    def run():
        client = make(Peer(script()))
        loop.run_until_complete(client.serve())
    return run


def native(peer):
    client = ginkgo.ServingClient("a", "b", "c", "d", "e")
    client.peer = peer
    client.node_id = "node"
    return client


def main():
    asyncio.set_event_loop(asyncio.new_event_loop())
    _harness.compare(f"serving {MESSAGES} messages", runner(native), runner(Twin), rounds=9, goal=0.95)


if __name__ == "__main__":
    main()

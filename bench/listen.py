"""grove.spruce's HostSession.listen (the dispatch loop) against a
pure-Python twin of the same logic: 50 000 JSON messages from an in-memory
asynchronous source, each parsed and handed to a trivial handler.  Both
run under the same error policy, on one event loop each run; the loop is
bound by json.loads and one await per message."""
import asyncio
import json
import traceback
import types

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.spruce as spruce  # noqa: E402

MESSAGES = 50_000
print_warning = spruce.print_warning
error_policy = spruce.error_policy
ListenerError = spruce.ListenerError


class Twin:
    @error_policy(ListenerError, message="The host listener stopped.")
    async def listen(self) -> None:
        try:
            async for item in self.messages:
                if not item:
                    continue
                try:
                    message = json.loads(item)
                except Exception as error:
                    print_warning(f"A host message could not be read: {error}")
                    await self.send_async("error", "message", text=type(error).__name__)
                    continue
                kind = message.get("type")
                payload = message.get("payload")
                if kind is None:
                    continue
                handler = self.handlers.get(kind)
                if handler is None:
                    continue
                try:
                    await handler(payload)
                except Exception as error:
                    name = (getattr(handler, "__qualname__", None)
                            or getattr(handler, "__name__", None)
                            or repr(handler))
                    print_warning(f"{kind} handler {name} failed: {error}\n{traceback.format_exc(limit=10)}")
                    await self.send_async("error", "handler", text=f"{kind} handler {name} failed: "
                                          f"{type(error).__name__}", detail={"traceback": type(error).__name__})
        except asyncio.CancelledError:
            pass
        finally:
            self.listener = None


class Source:
    """The messages, one await each (an asynchronous iterator in Python, the
    same for both sides)."""

    def __init__(self, texts):
        self.texts = iter(texts)

    def __aiter__(self):
        return self

    async def __anext__(self):
        for text in self.texts:
            return text
        raise StopAsyncIteration


TEXTS = [json.dumps({"type": "count", "payload": {"n": i}}) for i in range(MESSAGES)]


def runner(make):
    def run():
        seen = []

        async def count(payload):
            seen.append(payload)

        instance = make()
        vars(instance).update(connection=types.SimpleNamespace(messages=Source(TEXTS)),
                              handlers={"count": count}, listener=None)
        if isinstance(instance, Twin):
            instance.messages = instance.connection.messages
        asyncio.run(instance.listen())
        assert len(seen) == MESSAGES
    return run


def main():
    native = runner(lambda: object.__new__(spruce.HostSession))
    python = runner(Twin)
    _harness.compare(f"listen over {MESSAGES} messages", native, python, rounds=5, goal=0.95)


if __name__ == "__main__":
    main()

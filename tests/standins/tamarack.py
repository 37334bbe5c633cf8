"""What tamarack reads of the application: grove.host.Channel, the base of
its MessageChannel.  A channel's `pieces` is its piece stream (an
asynchronous iterable with send_piece), and send_control answers the peer."""
import asyncio


class Pieces:
    """A recording piece stream: iterating it gives `items` in order, one
    step of the loop apart; send_piece(piece) records each piece in `sent`,
    or raises `fail` once `fail_after` pieces are sent."""

    def __init__(self, items=()):
        self.items = list(items)
        self.sent = []
        self.fail = None
        self.fail_after = 0

    def __aiter__(self):
        return self._stream()

    async def _stream(self):
        for item in self.items:
            await asyncio.sleep(0)
            yield item

    async def send_piece(self, piece):
        await asyncio.sleep(0)
        if self.fail is not None and len(self.sent) >= self.fail_after:
            raise self.fail
        self.sent.append(piece)


class Channel:
    """The channel base: `pieces` is a Pieces of the given items, and each
    send_control(kind, data=...) call is recorded in `controls`."""

    def __init__(self, items=()):
        self.pieces = Pieces(items)
        self.controls = []

    async def send_control(self, kind, data=None):
        await asyncio.sleep(0)
        self.controls.append((kind, data))


def provide(add):
    add("grove.host", Channel=Channel)

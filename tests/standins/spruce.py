"""What spruce reads of the application: open_connection() and the
connection it opens, error_policy() (spruce's decorator factory),
request_shutdown() and SHUTDOWN_REASON, the unread HostConnection and
ErrorPolicy, and its one setting SESSION_SETTINGS.

The connection is a recording one: what the session (and the modules that
reach it through HostSession, hazel and quince) ask of it lands in its lists,
and a test feeds the host's messages through feed() and end()."""
import asyncio

from . import recorder

# The end of the message stream.
_END = object()


class RecordingConnection:
    """The host connection that open_connection() opens, on the session's
    loop: settings, the message stream, publish/request (hazel, quince),
    notify/notify_async (the session's reports to the peer) and close."""

    def __init__(self, endpoint, *, mode, token, version):
        self.endpoint = endpoint
        self.opened_with = {"mode": mode, "token": token, "version": version}
        self.loop = asyncio.get_running_loop()
        self.settings = {"queue_name": "queue", "limit": 10}
        self.connected = True
        self.closed = False
        self.published = []      # the values of each publish()
        self.requests = []       # (kind, args, options) of each request()
        self.answer = None       # what each request() gives
        self.notified = []       # (kind, topic, text, detail) of each notify() and notify_async()
        self._queue = asyncio.Queue()
        self.messages = self._stream()

    def feed(self, *texts):
        """The host sends these messages (from any thread)."""
        for text in texts:
            self.loop.call_soon_threadsafe(self._queue.put_nowait, text)

    def end(self):
        """The host ends the message stream (from any thread)."""
        self.loop.call_soon_threadsafe(self._queue.put_nowait, _END)

    async def _stream(self):
        while True:
            text = await self._queue.get()
            if text is _END:
                return
            yield text

    def publish(self, *, values):
        self.published.append(values)

    async def request(self, kind, *, args, options):
        self.requests.append((kind, args, options))
        return self.answer

    def notify(self, kind, topic, text=None, *, detail=None, loop=None):
        self.notified.append((kind, topic, text, detail))

    async def notify_async(self, kind, topic, text=None, *, detail=None):
        self.notified.append((kind, topic, text, detail))

    async def close(self):
        self.closed = True
        self.connected = False
        self._queue.put_nowait(_END)


def opener():
    """An open_connection(endpoint, *, mode, token, version) that opens a
    RecordingConnection; each one opened is in its `opened` list."""
    def open_connection(endpoint, *, mode=None, token=None, version=None):
        connection = RecordingConnection(endpoint, mode=mode, token=token, version=version)
        open_connection.opened.append(connection)
        return connection

    open_connection.opened = []
    return open_connection


def error_policy(error_factory, /, *, message=None):
    """spruce's decorator factory: viburnum's policy for one error class.
    viburnum is imported here, when spruce's class body asks for a policy:
    installing the stand-ins imports no grove module, so each module a test
    imports afterwards sees the stand-ins from its first line (cedar's
    hostlib hook included)."""
    import grove.viburnum
    return grove.viburnum.handle_errors(error_factory=error_factory, message=message)


class HostConnection:
    """The connection class (spruce imports it, reads nothing of it)."""


class ErrorPolicy:
    """The policy class (spruce imports it, reads nothing of it)."""


def provide(add):
    add("grove.host", open_connection=opener(), error_policy=error_policy, HostConnection=HostConnection,
        ErrorPolicy=ErrorPolicy, request_shutdown=recorder(), SHUTDOWN_REASON="host session closed")
    # A mapping: spruce reads "open_timeout" (seconds) with a default.
    add("grove.settings", SESSION_SETTINGS={})

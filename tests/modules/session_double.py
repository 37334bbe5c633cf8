"""A stand-in for spruce's HostSession, for the tests of the modules that
reach the session through `HostSession.get_instance` (quince, hazel): a
session that records what is sent, declared and registered, with a
connection that records requests and publications."""
import sys
import types


class Connection:
    """The connection of the session: settings, request() and publish()."""

    def __init__(self, settings):
        self.settings = settings
        self.requests = []      # (kind, args, options)
        self.published = []     # the values of each publish()
        self.on_request = None  # an async callable(kind, args, options), run by request()

    async def request(self, kind, *, args, options):
        self.requests.append((kind, args, options))
        if self.on_request is not None:
            await self.on_request(kind, args, options)

    def publish(self, *, values):
        self.published.append(dict(values))


class Session:
    """HostSession as quince and hazel use it."""

    def __init__(self, settings, *, version="1", loop=None):
        self.version = version
        self.endpoint = "e"
        self.mode = "batch"
        self.loop = loop
        self.connection = Connection(settings)
        self.pending_exchange = None
        self.sent = []          # ("send" or "send_async", kind, topic, text)
        self.handlers = {}
        self.defaults = {}
        self.values = {}
        self.tasks = {}         # name -> coroutine handed to start_task

    @property
    def settings(self):
        return self.connection.settings

    def send(self, kind, topic, text=None):
        self.sent.append(("send", kind, topic, text))

    async def send_async(self, kind, topic, text=None):
        self.sent.append(("send_async", kind, topic, text))

    def declare(self, key, default, value=None):
        self.defaults[key] = default
        if value is not None:
            self.values[key] = value

    def get_value(self, key, fallback=None):
        return self.values.get(key, fallback)

    def set_value(self, key, value):
        self.values[key] = value

    def add_handlers(self, handlers):
        self.handlers.update(handlers)

    def start_task(self, name, coro):
        self.tasks[name] = coro


def install(monkeypatch, session):
    """Puts a module `grove.spruce` whose HostSession.get_instance(endpoint)
    returns `session` into sys.modules for one test; returns the list of
    endpoints get_instance was called with."""
    calls = []

    class HostSession:
        @classmethod
        def get_instance(cls, endpoint=None):
            calls.append(endpoint)
            return session

    module = types.ModuleType("grove.spruce")
    module.HostSession = HostSession
    monkeypatch.setitem(sys.modules, "grove.spruce", module)
    return calls

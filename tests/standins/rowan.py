"""What rowan reads of the application: grove.host.make_connector(),
Client and ClientOptions (imported when rowan loads), and
request_shutdown() (imported by close(shutdown=True); spruce.py provides it).

The connector and the client record what ClientRunner asks of them; a test
makes a client's notify fail for the elements in its `refused` set."""


class Connector:
    """What make_connector(target) makes: the session that open_session()
    connects and register_element() registers with."""

    def __init__(self, target):
        self.target = target
        self.connected = []    # (source, options) of each connect()
        self.registered = []   # the keywords of each register()

    async def connect(self, source, **options):
        self.connected.append((source, options))

    async def register(self, **details):
        self.registered.append(details)


def connector_factory():
    """make_connector(target): a new Connector; each one made is in its `made` list."""
    def make_connector(target):
        connector = Connector(target)
        make_connector.made.append(connector)
        return connector

    make_connector.made = []
    return make_connector


class RecordingClient:
    """The client of one ClientRunner: its coroutine methods run on the
    runner's loop; `events` lists what was started, run and stopped."""

    def __init__(self, *, name, on_start, options, loop):
        self.name, self.on_start, self.options, self.loop = name, on_start, options, loop
        self.session = None
        self.closed = False
        self.events = []
        self.calls = []        # (args, kwargs) of each call()
        self.configured = []
        self.notified = []     # the keywords of each notify()
        self.refused = set()   # elements whose notify raises ValueError

    async def start(self):
        self.events.append("start")
        self.session = await self.on_start()
        return "started"

    async def run(self, corofn):
        self.events.append("run")
        return await corofn(self.session)

    async def call(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    async def configure(self, value):
        self.configured.append(value)
        return ("configured", value)

    async def stop(self):
        self.events.append("stop")
        self.closed = True

    async def notify(self, **keywords):
        self.notified.append(keywords)
        if keywords.get("element") in self.refused:
            raise ValueError(f"{keywords['element']} refused")


def client_class():
    """A fresh Client class whose `made` list holds each client made."""
    class Client(RecordingClient):
        made = []

        def __init__(self, **keywords):
            super().__init__(**keywords)
            Client.made.append(self)

    return Client


class ClientOptions:
    """The client's options: `limit` is how long configure() may take."""

    def __init__(self, *, timeout):
        self.timeout = timeout
        self.limit = timeout


def provide(add):
    add("grove.host", make_connector=connector_factory(), Client=client_class(), ClientOptions=ClientOptions)

"""What ilex reads of the application.

hostlib: the factories ilex replaces while it is set up, `make_pair(a0, a1,
**kw)` and `Registry.make(a0, a1, **kw)` (recording, each answering
(<name>, args, kwargs)); `make` is fir's element factory (tests/standins/
fir.py), replaced the same way.  `register(*, key, factory, pair_factory,
options)` returns the registration (with `key`), and `entries` is the
registry ilex fills.

grove.host: `make_server(settings)` makes the serving object from the
extended settings, and `ServingAdapter(server).serve(*args, **kwargs)`
serves through it: the Server answers ("served", args, kwargs), or raises
what its `failure` holds."""
import types


def factory(name):
    """A host factory: records each call and answers (name, args, kwargs)."""
    def make(*args, **kwargs):
        make.calls.append((args, kwargs))
        return (name, args, kwargs)

    make.__name__ = make.__qualname__ = name
    make.calls = []
    return make


def registry_class():
    """The host's Registry class; ilex replaces its `make`."""
    return type("Registry", (), {"make": staticmethod(factory("Registry.make"))})


def registrar():
    """hostlib.register: the registration, with what it was given; those
    made are in `made`."""
    def register(*, key, factory, pair_factory, options):
        registration = types.SimpleNamespace(key=key, factory=factory, pair_factory=pair_factory, options=options)
        register.made.append(registration)
        return registration

    register.made = []
    return register


class Server:
    """What make_server makes: the settings it was made from, each served
    call in `served`; `failure`, when set, is raised instead."""

    def __init__(self, settings):
        self.settings = settings
        self.served = []
        self.failure = None

    def handle(self, args, kwargs):
        self.served.append((args, kwargs))
        if self.failure is not None:
            raise self.failure
        return ("served", args, kwargs)


def server_factory():
    """make_server(settings): a new Server; those made are in `made`."""
    def make_server(settings):
        server = Server(settings)
        make_server.made.append(server)
        return server

    make_server.made = []
    return make_server


class ServingAdapter:
    def __init__(self, server):
        self.server = server

    def serve(self, *args, **kwargs):
        return self.server.handle(args, kwargs)


def provide(add):
    add("hostlib", make_pair=factory("make_pair"), Registry=registry_class(), register=registrar(), entries={})
    add("grove.host", make_server=server_factory(), ServingAdapter=ServingAdapter)

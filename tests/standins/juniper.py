"""What juniper reads of the application: its setting, the host classes it
installs hooks on (hostlib.plugins.Plugin, hostlib.runtime.Worker,
hostlib.loader.Loader), the callables it calls (hostlib.resolve,
hostlib.apply_plugin, hostlib.loader.defer) and the builders of grove.host."""
import sys

from . import recorder


def provide(add):
    # An int, a numeric string or None: truth-tested, then int().
    add("grove.settings", WORKER_COUNT=None)

    class Session:
        """A plugin's session: collect() and submit(value), recorded."""

        def __init__(self):
            self.calls = []

        def collect(self):
            self.calls.append(("collect",))
            return "collected"

        def submit(self, value):
            self.calls.append(("submit", value))
            return ("submitted", value)

    class Plugin:
        """Plugin(builder, **options): juniper installs collect, submit and
        apply on this class and makes one per build."""

        def __init__(self, builder=None, **options):
            self.builder = builder
            self.init_options = options
            self.enabled = True
            self.armed = False
            self.errors = None
            self.required = ()
            self.options = {}
            self.session = Session()

    class Worker:
        """A batch of tasks and its result containers; juniper installs its
        pipelines (apply, collect), its runner (start, stop) and wraps
        __init__ and close."""

        def __init__(self, *args, **kwargs):
            self.init_args = (args, kwargs)
            self.tasks = []
            self.payloads, self.outputs, self.details, self.done, self.states = [], [], [], [], []
            self.offsets, self.limits = [], []
            self.records = []
            self.closed = 0

        def record(self, index, value):
            self.records.append((index, value))

        def summary(self):
            return list(self.records)

        def flush(self):
            self.records.append("flush")

        def seal(self):
            self.records.append("seal")

        def close(self, *args, **kwargs):
            self.closed += 1

    class Loader:
        """Loader(builders, *args, **kwargs): juniper replaces __init__; this
        one records what it is given and the loader's `defer` during the call."""

        def __init__(self, builders, *args, **kwargs):
            self.builders = builders
            self.args = (args, kwargs)
            self.defer_during_init = sys.modules["hostlib"].loader.defer

    class NotFound(LookupError):
        """resolve() knows no such name."""

    def resolve(name):
        """The entry registered under `name` in resolve.registry (an object
        with `factory`), else NotFound."""
        try:
            return resolve.registry[name]
        except KeyError:
            raise NotFound(name) from None

    resolve.registry = {}

    class Cursor:
        def __init__(self):
            self.offsets = []

        def offset(self, value):
            self.offsets.append(value)

    class Builder:
        """make_builder(config): a builder with its config and a cursor."""

        def __init__(self, config):
            self.config = config
            self.cursor = Cursor()

    class Layout:
        """select(key) records the key; place(config, first, count, name)
        gives (row, column, span) = (0, first, count)."""

        def __init__(self):
            self.selected = []

        def select(self, key):
            self.selected.append(key)
            return self

        def place(self, config, first, count, name):
            return (0, first, count)

    add("hostlib", resolve=resolve, apply_plugin=recorder(("applied",)))
    add("hostlib.plugins", Plugin=Plugin)
    add("hostlib.runtime", Worker=Worker)
    add("hostlib.loader", Loader=Loader, defer=recorder())
    add("hostlib.errors", NotFound=NotFound)
    add("grove.host", make_builder=Builder, layout=Layout(), PluginSpec=type("PluginSpec", (), {}),
        TargetSpec=type("TargetSpec", (), {}))

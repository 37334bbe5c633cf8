"""How grove's modules fit together.

Every name a module's body imports of a sibling is the sibling's own object
(and every name it imports of the application the application's object), a
sibling without one of those names fails the importer's import at its line
and leaves no half-made importer behind, the package imports in any order,
and the paths that run through several modules end where the modules
between them say.  Each case runs in a fresh interpreter: the modules bind
what they import once, at import, and the other tests import them anew."""
import json
import pathlib
import re
import subprocess
import sys

import pytest

import grove

ENDPOINT = "wss://grove.invalid/host/session"

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The modules in the order they are built, as CMakeLists.txt lists them (one
# grove_module line each): a module comes after the siblings its body imports.
BUILD_ORDER = re.findall(r"^grove_module\((\w+)\)$", (ROOT / "CMakeLists.txt").read_text(), re.MULTILINE)

# What the module bodies import of their siblings: (importer, line of the
# import, provider, names).  The imports inside functions run when they are
# called: the paths at the end run birch's, zelkova's, hazel's and quince's.
SIBLING_IMPORTS = [
    ("viburnum", 5, "cedar", ["print_error", "print_warning"]),
    ("viburnum", 6, "ulmo", ["PackageError", "classify_error", "ERROR_CLASSES"]),
    ("spruce", 24, "cedar", ["Progress", "report_status", "print_warning", "print_plain"]),
    ("spruce", 26, "ulmo", ["NotInitializedError", "DuplicateKeyError", "ListenerError", "StateAccessError",
                            "SessionCloseError"]),
    ("quince", 14, "cedar", ["print_info", "extract_summary"]),
    ("quince", 15, "viburnum", ["handle_errors", "report_error"]),
    ("quince", 16, "ulmo", ["ExchangeError", "ExchangeTimeoutError", "ExchangeCancelledError",
                            "ExchangeLimitError", "InvalidAmountError", "InvalidKindError"]),
    ("hazel", 8, "cedar", ["print_info", "extract_summary", "print_warning"]),
    ("hazel", 9, "viburnum", ["handle_errors", "report_error"]),
    ("hazel", 10, "ulmo", ["BatchRefusedError", "BatchFailedError", "NotInitializedError", "BatchLimitError"]),
    ("poplar", 11, "viburnum", ["handle_errors"]),
    ("poplar", 12, "ulmo", ["PoolError", "PoolReleaseError"]),
    ("birch", 26, "cedar", ["print_info"]),
    ("birch", 27, "spruce", ["HostSession"]),
    ("ilex", 11, "quince", ["ExchangeClient"]),
    ("ilex", 12, "spruce", ["HostSession"]),
    ("ilex", 13, "cedar", ["print_debug", "print_info", "print_error"]),
    ("tamarack", 7, "yew", ["chunk_rows", "pack", "unpack"]),
    ("nutmeg", 5, "viburnum", ["handle_errors"]),
    ("nutmeg", 6, "ulmo", ["SessionShutdownError", "ChannelSendError", "ChannelWatchError",
                           "ChannelRequestError"]),
    ("rowan", 8, "cedar", ["print_error"]),
    ("rowan", 9, "viburnum", ["handle_errors"]),
    ("rowan", 10, "ulmo", ["OperationTimeoutError", "CallbackFailedError", "OperationFailedError"]),
    ("oak", 5, "viburnum", ["handle_errors", "report_error"]),
    ("oak", 6, "ulmo", ["SourceUnavailableError", "LookupFailedError", "LookupRefusedError", "SourceConfigError"]),
    ("elm", 11, "viburnum", ["handle_errors"]),
    ("elm", 12, "ulmo", ["RegistryError"]),
    ("ginkgo", 12, "cedar", ["print_info"]),
    ("ginkgo", 13, "viburnum", ["handle_errors"]),
    ("ginkgo", 14, "ulmo", ["DelegateSetupError", "DelegateCloseError", "ServeLoopError", "DelegateCallError",
                            "DelegateQueryError", "RecordError", "DelegateReplaceError", "StatusReadError",
                            "OptionReadError"]),
    ("larch", 6, "viburnum", ["handle_errors", "report_error"]),
    ("larch", 7, "ulmo", ["ServiceCallError", "ServiceAnswerError", "ServiceSetupError", "ServiceRequestError"]),
    ("katsura", 6, "viburnum", ["handle_errors", "report_error"]),
    ("katsura", 7, "ulmo", ["ClientCallError", "EmptyAnswerError", "ClientSetupError", "ClientRequestError"]),
    ("alder", 11, "cedar", ["print_info"]),
    ("juniper", 8, "cedar", ["print_info", "print_warning"]),
    ("juniper", 9, "viburnum", ["handle_errors"]),
    ("juniper", 10, "ulmo", ["GroveError", "classify_error", "PackageError"]),
]

# What the module bodies import of the application, each bound to the
# application's own object: (importer, global, module, name), name None for
# the module itself.
APPLICATION_BINDINGS = [
    ("cedar", "hostlib", "hostlib", None),
    ("spruce", "open_connection", "grove.host", "open_connection"),
    ("spruce", "SESSION_SETTINGS", "grove.settings", "SESSION_SETTINGS"),
    ("spruce", "HostConnection", "grove.host", "HostConnection"),
    ("spruce", "error_policy", "grove.host", "error_policy"),
    ("spruce", "ErrorPolicy", "grove.host", "ErrorPolicy"),
    ("yew", "hosttypes", "hosttypes", None),
    ("yew", "nodes", "hosttypes", "nodes"),
    ("hazel", "Worker", "grove.host", "Worker"),
    ("hazel", "start_worker", "grove.host", "start_worker"),
    ("poplar", "make_group", "grove.host", "make_group"),
    ("poplar", "make_slot_object", "grove.host", "make_slot_object"),
    ("ilex", "hostlib", "hostlib", None),
    ("ilex", "register", "hostlib", "register"),
    ("ilex", "entries", "hostlib", "entries"),
    ("ilex", "ServingAdapter", "grove.host", "ServingAdapter"),
    ("ilex", "make_server", "grove.host", "make_server"),
    ("tamarack", "Channel", "grove.host", "Channel"),
    ("nutmeg", "make_channel", "grove.host", "make_channel"),
    ("rowan", "make_connector", "grove.host", "make_connector"),
    ("rowan", "Client", "grove.host", "Client"),
    ("rowan", "ClientOptions", "grove.host", "ClientOptions"),
    ("oak", "hostlib", "hostlib", None),
    ("oak", "hosttypes", "hosttypes", None),
    ("oak", "SourceObject", "grove.host", "SourceObject"),
    ("oak", "normalize", "grove.host", "normalize"),
    ("elm", "hostlib", "hostlib", None),
    ("elm", "host_errors", "hostlib.errors", None),
    ("elm", "SecondaryProvider", "grove.host", "SecondaryProvider"),
    ("elm", "summarize", "grove.host", "summarize"),
    ("ginkgo", "hostlib", "hostlib", None),
    ("ginkgo", "Delegate", "grove.host", "Delegate"),
    ("ginkgo", "open_login", "grove.host", "open_login"),
    ("ginkgo", "make_peer", "grove.host", "make_peer"),
    ("ginkgo", "make_config", "grove.host", "make_config"),
    ("ginkgo", "normalize", "grove.host", "normalize"),
    ("larch", "ServiceBase", "hostlib", "ServiceBase"),
    ("larch", "make_service_config", "grove.host", "make_service_config"),
    ("larch", "ServiceClient", "grove.host", "ServiceClient"),
    ("katsura", "hostlib", "hostlib", None),
    ("katsura", "make_service_config", "grove.host", "make_service_config"),
    ("katsura", "ServiceClient", "grove.host", "ServiceClient"),
    ("dogwood", "open_reporter", "grove.host", "open_reporter"),
    ("dogwood", "RETRY_SETTINGS", "grove.settings", "RETRY_SETTINGS"),
    ("alder", "hostlib", "hostlib", None),
    ("alder", "catalog", "hostlib", "catalog"),
    ("alder", "known_names", "hostlib", "known_names"),
    ("alder", "variants", "hostlib", "variants"),
    ("alder", "RESERVED_NAMES", "grove.host", "RESERVED_NAMES"),
    ("alder", "SEAL_CONTEXT", "grove.host", "SEAL_CONTEXT"),
    ("alder", "naming", "grove.host", "naming"),
    ("fir", "hostlib", "hostlib", None),
    ("willow", "Client", "grove.host", "Client"),
    ("maple", "normalize", "grove.host", "normalize"),
    ("maple", "ServiceClient", "grove.host", "ServiceClient"),
    ("juniper", "WORKER_COUNT", "grove.settings", "WORKER_COUNT"),
]

# Every binding: (importer, global, module, name).
BINDINGS = [(importer, name, f"grove.{provider}", name)
            for importer, _, provider, names in SIBLING_IMPORTS for name in names] + APPLICATION_BINDINGS


def binding_id(binding):
    importer, local, module, name = binding
    return f"{importer}.{local}={module}" + (f".{name}" if name else "")


def run(python, code, *args):
    """Runs `code` in a fresh interpreter: (what it printed before its last
    line, the JSON value of that line)."""
    done = python(code, *args)
    assert done.returncode == 0, done.stdout + done.stderr
    *printed, last = done.stdout.splitlines()
    return printed, json.loads(last)


# ---- the bindings, in any import order ----

# Imports the modules in the order given, then reports, for each binding,
# whether the importer's global is the provider's object, and each module's
# global names.
IMPORT_ALL = """
import importlib, json, sys
import standins

standins.install()
order, bindings = json.loads(sys.argv[1])
for name in order:
    importlib.import_module("grove." + name)
missing = object()
bound = {}
for importer, local, module, name in bindings:
    have = getattr(sys.modules["grove." + importer], local, missing)
    want = sys.modules[module] if name is None else getattr(sys.modules[module], name, missing)
    bound["|".join([importer, local, module, name or ""])] = [have is want and have is not missing, repr(have),
                                                             repr(want)]
names = {name: sorted(vars(sys.modules["grove." + name])) for name in order}
print(json.dumps({"bound": bound, "names": names}))
"""

_imported = {}


def import_all(python, order):
    """What IMPORT_ALL reports for this order (run once per order)."""
    key = tuple(order)
    if key not in _imported:
        _imported[key] = run(python, IMPORT_ALL, json.dumps([order, BINDINGS]))[1]
    return _imported[key]


def bound(report, binding):
    importer, local, module, name = binding
    return report["bound"]["|".join([importer, local, module, name or ""])]


@pytest.mark.parametrize("binding", BINDINGS, ids=binding_id)
def test_an_imported_name_is_the_providers_object(python, binding):
    same, have, want = bound(import_all(python, BUILD_ORDER), binding)
    assert same, f"{binding_id(binding)}: the importer has {have}, the provider {want}"


@pytest.mark.parametrize("order", [
    pytest.param(BUILD_ORDER[::-1], id="reverse"),
    pytest.param(sorted(BUILD_ORDER), id="alphabetical"),
])
def test_the_import_order_does_not_matter(python, order):
    report = import_all(python, order)
    in_build_order = import_all(python, BUILD_ORDER)
    assert [binding_id(b) for b in BINDINGS if not bound(report, b)[0]] == []
    # Each module binds the same globals whichever of them came first.
    assert report["names"] == in_build_order["names"]


# ---- one runtime for every module ----

# Imports every module and the test module grove_probe, then reports, for
# each of the runtime's types, the groups of modules whose objects share one
# type object: the information object and loader of each module, its
# compiled functions (globals, and the functions of its classes), and for
# each generator or coroutine function the object a call makes (arguments
# all None; closed at once, the body never runs) and a coroutine's
# __await__ wrapper.  The modules' generators are generator expressions,
# made inside functions: dogwood's BackoffPolicy.delay_schedule gives its
# one away while it runs (it calls self.capped_delay()).
RUNTIME_TYPES = """
import gc, importlib, json, sys
import standins

standins.install()
import grove_probe
modules = [importlib.import_module("grove." + name) for name in json.loads(sys.argv[1])] + [grove_probe]
kinds = {}


def note(module, obj):
    t = type(obj)
    if t.__module__ == "grove":
        kinds.setdefault(t.__name__, {}).setdefault(id(t), set()).add(module.__name__)


def functions(module):
    for value in list(vars(module).values()):
        inside = list(vars(value).values()) if isinstance(value, type) else []
        for candidate in [value, *inside]:
            candidate = getattr(candidate, "__func__", candidate)
            if type(candidate).__name__ == "compiled_function":
                yield candidate


for module in modules:
    note(module, module.__compiled__)
    note(module, module.__loader__)
    for function in functions(module):
        note(module, function)
        code = function.__code__
        if code.co_flags & 0xa0:
            kwonly = code.co_varnames[code.co_argcount:code.co_argcount + code.co_kwonlyargcount]
            made = function(*[None] * code.co_argcount, **dict.fromkeys(kwonly))
            note(module, made)
            if code.co_flags & 0x80:
                note(module, made.__await__())
            made.close()


class Policy:
    max_attempts = 1

    def capped_delay(self, attempt):
        for running in gc.get_objects():
            if type(running).__module__ == "grove" and type(running).__name__ == "generator":
                note(sys.modules["grove.dogwood"], running)
        return 0.0


sys.modules["grove.dogwood"].BackoffPolicy.delay_schedule.fget(Policy())
print(json.dumps({kind: sorted(sorted(group) for group in types.values()) for kind, types in kinds.items()}))
"""


def test_every_module_shares_one_type_of_each_kind(python):
    kinds = run(python, RUNTIME_TYPES, json.dumps(BUILD_ORDER))[1]
    everyone = sorted([f"grove.{name}" for name in BUILD_ORDER] + ["grove_probe"])
    assert kinds["CompiledModuleInfo"] == kinds["ModuleLoader"] == [everyone]
    assert sorted(kinds) == ["CompiledModuleInfo", "ModuleLoader", "compiled_function", "coroutine",
                             "coroutine_wrapper", "generator"]
    for kind in ["compiled_function", "generator", "coroutine", "coroutine_wrapper"]:
        [group] = kinds[kind]
        assert len(group) >= 2, (kind, group)
    assert len(kinds["compiled_function"][0]) == len(everyone)
    done = python("import standins\nstandins.install()\nimport grove.ulmo, grove.yew\n"
                  "print(type(grove.ulmo.classify_error) is type(grove.yew.pack))")
    assert done.stdout == "True\n", done.stderr


def test_a_running_frame_of_any_module_shows_its_locals(python):
    # viburnum's wrapper runs in a frame of its own while it calls the
    # wrapped function; cedar and ulmo, which viburnum imports, and
    # grove_probe made their code tables too.
    done = python("""
        import sys
        import standins

        standins.install()
        import grove_probe, grove.viburnum
        seen = []

        def wrapped(a, b):
            seen.append(sys._getframe(1).f_locals)
            return a + b

        print(grove.viburnum.handle_errors(wrapped)(1, 2), seen[0]["args"], seen[0]["kwargs"])
    """)
    assert done.stdout == "3 (1, 2) {}\n", done.stderr


def test_every_module_is_listed_by_the_set_up_tool():
    # As tools/setup-and-show runs it, on the build these tests use.
    build = pathlib.Path(grove.__file__).resolve().parent.parent
    tool = ROOT / "tools" / "show_modules.py"
    done = subprocess.run([sys.executable, str(tool), str(build)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert [line.partition(":")[0] for line in lines] == [f"grove.{name}" for name in sorted(BUILD_ORDER)]
    assert all(line.endswith(" globals") for line in lines)


# ---- a provider without a name ----

# Imports the importer once, then for each (provider, name): takes the name
# off the provider, imports the importer anew and reports how that failed,
# then puts the name back and imports the importer again.
IMPORT_WITHOUT = """
import importlib, json, sys, traceback
import grove, standins

standins.install()
importer, removals = json.loads(sys.argv[1])
full = "grove." + importer
file = importlib.import_module(full).__file__
outcomes = []
for provider, name in removals:
    del sys.modules[full]
    delattr(grove, importer)
    source = sys.modules[provider]
    kept = getattr(source, name)
    delattr(source, name)
    try:
        importlib.import_module(full)
        outcome = {"error": None}
    except Exception as error:
        outcome = {"error": type(error).__name__, "text": str(error),
                   "expected": f"cannot import name {name!r} from {provider!r} ({source.__file__})",
                   "entries": [[entry.lineno, entry.name] for entry in traceback.extract_tb(error.__traceback__)
                               if entry.filename == file],
                   "left": full in sys.modules or hasattr(grove, importer)}
    setattr(source, name, kept)
    outcome["again"] = importlib.import_module(full).__file__ == file
    outcomes.append(outcome)
print(json.dumps(outcomes))
"""

REMOVALS = [(importer, line, f"grove.{provider}", name)
            for importer, line, provider, names in SIBLING_IMPORTS for name in names]

_without = {}


def import_without(python, importer):
    """The outcome of each of the importer's removals (one interpreter for
    all of them)."""
    if importer not in _without:
        rows = [(provider, name) for each, _, provider, name in REMOVALS if each == importer]
        _without[importer] = dict(zip(rows, run(python, IMPORT_WITHOUT, json.dumps([importer, rows]))[1]))
    return _without[importer]


@pytest.mark.parametrize("importer, line, provider, name", REMOVALS,
                         ids=[f"{importer}-{provider}.{name}" for importer, _, provider, name in REMOVALS])
def test_a_provider_without_the_name_fails_the_import(python, importer, line, provider, name):
    outcome = import_without(python, importer)[(provider, name)]
    assert outcome["error"] == "ImportError"
    assert outcome["text"] == outcome["expected"]
    assert outcome["entries"] == [[line, "<module>"]]
    assert outcome["left"] is False
    # With the name back, the importer imports again.
    assert outcome["again"] is True


# ---- from set-up to shutdown ----

# birch's set-up and zelkova's teardown over the real session, batch runner
# and exchange client, with the optional host modules present as asked.
SET_UP_AND_SHUT_DOWN = """
import json, sys, types
import standins

host = standins.install()["grove.host"]
mode, metrics, tracing = json.loads(sys.argv[1])
if metrics:
    sys.modules["hostmetrics"] = types.ModuleType("hostmetrics")
if tracing:
    sys.modules["hosttracing"] = types.SimpleNamespace(Tracer=object)
opener = host.open_connection


def open_connection(endpoint, **options):
    connection = opener(endpoint, **options)
    connection.settings.update({"channel": "main", "quota": 3})
    return connection


host.open_connection = open_connection
import grove.birch, grove.hazel, grove.quince, grove.spruce, grove.zelkova

done = grove.birch.initialize("%s", mode, timeout=1.0, retries=2)
session = grove.spruce.HostSession.instance
runner = getattr(grove.hazel.BatchRunner, "instance", None)
client = getattr(grove.quince.ExchangeClient, "instance", None)
facts = {
    "done": done,
    "session": [session.mode, session.version, session.interactive],
    "runner": runner is not None and runner.host is session and session.handlers["batch.run"].__self__ is runner,
    "client": client is not None and client.session is session
              and session.handlers["exchange.result"].__self__ is client,
    "listening": session.listener is not None,
    "set_up": [[name, method] for name, method, _, _ in host.bridge.log],
}
attach = [entry for entry in host.bridge.log if entry[:2] == ("bridge", "attach")]
if attach:
    facts["attach"] = [attach[0][2] == (session.loop, "%s", "queue"), attach[0][3]]
del host.bridge.log[:]
grove.zelkova.get_shutdown_sequence()
grove.zelkova.run_shutdown()
facts["teardown"] = [[name, method] for name, method, _, _ in host.bridge.log]
facts["closed"] = [session.closed, grove.spruce.HostSession.instance is None, session.thread.is_alive()]
print(json.dumps(facts))
""" % (ENDPOINT, ENDPOINT)


@pytest.mark.parametrize("mode, metrics, tracing, set_up, teardown", [
    ("batch", False, False, ["attach"], ["detach"]),
    ("batch", True, False, ["attach", "start"], ["stop", "detach"]),
    ("batch", False, True, ["attach", "install"], ["uninstall", "detach"]),
    ("exchange", False, False, [], ["detach"]),
], ids=["batch", "batch with metrics", "batch with tracing", "exchange"])
def test_set_up_and_shutdown_across_the_modules(python, mode, metrics, tracing, set_up, teardown):
    printed, facts = run(python, SET_UP_AND_SHUT_DOWN, json.dumps([mode, metrics, tracing]))
    assert facts["done"] is True
    assert facts["session"] == [mode, "1", mode == "exchange"]
    # The mode's own sibling was made over the one session, its handlers in
    # the session's dispatch table; the other was not made.
    assert (facts["runner"], facts["client"]) == (mode == "batch", mode == "exchange")
    assert facts["listening"] is True
    components = {"attach": "bridge", "start": "metrics", "install": "tracer", "detach": "bridge",
                  "stop": "metrics", "uninstall": "tracer"}
    assert facts["set_up"] == [[components[method], method] for method in set_up]
    if mode == "batch":
        assert facts["attach"] == [True, {"timeout": 1.0, "retries": 2}]
    # zelkova reads birch's flags: what birch set up is what it takes down.
    assert facts["teardown"] == [[components[method], method] for method in teardown]
    assert facts["closed"] == [True, True, False]
    # Nothing failed on the way (zelkova reports a session or pool it could
    # not reach, its imports of them included).
    assert printed == ["initialized: Exchange mode"] * (mode == "exchange") + ["shutdown complete"]


# An exchange-mode session (birch), ilex set up through it (quince's
# exchange over spruce's connection, answered by the host), fir's elements
# made through ilex's replacement of hostlib.make, then tear-down and
# shutdown.
SERVED_ELEMENTS = """
import json
import standins
from standins.fir import Element
from standins.ilex import Server

installed = standins.install()
host, hostlib = installed["grove.host"], installed["hostlib"]
opener = host.open_connection


def open_connection(endpoint, **options):
    connection = opener(endpoint, **options)
    connection.settings.update({"channel": "main", "quota": 3, "max_amount": 10, "max_limit": 10})

    async def request(kind, *, args, options):
        connection.requests.append([kind, args, options])
        connection.feed(json.dumps({"type": "exchange.result", "payload": {"result": "granted"}}))

    connection.request = request
    return connection


class ElementServer(Server):
    # Serves each make() with a new element, numbered in order.
    def handle(self, args, kwargs):
        super().handle(args, kwargs)
        return Element(args[0], len(self.served) - 1)


servers = []


def make_server(settings):
    servers.append(ElementServer(settings))
    return servers[-1]


host.open_connection = open_connection
host.make_server = make_server
host_make = hostlib.make
import grove.birch, grove.fir, grove.ilex, grove.spruce, grove.zelkova

facts = {"initialized": grove.birch.initialize("%s", "exchange")}
[connection] = opener.opened
facts["set_up"] = grove.ilex.set_up("job", "%s", "exchange", 2, 5)
facts["requests"] = connection.requests
[server] = servers
facts["server"] = server.settings
served = grove.fir.Ensemble("element", count=2)
facts["served"] = [[element.arg, element.number, element in host_make.made] for element in served.elements]
facts["served_with"] = [[list(args), kwargs] for args, kwargs in server.served]
server.failure = ValueError("no capacity left")
fallen_back = grove.fir.Ensemble("plain")
facts["fallen_back"] = [[element.arg, element in host_make.made] for element in fallen_back.elements]
facts["notified"] = connection.notified
grove.ilex.tear_down()
facts["restored"] = hostlib.make is host_make
grove.zelkova.get_shutdown_sequence()
grove.zelkova.run_shutdown()
facts["closed"] = [connection.closed, grove.spruce.HostSession.instance is None]
print(json.dumps(facts))
""" % (ENDPOINT, ENDPOINT)


def test_elements_served_through_an_exchange_set_up(python):
    printed, facts = run(python, SERVED_ELEMENTS)
    settings = {"name": "job", "endpoint": ENDPOINT, "mode": "exchange"}
    assert facts["initialized"] is True and facts["set_up"] == settings
    # ilex's exchange reached the host through quince and the session, with
    # a kind that bounds the limit only (the amount comes back as the
    # limit); the host's answer came back through the session's listener
    # and went into the server's settings.
    assert facts["requests"] == [["exchange", {"limit": 5, "kind": "hostlib", "payload": settings},
                                  {"channel": "main"}]]
    extended = {**settings, "value": "granted", "amount": 5, "limit": 5}
    assert facts["server"] == extended
    # fir made its elements through ilex's replacement: served, not the host's.
    assert facts["served"] == [["element", 0, False], ["element", 1, False]]
    assert facts["served_with"] == [[["element"], extended], [["element"], extended]]
    # A serve that failed was told to the host through the session (the
    # type only), and the host's own factory made the element.
    assert facts["fallen_back"] == [["plain", True]]
    assert facts["notified"] == [["warning", "ilex", "ValueError", None]]
    assert facts["restored"] is True and facts["closed"] == [True, True]
    assert printed == ["initialized: Exchange mode", "exchange done: granted, total limit 5, total amount 5",
                       "ilex set up (amount 5, limit 5)",
                       "make: could not serve plain; falling back to the host's own", "ilex torn down",
                       "shutdown complete"]

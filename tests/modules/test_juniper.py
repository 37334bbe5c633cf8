"""grove.juniper: the hooks it installs on the host framework (the plugin
hooks, the worker's batch pipelines and background runner, the loader's
builders), install() and restore(), and the module's import."""
import __future__
import asyncio
import concurrent.futures
import copy
import gc
import importlib
import os
import signal
import sys
import threading
import time
import traceback
import types
import typing

import pytest

import grove
import grove.cedar
import grove.ulmo
import grove.viburnum

MODULE = "grove.juniper"
PackageError = grove.ulmo.PackageError
W = "_install_worker_hooks.<locals>."
L = "_install_loader_hooks.<locals>."
P = "_install_plugin_hooks.<locals>."
# The file name of every code object: the library's folder and juniper.py.
FILE = os.path.join(os.path.dirname(grove.__file__), "juniper.py")


# ---- helpers and fixtures ----

def load_juniper():
    sys.modules.pop(MODULE, None)
    return importlib.import_module(MODULE)


@pytest.fixture
def juniper(standins):
    """grove.juniper imported afresh over fresh stand-ins (its body reads
    grove.settings while it runs)."""
    module = load_juniper()
    yield module
    sys.modules.pop(MODULE, None)


@pytest.fixture
def host(standins):
    """The stand-ins, by their short names."""
    return types.SimpleNamespace(
        hostlib=standins["hostlib"], plugins=standins["hostlib.plugins"], runtime=standins["hostlib.runtime"],
        loader=standins["hostlib.loader"], errors=standins["hostlib.errors"], host=standins["grove.host"],
        settings=standins["grove.settings"])


@pytest.fixture
def printed(juniper, monkeypatch):
    """What juniper prints through cedar: (printer, text) pairs."""
    seen = []
    for name in ("print_info", "print_warning"):
        monkeypatch.setattr(juniper, name, lambda text, _name=name: seen.append((_name, text)))
    return seen


@pytest.fixture
def reports(monkeypatch):
    """viburnum's reports (the hooks are wrapped with report=True)."""
    seen = []
    for name in ("print_error", "print_warning"):
        monkeypatch.setattr(grove.viburnum, name, lambda *args: seen.append(args))
    return seen


@pytest.fixture
def installed(juniper, host, printed, reports):
    """juniper after install({"layout": "grid"})."""
    juniper.install({"layout": "grid"})
    printed.clear()
    return juniper


def frames(exc):
    """(line, code name) of each traceback entry of juniper's code, outermost first."""
    return [(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__)
            if t.filename == FILE]


def innermost_locals(exc):
    """The locals of the innermost juniper frame of a traceback."""
    tb, found = exc.__traceback__, None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == FILE:
            found = tb.tb_frame
        tb = tb.tb_next
    return found.f_locals


def closure(function):
    """A function's closure: free variable name -> content."""
    return dict(zip(function.__code__.co_freevars, (c.cell_contents for c in function.__closure__ or ())))


def cell(function, name):
    return function.__closure__[function.__code__.co_freevars.index(name)]


def nested(host):
    """The installed worker's nested functions by name."""
    worker = host.runtime.Worker
    apply, collect = worker.apply.__wrapped__, worker.collect.__wrapped__
    found = {**closure(apply), **closure(collect)}
    found["run_batch"] = closure(found["run_groups"])["run_batch"]
    return types.SimpleNamespace(apply=apply, collect=collect, **found)


def state(juniper):
    names = ["_installed", "_plugin_hooks_installed", "_worker_hooks_installed", "_loader_hooks_installed",
             "_plugin_saved", "_worker_saved", "_loader_saved", "_plugin_replaced", "_worker_replaced",
             "_loader_replaced"]
    return {name: getattr(juniper, name) for name in names}


AFTER_IMPORT = {"_installed": False, "_plugin_hooks_installed": False, "_worker_hooks_installed": False,
                "_loader_hooks_installed": False, "_plugin_saved": None, "_worker_saved": None,
                "_loader_saved": None, "_plugin_replaced": None, "_worker_replaced": None, "_loader_replaced": None}


def namespaces(host):
    """The own namespaces of the three classes juniper installs on."""
    return [dict(vars(cls)) for cls in (host.plugins.Plugin, host.runtime.Worker, host.loader.Loader)]


class Spec:
    def __init__(self, target, method, name):
        self.target, self.method, self.name = target, method, name


class Task:
    """A worker task: apply(result) -> 5 values, collect() -> 2 values,
    submit(result) -> 2 values."""

    def __init__(self, target=None, method="m", name="a", applied=None, collected=("collected", "state"),
                 submitted=("submitted", "state")):
        self.spec = Spec(target, method, name)
        self.applied, self.collected, self.submitted = applied, collected, submitted
        self.seen = []

    def apply(self, result):
        self.seen.append(("apply", result))
        return self.applied if self.applied is not None else (result, "out", True, False, {})

    def collect(self):
        self.seen.append(("collect",))
        return self.collected

    def submit(self, result):
        self.seen.append(("submit", result))
        return self.submitted


class Target:
    """What run_batch defers to: run(method, names, **options) is a
    coroutine giving {str(name): value}; `loop` (when given) is where it runs."""

    def __init__(self, loop=None, disabled=False, fail=None):
        if loop is not None:
            self.loop = loop
        if disabled:
            self.disabled = True
        self.fail = fail
        self.calls = []

    async def run(self, method, names, **options):
        self.calls.append((method, list(names), options, threading.current_thread().name))
        await asyncio.sleep(0)
        if self.fail is not None:
            raise self.fail
        return {str(name): f"{method}:{name}" for name in names}


def make_worker(host, tasks=(), **fields):
    """A Worker with its containers sized for `tasks`, made without
    running __init__ (which starts the runner once juniper is installed)."""
    worker = object.__new__(host.runtime.Worker)
    worker.tasks = list(tasks)
    for name in ("payloads", "outputs", "done", "states", "offsets", "limits"):
        setattr(worker, name, [None] * len(worker.tasks))
    worker.details = [{} for _ in worker.tasks]
    worker.records = []
    for name, value in fields.items():
        setattr(worker, name, value)
    return worker


@pytest.fixture
def workers(installed, host):
    """Makes started workers (Worker(), whose __init__ starts the runner)
    and stops them all afterwards."""
    made = []

    def make(tasks=(), **fields):
        worker = host.runtime.Worker()
        worker.tasks = list(tasks)
        for name in ("payloads", "outputs", "done", "states", "offsets", "limits"):
            setattr(worker, name, [None] * len(worker.tasks))
        worker.details = [{} for _ in worker.tasks]
        for name, value in fields.items():
            setattr(worker, name, value)
        made.append(worker)
        return worker

    yield make
    for worker in made:
        worker.stop()


def described(**entries):
    """A loader item whose named entries are `entries` (schema.names beside fields)."""
    return types.SimpleNamespace(schema=types.SimpleNamespace(names=list(entries)),
                                 fields=[types.SimpleNamespace(value=v) for v in entries.values()])


# ---- the module ----

def test_module_globals(juniper, host):
    assert juniper.__doc__ is None and juniper.__cached__ is None
    assert juniper.__spec__.origin == juniper.__file__ and juniper.__spec__.has_location is True
    assert juniper.annotations is __future__.annotations
    assert (juniper.Any, juniper.Callable, juniper.Dict, juniper.Optional) == (
        typing.Any, typing.Callable, typing.Dict, typing.Optional)
    assert juniper._copy is copy and juniper.asyncio is asyncio
    assert juniper.WORKER_COUNT is host.settings.WORKER_COUNT
    assert (juniper.print_info, juniper.print_warning) == (grove.cedar.print_info, grove.cedar.print_warning)
    assert juniper.handle_errors is grove.viburnum.handle_errors
    assert (juniper.GroveError, juniper.classify_error, juniper.PackageError) == (
        grove.ulmo.GroveError, grove.ulmo.classify_error, PackageError)
    assert state(juniper) == AFTER_IMPORT
    assert juniper._pending_tasks == set()
    assert type(juniper._install_lock) is type(threading.RLock())
    # Two functions, two copies of one annotations dictionary.
    assert juniper.install.__annotations__ == juniper._install_loader_hooks.__annotations__ == {
        "config": "Any", "return": "None"}
    assert juniper.install.__annotations__ is not juniper._install_loader_hooks.__annotations__
    assert (juniper.restore.__annotations__, juniper._install_plugin_hooks.__annotations__) == ({}, {})
    assert not host.plugins.Plugin.__dict__.keys() & {"collect", "submit", "apply"}


@pytest.fixture
def every_code(installed, host, monkeypatch):
    """Every function code object of juniper by first line, reached through
    what install() creates and through the frames of the functions that
    make the others while they run."""
    parts = nested(host)
    worker = host.runtime.Worker
    found = [installed.install, installed.restore, installed._install_plugin_hooks,
             installed._install_worker_hooks, installed._install_loader_hooks,
             host.plugins.Plugin.collect.__wrapped__, host.plugins.Plugin.submit.__wrapped__,
             host.plugins.Plugin.apply.__wrapped__, worker.start, worker.stop, worker.__init__.__wrapped__,
             worker.close.__wrapped__, host.loader.Loader.__init__, *vars(parts).values(),
             *closure(host.loader.Loader.__init__).values()]

    # The options_for functions that the runners hand to run_batch.
    for name in ("run_groups", "run_collect"):
        runner = getattr(parts, name)
        monkeypatch.setattr(cell(runner, "run_batch"), "cell_contents", lambda groups, options_for: found.append(
            options_for))
        runner(make_worker(host, loop=None), {})
    made = host.loader.Loader([types.SimpleNamespace()])
    found += [made.defer_during_init, made.builders[0]]
    # builder_for lives only while __init__ runs: its frame shows it.
    with pytest.raises(TypeError) as info:
        host.loader.Loader([described(hook="not callable")])
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    codes = [tb.tb_frame.f_code]

    runner = make_worker(host)
    runner.start()
    found.append(runner.thread._target)
    runner.stop()
    codes += [function.__code__ for function in found if type(function).__name__ == "compiled_function"]
    return {code.co_firstlineno: code for code in codes}


PLAIN, STAR = 0x1000003, 0x100000f
# first line -> flags, positional, keyword-only, name, qualified name
CODES = {
    23: (PLAIN, 0, 0, "_install_plugin_hooks", "_install_plugin_hooks"),
    39: (0x100000b, 1, 0, "collect", P + "collect"),
    61: (0x100000b, 2, 0, "submit", P + "submit"),
    83: (PLAIN, 2, 0, "apply", P + "apply"),
    120: (PLAIN, 0, 0, "_install_worker_hooks", "_install_worker_hooks"),
    135: (0x1000083, 2, 0, "run_batch", W + "run_batch"),
    202: (PLAIN, 1, 0, "group_entries", W + "group_entries"),
    217: (PLAIN, 2, 0, "run_groups", W + "run_groups"),
    219: (PLAIN, 1, 0, "options_for", W + "run_groups.<locals>.options_for"),
    236: (PLAIN, 2, 0, "write_back", W + "write_back"),
    262: (PLAIN, 1, 0, "apply", W + "apply"),
    278: (PLAIN, 1, 0, "group_ranges", W + "group_ranges"),
    301: (PLAIN, 2, 0, "run_collect", W + "run_collect"),
    303: (PLAIN, 1, 0, "options_for", W + "run_collect.<locals>.options_for"),
    318: (PLAIN, 2, 0, "submit", W + "submit"),
    331: (PLAIN, 1, 0, "collect", W + "collect"),
    350: (PLAIN, 1, 0, "start", W + "start"),
    357: (PLAIN, 1, 0, "run_loop", W + "start.<locals>.run_loop"),
    373: (PLAIN, 1, 1, "stop", W + "stop"),
    411: (STAR, 1, 0, "__init__", W + "__init__"),
    416: (STAR, 1, 0, "close", W + "close"),
    426: (PLAIN, 1, 0, "_install_loader_hooks", "_install_loader_hooks"),
    446: (PLAIN, 4, 0, "build_config", L + "build_config"),
    460: (PLAIN, 1, 0, "describe_source", L + "describe_source"),
    487: (STAR, 2, 0, "__init__", L + "__init__"),
    500: (PLAIN, 1, 0, "builder_for", L + "__init__.<locals>.builder_for"),
    527: (PLAIN, 0, 0, "build", L + "__init__.<locals>.builder_for.<locals>.build"),
    566: (PLAIN, 1, 0, "<lambda>", L + "__init__.<locals>.<lambda>"),
    574: (PLAIN, 1, 0, "install", "install"),
    594: (PLAIN, 0, 0, "restore", "restore"),
}


def test_code_objects(every_code, installed):
    assert sorted(every_code) == sorted(CODES)
    for line, code in every_code.items():
        assert (code.co_flags, code.co_argcount, code.co_kwonlyargcount, code.co_posonlyargcount, code.co_name,
                code.co_qualname) == (*CODES[line][:3], 0, *CODES[line][3:]), line
        assert (code.co_filename, code.co_firstlineno) == (installed.__file__, line)


def test_function_objects(installed, host):
    parts = nested(host)
    assert parts.run_batch.__annotations__ == {"groups": "Dict", "options_for": "Callable", "return": "Dict"}
    assert host.runtime.Worker.stop.__kwdefaults__ == {"timeout": 5.0}
    assert closure(host.loader.Loader.__init__)["build_config"].__defaults__ == (None, None)
    # The pipelines close over their stages, the runners over run_batch.
    assert closure(parts.apply) == {"group_entries": parts.group_entries, "run_groups": parts.run_groups,
                                    "write_back": parts.write_back}
    assert closure(parts.collect) == {"group_ranges": parts.group_ranges, "run_collect": parts.run_collect,
                                      "submit": parts.submit}
    assert closure(parts.run_groups) == closure(parts.run_collect) == {"run_batch": parts.run_batch,
                                                                       "timeout": 30.0}
    assert closure(parts.write_back) == {"deepcopy": copy.deepcopy}
    assert closure(host.plugins.Plugin.apply.__wrapped__) == {"hostlib": host.hostlib}
    assert (host.runtime.Worker.concurrency, host.runtime.Worker.start.__closure__[0].cell_contents) == (1, threading)


@pytest.mark.parametrize("count, expected", [(None, 1), (0, 1), ("", 1), (3, 3), ("4", 4), (-2, 1)])
def test_worker_count_settings(juniper, host, printed, count, expected):
    host.settings.WORKER_COUNT = count
    module = load_juniper()
    module.install({})
    assert host.runtime.Worker.concurrency == expected


def test_bad_worker_count_fails_at_its_line(juniper, host, printed):
    host.settings.WORKER_COUNT = "many"
    module = load_juniper()
    with pytest.raises(ValueError, match="invalid literal for int") as info:
        module.install({})
    assert frames(info.value) == [(587, "install"), (133, "_install_worker_hooks")]
    assert (module._worker_saved, module._worker_hooks_installed) == (None, False)


@pytest.mark.parametrize("provider, name, line", [
    ("typing", "Dict", 2),
    ("grove.settings", "WORKER_COUNT", 5),
    ("grove.cedar", "print_warning", 8),
    ("grove.viburnum", "handle_errors", 9),
    ("grove.ulmo", "PackageError", 10),
])
def test_import_fails_when_a_name_is_missing(juniper, monkeypatch, provider, name, line):
    code = juniper.install.__code__
    module = sys.modules[provider]
    monkeypatch.delattr(module, name)
    with pytest.raises(ImportError) as info:
        load_juniper()
    where = getattr(module, "__file__", "unknown location")
    assert str(info.value) == f"cannot import name {name!r} from {provider!r} ({where})"
    assert frames(info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules
    monkeypatch.undo()
    # A second import runs the body again with the code objects of the first.
    assert load_juniper().install.__code__ is code


@pytest.mark.parametrize("absent, line", [("copy", 3), ("asyncio", 4)])
def test_import_fails_when_a_module_is_absent(juniper, monkeypatch, absent, line):
    monkeypatch.setitem(sys.modules, absent, None)
    with pytest.raises(ImportError, match=f"import of {absent} halted") as info:
        load_juniper()
    assert frames(info.value) == [(line, "<module>")]
    assert MODULE not in sys.modules


# ---- install and restore ----

INSTALLED = {"_installed": True, "_plugin_hooks_installed": True, "_worker_hooks_installed": True,
             "_loader_hooks_installed": True}
SAID_INSTALLED = ("print_info", "grove hooks installed")
SAID_ALREADY = ("print_info", "grove hooks are already installed")
SAID_RESTORED = ("print_info", "grove hooks restored")


@pytest.mark.parametrize("steps, flags, said", [
    (["install"], INSTALLED, [SAID_INSTALLED]),
    (["install", "install"], INSTALLED, [SAID_INSTALLED, SAID_ALREADY]),
    (["restore"], {}, []),
    (["install", "restore"], {}, [SAID_INSTALLED, SAID_RESTORED]),
    (["install", "restore", "restore"], {}, [SAID_INSTALLED, SAID_RESTORED]),
    (["install", "restore", "install"], INSTALLED, [SAID_INSTALLED, SAID_RESTORED, SAID_INSTALLED]),
    (["install", "restore", "install", "restore"], {}, [SAID_INSTALLED, SAID_RESTORED] * 2),
])
def test_install_and_restore(juniper, host, printed, steps, flags, said):
    before = namespaces(host)
    for step in steps:
        assert (juniper.install({}) if step == "install" else juniper.restore()) is None
    assert printed == said
    now = state(juniper)
    assert {name: now[name] for name in INSTALLED} == INSTALLED if flags else now == AFTER_IMPORT
    plugin, worker, loader = namespaces(host)
    if flags:
        assert {"collect", "submit", "apply"} <= plugin.keys()
        assert {"apply", "collect", "concurrency", "start", "stop"} <= worker.keys()
        assert worker["__init__"].__wrapped__.__code__.co_firstlineno == 411
        assert loader["__init__"].__code__.co_firstlineno == 487
        assert (now["_plugin_saved"], now["_worker_saved"], now["_loader_saved"]) == (
            host.plugins.Plugin, host.runtime.Worker, host.loader.Loader)
    else:
        # Exactly what was there before: replaced values back, added ones gone.
        assert [plugin, worker, loader] == before


def test_install_order_and_partial_flags(juniper, host, printed, monkeypatch):
    calls = []
    for name in ("_install_plugin_hooks", "_install_worker_hooks", "_install_loader_hooks"):
        monkeypatch.setattr(juniper, name, lambda *args, _name=name: calls.append((_name, args)))
    juniper.install("config")
    # The stand-ins set no flags, so the loader's installer is not reached.
    assert calls == [("_install_plugin_hooks", ()), ("_install_worker_hooks", ())]
    assert juniper._installed is True and printed == [SAID_INSTALLED]
    calls.clear()
    juniper._installed = False
    for name in ("_plugin_hooks_installed", "_worker_hooks_installed", "_loader_hooks_installed"):
        setattr(juniper, name, True)
    juniper.install("config")
    assert calls == [] and juniper._installed is False
    juniper._loader_hooks_installed = False
    juniper.install("config")
    assert calls == [("_install_loader_hooks", ("config",))]


class Refusing(type):
    """A metaclass whose classes refuse to get the attributes in `refused`."""
    refused = set()

    def __setattr__(cls, name, value):
        if name in Refusing.refused:
            raise AttributeError(f"refused {name}")
        super().__setattr__(name, value)


@pytest.fixture
def refusing(host, monkeypatch):
    """The three host classes, remade with the Refusing metaclass."""
    monkeypatch.setattr(Refusing, "refused", set())
    for module, name in ((host.plugins, "Plugin"), (host.runtime, "Worker"), (host.loader, "Loader")):
        old = getattr(module, name)
        setattr(module, name, Refusing(name, (old,), {"__init__": old.__init__}))
    return Refusing.refused


@pytest.mark.parametrize("refused, line, installer, saved", [
    ("submit", 114, "_install_plugin_hooks", "_plugin_saved"),
    ("apply", 115, "_install_plugin_hooks", "_plugin_saved"),
    ("concurrency", 347, "_install_worker_hooks", "_worker_saved"),
    ("close", 421, "_install_worker_hooks", "_worker_saved"),
    ("__init__", 420, "_install_worker_hooks", "_worker_saved"),
])
def test_a_failed_installer_undoes_itself_and_retries(juniper, host, printed, reports, refusing, refused, line,
                                                      installer, saved):
    before = namespaces(host)
    refusing.add(refused)
    with pytest.raises(AttributeError, match=f"refused {refused}") as info:
        juniper.install({})
    assert frames(info.value)[-1] == (line, installer)
    # Nothing of the failed installer stays, and its guard is clear again.
    failed = {"_install_plugin_hooks": 0, "_install_worker_hooks": 1}[installer]
    assert namespaces(host)[failed] == before[failed]
    assert getattr(juniper, saved) is None and juniper._installed is False and printed == []
    refusing.clear()
    juniper.install({})
    assert state(juniper) | INSTALLED == state(juniper) and printed == [SAID_INSTALLED]
    juniper.restore()
    assert namespaces(host) == before and state(juniper) == AFTER_IMPORT


def test_a_failed_decorator_leaves_the_plugin_untouched(juniper, host, printed, monkeypatch):
    made = []

    def factory(**keywords):
        made.append(keywords)
        if len(made) == 2:
            raise LookupError("no policy")
        return lambda function: function
    monkeypatch.setattr(juniper, "handle_errors", factory)
    with pytest.raises(LookupError) as info:
        juniper.install({})
    assert frames(info.value) == [(585, "install"), (60, "_install_plugin_hooks")]
    assert made == [{"message": "plugin hook failed", "report": True}] * 2
    assert "collect" not in vars(host.plugins.Plugin) and juniper._plugin_saved is None
    monkeypatch.undo()
    juniper.install({})
    assert juniper._plugin_hooks_installed is True


def test_loader_installer_failure_at_its_last_line(juniper, host, printed, refusing, reports):
    juniper._install_plugin_hooks()
    juniper._install_worker_hooks()
    refusing.add("__init__")
    with pytest.raises(AttributeError, match="refused __init__") as info:
        juniper.install({})
    assert frames(info.value) == [(589, "install"), (570, "_install_loader_hooks")]
    assert (juniper._loader_hooks_installed, juniper._loader_saved, juniper._installed) == (False, None, False)
    refusing.clear()
    juniper.install({})
    assert juniper._loader_hooks_installed is True


def test_loader_installer_runs_once_under_its_lock(juniper, host, monkeypatch):
    # Reading loader.Loader lets other threads run; under the lock the others
    # wait, then find the installation done.
    reads = []
    real = host.loader

    class SlowLoader(types.ModuleType):
        @property
        def Loader(self):
            reads.append(threading.current_thread().name)
            time.sleep(0.02)
            return real.Loader
    slow = SlowLoader("hostlib.loader")
    slow.defer = real.defer
    monkeypatch.setattr(host.hostlib, "loader", slow)
    threads = [threading.Thread(target=juniper._install_loader_hooks, args=({},)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(reads) == 2 and len(set(reads)) == 1
    assert juniper._loader_hooks_installed is True and len(juniper._loader_replaced) == 1


# restore() reads the records of what the installers replaced from module
# globals, which Python code can rebind: a wrong type is refused.
NOT_RECORDS = "_worker_replaced holds (owner, name) or (owner, name, value) tuples, not "


@pytest.mark.parametrize("records, message", [
    (42, "_worker_replaced must be a list, not 'int'"),
    ("x", "_worker_replaced must be a list, not 'str'"),
    ((1,), "_worker_replaced must be a list, not 'tuple'"),
    ({}, "_worker_replaced must be a list, not 'dict'"),
    ([[1]], NOT_RECORDS + "'list'"),
    ([(1,)], NOT_RECORDS + "a 1-tuple"),
    ([(object, "x", 1, 2)], NOT_RECORDS + "a 4-tuple"),
])
def test_restore_refuses_records_of_another_type(installed, host, records, message):
    installed._worker_replaced = records
    with pytest.raises(TypeError) as info:
        installed.restore()
    assert str(info.value) == message
    assert frames(info.value) == [(606, "restore")]
    installed._worker_replaced = None
    installed.restore()
    assert installed._installed is False


def test_restore_walks_a_copy_of_the_records(installed, host):
    class Emptying(type):
        """Setting an attribute empties the records restore() walks."""
        def __setattr__(cls, name, value):
            installed._worker_replaced.clear()
            super().__setattr__(name, value)

    first, second = Emptying("First", (), {"a": "new a", "c": "added"}), Emptying("Second", (), {"b": "new b"})
    installed._worker_replaced = [(first, "a", "old " + "a"), (second, "b", "old " + "b"), (first, "c")]
    installed.restore()
    assert (first.a, second.b, hasattr(first, "c")) == ("old a", "old b", False)
    assert installed._worker_replaced is None


# ---- the plugin hooks ----

@pytest.fixture
def plugin(installed, host):
    plugin = host.plugins.Plugin()
    plugin.required = ("x", "y")
    return plugin


@pytest.mark.parametrize("hook, args, result, shift", [
    ("collect", (), "collected", 0),
    ("submit", (7,), ("submitted", 7), 22),
])
@pytest.mark.parametrize("flags, keywords, fault", [
    ({"enabled": True}, {"x": 1, "y": 2, "z": 3}, None),
    ({"enabled": False, "armed": True}, {"x": 1, "y": 2}, None),
    ({"enabled": False, "armed": False}, {"x": 1, "y": 2},
     (RuntimeError, "plugin is neither enabled nor armed", 47)),
    ({"enabled": True}, {"x": 1}, (ValueError, "missing required option 'y'", 56)),
    ({"enabled": True}, {"x": 1, "y": None}, (ValueError, "missing required option 'y'", 56)),
    ({"enabled": True, "required": (["x"],)}, {}, (TypeError, "unhashable type: 'list'", 54)),
    ({"enabled": True, "required": 5}, {}, (TypeError, "'int' object is not iterable", 53)),
])
def test_plugin_hooks(plugin, host, hook, args, result, shift, flags, keywords, fault):
    for name, value in flags.items():
        setattr(plugin, name, value)
    function = getattr(host.plugins.Plugin, hook).__wrapped__
    if fault is None:
        assert function(plugin, *args, **keywords) == result
        assert plugin.options == {"x": 1, "y": 2} and plugin.errors == [] and plugin.armed is False
        assert plugin.session.calls == [(hook, *args)]
        return
    kind, text, line = fault
    with pytest.raises(kind) as info:
        function(plugin, *args, **keywords)
    assert str(info.value) == text
    assert frames(info.value) == [(line + shift, hook)]
    # The flags are reset before the names are looked up.
    assert plugin.errors == ([] if line > 47 else None) and plugin.session.calls == []


def test_plugin_hooks_are_wrapped_by_the_error_policy(plugin, host, reports):
    plugin.enabled = False
    with pytest.raises(PackageError) as info:
        plugin.collect(x=1, y=2)
    assert "plugin hook failed" in info.value.message
    assert isinstance(info.value.__context__, RuntimeError) and reports


def test_plugin_apply_forwards_to_the_host(plugin, host):
    assert plugin.apply(5) == ("applied",)
    assert host.hostlib.apply_plugin.calls == [((plugin, 5), {})]


# ---- the pipelines' stages ----

def test_group_entries(installed, host):
    group = nested(host).group_entries
    t1, t2 = object(), object()
    worker = make_worker(host, [Task(t1, "m", "a"), Task(t2, "m", "b"), Task(t1, "m", "c"), Task(t1, "n", "d")],
                         payloads=["pa", "pb", "pc", "pd"])
    groups = group(worker)
    assert groups == {
        (t1, "m"): {"names": ["a", "c"], "payloads": ["pa", "pc"], "method": "m"},
        (t2, "m"): {"names": ["b"], "payloads": ["pb"], "method": "m"},
        (t1, "n"): {"names": ["d"], "payloads": ["pd"], "method": "n"},
    }
    # Every entry is a fresh copy: no list is shared between entries or calls.
    again = group(worker)
    lists = [entry[key] for g in (groups, again) for entry in g.values() for key in ("names", "payloads")]
    assert len({id(x) for x in lists}) == len(lists)
    assert group(make_worker(host)) == {}


def test_group_entries_fails_at_the_line_of_the_fault(installed, host):
    group = nested(host).group_entries
    worker = make_worker(host, [Task(name="a"), Task(name="b")], payloads=["pa"])
    with pytest.raises(IndexError) as info:
        group(worker)
    assert frames(info.value) == [(207, "group_entries")]
    seen = innermost_locals(info.value)
    assert (seen["index"], seen["task"]) == (1, worker.tasks[1]) and "payload" in seen


class Twice:
    """A sequence whose item access gives a new value each time."""

    def __init__(self):
        self.reads = 0

    def __getitem__(self, index):
        self.reads += 1
        return self.reads


def test_group_ranges_keeps_what_it_built_before_a_failure(installed, host):
    group = nested(host).group_ranges
    t = object()
    twice = Twice()
    worker = make_worker(host, [Task(t, "m", "a"), Task(t, "m", "b"), Task(t, "k", "c")],
                         offsets=[5, None, 7], limits=[10, 20])
    worker.offsets = [5, None, 7]
    assert group(worker) == {
        (t, "m"): {"names": ["a", "b"], "offset": [5, None], "limit": [10, 20], "method": "m"},
        # The third pass ran up to the limit it could not find.
        (t, "k"): {"names": ["c"], "offset": [7], "limit": [], "method": "k"},
    }
    worker = make_worker(host, [Task(t, "m", "a")], offsets=twice, limits=[1])
    assert group(worker)[(t, "m")]["offset"] == [2]
    assert group(make_worker(host)) == {}


def test_group_ranges_lets_base_exceptions_through(installed, host):
    class Interrupting:
        @property
        def spec(self):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt) as info:
        nested(host).group_ranges(make_worker(host, [Interrupting()]))
    assert frames(info.value) == [(283, "group_ranges")]


@pytest.mark.parametrize("ok, failed, done, retry", [
    (True, False, True, False),
    (False, True, True, True),
    (1, 2, 1, False),
    (0, 0, 0, 0),
    ("", None, None, None),
    (0, [], [], []),
])
def test_write_back(installed, host, ok, failed, done, retry):
    detail = {}
    task = Task(name="a", applied=("value", "out", ok, failed, detail), collected=("again", "st"))
    worker = make_worker(host, [task])
    summary, outputs, done_copy, details = nested(host).write_back(worker, {"a": "result"})
    assert task.seen[0] == ("apply", "result")
    assert worker.outputs == ["out"] and worker.done == [done] and worker.details == [detail]
    assert detail["retry"] == retry and type(detail["retry"]) is type(retry)
    if done:
        assert detail["value"] == "value" and task.seen[1:] == [("collect",)]
        assert worker.states == ["st"] and worker.records == [(0, "again")]
    else:
        assert "value" not in detail and len(task.seen) == 1 and worker.records == [(0, "value")]
    assert summary == worker.records
    assert (outputs, done_copy, details) == (worker.outputs, worker.done, worker.details)
    assert outputs is not worker.outputs and details[0] is not detail


def test_write_back_errors(installed, host):
    write_back = nested(host).write_back
    assert write_back(make_worker(host), {}) == ([], [], [], [])
    worker = make_worker(host, [Task(name="a", applied=(1, 2, 3, 4))])
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 5, got 4\)") as info:
        write_back(worker, {})
    assert frames(info.value) == [(243, "write_back")]
    assert worker.outputs == [None]
    task = Task(name="a", collected=(1, 2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)") as info:
        write_back(make_worker(host, [task]), {"a": 5})
    assert frames(info.value) == [(251, "write_back")]


def test_submit(installed, host):
    submit = nested(host).submit
    tasks = [Task(name="a", submitted=("va", "sa")), Task(name="b", submitted=("vb", "sb"))]
    worker = make_worker(host, tasks)
    assert submit(worker, {"a": 1}) == [(0, "va"), (1, "vb"), "flush", "seal"]
    assert [t.seen for t in tasks] == [[("submit", 1)], [("submit", {})]]
    assert worker.states == ["sa", "sb"]
    assert submit(make_worker(host), {}) == ["flush", "seal"]
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)") as info:
        submit(make_worker(host, [Task(submitted=(1, 2, 3))]), {})
    assert frames(info.value) == [(322, "submit")]


def test_pipeline_stage_failures_name_their_stage(installed, host):
    worker = make_worker(host, [Task()], payloads=[])
    with pytest.raises(IndexError) as info:
        nested(host).apply(worker)
    assert frames(info.value) == [(265, "apply"), (207, "group_entries")]


# ---- run_batch and the background runner ----

def test_pipelines_end_to_end(workers, host, printed):
    elsewhere = workers()
    here, off, failing = Target(), Target(disabled=True), Target(fail=ValueError("bad target"))
    remote = Target(loop=elsewhere.loop)
    tasks = [Task(remote, "m", "a"), Task(here, "m", "b"), Task(off, "m", "c"), Task(remote, "m", "d"),
             Task(failing, "m", "e"), Task(None, "m", "f")]
    worker = workers(tasks, payloads=["pa", "pb", "pc", "pd", "pe", "pf"])
    summary, outputs, done, details = worker.apply()
    got = {t.spec.name: t.seen[0][1] for t in tasks}
    assert (got["a"], got["b"], got["d"]) == ("m:a", "m:b", "m:d")
    for name in ("c", "f"):
        assert type(got[name]) is RuntimeError and str(got[name]) == "target unavailable"
    assert type(got["e"]) is ValueError and str(got["e"]) == "bad target"
    # Each target ran where its loop is: remote on the other runner's thread,
    # the others on this worker's own loop (the runner thread).
    assert remote.calls == [("m", ["a", "d"], {"mode": "apply", "payloads": ["pa", "pd"]}, "grove-juniper-worker")]
    assert here.calls[0][:3] == ("m", ["b"], {"mode": "apply", "payloads": ["pb"]})
    assert installed_tasks_done()
    assert printed == []
    # The collect pipeline hands over offsets and limits.
    worker.offsets, worker.limits = [1, 2, 3, 4, 5, 6], [10, 20, 30, 40, 50, 60]
    worker.collect()
    assert remote.calls[-1][:3] == ("m", ["a", "d"], {"mode": "collect", "offset": [1, 4], "limit": [10, 40]})


def installed_tasks_done():
    return sys.modules[MODULE]._pending_tasks == set()


# A batch that cannot be scheduled leaves its run_batch coroutine unawaited:
# dropping it warns, as it would in Python.
NEVER_AWAITED = r"coroutine '_install_worker_hooks.<locals>.run_batch' was never awaited"


def test_a_batch_that_cannot_run_is_reported(installed, host, printed):
    worker = make_worker(host, [Task(Target(), "m", "a")], payloads=["p"], loop=None)
    with pytest.warns(RuntimeWarning, match=NEVER_AWAITED):
        nested(host).apply(worker)
    assert worker.tasks[0].seen[0] == ("apply", {})
    assert printed == [("print_warning",
                        "batch run failed: AttributeError(\"'NoneType' object has no attribute "
                        "'call_soon_threadsafe'\")")]


def test_a_package_error_reaches_the_caller_unchanged(installed, host, printed):
    error = PackageError("C", "cat", "detail", "message")

    class Loop:
        def call_soon_threadsafe(self, callback, *args):
            raise error
    worker = make_worker(host, [Task(Target())], payloads=["p"], loop=Loop())
    with pytest.raises(PackageError) as info:
        nested(host).run_groups(worker, {})
    assert info.value is error
    # raise exc: the traceback it had, and no entry for the raise line.
    assert frames(info.value) == [(223, "run_groups")]
    assert printed == []
    # The coroutine lives on in the frames of the error's traceback (which
    # the fake loop's cell of `error` keeps in a cycle) until they go.
    with pytest.warns(RuntimeWarning, match=NEVER_AWAITED):
        error.__traceback__ = None
        del info
        gc.collect()


class BadRepr(Exception):
    def __repr__(self):
        raise ValueError("no repr")


class RefusingLoop:
    """A worker's loop that refuses every callback with `error`."""

    def __init__(self, error):
        self.error = error

    def call_soon_threadsafe(self, callback, *args):
        raise self.error


# The report of a failed batch or gather is printed and the result is {}
# (the results so far for a gather); a report that cannot be made, its text
# or its printing, changes neither.
@pytest.mark.parametrize("stage", ["run_groups", "run_collect", "run_batch"])
@pytest.mark.parametrize("fault", ["repr", "print_warning"])
def test_a_failing_report_changes_no_result(installed, host, monkeypatch, stage, fault):
    error = BadRepr() if fault == "repr" else OSError("down")
    if fault == "print_warning":
        def print_warning(text):
            raise RuntimeError("no console")
        monkeypatch.setattr(installed, "print_warning", print_warning)
    if stage == "run_batch":
        async def failing_gather(*futures, **keywords):
            for future in futures:
                future.cancel()
            raise error
        monkeypatch.setattr(asyncio, "gather", failing_gather)
        results = drive(nested(host).run_batch({(None, "m"): {"names": ["x"]}, (Target(), "m"): {"names": ["y"]}},
                                               lambda entry: {}))
        assert list(results) == ["x"]
        return
    worker = make_worker(host, [Task(Target())], payloads=["p"], loop=RefusingLoop(error))
    with pytest.warns(RuntimeWarning, match=NEVER_AWAITED):
        assert getattr(nested(host), stage)(worker, {}) == {}
        error.__traceback__ = None
        gc.collect()


def drive(coro):
    """Runs a coroutine to its end on a fresh loop."""
    return asyncio.run(coro)


def test_run_batch_without_deferred_work(installed, host):
    run_batch = nested(host).run_batch
    assert drive(run_batch({}, None)) == {}
    results = drive(run_batch({(None, "m"): {"names": ["a", "b"]}, (Target(disabled=True), "m"): {"names": ["c"]}},
                              None))
    assert sorted(results) == ["a", "b", "c"]
    assert len({id(e) for e in results.values()}) == 3
    assert all(type(e) is RuntimeError and e.args == ("target unavailable",) for e in results.values())


def test_run_batch_runs_targets_without_a_loop_as_tasks(installed, host):
    run_batch = nested(host).run_batch
    target = Target()
    options = lambda entry: {"extra": entry["names"][0]}
    results = drive(run_batch({(target, "m"): {"names": [1, 2]}}, options))
    assert results == {1: "m:1", 2: "m:2"}
    assert target.calls[0][:3] == ("m", [1, 2], {"extra": 1})
    assert installed._pending_tasks == set()


def test_run_batch_reports_a_failed_gather_once(installed, host, printed, monkeypatch):
    run_batch = nested(host).run_batch

    async def failing_gather(*futures, **keywords):
        for future in futures:
            future.cancel()
        raise OSError("gather broke")
    monkeypatch.setattr(asyncio, "gather", failing_gather)
    results = drive(run_batch({(None, "m"): {"names": ["x"]}, (Target(), "m"): {"names": ["y"]}}, lambda e: {}))
    assert list(results) == ["x"]
    assert printed == [("print_warning", "deferred batch failed: OSError('gather broke')")]


def test_run_batch_cancels_what_it_scheduled_when_it_fails(installed, host):
    run_batch = nested(host).run_batch
    started = []

    class Slow(Target):
        async def run(self, method, names, **options):
            started.append(asyncio.current_task())
            await asyncio.sleep(10)

    class Broken:
        def run(self, method, names, **options):
            raise LookupError("no run")

    async def main():
        with pytest.raises(LookupError) as info:
            await run_batch({(Slow(), "m"): {"names": ["a"]}, (Broken(), "m"): {"names": ["b"]}}, lambda e: {})
        (task,) = installed._pending_tasks
        await asyncio.sleep(0)
        return info.value, task
    error, task = drive(main())
    assert frames(error) == [(165, "run_batch")]
    # The task made for the first target was cancelled before it ran.
    assert task.cancelled() and started == [] and installed._pending_tasks == set()


def test_run_batch_unpacking_errors(installed, host):
    run_batch = nested(host).run_batch
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)") as info:
        drive(run_batch({("only",): {"names": []}}, None))
    assert frames(info.value) == [(148, "run_batch")]


def test_stop_rows(installed, host, printed):
    worker = make_worker(host)
    assert worker.stop() is None and not hasattr(worker, "loop")
    worker.start()
    loop, thread = worker.loop, worker.thread
    assert thread.is_alive() and thread.name == "grove-juniper-worker" and thread.daemon
    worker.start()
    assert worker.loop is loop
    # A runner busy past the timeout is reported and kept.
    loop.call_soon_threadsafe(time.sleep, 0.5)
    worker.stop(timeout=0.05)
    assert printed == [("print_warning", "background runner did not stop in time; it is kept")]
    assert (worker.loop, worker.thread) == (loop, thread)
    worker.stop()
    assert (worker.loop, worker.thread) == (None, None)
    assert loop.is_closed() and not thread.is_alive()
    worker.stop()
    # Started again after a stop.
    worker.start()
    assert worker.loop is not loop
    worker.stop()


def test_stop_reaches_a_loop_that_does_not_run_yet(installed, host, printed):
    worker = make_worker(host)
    gate = threading.Event()
    worker.loop = asyncio.new_event_loop()
    worker.thread = threading.Thread(target=lambda: (gate.wait(), worker.loop.run_forever()))
    worker.thread.start()
    loop = worker.loop
    worker.stop(timeout=0.05)
    assert len(printed) == 1 and not loop.is_closed()
    gate.set()
    worker.stop()
    assert loop.is_closed() and worker.loop is None


def test_stop_on_the_runners_own_thread_is_refused(installed, host, printed):
    worker = make_worker(host)
    worker.start()
    loop, thread = worker.loop, worker.thread
    outcome = concurrent.futures.Future()

    def on_the_loop():
        try:
            worker.stop()
        except BaseException as exc:
            outcome.set_result(exc)
        else:
            outcome.set_result(None)
    loop.call_soon_threadsafe(on_the_loop)
    error = outcome.result(5)
    assert type(error) is RuntimeError
    assert str(error) == "stop() would wait for the runner's own thread: call it from another thread"
    assert frames(error) == [(392, "stop")]
    # Nothing was stopped: the runner still runs its loop, and stops when asked from elsewhere.
    assert asyncio.run_coroutine_threadsafe(asyncio.sleep(0, "ran"), loop).result(5) == "ran"
    assert (worker.loop, worker.thread) == (loop, thread) and printed == []
    worker.stop()
    assert loop.is_closed() and not thread.is_alive() and worker.loop is None


def test_a_failed_start_leaves_the_worker_idle(installed, host, monkeypatch):
    made = []
    real = asyncio.new_event_loop
    monkeypatch.setattr(asyncio, "new_event_loop", lambda: made.append(real()) or made[-1])

    def refuse(self):
        raise RuntimeError("can't start new thread")
    monkeypatch.setattr(threading.Thread, "start", refuse)
    worker = make_worker(host)
    with pytest.raises(RuntimeError, match="can't start new thread") as info:
        worker.start()
    assert frames(info.value) == [(367, "start")]
    assert (worker.loop, worker.thread) == (None, None) and made[0].is_closed()
    monkeypatch.undo()
    worker.start()
    assert worker.thread.is_alive()
    worker.stop()


def test_worker_init_and_close_wrap_the_originals(installed, host):
    worker = host.runtime.Worker(1, key=2)
    assert worker.init_args == ((1,), {"key": 2})
    assert worker.thread.is_alive()
    thread = worker.thread
    worker.close()
    assert worker.closed == 1 and not thread.is_alive() and worker.loop is None


# ---- the loader's builders ----

@pytest.fixture
def loader(installed, host, tmp_path):
    """Makes a Loader over items; its builders are juniper's build functions."""
    def make(*items, **config):
        installed.restore()
        installed.install({"layout": "grid", **config})
        return host.loader.Loader(list(items), "extra", flag=True)
    return make


def test_loader_builds_from_item_zero(loader, host, tmp_path):
    hook_calls = []

    def hook(builder, **options):
        hook_calls.append(options)
        return ("hooked", builder)
    host.hostlib.resolve.registry["svc"] = types.SimpleNamespace(factory=copy.copy)
    item = described(source="svc", directory=str(tmp_path / "out"), base=10, offset=5,
                     plugin_options={"mode": "x"}, hook=hook, hook_options={"k": 1}, unknown=3)
    made = loader(item, described(directory="ignored"), extra=1)
    assert made.args == (("extra",), {"flag": True})
    assert made.defer_during_init(lambda: "now") == "now" and host.loader.defer is not made.defer_during_init
    first, second = made.builders
    tag, plugin = second()
    assert tag == "hooked" and hook_calls == [{"k": 1}]
    assert plugin.init_options == {"path": str(tmp_path / "out" / "11"), "mode": "x"}
    assert (tmp_path / "out").is_dir()
    builder = plugin.builder
    assert builder.config == {"layout": "grid", "extra": 1, "row": 0, "column": 1, "span": 2, "index": 1,
                              "attempt": 0, "source": "svc", "factory": "copy.copy", "version": 1, "parent": None,
                              "cursor": None, "debug": False}
    assert builder.cursor.offsets == [16]
    assert host.host.layout.selected == ["grid"]
    # Every call builds anew from the same cells.
    assert first()[1].builder is not first()[1].builder


def test_loader_item_without_entries(loader, host):
    made = loader(types.SimpleNamespace())
    plugin = made.builders[0]()
    assert (plugin.init_options, plugin.builder.cursor.offsets) == ({"path": None}, [])
    assert plugin.builder.config["source"] is None and plugin.builder.config["index"] == 0


@pytest.mark.parametrize("source, registered, expected", [
    ("svc", types.SimpleNamespace(factory=copy.deepcopy), ("svc", "copy.deepcopy")),
    ("svc", types.SimpleNamespace(factory="plain"), ("svc", "plain")),
    ("missing", None, ("missing", None)),
    (42, None, (None, None)),
    ("", None, ("", None)),
])
def test_describe_source(installed, host, source, registered, expected):
    if registered is not None:
        host.hostlib.resolve.registry["svc"] = registered
    describe = closure(host.loader.Loader.__init__)["describe_source"]
    assert describe(described(other=1, source=source, later="x")) == expected
    assert describe(types.SimpleNamespace()) == (None, None)


class Offset:
    """A base whose sum with the index is a given text."""

    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        return self.text


@pytest.mark.parametrize("part, inside", [
    ("7", True), ("name", True),
    ("..", False), (".", False), ("", False), ("../elsewhere", False), ("a/b", False), ("/etc", False),
])
def test_build_path_stays_inside_its_directory(loader, host, tmp_path, part, inside):
    directory = str(tmp_path / "out")
    made = loader(described(directory=directory, base=Offset(part)))
    if inside:
        assert made.builders[0]().init_options == {"path": os.path.join(directory, part)}
        return
    with pytest.raises(ValueError) as info:
        made.builders[0]()
    assert str(info.value) == f"{part!r} is not a plain name inside {directory!r}"
    assert frames(info.value) == [(547, "build")]
    assert not (tmp_path / "out").exists()


def test_build_refuses_a_hook_that_is_not_callable(loader, host):
    with pytest.raises(TypeError, match="'str' object is not callable") as info:
        loader(described(hook="os.system"))
    assert frames(info.value) == [(563, "__init__"), (522, "builder_for")]


def test_build_keyword_rules(loader, host):
    made = loader(described(plugin_options={"path": "elsewhere"}))
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'path'") as info:
        made.builders[0]()
    assert frames(info.value) == [(553, "build")]
    made = loader(described(plugin_options=[1]))
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not list"):
        made.builders[0]()


def test_loader_defer_is_put_back_when_init_raises(installed, host, monkeypatch):
    original = host.loader.defer

    def failing(self, builders, *args, **kwargs):
        assert host.loader.defer is not original
        raise OSError("init failed")
    monkeypatch.setattr(cell(host.loader.Loader.__init__, "original_init"), "cell_contents", failing)
    with pytest.raises(OSError) as info:
        host.loader.Loader([types.SimpleNamespace()])
    assert frames(info.value) == [(567, "__init__")]
    assert host.loader.defer is original


def test_loader_needs_a_first_item(installed, host):
    with pytest.raises(IndexError) as info:
        host.loader.Loader([])
    assert frames(info.value) == [(488, "__init__")]


def test_failing_hard_import_of_os_aborts(python):
    code = """
import sys, types
import standins; standins.install()
import grove.juniper as juniper
juniper.install({})
hostlib = sys.modules["hostlib"]
made = hostlib.loader.Loader([types.SimpleNamespace()])
sys.modules["os"] = None
made.builders[0]()
print("built")
"""
    result = python(code)
    assert result.returncode == -signal.SIGABRT, result.stderr
    assert "IMPORT_HARD_OS : \"Unexpected failure of hard import of 'os'\"\n" in result.stderr
    assert "built" not in result.stdout


# ---- reference counts ----

def test_no_leak(juniper, host, monkeypatch, no_leak, tmp_path):
    for name in ("print_info", "print_warning"):
        monkeypatch.setattr(juniper, name, lambda text: None)

    def cycle():
        juniper.install({})
        juniper.restore()
    no_leak(cycle)
    juniper.install({"layout": "grid"})
    parts = nested(host)
    t = Target()
    worker = make_worker(host, [Task(t, "m", "a"), Task(t, "m", "b")], payloads=[1, 2], offsets=[1, 2],
                         limits=[3, 4])

    def clean(action):
        """The action, then what the stand-ins recorded is dropped."""
        def run():
            action()
            worker.records.clear()
            t.calls.clear()
            for task in worker.tasks:
                task.seen.clear()
        return run
    no_leak(clean(lambda: parts.write_back(worker, {"a": 1})))
    no_leak(clean(lambda: parts.submit(worker, {"b": 1})))
    no_leak(clean(lambda: parts.group_ranges(worker)))
    no_leak(clean(lambda: drive(parts.run_batch(parts.group_entries(worker), lambda e: {"mode": "x"}))))
    made = host.loader.Loader([described(directory=str(tmp_path), base=1, offset=2, plugin_options={"a": 1})])
    no_leak(made.builders[0])
    worker.start()
    no_leak(clean(worker.apply), rounds=20)
    worker.stop()

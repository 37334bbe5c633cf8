"""`except ... as name` in the modules: when an exception leaves the
clause, the frame's locals in its traceback no longer hold the name (the
interpreter unbinds it before the exception passes on)."""
import asyncio
import gc
import importlib
import sys
import types
import warnings

import pytest

import grove
from modules.reimport import put_back
from runtime.twins import drive


@pytest.fixture
def load(standins):
    """Imports grove.<name> anew over the stand-ins; the modules loaded
    before come back afterwards."""
    saved = {}

    def load(name):
        full = f"grove.{name}"
        saved.setdefault(full, sys.modules.get(full))
        sys.modules.pop(full, None)
        return importlib.import_module(full)

    yield load
    for full, module in saved.items():
        put_back(full, module)


def refuse(*args, **kwargs):
    raise LookupError("refused")


class Interrupted(BaseException):
    pass


def interrupt(*args, **kwargs):
    raise Interrupted("interrupted")


def closure(function):
    return dict(zip(function.__code__.co_freevars, (c.cell_contents for c in function.__closure__ or ())))


async def failing(error):
    raise error


# ---- the sites: each makes a step inside the clause fail and returns
# ---- what escaped

def ilex_fallback(load, standins, monkeypatch, saved, call):
    ilex = load("ilex")
    hostlib = standins["hostlib"]
    hostlib.make = standins["grove.host"].make_server  # any truthy factory
    session = types.SimpleNamespace(send=lambda *args: None)
    ilex.HostSession = types.SimpleNamespace(get_instance=lambda endpoint: session)
    ilex.print_error = lambda text: None
    settings = {"name": "job", "endpoint": "wss://e", "mode": "batch", "value": "v", "amount": 2, "limit": 9}
    ilex._server = standins["grove.host"].make_server(settings)
    ilex.install_replacements(settings)
    ilex._server.failure = ValueError("not served")
    setattr(ilex, saved, None)  # the fallback calls None
    with pytest.raises(TypeError) as info:
        call(hostlib)
    return info.value


def viburnum_wrapper(load, standins, monkeypatch, asynchronous):
    viburnum = sys.modules["grove.viburnum"]
    for name in ("print_error", "print_warning"):
        monkeypatch.setattr(viburnum, name, lambda *args: None)

    def plain():
        raise ValueError("plain")

    async def coroutine():
        raise ValueError("coroutine")

    wrapped = viburnum.handle_errors(coroutine if asynchronous else plain)
    with pytest.raises(grove.ulmo.PackageError) as info:
        drive(wrapped()) if asynchronous else wrapped()
    return info.value


def yew_guarded(load, standins, monkeypatch):
    yew = load("yew")

    async def on_error(name, text):
        raise RuntimeError("handler")

    with pytest.raises(RuntimeError) as info:
        drive(yew.guarded(failing(ValueError("bad")), on_error=on_error))
    return info.value


def dogwood_session(dogwood, standins, limit):
    async def opener():
        return standins["grove.host"].FirstKindHandle([])

    policy = dogwood.BackoffPolicy(max_attempts=limit, base_delay=1.0, max_delay=4.0, jitter=0.0)
    return dogwood.HandleSession(opener=opener, policy=policy)


def dogwood_call_with_retry(load, standins, monkeypatch):
    dogwood = load("dogwood")
    s = dogwood_session(dogwood, standins, limit=1)

    async def func(handle):
        raise ConnectionError("down")

    with pytest.raises(RuntimeError) as info:
        drive(s.call_with_retry(func))
    return info.value


def dogwood_open_handle(load, standins, monkeypatch):
    dogwood = load("dogwood")
    s = dogwood_session(dogwood, standins, limit=3)
    s.opener = lambda: failing(OSError("no"))
    s.policy = types.SimpleNamespace(max_attempts=3, jittered_delay=refuse)
    with pytest.raises(LookupError) as info:
        drive(s.open_handle())
    return info.value


def installed_juniper(load, standins, monkeypatch):
    juniper = load("juniper")
    for name in ("print_warning", "print_error"):
        monkeypatch.setattr(grove.viburnum, name, lambda *args: None)
    monkeypatch.setattr(juniper, "print_info", lambda text: None)
    juniper.install({"layout": "grid"})
    # (An Exception of the report is dropped; an interruption passes on.)
    monkeypatch.setattr(juniper, "print_warning", interrupt)
    return juniper, standins["hostlib.runtime"].Worker


def juniper_runner(load, standins, monkeypatch, pipeline, runner):
    juniper, worker_class = installed_juniper(load, standins, monkeypatch)
    run = closure(getattr(worker_class, pipeline).__wrapped__)[runner]
    worker = object.__new__(worker_class)
    worker.loop = None  # run_coroutine_threadsafe fails: the clause reports it
    with pytest.raises(Interrupted) as info:
        run(worker, {})
    return info.value


def juniper_run_batch(load, standins, monkeypatch):
    juniper, worker_class = installed_juniper(load, standins, monkeypatch)
    run_batch = closure(closure(worker_class.apply.__wrapped__)["run_groups"])["run_batch"]

    class Target:
        async def run(self, method, names, **options):
            return {}

    async def gather(*futures, **keywords):
        for future in futures:
            future.cancel()
        raise OSError("gather broke")

    monkeypatch.setattr(asyncio, "gather", gather)
    with pytest.raises(Interrupted) as info:
        asyncio.run(run_batch({(Target(), "m"): {"names": ["y"]}}, lambda entry: {}))
    return info.value


SITES = [
    # the case, the frame that failed in the clause, the name the clause bound
    pytest.param(lambda *a: ilex_fallback(*a, "_saved_make", lambda h: h.make("a")), "served_make", "exc",
                 id="ilex-served_make"),
    pytest.param(lambda *a: ilex_fallback(*a, "_saved_make_pair", lambda h: h.make_pair("a", "b")), "served_pair",
                 "exc", id="ilex-served_pair"),
    pytest.param(lambda *a: viburnum_wrapper(*a, False), "wrapper", "exc", id="viburnum-wrapper"),
    pytest.param(lambda *a: viburnum_wrapper(*a, True), "async_wrapper", "exc", id="viburnum-async_wrapper"),
    pytest.param(yew_guarded, "guarded", "error", id="yew-guarded"),
    pytest.param(dogwood_call_with_retry, "call_with_retry", "error", id="dogwood-call_with_retry"),
    pytest.param(dogwood_open_handle, "open_handle", "error", id="dogwood-open_handle"),
    pytest.param(lambda *a: juniper_runner(*a, "apply", "run_groups"), "run_groups", "failure",
                 id="juniper-run_groups"),
    pytest.param(lambda *a: juniper_runner(*a, "collect", "run_collect"), "run_collect", "failure",
                 id="juniper-run_collect"),
    pytest.param(juniper_run_batch, "run_batch", "exc", id="juniper-run_batch"),
]


@pytest.mark.parametrize("case, function, name", SITES)
def test_the_name_is_unbound_in_the_traceback(load, standins, monkeypatch, case, function, name):
    # (juniper's runners leave their batch coroutine unawaited in the
    # frames of the traceback, until it goes.)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        exc = case(load, standins, monkeypatch)
        tb = exc.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_name != function:
            tb = tb.tb_next
        assert tb is not None, f"no frame of {function}"
        assert name in tb.tb_frame.f_code.co_varnames
        assert name not in tb.tb_frame.f_locals
        del exc, tb
        gc.collect()

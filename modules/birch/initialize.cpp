// initialize(): the package's one-time set-up, its guarded steps for each
// mode, and the record of its outcome for the calls that come while it
// runs and after.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace birch {

using namespace grove;

namespace {

namespace slot = slots::initialize;

// What a call that finds the flag set returns: while the run goes on
// (_outcome None) False at once, to the running thread's own re-entrant
// call and to a call from any other thread alike: no success before there
// is one, and no wait (the run may itself be waiting for that thread).
// Then the run's outcome; True when the flag was set without a run.
Ref outcome_of_run(Frame& f) {
    Ref outcome = TRY(load_global(f, K::outcome));
    if (outcome.get() == Py_None) return Ref::boolean(false);
    return outcome;
}

// _outcome = None; _initialized = True
int begin_run(Frame& f) {
    CHECK(store_global(f, K::outcome, Py_None));
    CHECK(store_global(f, K::initialized, Py_True));
    return 0;
}

// _outcome = <outcome>
int end_run(Frame& f, bool outcome) { return store_global(f, K::outcome, outcome ? Py_True : Py_False); }

// report_error(<error class>()) at `line`: the failure told on the console.
int signal(Frame& f, int line, int error) {
    f.line(line);
    Ref cls = TRY(load_local(f, error));
    Ref exc = TRY(call(cls));
    Ref report_error = TRY(load_local(f, slot::report_error));
    Ref done = TRY(call(report_error, exc.get()));
    return 0;
}

// session.send(f"{mode} set-up", "failed", text=<text()>): the call at
// `line`, its kind built at the next line, the text where text() says.
template <typename Text>
int report_setup(Frame& f, int line, Text&& text) {
    f.line(line);
    Ref send = TRY(getattr(f[slot::session], K::send));
    f.line(line + 1);
    Ref kind = TRY(fstring(with_spec(f[slot::mode], K::empty), K::setup_kind));
    Ref message = TRY(text());
    f.line(line);
    Ref done = TRY(call_kw(send, K::text_keyword, kind.get(), k(K::setup_topic), message.get()));
    return 0;
}

// session.send(<kind>, <topic>, text=f"<what failed>{type(exc).__name__}")
// at `line`, the pair the items of `report`, the text built two lines on.
int report_component(Frame& f, int line, int report, int what) {
    f.line(line);
    Ref send = TRY(getattr(f[slot::session], K::send));
    f.line(line + 2);
    Ref kind = TRY(type_name(f[slot::exc]));
    Ref message = TRY(fstring(what, with_spec(kind, K::empty)));
    f.line(line);
    PyObject* pair = k(report);
    Ref done =
        TRY(call_kw(send, K::text_keyword, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), message.get()));
    return 0;
}

// One guarded step of the run:
//
//     try:
//         <block>
//     except InitializationAborted:     <- aborted_line
//         return False
//     except Exception:
//         <handled(h)>
//         return False
//
// 0 when the block ran to its end, 1 when the run returns False, -1 on
// failure.  The class of the first clause is what the local holds now.
template <typename Block, typename Handled>
int guarded(Frame& f, int aborted_line, Block&& block, Handled&& handled) {
    bool stopped = false;
    CHECK(try_except(f, block, [&](Handler& h) -> int {
        f.line(aborted_line);
        Ref aborted = TRY(load_local(f, slot::InitializationAborted));
        int matched = h.match(aborted);
        if (matched < 0) return f.fail();
        if (!matched && !h.matches(PyExc_Exception)) return h.reraise();
        stopped = true;
        return matched ? 0 : handled(h);
    }));
    return stopped ? 1 : 0;
}

// mode == <constant>
int mode_is(Frame& f, int mode) { return equal(f[slot::mode], k(mode)); }

// The batch mode's steps (lines 135 to 188): the batch runner, then the
// bridge attached for its queue, the metrics and the tracer when their
// host modules are there.  0 when all went through, 1 when the run
// returns False, -1 on failure.
int batch_steps(Frame& f) {
    PyObject* level = shared(S::one);
    f.line(135);  // from .hazel import BatchRunner
    CHECK(import_into(f, k(K::hazel), k(K::hazel_names), level, {slot::BatchRunner}));
    f.line(136);
    int step = guarded(f, 138, [&]() -> int {
        f.line(137);  // runner = BatchRunner.get_instance(endpoint)
        f[slot::runner] = TRY(call_method(f[slot::BatchRunner], K::get_instance, f[slot::endpoint].get()));
        return 0;
    }, [&](Handler& h) -> int {
        h.bind(f[slot::exc]);
        CHECK(report_setup(f, 141, [&]() -> Ref {
            f.line(143);  // text=f"{mode} set-up failed: {type(exc).__name__}"
            Ref kind = TRY(type_name(f[slot::exc]));
            return fstring(with_spec(f[slot::mode], K::empty), K::setup_failed, with_spec(kind, K::empty));
        }));
        return signal(f, 145, slot::SessionStartError);
    });
    if (step != 0) return step;
    f.line(147);  // queue_name = runner.queue_name
    f[slot::queue_name] = TRY(getattr(f[slot::runner], K::queue_name));

    f.line(149);  // from .host import bridge
    CHECK(import_into(f, k(K::host_components), k(K::bridge_names), level, {slot::bridge}));
    f.line(150);
    step = guarded(f, 154, [&]() -> int {
        f.line(151);  // handle = bridge.attach(loop, endpoint, queue_name, timeout=timeout, retries=retries)
        f[slot::handle] = TRY(call_method_kw(f[slot::bridge], K::attach, K::attach_keywords, f[slot::loop].get(),
                                             f[slot::endpoint].get(), f[slot::queue_name].get(),
                                             f[slot::timeout].get(), f[slot::retries].get()));
        return 0;
    }, [&](Handler& h) -> int {
        h.bind(f[slot::exc]);
        CHECK(report_component(f, 157, K::bridge_report, K::attach_failed));
        return signal(f, 161, slot::BridgeAttachError);
    });
    if (step != 0) return step;

    f.line(163);  // if HAS_METRICS:
    Ref has_metrics = TRY(load_global(f, K::HAS_METRICS));
    if (TRUTH(PyObject_IsTrue(has_metrics))) {
        f.line(164);  // from .host import metrics
        CHECK(import_into(f, k(K::host_components), k(K::metrics_names), level, {slot::metrics}));
        f.line(165);
        step = guarded(f, 167, [&]() -> int {
            f.line(166);  // metrics.start(handle)
            Ref started = TRY(call_method(f[slot::metrics], K::start, f[slot::handle].get()));
            return 0;
        }, [&](Handler& h) -> int {
            h.bind(f[slot::exc]);
            CHECK(report_component(f, 170, K::metrics_report, K::start_failed));
            return signal(f, 174, slot::MetricsStartError);
        });
        if (step != 0) return step;
    }

    f.line(177);  // if HAS_TRACING:
    Ref has_tracing = TRY(load_global(f, K::HAS_TRACING));
    if (TRUTH(PyObject_IsTrue(has_tracing))) {
        f.line(178);  // from .host import tracer
        CHECK(import_into(f, k(K::host_components), k(K::tracer_names), level, {slot::tracer}));
        f.line(179);
        step = guarded(f, 181, [&]() -> int {
            f.line(180);  // tracer.install(loop, endpoint, queue_name)
            Ref installed = TRY(call_method(f[slot::tracer], K::install, f[slot::loop].get(),
                                            f[slot::endpoint].get(), f[slot::queue_name].get()));
            return 0;
        }, [&](Handler& h) -> int {
            h.bind(f[slot::exc]);
            CHECK(report_component(f, 184, K::tracer_report, K::install_failed));
            return signal(f, 188, slot::TracerInstallError);
        });
        if (step != 0) return step;
    }
    return 0;
}

// The exchange mode's step (lines 192 to 202): the exchange client.
int exchange_step(Frame& f) {
    f.line(192);  // from .quince import ExchangeClient
    CHECK(import_into(f, k(K::quince), k(K::quince_names), shared(S::one), {slot::ExchangeClient}));
    f.line(193);
    return guarded(f, 195, [&]() -> int {
        f.line(194);  // ExchangeClient.get_instance(endpoint)
        Ref client = TRY(call_method(f[slot::ExchangeClient], K::get_instance, f[slot::endpoint].get()));
        return 0;
    }, [&](Handler& h) -> int {
        h.bind(f[slot::exc]);
        CHECK(report_setup(f, 198, [&]() -> Ref {
            f.line(200);  // text=type(exc).__name__
            return type_name(f[slot::exc]);
        }));
        return signal(f, 202, slot::InitializationError);
    });
}

// The report mode and an unknown mode (lines 206 to 227): a report to the
// host peer; the run then returns False in every case.
int report_step(Frame& f, bool known) {
    int try_line = known ? 206 : 218;
    f.line(try_line);
    int step = guarded(f, known ? 212 : 224, [&]() -> int {
        if (known) {
            f.line(207);  // session.send("info", "init", text="report mode: nothing to set up")
            PyObject* report = k(K::report_only);
            Ref done = TRY(call_method_kw(f[slot::session], K::send, K::text_keyword, PyTuple_GET_ITEM(report, 0),
                                          PyTuple_GET_ITEM(report, 1), PyTuple_GET_ITEM(report, 2)));
            return 0;
        }
        f.line(219);  // session.send("error", "init", text=f"unknown initialization mode '{mode}'; ...")
        Ref send = TRY(getattr(f[slot::session], K::send));
        f.line(221);
        Ref text = TRY(fstring(K::unknown_mode, with_spec(f[slot::mode], K::empty), K::known_modes));
        f.line(219);
        PyObject* pair = k(K::unknown_report);
        Ref done =
            TRY(call_kw(send, K::text_keyword, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), text.get()));
        return 0;
    }, [&](Handler&) -> int {
        return signal(f, known ? 215 : 227, slot::InitializationSkippedError);
    });
    return step < 0 ? -1 : 1;
}

// The set-up inside the lock (lines 68 to 227): 0 when it went through,
// 1 when the run returns False, -1 on failure.
int set_up(Frame& f) {
    PyObject* level = shared(S::one);
    f.line(68);  // from .ulmo import (InitializationError, ..., RuntimeCheckError)
    CHECK(import_into(f, k(K::ulmo), k(K::ulmo_names), level,
                      {slot::InitializationError, slot::InitializationSkippedError, slot::SessionStartError,
                       slot::BridgeAttachError, slot::MetricsStartError, slot::TracerInstallError,
                       slot::InitializationAborted, slot::RuntimeCheckError}));
    f.line(78);  // from .viburnum import report_error
    CHECK(import_into(f, k(K::viburnum), k(K::viburnum_names), level, {slot::report_error}));
    f.line(80);  // from .host import prepare_runtime
    CHECK(import_into(f, k(K::host), k(K::host_names), level, {slot::prepare_runtime}));
    f.line(81);  // prepare_runtime()
    Ref prepared = TRY(call(f[slot::prepare_runtime]));

    f.line(84);  // def _runtime_version() -> str: ...
    f[slot::_runtime_version] =
        TRY(make_function(f, codes::runtime_version, {.annotations = k(K::version_annotations)}));
    f.line(103);  // version = _runtime_version()
    f[slot::version] = TRY(call(f[slot::_runtime_version]));
    f.line(105);  // if version == "0":
    if (TRUTH(equal(f[slot::version], k(K::unsupported_version)))) {
        f.line(106);  // report_error(RuntimeCheckError(), **{"as_error": True})
        Ref error = TRY(call(f[slot::RuntimeCheckError]));
        Ref args = TRY(tuple_of(error.get()));
        Ref keywords = TRY(Ref::steal(PyDict_Copy(k(K::as_error))));
        Ref done = TRY(call_ex(f[slot::report_error], args, keywords));
    }

    f.line(108);  // session = None
    f[slot::session] = Ref::none();
    f.line(111);
    int step = guarded(f, 116, [&]() -> int {
        f.line(112);  // session = HostSession.get_instance(endpoint, mode=mode, token=token, version=version, interactive=exchange)
        Ref cls = TRY(load_global(f, K::HostSession));
        f[slot::session] = TRY(call_method_kw(cls, K::get_instance, K::session_keywords, f[slot::endpoint].get(),
                                              f[slot::mode].get(), f[slot::token].get(), f[slot::version].get(),
                                              f[slot::exchange].get()));
        return 0;
    }, [&](Handler&) -> int {
        f.line(125);  // if mode == "exchange": report_error(InitializationError())
        if (TRUTH(mode_is(f, K::exchange_mode))) CHECK(signal(f, 126, slot::InitializationError));
        f.line(127);  // if mode == "batch": report_error(SessionStartError())
        if (TRUTH(mode_is(f, K::batch_mode))) CHECK(signal(f, 128, slot::SessionStartError));
        return 0;
    });
    if (step != 0) return step;
    f.line(131);  // loop = session.loop
    f[slot::loop] = TRY(getattr(f[slot::session], K::loop));

    f.line(134);  // if mode == "batch":
    if (TRUTH(mode_is(f, K::batch_mode))) return batch_steps(f);
    f.line(191);  // elif mode == "exchange":
    if (TRUTH(mode_is(f, K::exchange_mode))) return exchange_step(f);
    f.line(205);  // elif mode == "report":
    return report_step(f, TRUTH(mode_is(f, K::report_mode)));
}

// Lines 58 to 244.  `running` says whether this call runs the set-up.
PyObject* run(Frame& f, bool& running) {
    f.line(58);  // if _initialized: return <the run's outcome>
    Ref initialized = TRY(load_global(f, K::initialized));
    if (TRUTH(PyObject_IsTrue(initialized))) {
        f.line(59);
        return TRY(outcome_of_run(f)).release();
    }
    f.line(61);  // exchange = mode == "exchange"
    f[slot::exchange] = Ref::boolean(TRUTH(mode_is(f, K::exchange_mode)));

    f.line(63);  // with _lock:
    Ref lock = TRY(load_global(f, K::lock));
    Ref returned;  // the result of a return inside the block
    CHECK(with_statement(f, lock, [&]() -> int {
        f.line(64);  // if _initialized: return <the run's outcome>
        Ref initialized = TRY(load_global(f, K::initialized));
        if (TRUTH(PyObject_IsTrue(initialized))) {
            f.line(65);
            returned = TRY(outcome_of_run(f));
            return 0;
        }
        f.line(66);  // the run begins
        CHECK(begin_run(f));
        running = true;
        int step = set_up(f);
        if (step < 0) return -1;
        if (step > 0) returned = Ref::boolean(false);
        return 0;
    }));
    if (returned) return returned.release();

    f.line(230);  // if exchange:
    if (TRUTH(PyObject_IsTrue(f[slot::exchange]))) {
        f.line(232);  // from .ulmo import ListenerStartError, InitializationAborted
        CHECK(import_into(f, k(K::ulmo), k(K::listener_names), shared(S::one),
                          {slot::ListenerStartError, slot::InitializationAborted}));
        f.line(236);
        int step = guarded(f, 239, [&]() -> int {
            f.line(237);  // print_info(f"initialized: {mode.title()} mode")
            Ref print_info = TRY(load_global(f, K::print_info));
            Ref titled = TRY(call_method(f[slot::mode], K::title));
            Ref text = TRY(fstring(K::ready, with_spec(titled, K::empty), K::ready_end));
            Ref shown = TRY(call(print_info, text.get()));
            f.line(238);  // session.start_listener()
            Ref session = TRY(load_local(f, slot::session));
            Ref started = TRY(call_method(session, K::start_listener));
            return 0;
        }, [&](Handler&) -> int {
            return signal(f, 242, slot::ListenerStartError);
        });
        CHECK(step);
        if (step > 0) Py_RETURN_FALSE;
    }
    f.line(244);
    Py_RETURN_TRUE;
}

}  // namespace

// def initialize(endpoint, mode, *, timeout=None, retries=None, token=None):
//
// The set-up runs at most once per import.  Its outcome is recorded when it
// ends (True only when it returned True; False after False or an
// exception) and later calls return it; a call while it runs gets False.
PyObject* initialize(Frame& f) {
    bool running = false;
    Ref result = Ref::steal(run(f, running));
    if (!running) return result.release();
    if (result) {
        if (end_run(f, result.get() == Py_True) < 0) return nullptr;
        return result.release();
    }
    Handler h;  // the run's exception, held aside while the outcome is recorded
    if (end_run(f, false) < 0) return nullptr;
    return h.reraise();
}

//         def _runtime_version() -> str:
PyObject* runtime_version(Frame& f) {
    PyObject* metadata = hard_import("importlib.metadata");
    for (int name : {K::version, K::metadata}) {
        Ref read = TRY(getattr(metadata, name));
    }
    return Py_NewRef(k(K::runtime_version_text));
}

}  // namespace birch

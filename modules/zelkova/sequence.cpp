// ShutdownSequence: its set-up, the sequence that runs at most once, and
// the teardown that sequence performs.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace zelkova {

using namespace grove;

namespace {

// self.<flag> as a truth value: 1, 0, or -1 on failure.
int flag_set(PyObject* self, int flag) {
    Ref value = getattr(self, flag);
    return value ? PyObject_IsTrue(value) : -1;
}

}  // namespace

//     def __init__(self):
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    f.line(41);  // self._run_lock = threading.Lock()
    Ref threading = TRY(load_global(f, K::threading));
    Ref lock = TRY(call_method(threading, K::Lock));
    CHECK(setattr(self, K::run_lock, lock));
    f.line(42);  // self._started = False
    CHECK(setattr(self, K::started, Py_False));
    f.line(43);  // self._disabled = False
    CHECK(setattr(self, K::disabled, Py_False));
    Py_RETURN_NONE;
}

//     def run(self):
PyObject* run(Frame& f) {
    namespace slot = slots::run;
    Ref& self = f[slot::self];
    f.line(54);  // if self._disabled: return
    if (TRUTH(flag_set(self, K::disabled))) {
        f.line(55);
        Py_RETURN_NONE;
    }
    f.line(57);  // if self._started: return
    if (TRUTH(flag_set(self, K::started))) {
        f.line(58);
        Py_RETURN_NONE;
    }
    f.line(59);  // with self._run_lock:
    Ref lock = TRY(getattr(self, K::run_lock));
    bool entered_before = false;
    CHECK(with_statement(f, lock, [&]() -> int {
        f.line(60);  // if self._started: return
        if (TRUTH(flag_set(self, K::started))) {
            f.line(61);
            entered_before = true;
            return 0;
        }
        f.line(62);  // self._started = True
        return setattr(self, K::started, Py_True) < 0 ? f.fail() : 0;
    }));
    if (entered_before) Py_RETURN_NONE;
    f.line(63);
    CHECK(try_finally(f, [&]() -> int {
        f.line(64);  // self.teardown()
        Ref done = TRY(call_method(self, K::teardown));
        return 0;
    }, [&]() -> int {
        f.line(66);  // self.release()
        Ref done = TRY(call_method(self, K::release));
        return 0;
    }));
    Py_RETURN_NONE;
}

//     def teardown(self):
PyObject* teardown(Frame& f) {
    namespace slot = slots::teardown;
    PyObject* level = shared(S::one);
    f.line(85);  // from .cedar import print_success, print_warning
    CHECK(import_into(f, k(K::cedar), k(K::cedar_names), level, {slot::print_success, slot::print_warning}));

    // The host session and the slot pool: each closed when its class holds
    // one; a failure is reported and the teardown goes on.
    const struct {
        int line;  // of the try statement
        int module, names, cls, instance, report;
    } closers[] = {
        {88, K::spruce, K::spruce_names, slot::HostSession, slot::session, K::session_not_closed},
        {97, K::poplar, K::poplar_names, slot::SlotPool, slot::pool, K::pool_not_released},
    };
    for (const auto& c : closers) {
        f.line(c.line);
        CHECK(try_except(f, [&]() -> int {
            f.line(c.line + 1);  // from .<module> import <class>
            CHECK(import_into(f, k(c.module), k(c.names), level, {c.cls}));
            f.line(c.line + 2);  // held = getattr(<class>, "instance", None)
            f[c.instance] = TRY(getattr_default(f[c.cls], K::instance, Py_None));
            f.line(c.line + 3);  // if held is not None and hasattr(held, "close"):
            if (f[c.instance].get() == Py_None || !TRUTH(hasattr(f[c.instance], K::close))) return 0;
            f.line(c.line + 4);  // <class>.instance.close(wait=True, shutdown=False)
            Ref held = TRY(getattr(f[c.cls], K::instance));
            Ref close = TRY(getattr(held, K::close));
            PyObject* values = k(K::close_values);
            Ref closed = TRY(call_kw(close, K::close_keywords, PyTuple_GET_ITEM(values, 0), PyTuple_GET_ITEM(values, 1)));
            return 0;
        }, PyExc_Exception, [&](Handler&) -> int {
            f.line(c.line + 6);  // print_warning(<what could not be done>)
            Ref reported = TRY(call_tuple(f[slot::print_warning], k(c.report)));
            return 0;
        }));
    }

    f.line(105);  // from .host import bridge
    CHECK(import_into(f, k(K::host), k(K::bridge_names), level, {slot::bridge}));
    f.line(106);  // from .birch import HAS_TRACING, HAS_METRICS
    CHECK(import_into(f, k(K::birch), k(K::birch_names), level, {slot::HAS_TRACING, slot::HAS_METRICS}));

    f.line(108);  // if HAS_METRICS:
    if (TRUTH(PyObject_IsTrue(f[slot::HAS_METRICS]))) {
        f.line(109);  // from .host import metrics
        CHECK(import_into(f, k(K::host), k(K::metrics_names), level, {slot::metrics}));
        f.line(110);  // metrics.stop()
        Ref stopped = TRY(call_method(f[slot::metrics], K::stop));
    }
    f.line(112);  // if HAS_TRACING:
    if (TRUTH(PyObject_IsTrue(f[slot::HAS_TRACING]))) {
        f.line(113);  // from .host import tracer
        CHECK(import_into(f, k(K::host), k(K::tracer_names), level, {slot::tracer}));
        f.line(114);  // tracer.uninstall()
        Ref uninstalled = TRY(call_method(f[slot::tracer], K::uninstall));
    }
    f.line(116);  // bridge.detach()
    Ref detached = TRY(call_method(f[slot::bridge], K::detach));
    f.line(118);  // print_success("shutdown complete")
    Ref reported = TRY(call_tuple(f[slot::print_success], k(K::shutdown_done)));
    Py_RETURN_NONE;
}

}  // namespace zelkova

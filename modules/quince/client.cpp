// ExchangeClient's plain methods: the shared instance, its set-up, and the
// two that pass work on to the session.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace quince {

using namespace grove;

namespace {

Ref session_of(PyObject* self) { return getattr(self, K::session); }

// self.session.connection.settings
Ref connection_settings(PyObject* self) {
    Ref session = session_of(self);
    if (!session) return {};
    Ref connection = getattr(session, K::connection);
    if (!connection) return {};
    return getattr(connection, K::settings);
}

// raise RuntimeError(<text>)
Failure runtime_error(Frame& f, int text) {
    Ref exc = TRY(call(PyExc_RuntimeError, k(text)));
    raise(exc);
    return f.fail();
}

// self.session.<method>(*<args>), the result dropped.
int session_call(Frame& f, PyObject* self, int method, int args) {
    Ref session = TRY(session_of(self));
    Ref done = TRY(call_method_tuple(session, method, k(args)));
    return 0;
}

// The set-up of __init__ (lines 43 to 71).
int set_up(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    f.line(43);  // from .spruce import HostSession
    Ref spruce = TRY(import_name(f, k(K::spruce), k(K::spruce_names), k(K::level)));
    f[slot::HostSession] = TRY(import_from(spruce, k(K::HostSession)));
    f.line(44);  // self.session = HostSession.get_instance(endpoint)
    Ref session = TRY(call_method(f[slot::HostSession], K::get_instance, f[slot::endpoint].get()));
    CHECK(setattr(self, K::session, session));
    f.line(45);  // if self.session.version != "1":
    session = TRY(session_of(self));
    Ref version = TRY(getattr(session, K::version));
    if (TRUTH(PyObject_RichCompareBool(version, k(K::expected_version), Py_NE))) {
        f.line(46);
        return runtime_error(f, K::version_refused);
    }
    f.line(48);  // if hasattr(self, "prepared") and self.prepared: return
    if (TRUTH(hasattr(self, K::prepared))) {
        Ref prepared = TRY(getattr(self, K::prepared));
        if (TRUTH(PyObject_IsTrue(prepared))) return 0;
    }
    f.line(51);  // self.channel = str(self.session.connection.settings["channel"])
    Ref settings = TRY(connection_settings(self));
    Ref value = TRY(Ref::steal(PyObject_GetItem(settings, k(K::channel))));
    value = TRY(str(value));
    CHECK(setattr(self, K::channel, value));
    f.line(52);  // self.quota = int(self.session.connection.settings["quota"])
    settings = TRY(connection_settings(self));
    value = TRY(Ref::steal(PyObject_GetItem(settings, k(K::quota))));
    value = TRY(Ref::steal(PyNumber_Long(value)));
    CHECK(setattr(self, K::quota, value));
    f.line(53);  // self.retries = int(self.session.connection.settings.get("retries", 3))
    settings = TRY(connection_settings(self));
    value = TRY(call_method_tuple(settings, K::get, k(K::retries_args)));
    value = TRY(Ref::steal(PyNumber_Long(value)));
    CHECK(setattr(self, K::retries, value));
    f.line(56);  // if self.quota <= 0:
    Ref quota = TRY(getattr(self, K::quota));
    if (TRUTH(PyObject_RichCompareBool(quota, shared(S::zero), Py_LE))) {
        f.line(57);  // self.session.send("error", "exchange", text="...")
        session = TRY(session_of(self));
        PyObject* report = k(K::quota_report);
        Ref done = TRY(call_method_kw(session, K::send, K::text_keyword, PyTuple_GET_ITEM(report, 0),
                                      PyTuple_GET_ITEM(report, 1), PyTuple_GET_ITEM(report, 2)));
        f.line(61);
        return runtime_error(f, K::quota_refused);
    }
    f.line(64);  // self.session.declare("exchange.count", 0, 0)
    CHECK(session_call(f, self, K::declare, K::declare_count));
    f.line(65);  // self.count = 0
    CHECK(setattr(self, K::count_attr, shared(S::zero)));
    f.line(67);
    CHECK(session_call(f, self, K::declare, K::declare_total_limit));
    f.line(68);
    CHECK(session_call(f, self, K::declare, K::declare_total_amount));
    f.line(70);  // self.session.add_handlers({"exchange.result": self.on_result})
    session = TRY(session_of(self));
    Ref add_handlers = TRY(getattr(session, K::add_handlers));
    Ref handler = TRY(getattr(self, K::on_result));
    Ref handlers = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(handlers, k(K::result_event), handler));
    Ref done = TRY(call(add_handlers, handlers.get()));
    f.line(71);  // self.prepared = True
    CHECK(setattr(self, K::prepared, Py_True));
    return 0;
}

}  // namespace

// def __new__(cls, endpoint, *args, **kwargs):
PyObject* new_(Frame& f) {
    namespace slot = slots::new_;
    Ref& cls = f[slot::cls];
    f.line(27);  // if cls.instance is not None:
    Ref current = TRY(getattr(cls, K::instance));
    if (current.get() != Py_None) {
        f.line(28);  // return cls.instance
        return TRY(getattr(cls, K::instance)).release();
    }
    current.reset();
    f.line(29);  // instance = super().__new__(cls)
    Ref owner = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    Ref parent = TRY(super_of(f, owner, cls));
    f[slot::instance] = TRY(call_method(parent, K::dunder_new, cls.get()));
    f.line(30);  // cls.instance = instance
    CHECK(setattr(cls, K::instance, f[slot::instance]));
    return f[slot::instance].copy().release();
}

// @classmethod
// def get_instance(cls, endpoint=None):
PyObject* get_instance(Frame& f) {
    namespace slot = slots::get_instance;
    Ref& cls = f[slot::cls];
    f.line(35);  // if cls.instance is None:
    Ref current = TRY(getattr(cls, K::instance));
    if (current.get() == Py_None) {
        f.line(36);  // if endpoint is None:
        if (f[slot::endpoint].get() == Py_None) {
            f.line(37);
            return runtime_error(f, K::no_endpoint);
        }
        f.line(38);  // cls.instance = cls(endpoint)
        Ref made = TRY(call(cls, f[slot::endpoint].get()));
        CHECK(setattr(cls, K::instance, made));
    }
    current.reset();
    f.line(39);  // return cls.instance
    return TRY(getattr(cls, K::instance)).release();
}

// def __init__(self, endpoint):
//
// A set-up that fails before the instance is prepared must not leave it as
// the shared instance (the accessor would hand it out for good):
//
//     except BaseException:
//         if not getattr(self, "prepared", False) and type(self).instance is self:
//             type(self).instance = None
//         raise
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    if (set_up(f) == 0) Py_RETURN_NONE;
    forget_unready_instance(f[slot::self], K::instance, K::prepared);
    return f.fail();
}

// def notify(self, *args, **kwargs):
PyObject* notify(Frame& f) {
    namespace slot = slots::notify;
    Ref& self = f[slot::self];
    f.line(101);  // if hasattr(self.session, "send_async") and callable(self.session.send_async):
    Ref session = TRY(session_of(self));
    if (!TRUTH(hasattr(session, K::send_async))) Py_RETURN_NONE;
    PyObject* callable = TRY(builtin_only(f, K::callable));
    session = TRY(session_of(self));
    Ref method = TRY(getattr(session, K::send_async));
    Ref accepted = TRY(call(callable, method.get()));
    if (!TRUTH(PyObject_IsTrue(accepted))) Py_RETURN_NONE;
    f.line(102);  // return self.session.send_async(*args, **kwargs)
    session = TRY(session_of(self));
    method = TRY(getattr(session, K::send_async));
    return TRY(call_star_star(method, f[slot::args], f[slot::kwargs])).release();
}

// def exchange(self, payload, amount, limit, kind):
PyObject* exchange(Frame& f) {
    namespace slot = slots::exchange;
    Ref& self = f[slot::self];
    // Waiting on the session's loop from its own thread would never end:
    //     if <the running loop> is self.session.loop: raise RuntimeError(...)
    f.line(106);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref running = TRY(running_loop_or_none(asyncio));
    if (running.get() != Py_None) {
        Ref session = TRY(session_of(self));
        Ref loop = TRY(getattr(session, K::loop));
        if (running.get() == loop.get()) return runtime_error(f, K::blocking_exchange);
    }
    f.line(107);  // future = asyncio.run_coroutine_threadsafe(
    asyncio = TRY(load_global(f, K::asyncio));
    Ref submit = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    f.line(108);  //     self.exchange_async(payload, amount, limit, kind),
    Ref coro = TRY(call_method(self, K::exchange_async, f[slot::payload].get(), f[slot::amount].get(),
                               f[slot::limit].get(), f[slot::kind].get()));
    f.line(109);  //     self.session.loop)
    Ref session = TRY(session_of(self));
    Ref loop = TRY(getattr(session, K::loop));
    f.line(107);
    f[slot::future] = TRY(call(submit, coro.get(), loop.get()));
    f.line(111);  // return future.result()
    return TRY(call_method(f[slot::future], K::result)).release();
}

}  // namespace quince

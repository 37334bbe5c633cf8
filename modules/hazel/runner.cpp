// BatchRunner's plain methods: the shared instance and its set-up.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace hazel {

using namespace grove;

namespace {

Ref host_of(PyObject* self) { return getattr(self, K::host); }

// self.host.settings[<key>]
Ref setting(PyObject* self, int key) {
    Ref host = host_of(self);
    if (!host) return {};
    Ref settings = getattr(host, K::settings);
    if (!settings) return {};
    return Ref::steal(PyObject_GetItem(settings, k(key)));
}

// The set-up of __init__ (lines 41 to 68).
int set_up(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    f.line(41);  // from .spruce import HostSession
    Ref spruce = TRY(import_name(f, k(K::spruce), k(K::spruce_names), k(K::level)));
    f[slot::HostSession] = TRY(import_from(spruce, k(K::HostSession)));
    f.line(42);  // self.host = HostSession.get_instance(endpoint)
    Ref host = TRY(call_method(f[slot::HostSession], K::get_instance, f[slot::endpoint].get()));
    CHECK(setattr(self, K::host, host));
    f.line(43);  // if self.host.version != "1":
    host = TRY(host_of(self));
    Ref version = TRY(getattr(host, K::version));
    if (TRUTH(PyObject_RichCompareBool(version, k(K::expected_version), Py_NE))) {
        f.line(44);  // self.host.send("error", "batch", text="the host session version is not supported")
        host = TRY(host_of(self));
        PyObject* report = k(K::version_report);
        Ref done = TRY(call_method_kw(host, K::send, K::text_keyword, PyTuple_GET_ITEM(report, 0),
                                      PyTuple_GET_ITEM(report, 1), PyTuple_GET_ITEM(report, 2)));
        // A refusal of its own, not a bare raise (which would raise whatever
        // the caller happens to be handling).
        f.line(49);  // raise RuntimeError(f"host session version {self.host.version} is not supported; ...")
        host = TRY(host_of(self));
        version = TRY(getattr(host, K::version));
        Ref text = TRY(fstring(K::version_text, version, K::version_needed, k(K::expected_version)));
        Ref exc = TRY(call(PyExc_RuntimeError, text.get()));
        raise(exc);
        return f.fail();
    }
    f.line(51);  // if hasattr(self, "prepared") and self.prepared: return
    if (TRUTH(hasattr(self, K::prepared))) {
        Ref prepared = TRY(getattr(self, K::prepared));
        if (TRUTH(PyObject_IsTrue(prepared))) return 0;
    }
    f.line(55);  // self.queue_name = str(self.host.settings["queue_name"])
    Ref value = TRY(setting(self, K::queue_name));
    value = TRY(str(value));
    CHECK(setattr(self, K::queue_name, value));
    f.line(56);  // self.limit = int(self.host.settings["limit"])
    value = TRY(setting(self, K::limit));
    value = TRY(Ref::steal(PyNumber_Long(value)));
    CHECK(setattr(self, K::limit, value));
    f.line(59);  // self.host.declare("batch.active", 0, 0)
    host = TRY(host_of(self));
    Ref done = TRY(call_method_tuple(host, K::declare, k(K::declare_active)));
    f.line(63);  // self.host.add_handlers({
    host = TRY(host_of(self));
    Ref add_handlers = TRY(getattr(host, K::add_handlers));
    Ref handlers = TRY(Ref::steal(PyDict_New()));
    const int entries[][3] = {{64, K::status_event, K::send_status}, {65, K::run_event, K::run_batch}};
    for (const auto& [line, key, method] : entries) {
        f.line(line);  // "<event>": self.<method>,
        Ref handler = TRY(getattr(self, method));
        CHECK(PyDict_SetItem(handlers, k(key), handler));
    }
    f.line(63);
    done = TRY(call(add_handlers, handlers.get()));
    f.line(68);  // self.prepared = True
    CHECK(setattr(self, K::prepared, Py_True));
    return 0;
}

}  // namespace

// def __new__(cls, endpoint, *args, **kwargs):
PyObject* new_(Frame& f) {
    namespace slot = slots::new_;
    Ref& cls = f[slot::cls];
    f.line(23);  // if cls.instance is not None:
    Ref current = TRY(getattr(cls, K::instance));
    if (current.get() != Py_None) {
        f.line(24);  // return cls.instance
        return TRY(getattr(cls, K::instance)).release();
    }
    current.reset();
    f.line(25);  // instance = super().__new__(cls)
    Ref owner = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    Ref parent = TRY(super_of_or_class(f, owner, cls));
    f[slot::instance] = TRY(call_method(parent, K::dunder_new, cls.get()));
    f.line(26);  // cls.instance = instance; return instance
    CHECK(setattr(cls, K::instance, f[slot::instance]));
    return f[slot::instance].copy().release();
}

// @classmethod
// def get_instance(cls, endpoint=None):
PyObject* get_instance(Frame& f) {
    namespace slot = slots::get_instance;
    Ref& cls = f[slot::cls];
    f.line(31);  // if cls.instance is None:
    Ref current = TRY(getattr(cls, K::instance));
    if (current.get() == Py_None) {
        if (f[slot::endpoint].get() == Py_None) {
            f.line(33);  // raise NotInitializedError("...")
            Ref error = TRY(load_global(f, K::NotInitializedError));
            Ref exc = TRY(call_tuple(error, k(K::no_endpoint_args)));
            raise(exc);
            return f.fail();
        }
        f.line(36);  // cls.instance = cls(endpoint)
        Ref made = TRY(call(cls, f[slot::endpoint].get()));
        CHECK(setattr(cls, K::instance, made));
    }
    current.reset();
    f.line(37);  // return cls.instance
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
    if (set_up(f) == 0) Py_RETURN_NONE;
    forget_unready_instance(f[slots::init::self], K::instance, K::prepared);
    return f.fail();
}

}  // namespace hazel

// The cached instances: Singleton.__call__, ShutdownSequence.release and the
// module functions that reach the shared ShutdownSequence.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace zelkova {

using namespace grove;

namespace {

// vars(cls).get("instance"): the instance that `cls` itself holds, None when
// its own namespace has none.  A subclass of a cached class so gets an
// instance of its own instead of its parent's.
Ref own_instance(PyObject* cls) {
    Ref ns = PyType_Check(cls) ? Ref::borrow(reinterpret_cast<PyTypeObject*>(cls)->tp_dict)
                               : Ref::steal(PyObject_GetAttr(cls, shared(S::dunder_dict)));
    if (!ns) return {};
    Ref held;
    int found = item_or_absent(ns, k(K::instance), held);
    if (found < 0) return {};
    return found ? std::move(held) : Ref::none();
}

// vars(cls).get("_constructing") is True: a call of cls is making its
// instance.  Only the class's own namespace counts, so a subclass can still
// be constructed from inside its parent's initialiser.  -1 on failure.
int being_constructed(PyObject* cls) {
    if (!PyType_Check(cls)) return 0;
    PyObject* flag = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, k(K::constructing));
    if (flag == nullptr) return PyErr_Occurred() ? -1 : 0;
    return flag == Py_True;
}

// The test of find_shutdown_sequence() and run_shutdown():
//     if _shutdown is None or not isinstance(_shutdown, ShutdownSequence): return None
// 1 when the shared instance is there, 0 when not, -1 on failure.
int has_shared_sequence(Frame& f) {
    Ref current = load_global(f, K::shutdown);
    if (!current) return -1;
    if (current.get() == Py_None) return 0;
    current = load_global(f, K::shutdown);
    if (!current) return -1;
    Ref cls = load_global(f, K::ShutdownSequence);
    if (!cls) return -1;
    return isinstance(current, cls);
}

// get_shutdown_sequence()._disabled = <value>
PyObject* set_disabled(Frame& f, int line, PyObject* value) {
    f.line(line);
    Ref get = TRY(load_global(f, K::get_shutdown_sequence));
    Ref sequence = TRY(call(get));
    CHECK(setattr(sequence, K::disabled, value));
    Py_RETURN_NONE;
}

}  // namespace

//     def __call__(cls, *args, **kwargs):
PyObject* singleton_call(Frame& f) {
    namespace slot = slots::singleton_call;
    Ref& cls = f[slot::cls];
    f.line(21);  // if vars(cls).get("instance") is None:
    Ref held = TRY(own_instance(cls));
    if (held.get() == Py_None) {
        f.line(22);  // with cls._lock:
        Ref lock = TRY(getattr(cls, K::class_lock));
        CHECK(with_statement(f, lock, [&]() -> int {
            f.line(23);  // if vars(cls).get("instance") is None:
            Ref again = TRY(own_instance(cls));
            if (again.get() != Py_None) return 0;
            // The lock is re-entrant, so only this thread can get here while
            // the class's construction runs: its initialiser called the class.
            f.line(24);  // if vars(cls).get("_constructing") is True:
            if (TRUTH(being_constructed(cls))) {
                // raise RuntimeError(f"{cls.__name__} is already being constructed")
                Ref name = TRY(getattr(cls, K::dunder_name));
                Ref text = TRY(fstring(name, K::being_constructed));
                Ref exc = TRY(call(PyExc_RuntimeError, text.get()));
                raise(exc);
                return f.fail();
            }
            // cls._constructing = True
            // try: cls.instance = super().__call__(*args, **kwargs)
            // finally: del cls._constructing
            CHECK(setattr(cls, K::constructing, Py_True));
            return try_finally(f, [&]() -> int {
                Ref owner = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
                Ref base = TRY(super_of(f, owner, cls));
                Ref call = TRY(getattr(base, K::call));
                Ref made = TRY(call_star_star(call, f[slot::args], f[slot::kwargs]));
                CHECK(setattr(cls, K::instance, made));
                return 0;
            }, [&]() -> int {
                f.line(24);
                CHECK(PyObject_DelAttr(cls, k(K::constructing)));
                return 0;
            });
        }));
    }
    f.line(25);  // return vars(cls).get("instance")
    return TRY(own_instance(cls)).release();
}

//     def release(self):
PyObject* release(Frame& f) {
    namespace slot = slots::release;
    Ref& self = f[slot::self];
    f.line(72);  // with Singleton._lock:
    Ref singleton = TRY(load_global(f, K::Singleton));
    Ref class_lock = TRY(getattr(singleton, K::class_lock));
    CHECK(with_statement(f, class_lock, [&]() -> int {
        // The class that holds the cached instance is the instance's own.
        Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.get())));
        f.line(73);  // if vars(type(self)).get("instance") is self:
        Ref held = TRY(own_instance(cls));
        if (held.get() != self.get()) return 0;
        f.line(74);  // type(self).instance = None
        CHECK(setattr(cls, K::instance, Py_None));
        return 0;
    }));
    f.line(78);  // with _shutdown_lock:
    Ref module_lock = TRY(load_global(f, K::shutdown_lock));
    CHECK(with_statement(f, module_lock, [&]() -> int {
        f.line(79);  // if _shutdown is self:
        Ref current = TRY(load_global(f, K::shutdown));
        if (current.get() != self.get()) return 0;
        f.line(80);  // _shutdown = None
        CHECK(store_global(f, K::shutdown, Py_None));
        return 0;
    }));
    Py_RETURN_NONE;
}

// def find_shutdown_sequence():
PyObject* find_shutdown_sequence(Frame& f) {
    f.line(128);
    if (!TRUTH(has_shared_sequence(f))) {
        f.line(129);
        Py_RETURN_NONE;
    }
    f.line(130);  // return _shutdown
    return TRY(load_global(f, K::shutdown)).release();
}

// def run_shutdown():
PyObject* run_shutdown(Frame& f) {
    f.line(134);
    if (!TRUTH(has_shared_sequence(f))) {
        f.line(135);
        Py_RETURN_NONE;
    }
    f.line(136);  // return _shutdown.run()
    Ref sequence = TRY(load_global(f, K::shutdown));
    return TRY(call_method(sequence, K::run)).release();
}

// def get_shutdown_sequence():
PyObject* get_shutdown_sequence(Frame& f) {
    f.line(141);  // if _shutdown is None:
    Ref current = TRY(load_global(f, K::shutdown));
    if (current.get() != Py_None) {
        // No code runs between this read and line 145's: return what it read.
        f.line(145);
        return current.release();
    }
    f.line(142);  // with _shutdown_lock:
    Ref lock = TRY(load_global(f, K::shutdown_lock));
    CHECK(with_statement(f, lock, [&]() -> int {
        f.line(143);  // if _shutdown is None:
        Ref again = TRY(load_global(f, K::shutdown));
        if (again.get() != Py_None) return 0;
        f.line(144);  // _shutdown = ShutdownSequence()
        Ref cls = TRY(load_global(f, K::ShutdownSequence));
        Ref made = TRY(call(cls));
        CHECK(store_global(f, K::shutdown, made));
        return 0;
    }));
    f.line(145);  // return _shutdown
    return TRY(load_global(f, K::shutdown)).release();
}

// def disable_shutdown():
PyObject* disable_shutdown(Frame& f) { return set_disabled(f, 149, Py_True); }

// def enable_shutdown():
PyObject* enable_shutdown(Frame& f) { return set_disabled(f, 153, Py_False); }

}  // namespace zelkova

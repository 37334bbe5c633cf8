// SlotPool's methods (set-up, distribution, selection, release, the
// context methods) and the exit callable that releases the current pool.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace poplar {

using namespace grove;

namespace {

// self.<attribute> = int(settings.get(key, default))
int count_setting(Frame& f, PyObject* self, PyObject* settings, int setting, int attribute) {
    Ref value = TRY(call_method_tuple(settings, K::get, k(setting)));
    Ref count = TRY(Ref::steal(PyNumber_Long(value)));
    CHECK(setattr(self, attribute, count));
    return 0;
}

// self.<attribute> = <value>
int set_value(Frame& f, PyObject* self, int attribute, PyObject* value) {
    CHECK(setattr(self, attribute, value));
    return 0;
}

// self.<attribute> = [] (or {})
int set_new(Frame& f, PyObject* self, int attribute, PyObject* (*make)()) {
    Ref value = TRY(Ref::steal(make()));
    CHECK(setattr(self, attribute, value));
    return 0;
}

PyObject* new_list() { return PyList_New(0); }
PyObject* new_dict() { return PyDict_New(); }

// self.use_counts = [0] * self.slot_count
int reset_use_counts(Frame& f, PyObject* self) {
    Ref zeros = TRY(Ref::steal(PyList_New(1)));
    PyList_SET_ITEM(zeros.get(), 0, Py_NewRef(shared(S::zero)));
    Ref count = TRY(getattr(self, K::slot_count));
    Ref counts = TRY(Ref::steal(PyNumber_Multiply(zeros, count)));
    CHECK(setattr(self, K::use_counts, counts));
    return 0;
}

// self.<attribute>.<method>()
int call_on_attribute(Frame& f, PyObject* self, int attribute, int method) {
    Ref container = TRY(getattr(self, attribute));
    Ref result = TRY(call_method(container, method));
    return 0;
}

// self.<attribute> % self.slot_count, with `value` in place of the attribute
Ref modulo_slot_count(PyObject* self, PyObject* value) {
    Ref count = getattr(self, K::slot_count);
    if (!count) return {};
    return Ref::steal(PyNumber_Remainder(value, count));
}

}  // namespace

// def __init__(self, settings):
PyObject* pool_init(Frame& f) {
    namespace slot = slots::pool_init;
    Ref& self = f[slot::self];
    Ref& settings = f[slot::settings];
    f.line(29);
    CHECK(set_value(f, self, K::settings, settings));
    f.line(32);  // self.slot_count = int(settings.get("pool_slots", 1))
    CHECK(count_setting(f, self, settings, K::slots_setting, K::slot_count));
    f.line(33);  // self.group_count = int(settings.get("pool_groups", 1))
    CHECK(count_setting(f, self, settings, K::groups_setting, K::group_count));
    f.line(36);  // self.lock = threading.Lock()
    Ref threading = TRY(load_global(f, K::threading));
    Ref lock = TRY(call_method(threading, K::Lock));
    CHECK(setattr(self, K::lock, lock));
    f.line(37);
    CHECK(set_new(f, self, K::groups, new_list));
    f.line(38);
    CHECK(set_new(f, self, K::group_slots, new_list));
    f.line(39);
    CHECK(set_new(f, self, K::slot_group, new_dict));
    f.line(40);  // self.use_counts = [0] * self.slot_count
    CHECK(reset_use_counts(f, self));
    f.line(42);
    CHECK(set_value(f, self, K::generation, shared(S::zero)));
    f.line(43);
    CHECK(set_value(f, self, K::cursor, shared(S::zero)));
    f.line(44);
    CHECK(set_value(f, self, K::released, Py_False));
    f.line(45);  // self.closing = threading.Event()
    threading = TRY(load_global(f, K::threading));
    Ref closing = TRY(call_method(threading, K::Event));
    CHECK(setattr(self, K::closing, closing));
    f.line(47);  // atexit.register(self.close)
    Ref atexit = TRY(load_global(f, K::atexit));
    Ref close = TRY(getattr(self, K::close));
    Ref registered = TRY(call_method(atexit, K::register_name, close.get()));
    f.line(52);  // self.distribute()
    Ref distributed = TRY(call_method(self, K::distribute));
    f.line(55);
    CHECK(set_value(f, self, K::attached, Py_None));
    f.line(58);  // SlotPool.instance = self
    Ref cls = TRY(load_global(f, K::SlotPool));
    CHECK(setattr(cls, K::instance, self));
    Py_RETURN_NONE;
}

// def distribute(self):
PyObject* distribute(Frame& f) {
    namespace slot = slots::distribute;
    Ref& self = f[slot::self];
    Ref& i = f[slot::i];
    Ref& g = f[slot::g];
    Ref& obj = f[slot::obj];
    f.line(63);  // for i in range(0, self.slot_count, 1):
    Ref count = TRY(getattr(self, K::slot_count));
    Ref slots = TRY(call(reinterpret_cast<PyObject*>(&PyRange_Type), shared(S::zero), count.get(), shared(S::one)));
    Ref it = TRY(iterate(slots));
    while (TRUTH(next(it, i))) {
        f.line(64);  // g = i % self.group_count
        Ref group_count = TRY(getattr(self, K::group_count));
        g = TRY(Ref::steal(PyNumber_Remainder(i, group_count)));
        f.line(65);  // if g >= len(self.groups):
        Ref groups = TRY(getattr(self, K::groups));
        Py_ssize_t made = PyObject_Size(groups);
        CHECK(made);
        Ref made_count = TRY(Ref::steal(PyLong_FromSsize_t(made)));
        if (TRUTH(PyObject_RichCompareBool(g, made_count, Py_GE))) {
            f.line(66);  // obj = make_group(index=g, settings=self.settings)
            Ref make_group = TRY(load_global(f, K::make_group));
            Ref settings = TRY(getattr(self, K::settings));
            obj = TRY(call_kw(make_group, K::group_keywords, g.get(), settings.get()));
            f.line(67);  // self.groups.append(obj)
            groups = TRY(getattr(self, K::groups));
            Ref appended = TRY(call_method(groups, K::append, obj.get()));
            f.line(68);  // self.group_slots.append(set())
            Ref group_slots = TRY(getattr(self, K::group_slots));
            Ref empty = TRY(Ref::steal(PySet_New(nullptr)));
            appended = TRY(call_method(group_slots, K::append, empty.get()));
        } else {
            f.line(70);  // obj = self.groups[g]
            groups = TRY(getattr(self, K::groups));
            obj = TRY(Ref::steal(PyObject_GetItem(groups, g)));
        }
        f.line(72);  // obj.take(i)
        Ref taken = TRY(call_method(obj, K::take, i.get()));
        f.line(73);  // self.group_slots[g].add(i)
        Ref group_slots = TRY(getattr(self, K::group_slots));
        Ref group = TRY(Ref::steal(PyObject_GetItem(group_slots, g)));
        Ref added = TRY(call_method(group, K::add, i.get()));
        f.line(74);  // self.slot_group[i] = g
        Ref slot_group = TRY(getattr(self, K::slot_group));
        CHECK(PyObject_SetItem(slot_group, i, g));
        f.line(63);
        CHECK(f.tick());
    }
    Py_RETURN_NONE;
}

// def select(self):
PyObject* select(Frame& f) {
    namespace slot = slots::select;
    Ref& self = f[slot::self];
    Ref& s = f[slot::s];
    Ref& g = f[slot::g];
    Ref& obj = f[slot::obj];
    Ref& total = f[slot::total];
    f.line(91);  // with self.lock:
    Ref lock = TRY(getattr(self, K::lock));
    Ref result;
    int ran = with_statement(f, lock, [&]() -> int {
        f.line(92);  // s = self.cursor % self.slot_count
        Ref cursor = TRY(getattr(self, K::cursor));
        s = TRY(modulo_slot_count(self, cursor));
        f.line(95);  // g = self.slot_group[s]
        Ref slot_group = TRY(getattr(self, K::slot_group));
        g = TRY(Ref::steal(PyObject_GetItem(slot_group, s)));
        f.line(96);  // obj = self.groups[g]
        Ref groups = TRY(getattr(self, K::groups));
        obj = TRY(Ref::steal(PyObject_GetItem(groups, g)));
        f.line(99);  // total = sum(self.use_counts)
        PyObject* sum = TRY(builtin_only(f, K::sum));
        Ref use_counts = TRY(getattr(self, K::use_counts));
        total = TRY(call(sum, use_counts.get()));
        f.line(101);  // self.use_counts[s] += 1
        use_counts = TRY(getattr(self, K::use_counts));
        Ref count = TRY(Ref::steal(PyObject_GetItem(use_counts, s)));
        count = TRY(add_inplace(count, shared(S::one)));
        CHECK(PyObject_SetItem(use_counts, s, count));
        f.line(103);  // self.cursor = (s + 1) % self.slot_count
        Ref next_slot = TRY(add(s, shared(S::one)));
        Ref cursor_now = TRY(modulo_slot_count(self, next_slot));
        CHECK(setattr(self, K::cursor, cursor_now));
        result = TRY(tuple_of(obj.get(), s.get(), total.get()));  // return (obj, s, total)
        return 0;
    });
    CHECK(ran);
    if (ran == 0) Py_RETURN_NONE;
    return result.release();
}

// def close(self, wait=True, shutdown=False):
PyObject* close(Frame& f) {
    namespace slot = slots::close;
    Ref& self = f[slot::self];
    f.line(115);  // if self.released: return
    Ref released = TRY(getattr(self, K::released));
    if (TRUTH(PyObject_IsTrue(released))) Py_RETURN_NONE;
    f.line(117);
    CHECK(setattr(self, K::released, Py_True));

    // Two releases that both got past the flag meet here: the one that
    // marks the pool first does the work, the other returns.
    f.line(120);  // with self.lock:
    Ref lock = TRY(getattr(self, K::lock));
    bool started = false;
    int ran = with_statement(f, lock, [&]() -> int {
        f.line(121);  // if self._release_started: return / self._release_started = True
        Ref marker = TRY(getattr_default(self, K::release_started, Py_False));
        started = TRUTH(PyObject_IsTrue(marker));
        if (!started) CHECK(setattr(self, K::release_started, Py_True));
        return 0;
    });
    CHECK(ran);
    if (ran == 0 || started) Py_RETURN_NONE;

    // The exit registration of set-up is no longer needed, and it would
    // keep the pool alive until the interpreter ends.
    f.line(123);  // atexit.unregister(self.close)
    Ref atexit = TRY(load_global(f, K::atexit));
    Ref bound = TRY(getattr(self, K::close));
    Ref unregistered = TRY(call_method(atexit, K::unregister, bound.get()));
    f.line(124);  // self.closing.set()
    CHECK(call_on_attribute(f, self, K::closing, K::set));

    f.line(126);  // for w in self.groups:
    Ref groups = TRY(getattr(self, K::groups));
    Ref it = TRY(iterate(groups));
    while (TRUTH(next(it, f[slot::w]))) {
        f.line(127);  // if hasattr(w, "close"):
        if (TRUTH(hasattr(f[slot::w], K::close))) {
            f.line(128);  // w.close(wait=wait, shutdown=False)
            Ref group_close = TRY(getattr(f[slot::w], K::close));
            Ref closed = TRY(call_kw(group_close, K::close_keywords, f[slot::wait].get(), Py_False));
        }
        f.line(126);
        CHECK(f.tick());
    }
    f.line(130);
    CHECK(call_on_attribute(f, self, K::groups, K::clear));
    f.line(131);
    CHECK(call_on_attribute(f, self, K::group_slots, K::clear));
    f.line(132);
    CHECK(call_on_attribute(f, self, K::slot_group, K::clear));
    f.line(133);  // self.use_counts = [0] * self.slot_count
    CHECK(reset_use_counts(f, self));
    f.line(134);
    CHECK(set_value(f, self, K::generation, shared(S::zero)));
    f.line(135);
    CHECK(set_value(f, self, K::cursor, shared(S::zero)));

    f.line(137);  // if self.attached is not None:
    Ref attached = TRY(getattr(self, K::attached));
    if (attached.get() != Py_None) {
        f.line(138);  // self.attached.disable()
        CHECK(call_on_attribute(f, self, K::attached, K::disable));
    }

    // Only the pool that is the current one stops being it: releasing
    // another pool leaves the current one for the shutdown sequence.
    f.line(141);  // if getattr(SlotPool, "instance", None) is self: SlotPool.instance = None
    Ref cls = TRY(load_global(f, K::SlotPool));
    Ref current = TRY(getattr_default(cls, K::instance, Py_None));
    if (current.get() == self.get()) CHECK(setattr(cls, K::instance, Py_None));

    f.line(143);  // if shutdown:
    if (TRUTH(PyObject_IsTrue(f[slot::shutdown]))) {
        f.line(144);  // from .host import request_shutdown
        Ref host = TRY(import_name(f, k(K::host), k(K::shutdown_names), k(K::sibling_level)));
        f[slot::request_shutdown] = TRY(import_from(host, k(K::request_shutdown)));
        f.line(145);  // request_shutdown()
        Ref done = TRY(call(f[slot::request_shutdown].get()));
    }
    Py_RETURN_NONE;
}

// def __enter__(self):
PyObject* pool_enter(Frame& f) { return Py_NewRef(f[slots::pool_enter::self].get()); }

// def __exit__(self, *args):
PyObject* pool_exit(Frame& f) {
    f.line(154);  // self.close()
    Ref done = TRY(call_method(f[slots::pool_exit::self], K::close));
    Py_RETURN_NONE;
}

// def _release_current():
//     return (globals().get("SlotPool")
//             and getattr(SlotPool, "instance", None)
//             and SlotPool.instance.close())
PyObject* release_current(Frame& f) {
    f.line(158);
    Ref found = TRY(call_method_tuple(f.globals(), K::get, k(K::pool_key)));
    if (!TRUTH(PyObject_IsTrue(found))) return found.release();
    f.line(159);
    Ref cls = TRY(load_global(f, K::SlotPool));
    Ref current = TRY(getattr_default(cls, K::instance, Py_None));
    if (!TRUTH(PyObject_IsTrue(current))) return current.release();
    f.line(160);
    cls = TRY(load_global(f, K::SlotPool));
    current = TRY(getattr(cls, K::instance));
    return TRY(call_method(current, K::close)).release();
}

}  // namespace poplar

// Iteration, unpacking, exception handling, the with statement, f-strings.
#include <grove/ops.hpp>

namespace grove {

// ---- iteration and unpacking ----

Ref iterate(PyObject* o) {
    // Types that only implement the sequence protocol have no tp_iter; PySeqIter_New walks those
    // by index from 0 until IndexError or StopIteration.
    getiterfunc make = Py_TYPE(o)->tp_iter;
    if (make == nullptr) {
        if (PySequence_Check(o)) return Ref::steal(PySeqIter_New(o));
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(o)->tp_name);
        return {};
    }
    Ref it = Ref::steal(make(o));
    // A class's `__iter__` may return any object, so the result is checked here, before a caller
    // asks it for items.
    if (it && !PyIter_Check(it.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.get())->tp_name);
        return {};
    }
    return it;
}

// Tells apart the two reasons an iterator gives no item: 0 for a normal end, with or without a
// pending StopIteration, and -1 for any other exception, which stays pending.
int detail::iteration_ended() noexcept {
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
        PyErr_Clear();
    }
    return 0;
}

// Builds the list of str(i) for i from 0 up to count - 1: a count of 3 gives "0", "1", "2", and
// zero or a negative count gives an empty list. A count too large for Py_ssize_t raises
// OverflowError.
Ref range_strings(Frame& f, PyObject* count) {
    Ref index = Ref::steal(PyNumber_Index(count));
    if (!index) return {};
    Py_ssize_t n = PyNumber_AsSsize_t(index, PyExc_OverflowError);
    // -1 is also a valid count, so only a pending exception marks a failure.
    if (n == -1 && PyErr_Occurred()) return {};
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref number = Ref::steal(PyLong_FromSsize_t(i));
        Ref text = number ? Ref::steal(PyObject_Str(number)) : Ref();
        if (!text || PyList_Append(list, text) < 0 || f.tick() < 0) return {};
    }
    return list;
}

// Fills `out` with n owned references and returns 0, or returns -1 with an exception set. Only
// exact tuples and lists of the right length are read directly: a subclass may define its own
// `__iter__`, and a wrong length gets its error message from the iterator path.
int unpack_any(PyObject* v, Ref* out, int n) {
    if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == n) || (PyList_CheckExact(v) && PyList_GET_SIZE(v) == n)) {
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(v));
    if (!it) {
        // The message is replaced only when the type offers no way to iterate at all; a TypeError
        // raised inside an object's own `__iter__` passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        return -1;
    }
    // Up to 64 values wait here, so `out` is untouched unless the count turns out right. Larger
    // unpackings write straight to `out`, and a failure leaves the entries they filled empty.
    Ref got[64];
    Ref* dest = n <= 64 ? got : out;
    for (int i = 0; i < n; ++i) {
        dest[i] = Ref::steal(PyIter_Next(it));
        if (!dest[i]) {
            // PyIter_Next returns null both at the end and on failure; an iterator's own exception
            // must not be overwritten. With n = 3 and two values, i is 2 here: "expected 3, got
            // 2".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            for (int j = 0; j < i; ++j) dest[j].reset();
            return -1;
        }
    }
    // One item beyond n is requested to detect a surplus, so even an endless iterator is stopped
    // after n + 1 items.
    Ref extra = Ref::steal(PyIter_Next(it));
    if (extra || PyErr_Occurred()) {
        if (extra) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        for (int j = 0; j < n; ++j) dest[j].reset();
        return -1;
    }
    if (dest != out)
        for (int i = 0; i < n; ++i) out[i] = std::move(dest[i]);
    return 0;
}

// Picks one of two modes: an items view of an exact dict is walked through the dict itself
// (`dict_`), anything else through an ordinary iterator (`generic_`) whose items are unpacked as
// pairs. A dict subclass takes the second way, since it may iterate differently.
int ItemsIterator::start(PyObject* items) {
    if (Py_IS_TYPE(items, &PyDictItems_Type)) {
        PyObject* d = reinterpret_cast<PyObject*>(reinterpret_cast<_PyDictViewObject*>(items)->dv_dict);
        if (d != nullptr && PyDict_CheckExact(d)) {
            dict_ = Ref::borrow(d);
            used_ = left_ = PyDict_GET_SIZE(d);
            return 0;
        }
    }
    generic_ = iterate(items);
    return generic_ ? 0 : -1;
}

// An exact dict needs no items() call or view object; any other mapping has its items() called and
// the result given to start(), which may still find a plain dict behind it.
int ItemsIterator::start_items(PyObject* mapping) {
    if (PyDict_CheckExact(mapping)) {
        dict_ = Ref::borrow(mapping);
        used_ = left_ = PyDict_GET_SIZE(mapping);
        return 0;
    }
    // For a method call the object itself is the first argument, so the count of 1 means items()
    // receives nothing else.
    PyObject* argv[1] = {mapping};
    Ref items = Ref::steal(
        PyObject_VectorcallMethod(shared(S::items), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return items ? start(items) : -1;
}

// Returns 1 with a pair stored, 0 at the end, -1 with an exception set. In dict mode, arriving
// here with the dict still held means its size changed.
int ItemsIterator::next_otherwise(Ref& key, Ref& value) {
    if (generic_) {
        Ref item;
        int got = grove::next(generic_, item);
        if (got <= 0) return got;
        // The pair is unpacked here first, so a malformed item leaves the caller's key and value
        // as they were.
        Ref pair[2];
        if (unpack(item, pair, 2) < 0) return -1;
        key = std::move(pair[0]);
        value = std::move(pair[1]);
        return 1;
    }
    if (!dict_) return 0;
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    // No dict has size -1, so the recorded size can no longer match.
    used_ = -1;
    return -1;
}

// Dropping the dict makes a later next_otherwise() report the end instead of this error again.
int ItemsIterator::keys_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
    dict_.reset();
    return -1;
}

namespace detail {
// The `__class__` entry of `object` itself, borrowed from its type dict. It is null until
// isinstance_slow() first runs, and plain_class_lookup() answers false until then.
PyObject* object_class_attribute = nullptr;
// Version tags of types that passed plain_class_lookup(), each at its tag modulo the table size.
// Tags that share a slot overwrite each other, which only costs another lookup. A changed type
// loses its tag, so its old entry stops matching.
unsigned int plain_classes[plain_class_slots] = {};

// True when reading `__class__` on an instance can only give its real type: attribute access is
// the default one and no class in the MRO overrides the entry of `object`.
bool plain_class_lookup(PyTypeObject* type) noexcept {
    if (type->tp_getattro != PyObject_GenericGetAttr || object_class_attribute == nullptr) return false;
    if (_PyType_Lookup(type, shared(S::dunder_class)) != object_class_attribute) return false;
    // The lookup gives the type a tag when it can.
    if (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)
        plain_classes[type->tp_version_tag % plain_class_slots] = type->tp_version_tag;
    return true;
}
}  // namespace detail

int isinstance_slow(PyObject* obj, PyObject* cls) {
    if (detail::object_class_attribute == nullptr) {
        detail::object_class_attribute = PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, shared(S::dunder_class));
        // A missing entry without an exception is no failure; the check below works without it.
        if (detail::object_class_attribute == nullptr && PyErr_Occurred()) return -1;
    }
    return PyObject_IsInstance(obj, cls);
}

// ---- text ----

namespace detail {
Ref fstring(const Formatted* pieces, int n) {
    // Owned strings, of which the first `made` are valid. Up to 16 pieces need no heap allocation.
    PyObject* texts[16];
    PyObject** out = n <= 16 ? texts : static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * n));
    if (out == nullptr) return Ref::steal(PyErr_NoMemory());
    int made = 0;
    for (; made < n; ++made) {
        const Formatted& p = pieces[made];
        Ref value = Ref::borrow(p.value);
        switch (p.conversion) {
        case 's': value = Ref::steal(PyObject_Str(p.value)); break;
        case 'r': value = Ref::steal(PyObject_Repr(p.value)); break;
        case 'a': value = Ref::steal(PyObject_ASCII(p.value)); break;
        default: break;
        }
        // An exact str without a spec is used as it is. A str subclass still goes through
        // PyObject_Format, because it may define `__format__`.
        if (value && (p.spec != nullptr || !PyUnicode_CheckExact(value.get())))
            value = Ref::steal(PyObject_Format(value, p.spec != nullptr ? p.spec : shared(S::format_spec_empty)));
        // Leaving early keeps `made` below n, which skips the join and releases exactly the
        // strings stored so far.
        if (!value) break;
        out[made] = value.release();
    }
    Ref result;
    if (made == n) result = Ref::steal(_PyUnicode_JoinArray(shared(S::format_spec_empty), out, n));
    for (int i = 0; i < made; ++i) Py_DECREF(out[i]);
    if (out != texts) PyMem_Free(out);
    return result;
}
}  // namespace detail

// `items` must be a tuple, as the macros do not check. Each item goes through str() first, so the
// separator ", " with (1, None) gives "1, None".
Ref join_str(PyObject* sep, PyObject* items) {
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    Ref texts = Ref::steal(PyList_New(n));
    if (!texts) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* text = PyObject_Str(PyTuple_GET_ITEM(items, i));
        if (text == nullptr) return {};
        // The list takes over the reference to `text`; if a later item fails, releasing the list
        // frees the strings already stored.
        PyList_SET_ITEM(texts.get(), i, text);
    }
    return Ref::steal(PyUnicode_Join(sep, texts));
}

// ---- exceptions ----

namespace detail {
// Accepts an exception class or a flat tuple of them. An empty tuple passes and a nested tuple
// does not; a refusal leaves a TypeError set.
bool catchable(PyObject* cls) noexcept {
    bool ok = PyExceptionClass_Check(cls);
    if (!ok && PyTuple_Check(cls)) {
        ok = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); ++i) ok = ok && PyExceptionClass_Check(PyTuple_GET_ITEM(cls, i));
    }
    if (!ok)
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return ok;
}

// Hands the caller owned references and leaves nothing pending. Normalizing makes the value an
// instance but does not attach the traceback, hence the last step.
void take_exception(PyObject** type, PyObject** value, PyObject** traceback) noexcept {
    PyErr_Fetch(type, value, traceback);
    PyErr_NormalizeException(type, value, traceback);
    if (*traceback != nullptr && *value != nullptr) PyException_SetTraceback(*value, *traceback);
}
}  // namespace detail

// The pending exception is set aside because close() runs Python code. With no way to return an
// error, a failure of close() is reported as unraisable.
void close_unstarted(PyObject* coro) noexcept {
    PendingExceptionAside failure;
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(coro, shared(S::close_name)));
    if (!closed) PyErr_WriteUnraisable(coro);
}

// Each path ends with an exception pending, either the requested one or the error met while
// preparing it. A class is called without arguments to make the instance.
Failure raise(PyObject* exc, PyObject* cause) {
    Ref type, value;
    if (PyExceptionClass_Check(exc)) {
        type = Ref::borrow(exc);
        value = Ref::steal(PyObject_CallNoArgs(exc));
        if (!value) return {};
        if (!PyExceptionInstance_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         type.get(), Py_TYPE(value.get()));
            return {};
        }
    } else if (PyExceptionInstance_Check(exc)) {
        value = Ref::borrow(exc);
        type = Ref::borrow(PyExceptionInstance_Class(exc));
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return {};
    }
    // A null cause means there was no `from` clause. `from None` leaves `fixed` empty, and setting
    // that null cause still suppresses the display of the context.
    if (cause != nullptr) {
        Ref fixed;
        if (PyExceptionClass_Check(cause)) {
            fixed = Ref::steal(PyObject_CallNoArgs(cause));
            if (!fixed) return {};
        } else if (PyExceptionInstance_Check(cause)) {
            fixed = Ref::borrow(cause);
        } else if (cause != Py_None) {
            PyErr_SetString(PyExc_TypeError, "exception causes must derive from BaseException");
            return {};
        }
        PyException_SetCause(value, fixed.release());
    }
    // Unlike PyErr_Restore, this also links the exception being handled as the new one's
    // `__context__`.
    PyErr_SetObject(type, value);
    return {};
}

Failure reraise_handled() {
    Ref value = Ref::steal(PyErr_GetHandledException());
    if (!value || value.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "No active exception to reraise");
        return {};
    }
    // PyErr_Restore takes over all three references, so the traceback and type are obtained before
    // release() empties `value`.
    PyObject* tb = PyException_GetTraceback(value);
    PyObject* type = Py_NewRef(PyExceptionInstance_Class(value.get()));
    PyErr_Restore(type, value.release(), tb);
    return {};
}

// ---- with ----

namespace {
// A special method: looked up on the type, bound to the object.
PyObject* lookup_special(PyObject* self, PyObject* name) {
    // The lookup returns a borrowed reference and sets no exception when the name is absent, which
    // lets enter_and_exit() tell a missing method from a descriptor that failed.
    PyObject* res = _PyType_Lookup(Py_TYPE(self), name);
    if (res == nullptr) return nullptr;
    descrgetfunc get = Py_TYPE(res)->tp_descr_get;
    if (get == nullptr) return Py_NewRef(res);
    return get(res, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
}
}  // namespace

namespace detail {
// Both methods are found before either is called, so an object without the exit method fails
// before its enter method has had any effect.
int enter_and_exit(PyObject* manager, PyObject* enter_name, PyObject* exit_name, const char* protocol,
                   Ref* enter, Ref* exit) {
    *enter = Ref::steal(lookup_special(manager, enter_name));
    if (!*enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol",
                         Py_TYPE(manager)->tp_name, protocol);
        return -1;
    }
    *exit = Ref::steal(lookup_special(manager, exit_name));
    if (!*exit) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol (missed %U method)",
                         Py_TYPE(manager)->tp_name, protocol, exit_name);
        return -1;
    }
    return 0;
}
}  // namespace detail

// The bound exit method stays in `exit_` for exit() or exit_with_exception(); the returned value
// is the result of the enter call.
Ref With::enter(PyObject* manager) {
    Ref enter;
    if (detail::enter_and_exit(manager, shared(S::dunder_enter), shared(S::dunder_exit), "context manager", &enter,
                               &exit_) < 0)
        return {};
    return Ref::steal(PyObject_CallNoArgs(enter));
}

// For a block that ended without an exception: the result of the exit method matters only as
// success or failure, not as true or false.
int With::exit() {
    PyObject* args[3] = {Py_None, Py_None, Py_None};
    Ref r = Ref::steal(PyObject_Vectorcall(exit_, args, 3, nullptr));
    exit_.reset();
    return r ? 0 : -1;
}

// Returns 1 if the exit method swallowed the exception, 0 if the exception is pending again, and
// -1 if the exit method or the truth test of its result failed. Unlike in exit(), 0 therefore
// still means an exception to propagate.
int With::exit_with_exception() {
    Handler h;
    PyObject* tb = PyException_GetTraceback(h.exception());
    PyObject* args[3] = {reinterpret_cast<PyObject*>(Py_TYPE(h.exception())), h.exception(), tb != nullptr ? tb : Py_None};
    Ref r = Ref::steal(PyObject_Vectorcall(exit_, args, 3, nullptr));
    Py_XDECREF(tb);
    exit_.reset();
    if (!r) return -1;
    int swallow = PyObject_IsTrue(r);
    if (swallow < 0) return -1;
    if (swallow) return 1;
    h.reraise();
    return 0;
}

}  // namespace grove

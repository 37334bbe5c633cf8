// The steps module code is made of, with the interpreter's semantics and
// texts: lookups, attribute access, calls, imports, iteration, unpacking,
// the with statement, exception handling, text building and class creation.
// Each returns an empty Ref (or -1) with the exception set on failure; the
// caller fails at its current line.
#pragma once

#include <Python.h>

#include <grove/constants.hpp>
#include <grove/frame.hpp>
#include <grove/ref.hpp>

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace grove {

// ---- names ----

namespace detail {
// A global lookup remembered against the versions of the globals and
// builtins dictionaries: any change to a dictionary gives it a new
// version (unique across dictionaries), so a rebound global is seen at once.
struct GlobalCache {
    uint64_t globals_version;
    uint64_t builtins_version;
    PyObject* value;  // borrowed: alive as long as both versions hold
};
inline uint64_t dict_version(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
Ref load_global_uncached(const Frame& f, int name);
}  // namespace detail

// Global name k: the module dictionary, then builtins; NameError
// "name '%U' is not defined" when neither holds it.
inline Ref load_global(const Frame& f, int name) {
    if (const detail::GlobalCache* cache = detail::module_state.global_cache) {
        const detail::GlobalCache& c = cache[name];
        PyObject* globals = f.globals();
        PyObject* builtins = f.builtins();
        if (c.value != nullptr && PyDict_CheckExact(globals) && PyDict_CheckExact(builtins) &&
            c.globals_version == detail::dict_version(globals) && c.builtins_version == detail::dict_version(builtins))
            [[likely]]
            return Ref::borrow(c.value);
    }
    return detail::load_global_uncached(f, name);
}
// The same for a name given as an object (a shared constant), without the
// cache.
Ref load_global_named(const Frame& f, PyObject* name);
// A name read in a class body: the namespace (through the mapping protocol;
// only KeyError means absent), then globals, then builtins.
Ref load_class_name(const Frame& f, PyObject* ns, int name);
// A name a class body takes from its namespace or else from the builtins,
// passing over the globals (a class body's `classmethod`, say): the
// namespace is asked for it (only KeyError means absent) and, when it holds
// it, read again; a key gone by then raises NameError.  Builtins lacking it
// raise NameError too.
Ref load_class_builtin(const Frame& f, PyObject* ns, int name);
// Builtin name k from the builtins dictionary only, looked up on first use
// and kept (borrowed).  Null with NameError "name '%U' is not defined" when
// builtins lack it (it is looked up again next time), MemoryError when the
// table of kept names cannot be had.
namespace detail {
PyObject* builtin_only_uncached(const Frame& f, int name);
}  // namespace detail
inline PyObject* builtin_only(const Frame& f, int name) {
    if (PyObject* const* kept = detail::module_state.builtins) [[likely]]
        if (PyObject* v = kept[name]) [[likely]]
            return v;
    return detail::builtin_only_uncached(f, name);
}
inline int store_global(const Frame& f, int name, PyObject* value) {
    return PyObject_SetItem(f.globals(), k(name), value);
}
// mapping[key] where a KeyError means absent: 1 with the item in `out`, 0
// when the mapping lacks the key (only KeyError counts), -1 on any other
// failure.  An exact dict is read directly.
namespace detail {
int item_or_absent_otherwise(PyObject* mapping, PyObject* key, Ref& out);
}  // namespace detail
inline int item_or_absent(PyObject* mapping, PyObject* key, Ref& out) {
    if (!PyDict_CheckExact(mapping)) return detail::item_or_absent_otherwise(mapping, key, out);
    PyObject* v = PyDict_GetItemWithError(mapping, key);
    out = Ref::borrow(v);
    if (v != nullptr) return 1;
    return PyErr_Occurred() ? -1 : 0;
}
int delete_global(const Frame& f, int name);

// The content of a cell; an empty one raises NameError "cannot access free
// variable ..." (free) or UnboundLocalError "cannot access local variable
// ..." (a cell of the function's own) with the name constant.
enum class CellKind { free, own };
namespace detail {
Failure empty_cell(PyObject* name, CellKind kind);
Failure unbound_local(PyObject* name);
}  // namespace detail
inline Ref load_cell(PyObject* cell, int name, CellKind kind) {
    if (PyObject* v = PyCell_GET(cell)) [[likely]]
        return Ref::borrow(v);
    return detail::empty_cell(k(name), kind);
}
// A plain local that is not bound: UnboundLocalError with the name constant.
inline Failure unbound_local(int name) { return detail::unbound_local(k(name)); }
// The value of local `slot` where a path may reach it unbound:
// UnboundLocalError with the local's own name (the code's) when it is.
Ref load_local(Frame& f, int slot);
// Makes a new cell holding `value` (may be null: empty).
inline Ref new_cell(PyObject* value = nullptr) { return Ref::steal(PyCell_New(value)); }

// ---- arithmetic ----

namespace detail {
// The value of an int of at most one digit (the common small case).
inline bool small_int(PyObject* o, long* value) noexcept {
    if (!PyLong_CheckExact(o)) return false;
    auto* l = reinterpret_cast<PyLongObject*>(o);
    Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    *value = size * static_cast<long>(l->ob_digit[0]);
    return true;
}
}  // namespace detail

namespace detail {
inline bool both_floats(PyObject* a, PyObject* b) noexcept { return PyFloat_CheckExact(a) && PyFloat_CheckExact(b); }
// An exact float and an int of at most one digit, in either order, as two
// doubles: the int converts exactly, as float's own arithmetic and
// comparison convert it.
inline bool float_and_small_int(PyObject* a, PyObject* b, double* x, double* y) noexcept {
    long n;
    if (PyFloat_CheckExact(a) && small_int(b, &n)) {
        *x = PyFloat_AS_DOUBLE(a);
        *y = static_cast<double>(n);
        return true;
    }
    if (PyFloat_CheckExact(b) && small_int(a, &n)) {
        *x = static_cast<double>(n);
        *y = PyFloat_AS_DOUBLE(b);
        return true;
    }
    return false;
}
}  // namespace detail

// a + b and a - b, with the interpreter's fast paths for small ints and
// for floats (a float with a small int too).
inline Ref add(PyObject* a, PyObject* b) {
    long x, y;
    if (detail::small_int(a, &x) && detail::small_int(b, &y)) return Ref::steal(PyLong_FromLong(x + y));
    if (detail::both_floats(a, b)) return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b)));
    double u, v;
    if (detail::float_and_small_int(a, b, &u, &v)) return Ref::steal(PyFloat_FromDouble(u + v));
    return Ref::steal(PyNumber_Add(a, b));
}
inline Ref subtract(PyObject* a, PyObject* b) {
    long x, y;
    if (detail::small_int(a, &x) && detail::small_int(b, &y)) return Ref::steal(PyLong_FromLong(x - y));
    if (detail::both_floats(a, b)) return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) - PyFloat_AS_DOUBLE(b)));
    double u, v;
    if (detail::float_and_small_int(a, b, &u, &v)) return Ref::steal(PyFloat_FromDouble(u - v));
    return Ref::steal(PyNumber_Subtract(a, b));
}
// `a <op> b` tested for truth (op: Py_LT ... Py_GE): 1, 0, or -1 on error.
// Small ints and floats (a float with a small int too) compare directly, as the interpreter's specialised
// comparisons do; anything else through the rich comparison and the
// truth of its result (no identity shortcut: nan == nan is false).
namespace detail {
// Both exact str: their equality is their text's, as the interpreter's
// specialised comparison finds it (neither has an __eq__ of its own).
inline bool both_strs(PyObject* a, PyObject* b) noexcept { return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b); }
inline int str_equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return 1;
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return 0;
    return _PyUnicode_Equal(a, b);
}
}  // namespace detail

inline int compare(PyObject* a, PyObject* b, int op) {
    auto decide = [op](auto x, auto y) -> int {
        switch (op) {
        case Py_LT: return x < y;
        case Py_LE: return x <= y;
        case Py_EQ: return x == y;
        case Py_NE: return x != y;
        case Py_GT: return x > y;
        default: return x >= y;
        }
    };
    long x, y;
    if (detail::small_int(a, &x) && detail::small_int(b, &y)) return decide(x, y);
    if (detail::both_floats(a, b)) return decide(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
    double u, v;
    if (detail::float_and_small_int(a, b, &u, &v)) return decide(u, v);
    if ((op == Py_EQ || op == Py_NE) && detail::both_strs(a, b)) return detail::str_equal(a, b) == (op == Py_EQ);
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return result ? PyObject_IsTrue(result) : -1;
}
// a == b as a truth value (1, 0, or -1 on error); small ints and exact
// strs compare directly, as the interpreter's specialised comparisons do.
inline int equal(PyObject* a, PyObject* b) {
    long x, y;
    if (detail::small_int(a, &x) && detail::small_int(b, &y)) return x == y;
    if (detail::both_strs(a, b)) return detail::str_equal(a, b);
    return PyObject_RichCompareBool(a, b, Py_EQ);
}
// a += b
inline Ref add_inplace(PyObject* a, PyObject* b) {
    long x, y;
    if (detail::small_int(a, &x) && detail::small_int(b, &y)) return Ref::steal(PyLong_FromLong(x + y));
    return Ref::steal(PyNumber_InPlaceAdd(a, b));
}

// ---- attributes ----

namespace detail {
// A module attribute remembered against the version of the module's
// dictionary (so the version also says which module it was).
struct AttributeCache {
    uint64_t version;
    PyObject* value;  // borrowed: the dictionary's entry while the version holds
};
// The head of a module object: its dictionary, where PyModule_GetDict reads
// it (module_state.cpp checks the layout against the interpreter's).
struct ModuleHead {
    PyObject_HEAD
    PyObject* dict;
};
inline PyObject* module_dict(PyObject* module) noexcept { return reinterpret_cast<ModuleHead*>(module)->dict; }
Ref module_attribute_uncached(PyObject* module, int name, ModuleState& state);
// What a read of a name comes to for instances of one type (a class with
// a managed __dict__ that reads attributes generically), remembered by the
// type's version tag (attributes.cpp).
enum class Reading : unsigned char {
    generic,  // the interpreter's lookup, every time
    own,      // the type has no attribute of the name: the instance's own
    type,     // the instance's own if it has one, else the type's attribute
              // (a function, or a value of a builtin type that is no
              // descriptor), bound to the instance if a function
};
struct InstanceSlot {
    unsigned int version = 0;  // the type's version tag; 0: nothing remembered
    Reading reading = Reading::generic;
    // The name's place among the type's shared keys (where instances keep
    // their values inline), or -1 when it was not among them while they
    // had `entries` entries (shared keys only grow).
    Py_ssize_t index = -1;
    Py_ssize_t entries = 0;
    // Where an instance's real dictionary last held the name (-1: unknown).
    Py_ssize_t hint = -1;
    PyObject* value = nullptr;  // Reading::type: the type's attribute
    // The number of entries of the type's shared keys, read where they keep
    // it (valid while the type keeps its tag), and whether `value` is a
    // function called with the instance first.
    const Py_ssize_t* entries_now = nullptr;
    bool method = false;
};
// One per constant of a module (ModuleState::name_slots): the two types
// last read under the name.
struct NameSlots {
    InstanceSlot last, before;
};
// The inline values of an instance of a class with a managed __dict__, or
// null once they moved to a real dictionary: where the interpreter keeps
// them, in the word four before the object's head.
inline PyObject** inline_values(PyObject* o) noexcept { return reinterpret_cast<PyObject***>(o)[-4]; }

// The attribute of any other object.  For instances of a class that reads
// attributes generically, what the read comes to is remembered by the
// type's version tag (attributes.cpp): the instance's own attribute, by its
// place among the inline values or in the instance's dictionary, or the
// class's function or plain value when the instance has none of that name.
Ref object_attribute(PyObject* o, int name, ModuleState& state);
// o.name(*args), argv[0] being o: for an instance as above, or an object
// without an instance dictionary (a str, a list), a function of the class
// that the instance does not hide is called with o first, without a bound
// method (the interpreter's method call), as remembered above.
Ref method_call(PyObject* const* argv, size_t nargs, int name, ModuleState& state);
}  // namespace detail

// o.name.  An attribute of a module object is remembered against the
// version of the module's dictionary, an instance's own attribute against
// its type's version tag (object_attribute), as the interpreter's own
// specialised lookups do, so a rebound attribute is seen at once.
inline Ref getattr(PyObject* o, int name) {
    ModuleState& state = detail::module_state;
    if (!PyModule_CheckExact(o)) {
        // The common case inline: the instance's own value, at its place
        // among the inline values (only a type with a managed __dict__ gets
        // a place).
        if (const detail::NameSlots* slots = state.name_slots) [[likely]] {
            const detail::InstanceSlot& s = slots[name].last;
            if (s.version == Py_TYPE(o)->tp_version_tag && s.index >= 0)
                if (PyObject** values = detail::inline_values(o))
                    if (PyObject* v = values[s.index]) return Ref::borrow(v);
        }
        return detail::object_attribute(o, name, state);
    }
    if (const detail::AttributeCache* cache = state.attribute_cache) {
        const detail::AttributeCache& c = cache[name];
        if (c.value != nullptr && c.version == detail::dict_version(detail::module_dict(o))) [[likely]]
            return Ref::borrow(c.value);
    }
    return detail::module_attribute_uncached(o, name, state);
}
inline int setattr(PyObject* o, int name, PyObject* v) { return PyObject_SetAttr(o, k(name), v); }
// o.<names[0]>.<names[1]>...: each attribute read in turn.
inline Ref getattr_chain(PyObject* o, std::initializer_list<int> names) {
    Ref value = Ref::borrow(o);
    for (int name : names) {
        value = getattr(value, name);
        if (!value) return {};
    }
    return value;
}
// getattr(o, name, default): the default only when the lookup raises
// AttributeError.
Ref getattr_default(PyObject* o, PyObject* name, PyObject* dflt);
inline Ref getattr_default(PyObject* o, int name, PyObject* dflt) { return getattr_default(o, k(name), dflt); }
// hasattr(o, name): 0 only when the lookup raises AttributeError.
int hasattr(PyObject* o, PyObject* name);
namespace detail {
// hasattr(o, name) for an instance of a class with a managed __dict__, with
// what getattr remembers: 1 when the read would find the instance's own
// value or the class's function or plain value, else the lookup.
int object_has_attribute(PyObject* o, int name, ModuleState& state);
}  // namespace detail
inline int hasattr(PyObject* o, int name) {
    if (Py_TYPE(o)->tp_flags & Py_TPFLAGS_MANAGED_DICT) return detail::object_has_attribute(o, name, detail::module_state);
    return hasattr(o, k(name));
}
// getattr(o, name_object, default) with a name computed at run time:
// "getattr(): attribute name must be string" for a non-string.
Ref getattr_dynamic(PyObject* o, PyObject* name, PyObject* dflt);

// ---- subscripts ----

// o[key].  An exact dict is read directly (its lookup is the one its
// subscript makes; a missing key goes the ordinary way, for the KeyError),
// an exact list at an int index within its bounds too; anything else goes
// through the interpreter's protocol.
inline Ref subscript(PyObject* o, PyObject* key) {
    if (PyDict_CheckExact(o)) {
        PyObject* value = PyDict_GetItemWithError(o, key);
        if (value != nullptr) [[likely]]
            return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    } else if (PyList_CheckExact(o) && PyLong_CheckExact(key)) {
        Py_ssize_t i = PyLong_AsSsize_t(key);
        if (i == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond any index: the ordinary path raises
        } else {
            if (i < 0) i += PyList_GET_SIZE(o);
            if (i >= 0 && i < PyList_GET_SIZE(o)) return Ref::borrow(PyList_GET_ITEM(o, i));
        }
    }
    return Ref::steal(PyObject_GetItem(o, key));
}
// o.get(key) (no `dflt`) or o.get(key, dflt).  An exact dict's get is its
// own method, so it is read directly; anything else has its get called.
inline Ref mapping_get(PyObject* o, PyObject* key, PyObject* dflt = nullptr) {
    if (PyDict_CheckExact(o)) {
        PyObject* value = PyDict_GetItemWithError(o, key);
        if (value != nullptr) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
        return Ref::borrow(dflt != nullptr ? dflt : Py_None);
    }
    PyObject* argv[3] = {o, key, dflt};
    size_t n = dflt != nullptr ? 3 : 2;
    return Ref::steal(PyObject_VectorcallMethod(shared(S::get), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- calls ----

template <typename... A>
Ref call(PyObject* callable, A... args) {
    PyObject* argv[sizeof...(A) + 1] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// A call whose last len(kwnames) arguments are keywords named by the tuple
// constant `kwnames`.
template <typename... A>
Ref call_kw(PyObject* callable, int kwnames, A... args) {
    PyObject* argv[sizeof...(A) + 1] = {nullptr, static_cast<PyObject*>(args)...};
    PyObject* names = k(kwnames);
    size_t npos = sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(names));
    return Ref::steal(PyObject_Vectorcall(callable, argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}
// callee(first, rest...) in a class body, with the keyword names of the
// tuple constant `kwnames` for its last arguments: the callee and the first
// argument are names the class body reads (load_class_name), in that order;
// the others are objects.  A class body's decorator factories:
// @handle_errors(error_factory=SomeError, message="...").
template <typename... A>
Ref call_class_names(const Frame& f, PyObject* ns, int callee, int kwnames, int first, A... rest) {
    Ref fn = load_class_name(f, ns, callee);
    if (!fn) return {};
    Ref value = load_class_name(f, ns, first);
    if (!value) return {};
    return call_kw(fn, kwnames, value.get(), rest...);
}
namespace detail {
// o.name(*args) for an exact dict `o` whose own method `name` the runtime
// reads directly (get, pop, setdefault, keys, items, values, copy,
// clear): true with the method's result in `out` (empty: it raised, the
// exception set, KeyError(key) from pop included).  False for any other
// name, or a count of arguments the method does not take: the generic
// call then looks it up and raises as the interpreter would.  The dict
// type is immutable and its instances have no attributes of their own, so
// an exact dict's methods cannot have been replaced; a subclass (which may
// override them) is not an exact dict.
bool exact_dict_method(PyObject* dict, PyObject* name, PyObject* const* args, Py_ssize_t n, Ref& out);
// o.name(*args) for an exact dict, argv[0] being o: read directly where
// exact_dict_method can, else the interpreter's method call.
Ref dict_method_call(PyObject* const* argv, size_t nargs, PyObject* name);
// Whether `name` is one of those methods.
inline bool read_dict_method(PyObject* name) noexcept {
    for (int method : {S::get, S::pop, S::setdefault, S::keys, S::items, S::values, S::copy, S::clear})
        if (name == shared(method)) return true;
    return false;
}
}  // namespace detail

// o.name(args...), looking the method up as the interpreter does.  The
// class's function, which an instance's inline values do not hide, is
// called inline (the slot of the name says so); method_call does the rest:
// an exact dict's own methods read directly (exact_dict_method), a
// module's function read through the module attribute cache, the other
// remembered readings (object_method_call), else the interpreter's lookup.
template <typename... A>
Ref call_method(PyObject* o, int name, A... args) {
    PyObject* argv[sizeof...(A) + 1] = {o, static_cast<PyObject*>(args)...};
    if (const detail::NameSlots* slots = detail::module_state.name_slots) [[likely]] {
        const detail::InstanceSlot& s = slots[name].last;
        // (only a type with a managed __dict__ gets a method reading)
        if (s.version == Py_TYPE(o)->tp_version_tag && s.method) {
            PyObject** values = detail::inline_values(o);
            if (values != nullptr && (s.index >= 0 ? values[s.index] == nullptr : *s.entries_now == s.entries)) {
                Ref method = Ref::borrow(s.value);  // held for the call, which may change the class
                return Ref::steal(PyObject_Vectorcall(method, argv, sizeof...(A) + 1, nullptr));
            }
        }
    }
    return detail::method_call(argv, sizeof...(A) + 1, name, detail::module_state);
}
template <typename... A>
Ref call_method_kw(PyObject* o, int name, int kwnames, A... args) {
    PyObject* argv[sizeof...(A) + 1] = {o, static_cast<PyObject*>(args)...};
    PyObject* names = k(kwnames);
    size_t npos = sizeof...(A) + 1 - static_cast<size_t>(PyTuple_GET_SIZE(names));
    return Ref::steal(PyObject_VectorcallMethod(k(name), argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}
// o.name read as a method call reads it, before the call's arguments are
// evaluated (`o.get(self.label, {})` reads o.get first): a function found on
// the type stays unbound, so no bound method is made.
class MethodRef {
public:
    // -1 with AttributeError (or what the lookup raised) on failure.
    int load(PyObject* o, int name) {
        if (PyDict_CheckExact(o) && detail::read_dict_method(k(name))) {
            // An exact dict's methods exist and are its own: the call
            // reads them (exact_dict_method), or looks them up if it
            // cannot.
            dict_ = Ref::borrow(o);
            name_ = k(name);
            return 0;
        }
        PyObject* method = nullptr;
        bool unbound = _PyObject_GetMethod(o, k(name), &method) != 0;
        callable_ = Ref::steal(method);
        self_ = unbound ? Ref::borrow(o) : Ref();
        return callable_ ? 0 : -1;
    }
    template <typename... A>
    Ref operator()(A... args) const {
        if (dict_) {
            PyObject* argv[sizeof...(A) + 1] = {dict_.get(), static_cast<PyObject*>(args)...};
            return detail::dict_method_call(argv, sizeof...(A) + 1, name_);
        }
        PyObject* argv[sizeof...(A) + 2] = {nullptr, self_.get(), static_cast<PyObject*>(args)...};
        PyObject** start = self_ ? argv + 1 : argv + 2;
        size_t n = sizeof...(A) + (self_ ? 1 : 0);
        return Ref::steal(PyObject_Vectorcall(callable_, start, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

private:
    Ref callable_, self_;
    Ref dict_;                 // an exact dict whose method is read at the call
    PyObject* name_ = nullptr;  // its name (a constant)
};
// o.name(key, {}): a lookup whose default is a new empty dict.
inline Ref call_method_default_dict(PyObject* o, int name, PyObject* key) {
    if (PyDict_CheckExact(o) && k(name) == shared(S::get)) {
        // The default is made only when it is the result: a dict made and
        // dropped at once is not seen (a new empty dict is not tracked).
        PyObject* value = PyDict_GetItemWithError(o, key);
        if (value != nullptr) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
        return Ref::steal(PyDict_New());
    }
    Ref empty = Ref::steal(PyDict_New());
    if (!empty) return {};
    return call_method(o, name, key, empty.get());
}
// list(o.name()) for a method listing keys: an exact dict's keys() is its
// own, and its keys, in order, are the list (made at once, not through the
// view's iteration).
inline Ref list_of_keys(PyObject* o, int name) {
    if (PyDict_CheckExact(o) && k(name) == shared(S::keys)) return Ref::steal(PyDict_Keys(o));
    Ref keys = call_method(o, name);
    return keys ? Ref::steal(PySequence_List(keys)) : Ref();
}
// A call with the items of a tuple as positional arguments.
inline Ref call_tuple(PyObject* callable, PyObject* args) {
    return Ref::steal(PyObject_Vectorcall(callable, &PyTuple_GET_ITEM(args, 0),
                                          static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr));
}
// o.name(*args) for a tuple `args` (a constant, say), looking the method up
// as call_method does.
Ref call_method_tuple(PyObject* o, PyObject* name, PyObject* args);
inline Ref call_method_tuple(PyObject* o, int name, PyObject* args) { return call_method_tuple(o, k(name), args); }
// A call with *args and **kwargs: `args` must be a tuple, `kwargs` a dict or
// null (see star_tuple and merge_keywords to build them).
inline Ref call_ex(PyObject* callable, PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) == 0) kwargs = nullptr;
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}
// The positional tuple of a call `f(*iterable)`; a value that cannot be
// iterated raises TypeError with `message` % (description of f, type name).
Ref star_tuple(PyObject* callable, PyObject* iterable, PyObject* message);
// Merges a ** mapping into the keyword dict of a call to `callable`: an
// exact dict pair by pair, anything else through its keys() and item
// access.  A key already present raises TypeError with `duplicate` %
// (description, key); a value without keys() TypeError with `not_mapping` %
// (description, type name).
int merge_keywords(PyObject* callable, PyObject* kwargs, PyObject* mapping, PyObject* duplicate,
                   PyObject* not_mapping);
// {**a, **b} displays: a later key replaces an earlier one; a value that is
// not a mapping raises "'%s' object is not a mapping".
int merge_display(PyObject* dict, PyObject* mapping);
// {key: value, ...}: a dict display, its items set in order.
Ref dict_display(std::initializer_list<std::pair<PyObject*, PyObject*>> items);
// callable(*args, **kwargs) passing on a function's own variable arguments
// (an exact tuple and dict): the keywords go in a fresh dict, as the
// interpreter's call does, so the callee never shares the caller's.
Ref call_star_star(PyObject* callable, PyObject* args, PyObject* kwargs);
// The method `name` of `type` itself (not of the object's class), called
// with `self` first: str.encode(self, ...), bytes.decode(self, ...).
template <typename... A>
Ref call_type_method(PyTypeObject* type, PyObject* name, PyObject* self, A... args) {
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr == nullptr) {
        PyErr_Format(PyExc_AttributeError, "type object '%.50s' has no attribute '%U'", type->tp_name, name);
        return {};
    }
    Ref method = Ref::borrow(descr);
    return call(method, self, args...);
}

// ---- tasks ----

// tasks.add(task); task.add_done_callback(tasks.discard), with `tasks` the
// set held by the module global `tasks`.  The event loop holds its tasks
// weakly: without this strong reference a task that waits on something
// only it can reach would be collected before it finishes.
int keep_until_done(const Frame& f, int tasks, PyObject* task);
// Whether the task that runs the caller is being cancelled itself (not
// something it awaits): asyncio.current_task() is not None and
// asyncio.current_task().cancelling(), with `asyncio` the module global
// that holds the asyncio module.  1, 0, or -1 with the exception set.
int task_cancelling(const Frame& f, int asyncio);

// ---- imports ----

// __import__(name, globals, None, fromlist, level) through the builtin
// __import__, looked up in the frame's builtins at each import.
Ref import_name(const Frame& f, PyObject* name, PyObject* fromlist, PyObject* level);
// `from m import name`: the attribute; for a package, else the submodule of
// that name; ImportError "cannot import name %R from %R (%S)" otherwise.
// From an object that is not a module it is a plain attribute read.
Ref import_from(PyObject* module, PyObject* name);
// sys.modules[name] after importing it with the interpreter's own import
// machinery (which needs no builtins.__import__); new reference.
PyObject* import_module(PyObject* name);

// `from <module> import <names...>` at the frame's current line: each name
// taken by the from-import rule and bound to the global of the same name,
// in order.  -1 on failure.
int import_names(const Frame& f, PyObject* module, PyObject* fromlist, PyObject* level,
                 std::initializer_list<int> names);

// `from <module> import <names...>` inside a function: the names are the
// items of the tuple `fromlist`, in order, each taken by the from-import
// rule into the frame slot at the same position of `slots`.  -1 on failure.
int import_into(Frame& f, PyObject* module, PyObject* fromlist, PyObject* level, std::initializer_list<int> slots);

// `from <module> import <names...>` from a module object already at hand
// (a hard import): each name taken by the from-import rule and bound to the
// global of the same name, in order.  -1 on failure.
int bind_names(const Frame& f, PyObject* module, std::initializer_list<int> names);

// A host module imported once per process (borrowed).  On failure the
// process prints "%s : %s\n" with the tag IMPORT_HARD_<NAME> (the name in
// capitals, dots doubled into underscores) and the quoted message
// "Unexpected failure of hard import of '<name>'", then aborts.
namespace detail {
PyObject* hard_import(ModuleState& state, const char* name);
}  // namespace detail
inline PyObject* hard_import(const char* name) { return detail::hard_import(detail::module_state, name); }

// ---- iteration and unpacking ----

// [str(i) for i in range(count)]: the count taken by its __index__ (the
// interpreter's TypeError when it has none), no items for a count below 1.
// The loop gives the interpreter its periodic chance each round.
Ref range_strings(Frame& f, PyObject* count);

// iter(o) for a for loop: TypeError "'%s' object is not iterable", or "'%s'
// object is not an iterator" when what __iter__ returns has no next.
Ref iterate(PyObject* o);
// The next item: 1 with `out` set, 0 at the end (StopIteration cleared), -1
// on error.
namespace detail {
// After an iterator gave no item: 0 at its end, -1 on an error.
int iteration_ended() noexcept;
}  // namespace detail
inline int next(PyObject* it, Ref& out) {
    PyObject* v = Py_TYPE(it)->tp_iternext(it);
    if (v == nullptr) return detail::iteration_ended();
    out = Ref::steal(v);
    return 1;
}
// Unpacks exactly n values: "not enough values to unpack (expected %d, got
// %d)", "too many values to unpack (expected %d)", "cannot unpack
// non-iterable %s object".
int unpack_any(PyObject* v, Ref* out, int n);
inline int unpack(PyObject* v, Ref* out, int n) {
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(v, i));
        return 0;
    }
    return unpack_any(v, out, n);
}

// for item in o: the items of iter(o), one at a time.  An exact list or
// tuple is read by index, as its iterator reads it (a list's size is
// checked again at every step, so that one changed meanwhile ends the loop
// just as its iterator would), and no iterator is made; anything else goes
// through iter() and next().
class ForEach {
public:
    // iter(o): -1 with its TypeError when o cannot be iterated.
    int start(PyObject* o) {
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            sequence_ = Ref::borrow(o);
            list_ = PyList_CheckExact(o);
            return 0;
        }
        it_ = iterate(o);
        return it_ ? 0 : -1;
    }
    // 1 with `out` set, 0 at the end, -1 on error.
    int next(Ref& out) {
        if (PyObject* sequence = sequence_.get()) {
            PyObject* const* items = list_ ? reinterpret_cast<PyListObject*>(sequence)->ob_item
                                           : reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
            if (index_ >= Py_SIZE(sequence)) {
                sequence_.reset();
                return 0;
            }
            out = Ref::borrow(items[index_++]);
            return 1;
        }
        return it_ ? grove::next(it_, out) : 0;
    }

private:
    Ref sequence_, it_;
    Py_ssize_t index_ = 0;
    bool list_ = false;
};

// The rows of zip(a, b, ...) over N iterables, for a for loop that takes
// each row apart into N names.  Exact lists and tuples are read by index,
// as their iterators read them (each list's size checked again at every
// step); when any of them is something else, zip itself makes the rows.
template <int N>
class Zip {
public:
    // zip(*iterables): -1 with zip's TypeError when one cannot be iterated.
    int start(std::initializer_list<PyObject*> iterables) {
        int i = 0;
        bool direct = true;
        for (PyObject* iterable : iterables) {
            direct = direct && (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable));
            sequences_[i++] = Ref::borrow(iterable);
        }
        if (direct) {
            for (int j = 0; j < N; ++j) lists_[j] = PyList_CheckExact(sequences_[j].get());
            return 0;
        }
        Ref args = Ref::steal(PyTuple_New(N));
        if (!args) return -1;
        for (int j = 0; j < N; ++j) PyTuple_SET_ITEM(args.get(), j, sequences_[j].release());
        Ref zipped = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyZip_Type), args, nullptr));
        if (!zipped) return -1;
        zip_ = iterate(zipped);
        return zip_ ? 0 : -1;
    }
    // 1 with one value per iterable in `out`, 0 at the end, -1 on failure.
    int next(Ref* out) {
        if (zip_) {
            Ref row;
            int more = grove::next(zip_, row);
            if (more <= 0) return more;
            return unpack(row, out, N) < 0 ? -1 : 1;
        }
        for (int i = 0; i < N; ++i) {
            PyObject* sequence = sequences_[i].get();
            if (index_ >= Py_SIZE(sequence)) return 0;
            PyObject* const* items = lists_[i] ? reinterpret_cast<PyListObject*>(sequence)->ob_item
                                               : reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
            out[i] = Ref::borrow(items[index_]);
        }
        ++index_;
        return 1;
    }

private:
    Ref sequences_[N];
    bool lists_[N] = {};
    Py_ssize_t index_ = 0;
    Ref zip_;
};

// Iterates the (key, value) pairs that iterating `items` yields, each pair
// unpacked into two values.  The items view of an exact dict is walked in
// place, with the dict iterator's own checks ("dictionary changed size
// during iteration", "dictionary keys changed during iteration").
class ItemsIterator {
public:
    int start(PyObject* items);
    // for key, value in mapping.items(): an exact dict is walked in place
    // (its items() is the dict's own, and the view would be dropped at
    // once), anything else through what its items() returns.
    int start_items(PyObject* mapping);
    // 1 with key and value set, 0 at the end, -1 on error.  (The step of
    // the exact dict is the loop's own; the rest is the runtime's.)
    int next(Ref& key, Ref& value) {
        PyObject* dict = dict_.get();
        if (dict == nullptr || PyDict_GET_SIZE(dict) != used_) [[unlikely]]
            return next_otherwise(key, value);
        PyObject *k, *v;
        if (!PyDict_Next(dict, &pos_, &k, &v)) {
            dict_.reset();
            return 0;
        }
        if (left_ == 0) [[unlikely]]
            return keys_changed();
        --left_;
        key = Ref::borrow(k);
        value = Ref::borrow(v);
        return 1;
    }

private:
    // next() of anything but an exact dict, or of a dict that changed size.
    int next_otherwise(Ref& key, Ref& value);
    // A dict that yields more keys than it held: RuntimeError.
    int keys_changed();

    Ref dict_;
    Ref generic_;
    Py_ssize_t pos_ = 0, used_ = 0, left_ = 0;
};

// isinstance(obj, cls), with the interpreter's rules; an exact type as cls
// and an object without its own __class__ are decided without lookups.
int isinstance_slow(PyObject* obj, PyObject* cls);
namespace detail {
extern PyObject* object_class_attribute;
// Types found to take __class__ from object, by version tag.  A tag names
// one type in one state: the interpreter never gives a tag out twice, and a
// type whose namespace changes (its attribute lookup included) loses its tag
// and later gets a new one.  So a small table of tags, indexed by the tag,
// answers for the types seen last; 0 is no tag.
inline constexpr size_t plain_class_slots = 64;
extern unsigned int plain_classes[plain_class_slots];
// The lookup behind plain_class(), which records a plain type's tag.
bool plain_class_lookup(PyTypeObject* type) noexcept;

// Whether obj.__class__ is type(obj) without running any code: generic
// attribute access, and __class__ inherited from object.
inline bool plain_class(PyTypeObject* type) noexcept {
    unsigned int tag = type->tp_version_tag;
    if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && plain_classes[tag % plain_class_slots] == tag) [[likely]]
        return true;
    return plain_class_lookup(type);
}
}  // namespace detail

namespace detail {
// Whether `type` derives from the exact type `cls`.  A static type's bases
// are static types: it derives from no class made at run time.
inline bool derives_from(PyTypeObject* type, PyTypeObject* cls) noexcept {
    if (type == cls) return true;
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && (cls->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    return PyType_IsSubtype(type, cls);
}
// isinstance(obj, classes) for a tuple of exact types, decided without
// running code: 1 or 0, or -1 when it cannot be (a member that is not an
// exact type, an object whose __class__ may differ), for the interpreter's
// own test, which repeats nothing observable of this one.
inline int isinstance_of_types(PyObject* obj, PyObject* classes) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(classes, i);
        if (!PyType_CheckExact(cls)) return -1;
        if (derives_from(type, reinterpret_cast<PyTypeObject*>(cls))) return 1;
    }
    return plain_class(type) ? 0 : -1;
}
}  // namespace detail

inline int isinstance(PyObject* obj, PyObject* cls) {
    if (Py_IS_TYPE(obj, reinterpret_cast<PyTypeObject*>(cls))) return 1;
    if (PyType_CheckExact(cls)) {
        PyTypeObject* type = Py_TYPE(obj);
        if (detail::derives_from(type, reinterpret_cast<PyTypeObject*>(cls))) return 1;
        if (detail::plain_class(type)) return 0;
    } else if (PyTuple_CheckExact(cls)) {
        int found = detail::isinstance_of_types(obj, cls);
        if (found >= 0) return found;
    }
    return isinstance_slow(obj, cls);
}

namespace detail {
inline int isinstance_flagged(PyObject* obj, PyTypeObject* builtin, unsigned long flag) {
    PyTypeObject* type = Py_TYPE(obj);
    if (PyType_FastSubclass(type, flag)) return 1;
    if (plain_class(type)) return 0;
    return isinstance_slow(obj, reinterpret_cast<PyObject*>(builtin));
}
}  // namespace detail

// isinstance(obj, list) and the like for the builtin types whose
// subclasses carry a type flag: the flag answers for a plain object.
inline int isinstance_list(PyObject* obj) {
    return detail::isinstance_flagged(obj, &PyList_Type, Py_TPFLAGS_LIST_SUBCLASS);
}
inline int isinstance_tuple(PyObject* obj) {
    return detail::isinstance_flagged(obj, &PyTuple_Type, Py_TPFLAGS_TUPLE_SUBCLASS);
}
inline int isinstance_dict(PyObject* obj) {
    return detail::isinstance_flagged(obj, &PyDict_Type, Py_TPFLAGS_DICT_SUBCLASS);
}
inline int isinstance_str(PyObject* obj) {
    return detail::isinstance_flagged(obj, &PyUnicode_Type, Py_TPFLAGS_UNICODE_SUBCLASS);
}
inline int isinstance_bytes(PyObject* obj) {
    return detail::isinstance_flagged(obj, &PyBytes_Type, Py_TPFLAGS_BYTES_SUBCLASS);
}

// ---- text ----

// str(o): an exact str is its own text.
inline Ref str(PyObject* o) {
    if (PyUnicode_CheckExact(o)) [[likely]]
        return Ref::borrow(o);
    return Ref::steal(PyObject_Str(o));
}
// type(o).__name__, read as an attribute of the type (a metaclass may
// define it).  What the modules tell a peer of an exception: its text may
// carry local paths or secrets, and stays in the local log.
inline Ref type_name(PyObject* o) {
    return Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), shared(S::dunder_name)));
}
inline Ref format(PyObject* o, PyObject* spec) { return Ref::steal(PyObject_Format(o, spec)); }
// sep.join(map(str, items)) for a tuple `items`.
Ref join_str(PyObject* sep, PyObject* items);

// A replacement field of an f-string with a conversion or a format spec:
// {value!r}, {value:spec}, {value!s:spec}.  `spec` is a constant (or a
// text built at run time).
struct Formatted {
    PyObject* value;
    PyObject* spec = nullptr;  // none: the empty spec
    char conversion = 0;       // 0, or 's', 'r', 'a'
};
inline Formatted with_spec(PyObject* value, int spec) { return {value, k(spec)}; }
inline Formatted with_spec(PyObject* value, PyObject* spec) { return {value, spec}; }
inline Formatted as_str(PyObject* value, int spec = -1) { return {value, spec < 0 ? nullptr : k(spec), 's'}; }
inline Formatted as_repr(PyObject* value, int spec = -1) { return {value, spec < 0 ? nullptr : k(spec), 'r'}; }
inline Formatted as_ascii(PyObject* value, int spec = -1) { return {value, spec < 0 ? nullptr : k(spec), 'a'}; }

namespace detail {
inline Formatted fstring_piece(int constant) noexcept { return {k(constant)}; }
inline Formatted fstring_piece(PyObject* value) noexcept { return {value}; }
inline Formatted fstring_piece(const Ref& value) noexcept { return {value.get()}; }
inline Formatted fstring_piece(const Formatted& field) noexcept { return field; }
Ref fstring(const Formatted* pieces, int n);
}  // namespace detail

// An f-string: its pieces in order, each a constant (a literal part, or a
// constant value), an object ({value}) or a Formatted field.  Each value
// goes through its conversion and format(value, spec), as the interpreter
// formats replacement fields (an exact str with no spec stays as it is);
// the texts are joined.
//
//   f"{third} ({text})"     fstring(third, K::detail_open, text, K::detail_close)
//   f"{remaining:,} left"   fstring(with_spec(remaining, K::thousands), K::left_text)
template <typename... P>
Ref fstring(const P&... pieces) {
    const Formatted list[] = {detail::fstring_piece(pieces)...};
    return detail::fstring(list, static_cast<int>(sizeof...(P)));
}

// ---- event loops ----

// The event loop running on this thread, or None when none runs
// (asyncio._get_running_loop() of the `asyncio` module the code reads).
inline Ref running_loop_or_none(PyObject* asyncio) {
    PyObject* argv[1] = {asyncio};
    return Ref::steal(PyObject_VectorcallMethod(shared(S::get_running_loop_or_none), argv,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- exceptions ----

// The pending exception (if any), taken over for a scope: nothing is
// pending inside it, so work that must not see the exception, and whose own
// errors do not count, runs there; when the scope ends the exception is
// pending again as it was, unless drop() let it go.
class PendingExceptionAside {
public:
    PendingExceptionAside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingExceptionAside() {
        if (dropped_) {
            Py_XDECREF(type_);
            Py_XDECREF(value_);
            Py_XDECREF(traceback_);
            return;
        }
        PyErr_Restore(type_, value_, traceback_);
    }
    PendingExceptionAside(const PendingExceptionAside&) = delete;
    PendingExceptionAside& operator=(const PendingExceptionAside&) = delete;

    // The exception object (normalized first: an instance), or null when
    // nothing was pending.
    PyObject* exception() noexcept {
        if (type_ != nullptr) PyErr_NormalizeException(&type_, &value_, &traceback_);
        return value_;
    }
    // Its traceback (owned by the scope; may be replaced).
    PyObject*& traceback() noexcept { return traceback_; }
    // The exception is handled: it is not pending again at the end.
    void drop() noexcept { dropped_ = true; }

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
    bool dropped_ = false;
};

// coro.close() for a coroutine that was made but could not be handed over,
// so that it does not warn that it was never awaited.  The failure pending
// stays pending; a close that fails goes to the unraisable hook.
void close_unstarted(PyObject* coro) noexcept;


namespace detail {
// Takes the pending exception over (new references), normalized, with its
// traceback attached to it.
void take_exception(PyObject** type, PyObject** value, PyObject** traceback) noexcept;
// Whether an except clause may name `cls` (an exception class or a tuple
// of them); false with TypeError "catching classes that do not inherit
// from BaseException is not allowed".
bool catchable(PyObject* cls) noexcept;
}  // namespace detail

// The exception being handled while an except clause runs.  Taking it over
// clears the pending exception and makes it the handled one (so
// sys.exc_info() shows it and a new exception gets it as context); the
// previously handled exception comes back when the handler ends.  R is the
// kind of reference it keeps: Handler for code that runs to the end of the
// clause, CoHandler (gen.hpp) for a clause that may suspend.
template <typename R>
class BasicHandler {
public:
    BasicHandler() noexcept requires std::is_default_constructible_v<R> { take(); }
    // The handler of a clause of frame `f`, whose `as` name it can unbind
    // in the locals a failure recorded too.
    explicit BasicHandler(Frame& f) noexcept requires std::is_constructible_v<R, Frame&>
        : type_(f), value_(f), traceback_(f), previous_(f), frame_(&f) {
        take();
    }
    explicit BasicHandler(Frame& f) noexcept requires(!std::is_constructible_v<R, Frame&>) : frame_(&f) { take(); }
    ~BasicHandler() {
        if (active_) PyErr_SetHandledException(previous_.get());
        unbind();
    }
    BasicHandler(const BasicHandler&) = delete;
    BasicHandler& operator=(const BasicHandler&) = delete;

    PyObject* exception() const noexcept { return value_.get(); }
    // isinstance(exception, cls), cls a class or tuple of classes.
    bool matches(PyObject* cls) const noexcept { return PyErr_GivenExceptionMatches(value_.get(), cls) != 0; }
    // The same for a class read at run time: -1 with the interpreter's
    // TypeError when it is not an exception class or a tuple of them.
    int match(PyObject* cls) const noexcept {
        if (!detail::catchable(cls)) return -1;
        return matches(cls) ? 1 : 0;
    }
    // `except ... as name`: the exception bound to the frame slot `slot`
    // while the clause runs; the name is unbound again when the clause
    // ends, however it ends: a failure leaving the clause finds it unbound
    // in the frame's locals, as the interpreter's clause unbinds it before
    // the exception passes on.
    void bind(Ref& slot) noexcept {
        slot = Ref::borrow(value_.get());
        bound_ = &slot;
    }
    // Raises the exception again, unchanged (a clause that does not match, or
    // a bare raise): the failure passes on with its traceback.
    Failure reraise() noexcept {
        PyErr_SetHandledException(previous_.get());
        active_ = false;
        reraised_ = true;
        unbind();
        PyObject* type = type_.release();
        PyObject* value = value_.release();
        PyObject* traceback = traceback_.release();
        PyErr_Restore(type, value, traceback);
        return {};
    }
    bool reraised() const noexcept { return reraised_; }

private:
    void take() noexcept {
        PyObject *type, *value, *traceback;
        detail::take_exception(&type, &value, &traceback);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        traceback_ = Ref::steal(traceback);
        previous_ = Ref::steal(PyErr_GetHandledException());
        PyErr_SetHandledException(value);
    }
    void unbind() noexcept {
        if (bound_ == nullptr) return;
        Ref* slots = frame_ != nullptr ? frame_->slots() : nullptr;
        if (slots != nullptr && bound_ >= slots && bound_ < slots + frame_->code().nslots)
            frame_->unbind(static_cast<int>(bound_ - slots));
        else
            bound_->reset();
        bound_ = nullptr;
    }

    R type_, value_, traceback_, previous_;
    Frame* frame_ = nullptr;
    Ref* bound_ = nullptr;
    bool active_ = true;
    bool reraised_ = false;
};

using Handler = BasicHandler<Ref>;

// ---- try / except ----
//
//   try:                            CHECK(try_except(f, [&]() -> int {
//       number = int(code)              f.line(90);
//                                       f[slot::number] = TRY(to_int(f[slot::code]));
//                                       return 0;
//   except Exception:               }, PyExc_Exception, [&](Handler&) -> int {
//       number = 0                      f.line(92);
//                                       f[slot::number] = Ref::borrow(shared(S::zero));
//                                       return 0;
//                                   }));
//
// The block returns 0 when it ran to its end, -1 when a step failed (TRY
// and CHECK record the failure in the frame).  The clauses run with the
// exception as the handled one and return 0 when the one that matched ran
// to its end, -1 when it failed, or h.reraise() when none matches.  Pass
// the result to CHECK (CO_CHECK): a re-raised exception goes on at the line
// it failed at, with no second traceback entry.

// The clause that does nothing: `except Exception: pass`.
inline constexpr auto pass = [](auto&) noexcept { return 0; };

// The except clauses of a try statement whose block has just failed (the
// exception pending): the coroutine form, for a block that suspends (its
// failed step, an await say, falls through to this).  `clauses(h)` sees
// the Handler and does its own matching.
template <typename Clauses>
int except_(Frame& f, Clauses&& clauses) {
    f.fail();  // the failed step's traceback entry, when it has none yet
    int failed_at = f.current_line();
    Handler h(f);
    int result = clauses(h);
    if (result < 0 && h.reraised() && failed_at > 0) f.line(failed_at);
    return result;
}
// One except clause for a class (or tuple of classes) known in advance.
template <typename Clause>
int except_(Frame& f, PyObject* cls, Clause&& clause) {
    return except_(f, [&](Handler& h) -> int { return h.matches(cls) ? clause(h) : h.reraise(); });
}

// try: <block> except ...: the block, then on failure the clauses.
template <typename Block, typename Clauses>
int try_except(Frame& f, Block&& block, Clauses&& clauses) {
    if (block() == 0) return 0;
    return except_(f, clauses);
}
template <typename Block, typename Clause>
int try_except(Frame& f, Block&& block, PyObject* cls, Clause&& clause) {
    if (block() == 0) return 0;
    return except_(f, cls, clause);
}

// try: <block> finally: <final>.  `final` runs however the block ended;
// after a failed block the exception is the handled one while `final`
// runs, and then passes on at the line it failed at.  A failure of `final`
// replaces it (with it as context).  Both return 0, or -1 when a step
// failed.
template <typename Block, typename Final>
int try_finally(Frame& f, Block&& block, Final&& final) {
    if (block() == 0) return final();
    f.fail();  // the failed step's traceback entry, when it has none yet
    int failed_at = f.current_line();
    Handler h;
    if (final() < 0) return -1;
    if (failed_at > 0) f.line(failed_at);
    return h.reraise();
}

// raise exc: an exception class is called with no arguments; anything else
// that is not an exception raises TypeError "exceptions must derive from
// BaseException".  `cause` (may be null) is set as __cause__ (raise ... from).
Failure raise(PyObject* exc, PyObject* cause = nullptr);
// A bare `raise` outside a handler: "No active exception to reraise".
Failure reraise_handled();

// ---- the with statement ----

namespace detail {
// The enter and exit methods of a context manager, looked up on its type
// (enter first) and bound to it; a missing one raises TypeError "'%s' object
// does not support the <protocol> protocol" (" (missed <exit> method)" for
// the exit).  0, or -1 with the exception set.
int enter_and_exit(PyObject* manager, PyObject* enter_name, PyObject* exit_name, const char* protocol,
                   Ref* enter, Ref* exit);
}  // namespace detail

class With {
public:
    // Looks __enter__ and then __exit__ up on the type of `manager` (both
    // before either is called), then calls __enter__; its result is the
    // value bound by `as`.
    Ref enter(PyObject* manager);
    // After the block ran to its end: __exit__(None, None, None).
    int exit();
    // After the block failed (exception pending): __exit__(type, value, tb)
    // while the exception is the handled one; 1 when __exit__ returned true
    // (the exception is gone), 0 when the exception passes on (set again),
    // -1 when __exit__ itself failed.
    int exit_with_exception();

private:
    Ref exit_;
};

// with <manager> [as <bound>]: <block>, run at the with statement's line
// (the frame's line when called; __exit__ runs at it again).  `block()`
// returns 0 when it ran to its end, -1 when a step failed.  The result is
// 1 when the block ran to its end, 0 when it failed and __exit__ swallowed
// the exception, -1 on failure: the block's exception passing on (at the
// line it failed at, so that CHECK adds no second entry), or the failure of
// __enter__ or __exit__.
template <typename Block>
int with_statement(Frame& f, PyObject* manager, Block&& block, Ref* bound = nullptr) {
    int line = f.current_line();
    With with;
    Ref entered = with.enter(manager);
    if (!entered) return f.fail();
    if (bound != nullptr) *bound = std::move(entered);
    entered.reset();
    if (block() == 0) {
        f.line(line);
        return with.exit() < 0 ? f.fail() : 1;
    }
    f.fail();  // the failed step's traceback entry, when it has none yet
    int failed_at = f.current_line();
    f.line(line);
    int swallowed = with.exit_with_exception();
    if (swallowed < 0) return f.fail();
    if (swallowed == 0) {
        f.line(failed_at);
        return -1;
    }
    return 0;
}

// ---- classes ----

// One class statement, in the interpreter's order: base resolution
// (__mro_entries__), the most derived metaclass (TypeError "metaclass
// conflict: ..."), the namespace from __prepare__ (checked) or a new dict,
// the module and qualified-name keys, the body, __orig_bases__ when the
// bases changed, then the metaclass call.  `body` fills the namespace (it
// runs its own frame) and returns 0 or -1; `classcell` (may be null) gets
// the new class.  The names it uses (__prepare__, __module__, ...) are the
// runtime's shared constants; the module key's value is the global
// __name__.
class ClassStatement {
public:
    explicit ClassStatement(const Frame& f) noexcept : f_(f) {}
    // Steps up to the namespace; -1 on failure.
    int prepare(PyObject* name, PyObject* bases, PyObject* keywords);
    PyObject* namespace_() const noexcept { return ns_.get(); }
    // The key of the qualified name (and the module key) go in first.
    int standard_keys(PyObject* qualname);
    // The body's last step when its functions close over the class: the
    // cell goes in as __classcell__, so that type() fills it as soon as the
    // class exists (before __init_subclass__ runs).
    int store_classcell(PyObject* cell);
    // Steps after the body: __orig_bases__, the metaclass call; then the
    // class cell (if any) gets the class, unless the metaclass filled it.
    Ref create(PyObject* classcell = nullptr);

private:
    const Frame& f_;
    Ref name_, written_, resolved_, keywords_, meta_, ns_;
};

// A class statement whose body is empty: the namespace holds only the
// module and qualified-name keys (and __orig_bases__ when resolution changed
// the bases).
Ref make_class(const Frame& f, PyObject* name, PyObject* bases, PyObject* keywords = nullptr);

// type(name, bases, namespace, **keywords) for classes made by calling type
// directly; compiled __new__, __init_subclass__ and __class_getitem__ get
// the wrapping that type gives Python functions.
Ref make_type(PyObject* name, PyObject* bases, PyObject* ns, PyObject* keywords);

// super(cell's class, self) for zero-argument super: `super` is looked up
// among the globals (shared(S::super)), else the builtin.
Ref super_of(const Frame& f, PyObject* cls, PyObject* self);
// The same, but with the class alone, super(cls), when self is None.
Ref super_of_or_class(const Frame& f, PyObject* cls, PyObject* self);
// super().<name>() in a method with a class cell: the cell's class (its
// emptiness NameError "cannot access free variable ..." with `cell_name`),
// then super_of_or_class, then the call.
Ref call_super(const Frame& f, PyObject* cell, int cell_name, PyObject* self, int name);

// The end of a failed set-up of a class's shared instance `self`, while the
// set-up's exception is pending:
//
//     except BaseException:
//         if not getattr(self, <ready>, False) and type(self).<slot> is self:
//             type(self).<slot> = None
//         raise
//
// so that the class's accessor never hands out an instance that did not
// get ready.  Always -1: the set-up's exception passes on, or one of these
// steps' own replaces it (with the set-up's as its context).
int forget_unready_instance(PyObject* self, PyObject* slot, PyObject* ready);
inline int forget_unready_instance(PyObject* self, int slot, int ready) {
    return forget_unready_instance(self, k(slot), k(ready));
}

}  // namespace grove

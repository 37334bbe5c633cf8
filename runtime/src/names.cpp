// Global, builtin, class-body and cell lookups.
#include <grove/ops.hpp>
#include <grove/resource.hpp>

#include <cstdint>

namespace grove {

namespace detail {
GlobalCache* global_cache = nullptr;
AttributeCache* attribute_cache = nullptr;
}  // namespace detail

namespace {

using detail::AttributeCache;
using detail::attribute_cache;
using detail::dict_version;
using detail::global_cache;
using detail::GlobalCache;

GlobalCache* cache_slot(int name) {
    if (global_cache == nullptr) {
        size_t n = static_cast<size_t>(grove_module_constants_blob.count);
        global_cache = static_cast<GlobalCache*>(PyMem_Calloc(n, sizeof(GlobalCache)));
        if (global_cache == nullptr) return nullptr;
    }
    return &global_cache[name];
}

AttributeCache* attribute_slot(int name) {
    if (attribute_cache == nullptr) {
        size_t n = static_cast<size_t>(grove_module_constants_blob.count);
        attribute_cache = static_cast<AttributeCache*>(PyMem_Calloc(n, sizeof(AttributeCache)));
        if (attribute_cache == nullptr) return nullptr;
    }
    return &attribute_cache[name];
}

void name_error(PyObject* exc_type, const char* format, PyObject* name) {
    PyErr_Format(exc_type, format, PyUnicode_AsUTF8(name));
    // As the interpreter does: the name of a NameError (not of its
    // subclasses) rides along for the traceback printer's suggestions.
    if (exc_type != PyExc_NameError) return;
    // Given its name while it is aside, then pending again.
    PendingExceptionAside raised;
    PyObject* value = raised.exception();
    if (value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_NameError)) {
        if (PyObject_SetAttr(value, shared(S::name), name) < 0) PyErr_Clear();
    }
}

// item_or_absent with the item as a new reference in `*out`.
int mapping_get(PyObject* mapping, PyObject* key, PyObject** out) {
    if (PyDict_CheckExact(mapping)) {
        *out = Py_XNewRef(PyDict_GetItemWithError(mapping, key));
        if (*out != nullptr) return 1;
        return PyErr_Occurred() ? -1 : 0;
    }
    *out = PyObject_GetItem(mapping, key);
    if (*out != nullptr) return 1;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

Ref globals_then_builtins(const Frame& f, int name) {
    PyObject* key = k(name);
    PyObject* globals = f.globals();
    PyObject* builtins = f.builtins();
    bool cacheable = PyDict_CheckExact(globals) && PyDict_CheckExact(builtins);
    GlobalCache* slot = cacheable ? cache_slot(name) : nullptr;
    PyObject* v = nullptr;
    int found = mapping_get(globals, key, &v);
    if (found == 0) found = mapping_get(builtins, key, &v);
    if (found < 0) return {};
    if (found == 0) {
        name_error(PyExc_NameError, "name '%s' is not defined", key);
        return {};
    }
    if (slot != nullptr) *slot = {dict_version(globals), dict_version(builtins), v};
    return Ref::steal(v);
}

}  // namespace

namespace detail {
Ref load_global_uncached(const Frame& f, int name) { return globals_then_builtins(f, name); }
}  // namespace detail

Ref load_global_named(const Frame& f, PyObject* name) {
    PyObject* v = nullptr;
    int found = mapping_get(f.globals(), name, &v);
    if (found == 0) found = mapping_get(f.builtins(), name, &v);
    if (found < 0) return {};
    if (found == 0) {
        name_error(PyExc_NameError, "name '%s' is not defined", name);
        return {};
    }
    return Ref::steal(v);
}

Ref load_class_name(const Frame& f, PyObject* ns, int name) {
    PyObject* v = nullptr;
    int found = mapping_get(ns, k(name), &v);
    if (found < 0) return {};
    if (found > 0) return Ref::steal(v);
    return globals_then_builtins(f, name);
}

Ref load_class_builtin(const Frame& f, PyObject* ns, int name) {
    PyObject* v = nullptr;
    int found = mapping_get(ns, k(name), &v);
    if (found > 0) {
        Py_DECREF(v);
        found = mapping_get(ns, k(name), &v);
    } else if (found == 0) {
        found = mapping_get(f.builtins(), k(name), &v);
    }
    if (found < 0) return {};
    if (found == 0) {
        name_error(PyExc_NameError, "name '%s' is not defined", k(name));
        return {};
    }
    return Ref::steal(v);
}

PyObject* builtin_only(const Frame& f, int name) {
    static PyObject** kept = nullptr;
    if (kept == nullptr) {
        kept = static_cast<PyObject**>(
            PyMem_Calloc(static_cast<size_t>(grove_module_constants_blob.count), sizeof(PyObject*)));
        if (kept == nullptr) return PyErr_NoMemory();
    }
    if (kept[name] != nullptr) [[likely]]
        return kept[name];
    PyObject* v = nullptr;
    int found = mapping_get(f.builtins(), k(name), &v);
    if (found <= 0) {
        if (found == 0) name_error(PyExc_NameError, "name '%s' is not defined", k(name));
        return nullptr;
    }
    kept[name] = v;
    return v;
}

int item_or_absent(PyObject* mapping, PyObject* key, Ref& out) {
    PyObject* v = nullptr;
    int found = mapping_get(mapping, key, &v);
    out = Ref::steal(v);
    return found;
}

int store_global(const Frame& f, int name, PyObject* value) { return PyObject_SetItem(f.globals(), k(name), value); }

int delete_global(const Frame& f, int name) {
    if (PyObject_DelItem(f.globals(), k(name)) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        name_error(PyExc_NameError, "name '%s' is not defined", k(name));
    }
    return -1;
}

Ref load_cell(PyObject* cell, int name, CellKind kind) {
    PyObject* v = PyCell_GET(cell);
    if (v != nullptr) return Ref::borrow(v);
    if (kind == CellKind::free) {
        name_error(PyExc_NameError,
                   "cannot access free variable '%s' where it is not associated with a value in enclosing scope",
                   k(name));
    } else {
        name_error(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                   k(name));
    }
    return {};
}

Failure unbound_local(int name) {
    name_error(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
               k(name));
    return {};
}

Ref load_local(Frame& f, int slot) {
    if (f[slot]) return f[slot].copy();
    PyObject* name = PyTuple_GET_ITEM(f.code().code->co_localsplusnames, slot);
    name_error(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
               name);
    return {};
}

Ref new_cell(PyObject* value) { return Ref::steal(PyCell_New(value)); }

Ref getattr_chain(PyObject* o, std::initializer_list<int> names) {
    Ref value = Ref::borrow(o);
    for (int name : names) {
        value = getattr(value, name);
        if (!value) return {};
    }
    return value;
}

namespace detail {

Ref module_attribute_uncached(PyObject* module, int name) {
    PyObject* key = k(name);
    PyObject* v = PyObject_GetAttr(module, key);
    if (v == nullptr) return {};
    // Only the dictionary's own entry is remembered: not what a descriptor
    // of the module's type or the module's __getattr__ gives.
    PyObject* dict = PyModule_GetDict(module);
    AttributeCache* slot = PyDict_CheckExact(dict) ? attribute_slot(name) : nullptr;
    if (slot != nullptr && PyDict_GetItemWithError(dict, key) == v && _PyType_Lookup(Py_TYPE(module), key) == nullptr)
        *slot = {dict_version(dict), v};
    return Ref::steal(v);
}

}  // namespace detail

Ref getattr_default(PyObject* o, int name, PyObject* dflt) {
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(o, k(name), &v);
    if (r < 0) return {};
    if (r == 0) return Ref::borrow(dflt);
    return Ref::steal(v);
}

int hasattr(PyObject* o, int name) {
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(o, k(name), &v);
    Py_XDECREF(v);
    return r;
}

Ref getattr_dynamic(PyObject* o, PyObject* name, PyObject* dflt) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "getattr(): attribute name must be string");
        return {};
    }
    if (dflt == nullptr) return Ref::steal(PyObject_GetAttr(o, name));
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(o, name, &v);
    if (r < 0) return {};
    if (r == 0) return Ref::borrow(dflt);
    return Ref::steal(v);
}

}  // namespace grove

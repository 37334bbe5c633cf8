// Global, builtin, class-body and cell lookups.
#include <grove/module.hpp>
#include <grove/ops.hpp>
#include <grove/resource.hpp>

#include "private.hpp"

#include <cstdint>

namespace grove {

namespace {

using detail::AttributeCache;
using detail::constant;
using detail::dict_version;
using detail::GlobalCache;
using detail::module_of;

// The entry of `name` in one of the module's caches (one entry per
// constant, made on first use), or null without memory for it.
template <typename Entry>
Entry* cache_entry(const ModuleState& state, Entry*& cache, int name) {
    // Indexed by the same number as the constants, with no range check: `name` must be below the
    // constants' count. The array comes zeroed, so a null entry reads as not filled yet.
    if (cache == nullptr) {
        size_t n = static_cast<size_t>(state.def->constants->count);
        cache = static_cast<Entry*>(PyMem_Calloc(n, sizeof(Entry)));
        // PyMem_Calloc sets no exception. The global and attribute lookups then go on without
        // remembering; builtin_only_uncached, which has to store its result, raises MemoryError
        // itself.
        if (cache == nullptr) return nullptr;
    }
    return &cache[name];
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
        // Failing to attach the name must not replace the error being reported, so that second
        // exception is dropped.
        if (PyObject_SetAttr(value, shared(S::name), name) < 0) PyErr_Clear();
    }
}

// item_or_absent with the item as a new reference in `*out`.
int mapping_get(PyObject* mapping, PyObject* key, PyObject** out) {
    // An exact dict reports a missing key without raising KeyError. Subclasses and other mappings
    // take PyObject_GetItem below, so that their own __getitem__ or __missing__ is honoured.
    if (PyDict_CheckExact(mapping)) {
        *out = Py_XNewRef(PyDict_GetItemWithError(mapping, key));
        if (*out != nullptr) return 1;
        // Null means either absent or failed (a key's __eq__ may raise), and only the pending
        // exception tells them apart.
        return PyErr_Occurred() ? -1 : 0;
    }
    *out = PyObject_GetItem(mapping, key);
    if (*out != nullptr) return 1;
    // Only KeyError counts as absence; whatever else a mapping raises stays pending and gives -1.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// globals[key], else builtins[key], else NameError; what was found is
// remembered in `slot`, if given, against both dictionaries' versions.
Ref globals_then_builtins(PyObject* globals, PyObject* builtins, PyObject* key, GlobalCache* slot = nullptr) {
    PyObject* v = nullptr;
    int found = mapping_get(globals, key, &v);
    // Builtins are asked only on 0: an error from globals (-1) must not be hidden by a builtin of
    // the same name.
    if (found == 0) found = mapping_get(builtins, key, &v);
    if (found < 0) return {};
    if (found == 0) {
        name_error(PyExc_NameError, "name '%s' is not defined", key);
        return {};
    }
    // The slot takes no reference to v; the dictionary that holds it keeps it alive. Both versions
    // are needed even for a builtin: if `len` came from builtins, a later global `len` changes
    // only the globals' version.
    if (slot != nullptr) *slot = {dict_version(globals), dict_version(builtins), v};
    return Ref::steal(v);
}

Ref globals_then_builtins(const Frame& f, int name) {
    ModuleState& state = module_of(f);
    PyObject* globals = f.globals();
    PyObject* builtins = f.builtins();
    // Results from a dict subclass may come from code rather than from its entries, so a version
    // could not vouch for them; such lookups are made afresh.
    bool cacheable = PyDict_CheckExact(globals) && PyDict_CheckExact(builtins);
    GlobalCache* slot = cacheable ? cache_entry(state, state.global_cache, name) : nullptr;
    return globals_then_builtins(globals, builtins, state.constants[name], slot);
}

}  // namespace

namespace detail {
Ref load_global_uncached(const Frame& f, int name) { return globals_then_builtins(f, name); }
}  // namespace detail

// The name comes as an object, not a constant's index, so there is no cache entry for it and each
// call searches the dictionaries.
Ref load_global_named(const Frame& f, PyObject* name) { return globals_then_builtins(f.globals(), f.builtins(), name); }

Ref load_class_name(const Frame& f, PyObject* ns, int name) {
    PyObject* v = nullptr;
    int found = mapping_get(ns, constant(f, name), &v);
    if (found < 0) return {};
    // What the class body has bound so far wins; `LABEL` in a body that hasn't assigned it falls
    // through to the global.
    if (found > 0) return Ref::steal(v);
    return globals_then_builtins(f, name);
}

Ref load_class_builtin(const Frame& f, PyObject* ns, int name) {
    PyObject* key = constant(f, name);
    PyObject* v = nullptr;
    int found = mapping_get(ns, key, &v);
    if (found > 0) {
        Py_DECREF(v);
        found = mapping_get(ns, key, &v);
    } else if (found == 0) {
        // The module's globals are passed over: a name absent from the class namespace goes
        // straight to builtins.
        found = mapping_get(f.builtins(), key, &v);
    }
    if (found < 0) return {};
    if (found == 0) {
        name_error(PyExc_NameError, "name '%s' is not defined", key);
        return {};
    }
    return Ref::steal(v);
}

PyObject* detail::builtin_only_uncached(const Frame& f, int name) {
    ModuleState& state = module_of(f);
    PyObject** kept = cache_entry(state, state.builtins, name);
    if (kept == nullptr) return PyErr_NoMemory();
    // No version is checked here: once found, a builtin stays the same for this module state even
    // if the builtins dictionary is changed later.
    if (*kept != nullptr) return *kept;
    PyObject* key = state.constants[name];
    PyObject* v = nullptr;
    int found = mapping_get(f.builtins(), key, &v);
    if (found <= 0) {
        // On -1 the mapping's own exception is already pending and is left as it is. Neither
        // failure is stored, so the next call searches again.
        if (found == 0) name_error(PyExc_NameError, "name '%s' is not defined", key);
        return nullptr;
    }
    *kept = v;
    // The new reference from mapping_get now belongs to the cache; the caller gets a borrowed
    // pointer and must not release it.
    return v;
}

int detail::item_or_absent_otherwise(PyObject* mapping, PyObject* key, Ref& out) {
    PyObject* v = nullptr;
    int found = mapping_get(mapping, key, &v);
    // Assigned on every outcome: v is still null when the key is absent or the lookup failed, so
    // `out` never keeps an earlier item.
    out = Ref::steal(v);
    return found;
}

int delete_global(const Frame& f, int name) {
    PyObject* key = constant(f, name);
    if (PyObject_DelItem(f.globals(), key) == 0) return 0;
    // `del` of an unknown global must raise NameError, not the dictionary's KeyError. Other
    // exceptions pass through, and either way the result is -1.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        name_error(PyExc_NameError, "name '%s' is not defined", key);
    }
    return -1;
}

namespace detail {

Failure empty_cell(PyObject* name, CellKind kind) {
    // A free variable belongs to an enclosing function and gives NameError; the function's own
    // cell gives UnboundLocalError, for which name_error attaches no name.
    if (kind == CellKind::free) {
        name_error(PyExc_NameError,
                   "cannot access free variable '%s' where it is not associated with a value in enclosing scope",
                   name);
    } else {
        name_error(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                   name);
    }
    return {};
}

Failure unbound_local(PyObject* name) {
    name_error(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
               name);
    return {};
}

}  // namespace detail

Ref load_local(Frame& f, int slot) {
    if (f[slot]) return f[slot].copy();
    // co_localsplusnames lists locals, cells and free variables in slot order, so the slot number
    // indexes it directly.
    PyObject* name = PyTuple_GET_ITEM(f.code().code->co_localsplusnames, slot);
    name_error(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
               name);
    return {};
}


namespace detail {

Ref module_attribute_uncached(PyObject* module, int name, ModuleState& state) {
    PyObject* key = state.constants[name];
    PyObject* v = PyObject_GetAttr(module, key);
    if (v == nullptr) return {};
    // Only the dictionary's own entry is remembered: not what a descriptor
    // of the module's type or the module's __getattr__ gives.
    PyObject* dict = PyModule_GetDict(module);
    AttributeCache* slot = PyDict_CheckExact(dict) ? cache_entry(state, state.attribute_cache, name) : nullptr;
    // All three must hold: the dictionary has this very object, and the module's type defines
    // nothing under the name. `__dict__`, for one, is found on the type and is never remembered.
    // As with globals, the entry borrows v.
    if (slot != nullptr && PyDict_GetItemWithError(dict, key) == v && _PyType_Lookup(Py_TYPE(module), key) == nullptr)
        *slot = {dict_version(dict), v};
    return Ref::steal(v);
}

}  // namespace detail

Ref getattr_default(PyObject* o, PyObject* name, PyObject* dflt) {
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(o, name, &v);
    if (r < 0) return {};
    // 0 means AttributeError was raised and swallowed; any other exception, say from a property,
    // gave -1 above and reaches the caller.
    if (r == 0) return Ref::borrow(dflt);
    return Ref::steal(v);
}

int hasattr(PyObject* o, PyObject* name) {
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(o, name, &v);
    // v is null unless the attribute was found, hence the X form. The result is 1, 0 or -1, so
    // callers must test for -1 before using it as a truth value.
    Py_XDECREF(v);
    return r;
}

Ref getattr_dynamic(PyObject* o, PyObject* name, PyObject* dflt) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "getattr(): attribute name must be string");
        return {};
    }
    // A null `dflt` stands for the two-argument form, where a missing attribute leaves
    // AttributeError pending.
    if (dflt == nullptr) return Ref::steal(PyObject_GetAttr(o, name));
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(o, name, &v);
    if (r < 0) return {};
    if (r == 0) return Ref::borrow(dflt);
    return Ref::steal(v);
}

}  // namespace grove

// Imports through the builtin __import__, from-imports and hard imports.
#include "internal.hpp"

#include <grove/module.hpp>
#include <grove/ops.hpp>

#include "private.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace grove {

Ref import_name(const Frame& f, PyObject* name, PyObject* fromlist, PyObject* level) {
    // The builtins' __import__ of the moment, looked up at each import as
    // the interpreter does (so a replacement made at any time is honoured):
    // in the dictionary itself, whatever a subclass's __getitem__ says.
    PyObject* builtins = f.builtins();
    Ref import_func = PyDict_Check(builtins)
                          ? Ref::borrow(PyDict_GetItemWithError(builtins, shared(S::dunder_import)))
                          : Ref::steal(PyObject_GetItem(builtins, shared(S::dunder_import)));
    if (!import_func) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        PyErr_Print();
        Py_Exit(1);
    }
    if (fromlist == nullptr) fromlist = Py_None;
    // The interpreter's own __import__: what it would do, without the call.
    if (import_func.get() == _PyInterpreterState_GET()->import_func) [[likely]] {
        int ilevel = _PyLong_AsInt(level);
        if (ilevel == -1 && PyErr_Occurred()) return {};
        return Ref::steal(PyImport_ImportModuleLevelObject(name, f.globals(), Py_None, fromlist, ilevel));
    }
    PyObject* args[5] = {name, f.globals(), Py_None, fromlist, level};
    return Ref::steal(PyObject_Vectorcall(import_func, args, 5, nullptr));
}

Ref import_from(PyObject* module, PyObject* name) {
    if (!PyModule_Check(module)) return Ref::steal(PyObject_GetAttr(module, name));
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(module, name, &v) != 0) return Ref::steal(v);

    Ref pkgname = Ref::steal(PyObject_GetAttr(module, shared(S::dunder_name)));
    if (pkgname && !PyUnicode_Check(pkgname.get())) pkgname.reset();
    PyErr_Clear();
    if (pkgname) {
        Ref fullname = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
        if (!fullname) return {};
        // A package's submodule of that name, imported if need be.
        PyObject* path = nullptr;
        if (_PyObject_LookupAttr(module, shared(S::dunder_path), &path) < 0) return {};
        if (path != nullptr) {
            Py_DECREF(path);
            Ref sub = Ref::steal(PyImport_ImportModuleLevelObject(fullname, nullptr, nullptr, nullptr, 0));
            if (!sub) {
                // Only the absence of that very submodule means "no such name".
                if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return {};
                // Dropped when it names that very submodule, pending again
                // otherwise.
                {
                    PendingExceptionAside missing;
                    PyObject* value = missing.exception();
                    Ref exc_name = Ref::steal(value != nullptr ? PyObject_GetAttrString(value, "name") : nullptr);
                    PyErr_Clear();
                    int same = exc_name ? PyObject_RichCompareBool(exc_name, fullname, Py_EQ) : 0;
                    PyErr_Clear();
                    if (same != 1) return {};
                    missing.drop();
                }
            }
            if (_PyObject_LookupAttr(module, name, &v) != 0) return Ref::steal(v);
        }
        v = PyImport_GetModule(fullname);
        if (v != nullptr) return Ref::steal(v);
        if (PyErr_Occurred()) return {};
    }

    Ref shown_name = pkgname ? pkgname.copy() : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown_name) return {};
    Ref file = Ref::steal(PyModule_GetFilenameObject(module));
    if (!file || !PyUnicode_Check(file.get())) {
        PyErr_Clear();
        Ref msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                                  shown_name.get()));
        PyErr_SetImportError(msg, pkgname, nullptr);
        return {};
    }
    Ref spec = Ref::steal(PyObject_GetAttr(module, shared(S::dunder_spec)));
    PyErr_Clear();
    const char* fmt = _PyModuleSpec_IsInitializing(spec)
                          ? "cannot import name %R from partially initialized module %R "
                            "(most likely due to a circular import) (%S)"
                          : "cannot import name %R from %R (%S)";
    Ref msg = Ref::steal(PyUnicode_FromFormat(fmt, name, shown_name.get(), file.get()));
    PyErr_SetImportError(msg, pkgname, file);
    return {};
}

int import_names(const Frame& f, PyObject* module, PyObject* fromlist, PyObject* level,
                 std::initializer_list<int> names) {
    Ref imported = import_name(f, module, fromlist, level);
    if (!imported) return -1;
    return bind_names(f, imported, names);
}

int import_into(Frame& f, PyObject* module, PyObject* fromlist, PyObject* level, std::initializer_list<int> slots) {
    if (static_cast<Py_ssize_t>(slots.size()) > PyTuple_GET_SIZE(fromlist)) {
        PyErr_SetString(PyExc_SystemError, "import_into: more slots than names");
        return -1;
    }
    Ref imported = import_name(f, module, fromlist, level);
    if (!imported) return -1;
    Py_ssize_t i = 0;
    for (int slot : slots) {
        Ref value = import_from(imported, PyTuple_GET_ITEM(fromlist, i++));
        if (!value) return -1;
        f[slot] = std::move(value);
    }
    return 0;
}

int bind_names(const Frame& f, PyObject* module, std::initializer_list<int> names) {
    for (int name : names) {
        Ref value = import_from(module, detail::constant(f, name));
        if (!value || PyObject_SetItem(f.globals(), detail::constant(f, name), value) < 0) return -1;
    }
    return 0;
}

PyObject* import_module(PyObject* name) {
    PyObject* top = PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0);
    if (top == nullptr) return nullptr;
    Py_DECREF(top);
    PyObject* module = PyImport_GetModule(name);
    if (module == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "import of %U failed", name);
    return module;
}

namespace detail {

// The host modules a module imported hard, by name.
struct HardImports {
    std::vector<std::pair<std::string, PyObject*>> kept;
};

PyObject* hard_import(ModuleState& state, const char* name) {
    if (state.hard_imports == nullptr) state.hard_imports = new HardImports;
    auto& kept = state.hard_imports->kept;
    for (auto& [kept_name, module] : kept) {
        if (kept_name == name) return module;
    }
    Ref name_object = Ref::steal(PyUnicode_InternFromString(name));
    PyObject* module = name_object ? import_module(name_object) : nullptr;
    if (module == nullptr) {
        std::string tag = "IMPORT_HARD_";
        for (const char* c = name; *c != '\0'; ++c) {
            if (*c == '.') tag += "__";
            else tag += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
        }
        std::string message = std::string("\"Unexpected failure of hard import of '") + name + "'\"";
        fprintf(stderr, "%s : %s\n", tag.c_str(), message.c_str());
        fflush(stderr);
        abort();
    }
    kept.emplace_back(name, module);
    return module;
}

}  // namespace detail

}  // namespace grove

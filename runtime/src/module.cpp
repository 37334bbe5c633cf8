// The module body protocol: PyInit, the exec slot (start-up, hooks, the
// standard attributes, the body in its module frame), the prologue and the
// compiled-module information object.
#include <grove/constants.hpp>
#include <grove/function.hpp>
#include <grove/gen.hpp>
#include <grove/module.hpp>
#include <grove/ops.hpp>
#include <grove/resource.hpp>

#include "private.hpp"

#include <structmember.h>

#include <alloca.h>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef Py_DEBUG
static_assert(GROVE_DEBUG_INTERPRETER == 1, "release headers used for a debug interpreter");
#else
static_assert(GROVE_DEBUG_INTERPRETER == 0, "debug headers used for a release interpreter");
#endif

#ifndef GROVE_VERSION
#error "GROVE_VERSION must be defined by the build"
#endif

extern "C" const char grove_runtime_abi[] = GROVE_ABI_TAG;

namespace grove {

namespace {

// ---- the compiled-module information object ----

struct InfoObject {
    PyObject_HEAD
    PyObject* name;
    PyObject* directory;
    PyObject* version;
};

PyMemberDef info_members[] = {
    {"name", T_OBJECT, offsetof(InfoObject, name), READONLY, "the module's name"},
    {"directory", T_OBJECT, offsetof(InfoObject, directory), READONLY, "the folder that holds the module's file"},
    {"version", T_OBJECT, offsetof(InfoObject, version), READONLY, "grove's version"},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* info_repr(PyObject* self) {
    auto* info = reinterpret_cast<InfoObject*>(self);
    return PyUnicode_FromFormat("<compiled module %R from %R, grove %U>", info->name, info->directory, info->version);
}

PyTypeObject InfoType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- the loader ----

struct LoaderObject {
    PyObject_HEAD
    PyObject* name;
    PyObject* path;
    PyModuleDef* moddef;
};

PyMemberDef loader_members[] = {
    {"name", T_OBJECT, offsetof(LoaderObject, name), READONLY, nullptr},
    {"path", T_OBJECT, offsetof(LoaderObject, path), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* loader_create_module(PyObject* self, PyObject* spec) {
    return PyModule_FromDefAndSpec2(reinterpret_cast<LoaderObject*>(self)->moddef, spec, PYTHON_API_VERSION);
}

PyObject* loader_exec_module(PyObject* self, PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "exec_module() argument must be a module, not %.200s", Py_TYPE(module)->tp_name);
        return nullptr;
    }
    if (PyModule_ExecDef(module, reinterpret_cast<LoaderObject*>(self)->moddef) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* loader_false(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* loader_none(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* loader_filename(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<LoaderObject*>(self)->path); }

PyMethodDef loader_methods[] = {
    {"create_module", loader_create_module, METH_O, "Makes the module object for a spec."},
    {"exec_module", loader_exec_module, METH_O, "Runs the module body on a module object."},
    {"is_package", loader_false, METH_O, "A compiled module is never a package."},
    {"get_code", loader_none, METH_O, "Compiled modules have no code object of their own."},
    {"get_source", loader_none, METH_O, "Compiled modules have no source."},
    {"get_filename", loader_filename, METH_O, "The module's library file."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* loader_repr(PyObject* self) {
    auto* l = reinterpret_cast<LoaderObject*>(self);
    return PyUnicode_FromFormat("<grove loader %R from %R>", l->name, l->path);
}

PyTypeObject LoaderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ready_types() {
    if (!(InfoType.tp_flags & Py_TPFLAGS_READY)) {
        InfoType.tp_name = "grove.CompiledModuleInfo";
        InfoType.tp_basicsize = sizeof(InfoObject);
        InfoType.tp_flags = Py_TPFLAGS_DEFAULT;
        InfoType.tp_members = info_members;
        InfoType.tp_repr = info_repr;
        if (PyType_Ready(&InfoType) < 0) return -1;
    }
    if (!(LoaderType.tp_flags & Py_TPFLAGS_READY)) {
        LoaderType.tp_name = "grove.ModuleLoader";
        LoaderType.tp_basicsize = sizeof(LoaderObject);
        LoaderType.tp_flags = Py_TPFLAGS_DEFAULT;
        LoaderType.tp_members = loader_members;
        LoaderType.tp_methods = loader_methods;
        LoaderType.tp_repr = loader_repr;
        if (PyType_Ready(&LoaderType) < 0) return -1;
    }
    // (The generator types get ready with the first generator.)
    return ready_function_type();
}

// ---- start-up, once per process ----


int start(PyObject* module, ModuleState& state, PyModuleDef* moddef) {
    if (state.started) return 0;
    const ModuleDef& def = *state.def;
    if (ready_types() < 0 || load_constants(state) < 0) return -1;
    detail::init_eval_breaker();
    state.shared = detail::shared_constants;
    state.eval_breaker = detail::eval_breaker;

    // The module's library file, and the directory that holds it ("" for
    // either when there is none).
    res::Image image = res::image_of(&state, def.resources);
    const char* path = image.path != nullptr ? image.path : "";
    const char* cut = strrchr(path, '/');
    Ref directory = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(path, cut != nullptr ? cut - path : 0));
    if (!directory) return -1;
    int no_dir = PyObject_RichCompareBool(directory, shared(S::no_directory), Py_EQ);
    if (no_dir < 0) return -1;
    PyObject* source_file = state.constants[def.source_file];
    Ref file = no_dir ? Ref::borrow(source_file)
                      : Ref::steal(PyUnicode_FromFormat("%U%U%U", directory.get(), shared(S::path_separator),
                                                        source_file));
    if (!file) return -1;
    if (make_codes(state, file) < 0) return -1;

    Ref name = Ref::steal(PyModule_GetNameObject(module));
    Ref version = Ref::steal(PyUnicode_FromString(GROVE_VERSION));
    if (!name || !version) return -1;
    auto* info = PyObject_New(InfoObject, &InfoType);
    if (info == nullptr) return -1;
    info->name = name.copy().release();
    info->directory = directory.copy().release();
    info->version = version.release();

    auto* loader = PyObject_New(LoaderObject, &LoaderType);
    if (loader == nullptr) {
        Py_DECREF(info);
        return -1;
    }
    loader->name = name.release();
    loader->path = PyUnicode_DecodeFSDefault(path);
    loader->moddef = moddef;
    if (loader->path == nullptr) {
        Py_DECREF(info);
        Py_DECREF(loader);
        return -1;
    }
    state.file_name = file.release();
    state.info = reinterpret_cast<PyObject*>(info);
    state.loader = reinterpret_cast<PyObject*>(loader);
    state.started = true;
    return 0;
}

// ---- hooks ----

// Runs the optional hook module "<name><suffix>": the one in sys.modules
// (imported as an import statement would), else a frozen module of that
// name; when neither exists nothing happens.
int run_hook(const ModuleDef& def, int suffix) {
    Ref hook = Ref::steal(PyUnicode_FromFormat("%s%U", def.name, shared(suffix)));
    if (!hook) return -1;
    PyObject* modules = PyImport_GetModuleDict();
    int present = PyDict_Contains(modules, hook);
    if (present < 0) return -1;
    if (present) {
        Ref m = Ref::steal(PyImport_ImportModuleLevelObject(hook, nullptr, nullptr, nullptr, 0));
        return m ? 0 : -1;
    }
    return PyImport_ImportFrozenModuleObject(hook) < 0 ? -1 : 0;
}

// ---- standard attributes ----

[[noreturn]] void abort_with_error() {
    PyErr_Print();
    fflush(stderr);
    abort();
}

int set_standard_attributes(PyObject* module, const ModuleState& state) {
    PyObject* globals = PyModule_GetDict(module);
    if (PyDict_SetItem(globals, shared(S::dunder_compiled), state.info) < 0) return -1;

    PyObject* name = PyDict_GetItemWithError(globals, shared(S::dunder_name));
    if (name == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no name");
        return -1;
    }
    Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
    if (dot == -2) return -1;
    if (dot >= 0) {
        Ref package = Ref::steal(PyUnicode_Substring(name, 0, dot));
        if (!package || PyDict_SetItem(globals, shared(S::dunder_package), package) < 0) return -1;
    }

    PyObject* builtins = PyDict_GetItemWithError(globals, shared(S::dunder_builtins));
    if (builtins == nullptr && PyErr_Occurred()) return -1;
    int empty = builtins == nullptr ? 1 : PyObject_Not(builtins);
    if (empty < 0) return -1;
    // The interpreter's builtins dictionary (that of the code importing the
    // module), without going through sys.modules.
    if (empty && PyDict_SetItem(globals, shared(S::dunder_builtins), PyEval_GetBuiltins()) < 0) return -1;

    if (PyDict_SetItem(globals, shared(S::dunder_loader), state.loader) < 0) return -1;

    // The live spec comes back from _spec_from_module; it learns our loader.
    // Failing here means the import system itself is broken.
    static PyObject* bootstrap = nullptr;
    if (bootstrap == nullptr) {
        bootstrap = PyImport_GetModule(shared(S::bootstrap));
        if (bootstrap == nullptr && !PyErr_Occurred()) bootstrap = import_module(shared(S::bootstrap));
        if (bootstrap == nullptr) abort_with_error();
    }
    Ref spec = Ref::steal(PyObject_CallMethodOneArg(bootstrap, shared(S::spec_from_module), module));
    if (!spec || PyObject_SetAttr(spec, shared(S::initializing), Py_True) < 0 ||
        PyObject_SetAttr(spec, shared(S::loader), state.loader) < 0) {
        abort_with_error();
    }
    return PyDict_SetItem(globals, shared(S::dunder_spec), spec);
}

// The builtins that the module's frames and functions use.
PyObject* builtins_of(PyObject* globals) {
    PyObject* b = PyDict_GetItemWithError(globals, shared(S::dunder_builtins));
    if (b != nullptr && PyModule_Check(b)) b = PyModule_GetDict(b);
    return b;
}

// The exit of a failed body: the module frame's traceback entry (unless the
// failing statement recorded it), the frame left, the module removed
// from sys.modules with the pending exception kept aside.
void fail_body(Frame& f, PyObject* globals) {
    if (f.entered()) {
        f.fail();
        f.leave();
    }
    PendingExceptionAside aside;
    PyObject* name = PyDict_GetItemWithError(globals, shared(S::dunder_name));
    if (name != nullptr) {
        Ref held = Ref::borrow(name);
        PyObject_DelItem(PyImport_GetModuleDict(), name);
    }
}

}  // namespace

int exec_module(PyObject* module, ModuleState& state, PyModuleDef* moddef) {
    const ModuleDef& def = *state.def;
    detail::allow_exec_again(module);
    if (start(module, state, moddef) < 0) return -1;
    if (run_hook(def, S::preload_suffix) < 0) return -1;
    if (set_standard_attributes(module, state) < 0) return -1;

    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtins = builtins_of(globals);
    if (builtins == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no builtins");
        return -1;
    }
    const Code& body = state.codes[def.body_code];
    Frame& f = *new (alloca(Frame::place_size(body))) Frame(body, globals, builtins, nullptr);
    if (def.body(f) < 0) {
        fail_body(f, globals);
        return -1;
    }
    if (f.entered()) f.leave();
    return run_hook(def, S::postload_suffix);
}

PyObject* init_module(PyModuleDef* moddef, const ModuleDef& def) {
    // The runtime relies on this interpreter's internal layouts.
    bool debug_build = PySys_GetObject("gettotalrefcount") != nullptr;
#ifdef Py_DEBUG
    constexpr bool built_debug = true;
#else
    constexpr bool built_debug = false;
#endif
    if (Py_Version != PY_VERSION_HEX || debug_build != built_debug) {
        unsigned long v = Py_Version;
        PyErr_Format(PyExc_ImportError,
                     "grove.%s was built for Python %s%s but this interpreter is Python %lu.%lu.%lu%s", def.name,
                     PY_VERSION, built_debug ? " (debug build)" : "", (v >> 24) & 0xFF, (v >> 16) & 0xFF,
                     (v >> 8) & 0xFF, debug_build ? " (debug build)" : "");
        return nullptr;
    }
    // The runtime's state (types, constants, code objects, caches) is one
    // per process and holds the objects of the interpreter that made it.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "grove.%s cannot be imported in a subinterpreter: grove's modules run only in the main "
                     "interpreter",
                     def.name);
        return nullptr;
    }
    return PyModuleDef_Init(moddef);
}

int module_prologue(Frame& f) {
    PyObject* file_name = detail::module_of(f).file_name;
    PyObject* globals = f.globals();
    if (PyObject_SetItem(globals, shared(S::dunder_doc), Py_None) < 0 ||
        PyObject_SetItem(globals, shared(S::dunder_file), file_name) < 0)
        return -1;
    if (f.enter() < 0) return -1;
    f.line(1);
    for (int attribute : {S::origin, S::has_location}) {
        Ref spec = load_global_named(f, shared(S::dunder_spec));
        if (!spec) return f.fail();
        if (PyObject_SetAttr(spec, shared(attribute), attribute == S::origin ? file_name : Py_True) < 0)
            return f.fail();
    }
    if (PyObject_SetItem(globals, shared(S::dunder_cached), Py_None) < 0) return f.fail();
    return 0;
}

}  // namespace grove

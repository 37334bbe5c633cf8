// The module body protocol: what every module of the package does when the
// interpreter imports it.
#pragma once

#include <Python.h>

#include <grove/code.hpp>
#include <grove/frame.hpp>
#include <grove/state.hpp>

#include <dlfcn.h>

#include <cstring>
#include <iterator>

// The runtime library's ABI: grove's version and the interpreter it was
// built for.  The runtime exports its own tag; each module compares it with
// the one it was built with before it uses the runtime at all.
#ifdef Py_DEBUG
#define GROVE_ABI_TAG "grove " GROVE_VERSION ", CPython " PY_VERSION " (debug build)"
#else
#define GROVE_ABI_TAG "grove " GROVE_VERSION ", CPython " PY_VERSION
#endif
extern "C" const char grove_runtime_abi[];

namespace grove {

namespace res {
struct Blob;
struct Entry;
}  // namespace res

struct ModuleDef {
    const char* name;         // the module's own name ("ulmo"); hooks are "<name>-preLoad"/"-postLoad"
    int source_file;          // constant: the relative source file name
    const CodeSpec* codes;    // the code table
    int ncodes;
    int body_code;            // index of the module body in the code table
    // The top-level statements, run with the module frame built but not yet
    // current (the body enters and leaves it where its statements say).
    // 0 on success; -1 with the exception set.
    int (*body)(Frame& f);
    const res::Blob* constants;   // the packed constants table
    const res::Entry* resources;  // the resource directory of the module's image
};

// The exec slot: once per process the constants, code objects and types;
// then the pre-load hook, the standard module attributes, the body in its
// module frame (a failure adds the module frame's traceback entry and
// removes the module from sys.modules), and the post-load hook.
int exec_module(PyObject* module, ModuleState& state, PyModuleDef* moddef);

// PyInit_<name>: refuses to load under an interpreter other than the one
// the module was built for, then hands the interpreter the definition.
PyObject* init_module(PyModuleDef* moddef, const ModuleDef& def);

namespace detail {
// Whether module `name` must refuse the runtime library that came with it,
// one built for another grove or interpreter: then ImportError names both.
inline bool runtime_refused(const char* name) noexcept {
    if (strcmp(grove_runtime_abi, GROVE_ABI_TAG) == 0) [[likely]]
        return false;
    Dl_info info{};
    const char* path = dladdr(grove_runtime_abi, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
    PyErr_Format(PyExc_ImportError, "grove.%s was built for the runtime of %s, but its runtime library %s is that of %s",
                 name, GROVE_ABI_TAG, path, grove_runtime_abi);
    return true;
}
}  // namespace detail

// The module's file name: the directory of its library file, the host's
// separator, and its relative source file name.  One string per process.
inline PyObject* module_file() noexcept { return detail::module_state.file_name; }

// The prologue every module body begins with: __doc__ = None and __file__
// = the file name, then the module frame becomes current; at line 1
// __spec__.origin = the file name and (the spec read again)
// __spec__.has_location = True, then __cached__ = None.  The names are the
// runtime's shared constants.  -1 on failure (the frame's line says where).
int module_prologue(Frame& f);

}  // namespace grove

// Defines module NAME: its ModuleDef (the relative source file name
// constant, the code table, the body's entry in it, the body function, the
// packed constants and the resource directory), its state and
// PyInit_<NAME>.  The module object itself holds no state.
#define GROVE_MODULE(NAME, SOURCE_FILE, CODES, BODY_CODE, BODY, CONSTANTS, RESOURCES)                      \
    namespace {                                                                                            \
    const ::grove::ModuleDef grove_module_def = {                                                          \
        #NAME, SOURCE_FILE, CODES, static_cast<int>(std::size(CODES)), BODY_CODE, BODY, &CONSTANTS, RESOURCES}; \
    int grove_exec(PyObject* m);                                                                           \
    PyModuleDef_Slot grove_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(grove_exec)}, {0, nullptr}};   \
    PyModuleDef grove_moddef = {                                                                           \
        PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, grove_slots, nullptr, nullptr, nullptr};       \
    }                                                                                                      \
    ::grove::ModuleState grove::detail::module_state = {&grove_module_def};                               \
    namespace {                                                                                            \
    int grove_exec(PyObject* m) { return ::grove::exec_module(m, ::grove::detail::module_state, &grove_moddef); } \
    }                                                                                                      \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME() {                         \
        if (::grove::detail::runtime_refused(#NAME)) return nullptr;                                       \
        return ::grove::init_module(&grove_moddef, grove_module_def);                                      \
    }

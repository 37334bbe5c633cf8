// What each module keeps of its own: its constants and code tables, its
// lookup caches (indexed by its constants) and what its start-up made.  The
// runtime is one per process and keeps none of this: each module defines
// its own state (GROVE_MODULE), which the module's inline steps read
// directly and the runtime reaches through a frame's code or through the
// state handed to it.
#pragma once

#include <Python.h>

namespace grove {

struct Code;
struct ModuleDef;

namespace detail {
struct GlobalCache;
struct AttributeCache;
struct NameSlots;
struct HardImports;
}  // namespace detail

struct ModuleState {
    const ModuleDef* const def;
    PyObject** constants = nullptr;  // k(i): its constants table
    Code* codes = nullptr;           // code(i): its code table
    // The runtime's shared constants table and the interpreter's
    // pending-work word, copied at start-up: the module's steps read them
    // here, not through the runtime library's symbols.
    PyObject** shared = nullptr;
    const int* eval_breaker = nullptr;
    // One entry per constant each, made on first use.
    detail::GlobalCache* global_cache = nullptr;
    detail::AttributeCache* attribute_cache = nullptr;
    detail::NameSlots* name_slots = nullptr;
    PyObject** builtins = nullptr;  // builtin_only's builtins, kept (borrowed)
    detail::HardImports* hard_imports = nullptr;
    PyObject* file_name = nullptr;  // the module's file name
    PyObject* info = nullptr;       // its compiled-module information object
    PyObject* loader = nullptr;
    bool started = false;
};

namespace detail {
// This module's state.  Every module defines its own; the runtime's own
// sources (built with GROVE_RUNTIME_BUILD) never name it: the library
// would not link.
extern ModuleState module_state __attribute__((visibility("hidden")));
}  // namespace detail

}  // namespace grove

// The module's constants table and the runtime's shared constants table.
#pragma once

#include <Python.h>

#include <grove/shared_constants.hpp>
#include <grove/state.hpp>

namespace grove {

struct ModuleState;

namespace detail {
extern PyObject** shared_constants;
}  // namespace detail

// Entry i of this module's constants table (borrowed; lives for the process).
inline PyObject* k(int i) noexcept { return detail::module_state.constants[i]; }

// Entry i of the runtime's shared constants table (borrowed).
inline PyObject* shared(int i) noexcept {
#ifdef GROVE_RUNTIME_BUILD
    return detail::shared_constants[i];
#else
    return detail::module_state.shared[i];
#endif
}

// Loads the module's table once per process (and the shared one once, with
// the first module): finds the module's data resource, checks its CRC (a
// mismatch prints "Error, corrupted constants object" and aborts),
// unscrambles and unmarshals it.  -1 with an exception set on other
// failures.
int load_constants(ModuleState& module);

}  // namespace grove

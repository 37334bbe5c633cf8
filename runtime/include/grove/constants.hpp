// The module's constants table and the runtime's shared constants table.
#pragma once

#include <Python.h>

#include <grove/shared_constants.hpp>

namespace grove {

namespace detail {
extern PyObject** module_constants;
extern PyObject** shared_constants;
}  // namespace detail

// Entry i of this module's constants table (borrowed; lives for the process).
inline PyObject* k(int i) noexcept { return detail::module_constants[i]; }

// Entry i of the runtime's shared constants table (borrowed).
inline PyObject* shared(int i) noexcept { return detail::shared_constants[i]; }

// Loads both tables once per process: finds the module's data resource,
// checks its CRC (a mismatch prints "Error, corrupted constants object" and
// aborts), unscrambles and unmarshals it.  -1 with an exception set on
// other failures.
int load_constants();

}  // namespace grove

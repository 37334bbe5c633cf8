// The compiled function type: what a module body (or an enclosing function)
// creates for each of its functions.  It calls, binds as a method and
// introspects like a Python function.
#pragma once

#include <Python.h>

#include <grove/frame.hpp>
#include <grove/ref.hpp>

namespace grove {

// What varies between two function objects of one code object.
struct FunctionInit {
    PyObject* defaults = nullptr;     // positional defaults: this tuple itself
    PyObject* kwdefaults = nullptr;   // keyword defaults: a fresh copy of this dict
    PyObject* annotations = nullptr;  // annotations: a fresh copy of this dict
    PyObject* closure = nullptr;      // a tuple of cells, one per free variable
    PyObject* doc = nullptr;
};

// A new function object for entry `code_index` of the module's code table,
// with the creating frame's globals and builtins.
Ref make_function(const Frame& creator, int code_index, const FunctionInit& init = {});

PyTypeObject* function_type() noexcept;
inline bool is_function(PyObject* o) noexcept { return Py_TYPE(o) == function_type(); }

// Readies the runtime's types once per process.
int ready_function_type();

}  // namespace grove

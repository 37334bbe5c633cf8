// The interpreter's internal layouts (frame records, interpreter state,
// module objects).  Only frame.cpp, the generator runtime, imports.cpp and
// module_state.cpp include this; the build checks
// that the headers are the exact interpreter version the modules run on.
#pragma once

#include <Python.h>

#define Py_BUILD_CORE 1
// The internal atomics header picks C11 <stdatomic.h>, which C++20 cannot
// include; without it the same layouts come from the compiler builtins.
#undef HAVE_STD_ATOMIC
#include <internal/pycore_ceval.h>
#include <internal/pycore_frame.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_moduleobject.h>
// The public headers map this name to its identifier form; the internal
// header declares the name itself.
#undef _PyObject_LookupSpecial
#include <internal/pycore_object.h>
#include <internal/pycore_pyerrors.h>
#include <internal/pycore_pystate.h>
#undef Py_BUILD_CORE

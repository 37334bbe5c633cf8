// Declarations shared between the runtime's own source files.
#pragma once

#include <Python.h>

namespace grove::detail {

// A plain function whose call lets the eval loop handle pending work.
PyObject* make_checkpoint();
// Points the loop check at this interpreter's pending-work word.
void init_eval_breaker() noexcept;
// Lets importlib.reload run the module's exec slot again.
void allow_exec_again(PyObject* module) noexcept;

}  // namespace grove::detail

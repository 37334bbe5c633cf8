// Declarations shared between the runtime's own source files.
#pragma once

#include <Python.h>

namespace grove::detail {

// Clears a few slots with single stores (which the compiler does not turn
// into a call of memset: for a handful of pointers the call costs more).
inline void clear_slots(PyObject** slots, int from, int to) noexcept {
    for (int i = from; i < to; ++i) __atomic_store_n(&slots[i], nullptr, __ATOMIC_RELAXED);
}

// A plain function whose call lets the eval loop handle pending work.
PyObject* make_checkpoint();
// Points the loop check at this interpreter's pending-work word.
void init_eval_breaker() noexcept;
// Lets importlib.reload run the module's exec slot again.
void allow_exec_again(PyObject* module) noexcept;

}  // namespace grove::detail

// Declarations shared between the runtime's own source files.
#pragma once

#include <Python.h>

#include <grove/code.hpp>
#include <grove/frame.hpp>
#include <grove/ops.hpp>

#include <cstring>

namespace grove::detail {

// The runtime's sources reach a module's state through the frame of the
// code that runs (k() and code() are the module's own).
inline ModuleState& module_of(const Frame& f) noexcept { return *f.code().module; }
// Constant `i` of the module whose code `f` runs.
inline PyObject* constant(const Frame& f, int i) noexcept { return module_of(f).constants[i]; }

// A __name__ or __qualname__ setter's check: `value` must be a str
// (TypeError "<attribute> must be set to a string object" otherwise).
inline int check_text(PyObject* value, const char* attribute) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    return 0;
}

// The setter's step: the checked `value` replaces *field.
inline int set_text(PyObject** field, PyObject* value, const char* attribute) noexcept {
    if (check_text(value, attribute) < 0) return -1;
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}

// Clears a few slots with single stores (which the compiler does not turn
// into a call of memset: for a handful of pointers the call costs more).
inline void clear_slots(PyObject** slots, int from, int to) noexcept {
    for (int i = from; i < to; ++i) __atomic_store_n(&slots[i], nullptr, __ATOMIC_RELAXED);
}

// The slots of a plain call (Code::plain_call) of code of N slots: the
// arguments, then defaults (the last of the tuple) for the positional
// parameters not given, then unbound locals, then the closure's cells; new
// references.
template <int N>
[[gnu::always_inline]] inline void fill_plain_slots(const Code& code, const CallContext& context, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject** raw) noexcept {
    const int argc = code.spec->argc;
    const int nvarnames = code.nvarnames;
    if constexpr (N <= 4) {
        // Unrolled: a test or two per slot.
        for (int j = 0; j < N; ++j) {
            if (j < nargs) raw[j] = Py_NewRef(args[j]);
            else if (j < argc) raw[j] = Py_NewRef(PyTuple_GET_ITEM(context.defaults, PyTuple_GET_SIZE(context.defaults) - argc + j));
            else if (j < nvarnames) raw[j] = nullptr;
            else raw[j] = Py_NewRef(PyTuple_GET_ITEM(context.closure, j - nvarnames));
        }
        return;
    }
    // Every slot cleared in one go (a fixed size: a few wide stores), then
    // the arguments and defaults written over the first.
    std::memset(static_cast<void*>(raw), 0, sizeof(PyObject*) * N);
    int j = 0;
    for (; j < nargs; ++j) raw[j] = Py_NewRef(args[j]);
    if (j < argc) [[unlikely]] {
        PyObject** last = &PyTuple_GET_ITEM(context.defaults, PyTuple_GET_SIZE(context.defaults) - argc);
        for (; j < argc; ++j) raw[j] = Py_NewRef(last[j]);
    }
    for (j = nvarnames; j < N; ++j) raw[j] = Py_NewRef(PyTuple_GET_ITEM(context.closure, j - nvarnames));
}

// The plain call of generator code of `nslots` slots (null beyond
// Frame::kCallSlots).
PlainCall plain_generator_call(int nslots) noexcept;

// A plain function whose call lets the eval loop handle pending work.
PyObject* make_checkpoint();
// Points the loop check at this interpreter's pending-work word.
void init_eval_breaker() noexcept;
// Lets importlib.reload run the module's exec slot again.
void allow_exec_again(PyObject* module) noexcept;

}  // namespace grove::detail

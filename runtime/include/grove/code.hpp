// Code objects: one per function, class body and module body, made once per
// process from the module's code table.
#pragma once

#include <Python.h>

#include <grove/state.hpp>

#include <cstddef>
#include <cstdint>

namespace grove {

class Frame;
struct Body;
struct Code;

// Flags of the interpreter's code objects.
namespace co {
inline constexpr int optimized = 0x1, newlocals = 0x2, varargs = 0x4, varkeywords = 0x8;
inline constexpr int generator = 0x20, coroutine = 0x80, async_generator = 0x200;
inline constexpr int future_annotations = 0x1000000;
inline constexpr int makes_generator = generator | coroutine | async_generator;
inline constexpr int function = optimized | newlocals;
}  // namespace co

// The body of a compiled function: runs with the bound arguments in the
// frame's slots and returns the result (no object: failed, exception set).
using Impl = PyObject* (*)(Frame& f);
// The body of a generator or coroutine function: a C++ coroutine that runs
// with the generator's frame (see gen.hpp).
using BodyImpl = Body (*)(Frame& f);

// What a function object gives the calls of its code.
struct CallContext {
    PyObject* globals;
    PyObject* builtins;
    PyObject* defaults;  // a tuple, or null
    PyObject* closure;   // a tuple of cells, one per free variable, or null
    PyObject* name;      // the function's __name__ and __qualname__ (a generator's names)
    PyObject* qualname;
};

// A call whose positional arguments (and defaults) fill the parameters: it
// runs the function, or makes its generator.
using PlainCall = PyObject* (*)(const Code& code, const CallContext& context, PyObject* const* args,
                                Py_ssize_t nargs);

// One row of a module's code table.
struct CodeSpec {
    int first_line;          // first source line (the def/class line)
    int last_line;           // last source line that any step reports
    int flags;               // co:: flags
    int argc = 0;            // positional parameters, without *args
    int posonly = 0;
    int kwonly = 0;
    int name = -1;           // constant: name
    int qualname = -1;       // constant: qualified name
    int varnames = -1;       // constant: tuple of local names (parameters first), or -1
    int freevars = -1;       // constant: tuple of free variable names, or -1
    const char* locals = ""; // frame slot letters: o object, c cell, b truth value, N never bound
    Impl impl = nullptr;     // null: an empty body (accepts its arguments, returns None)
    // Generator and coroutine code: the body; calls make the object.  A body
    // that never suspends (no yield or await on any path) may be an impl
    // instead, which the first send runs as a plain call.
    BodyImpl body = nullptr;
    bool frameless = false;  // runs without a frame of its own and reports no line
    // Generator and coroutine code: the parameter slots (bit i: slot i)
    // that the object drops as soon as it is made, arguments the body never
    // reads, so that the object does not keep them alive.
    uint32_t released = 0;
};

// A code object made from a CodeSpec, with what calls and frames need.
struct Code {
    const CodeSpec* spec = nullptr;
    ModuleState* module = nullptr;     // the module whose table holds it
    PyCodeObject* code = nullptr;      // the interpreter's code object
    PyObject* frame_func = nullptr;    // a plain function object that frames point at
    int nslots = 0;                    // locals + free variables (the frame's slots)
    int nvarnames = 0;
    int nfreevars = 0;
    int nparams = 0;                   // argc + kwonly + (*args) + (**kwargs)
    uintptr_t line_base = 0;           // instruction address of line 0 (lines index the bytecode)
    // A function of few slots: the calls that fill its parameters without
    // the general binding take this path (Frame::plain_call).
    PlainCall plain_call = nullptr;
    // Generator bodies: the size of the body's own frame, learned from the
    // first one, so later generators carry room for it.
    mutable size_t body_frame_size = 0;
    // Finished generators of this code kept for reuse.
    mutable void* free_generators = nullptr;
    mutable int free_count = 0;
    // The (name, qualname) of the last generator of this code made under
    // names other than the code's (by a renamed function), which the next
    // one under the same names shares.
    mutable PyObject* generator_names = nullptr;
};

// The code table of this module, made by the module's start-up.
inline const Code& code(int index) noexcept { return detail::module_state.codes[index]; }

// Makes every code object of the module's table once per process;
// `filename` is the module's file name.  -1 with an exception set on
// failure.
int make_codes(ModuleState& module, PyObject* filename);

namespace detail {
// The globals of the plain functions that this runtime's frame records
// point at (Code::frame_func): what tells its records from any other's.
// Null until the code table is made.
PyObject* frame_globals() noexcept;
}  // namespace detail

}  // namespace grove

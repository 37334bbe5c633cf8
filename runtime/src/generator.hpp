// The runtime's generator and coroutine objects as the generator runtime
// (gen.cpp) and the await steps (awaits.cpp) both see them.
#pragma once

#include "internal.hpp"

#include <grove/frame.hpp>
#include <grove/gen.hpp>

#include <cstddef>
#include <cstdint>
#include <new>

namespace grove::detail {

enum class State : uint8_t { created, suspended, running, finished };

struct GenObject {
    PyObject_VAR_HEAD
    const Code* code;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
    PyObject* delegate;  // what the body awaits while suspended in an await
    PyObject* transfer;  // the value passing between the body and its driver
    _PyErr_StackItem exc_state;
    GcRef* gcrefs;
    Body body;
    State state;
    bool coroutine;
    alignas(Frame) unsigned char frame_storage[sizeof(Frame)];
    // Followed by the frame's slots and its record.

    Frame& frame() noexcept { return *std::launder(reinterpret_cast<Frame*>(frame_storage)); }
    Ref* slots() noexcept { return reinterpret_cast<Ref*>(reinterpret_cast<char*>(this) + sizeof(GenObject)); }
    // The globals and builtins the frame uses; the generator owns them.
    PyObject* globals() noexcept { return frame().globals(); }
    PyObject* builtins() noexcept { return frame().builtins(); }
    const char* kind() const noexcept { return coroutine ? "coroutine" : "generator"; }
};

extern PyTypeObject GeneratorType;
extern PyTypeObject CoroutineType;

inline GenObject* as_gen(PyObject* o) noexcept { return reinterpret_cast<GenObject*>(o); }

inline bool is_ours(PyObject* o) noexcept {
    return Py_IS_TYPE(o, &GeneratorType) || Py_IS_TYPE(o, &CoroutineType);
}

// The generator that holds frame `f` (null for a call's frame).
inline GenObject* owner_of(const Frame& f) noexcept {
    if (!f.in_generator()) return nullptr;
    return reinterpret_cast<GenObject*>(reinterpret_cast<char*>(const_cast<Frame*>(&f)) -
                                        offsetof(GenObject, frame_storage));
}

// What the generator awaits (or yields from) while it is suspended there.
// While it runs it awaits nothing: a close() or throw() then reaches the
// body, which refuses it as already executing, and the iterator it runs
// stays untouched.
inline PyObject* awaited(GenObject* gen) noexcept {
    return gen->state == State::running ? nullptr : gen->delegate;
}

// Whether `o` is a coroutine to the await (the interpreter's coroutines, a
// generator made one by types.coroutine, the runtime's coroutines).
bool coroutine_like(PyObject* o) noexcept;

// Sends a value into what a body awaits (the runtime's generators directly).
PySendResult send_to(PyObject* iter, PyObject* value, PyObject** result);

}  // namespace grove::detail

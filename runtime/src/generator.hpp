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

extern PyTypeObject GeneratorType;
extern PyTypeObject CoroutineType;

// A generator or coroutine: the object with its frame, the frame's record
// (which follows the frame), its slots and the room for its body's own
// frame.  It is made as an object of variable size (the type's item is a
// byte), whose size field then holds its list of GcRefs: the size follows
// from its code (__sizeof__ says it).  Its code is its frame's; its state
// lives in the frame's owner bytes; the exception its body handles while it
// is suspended, in its body's promise (body_of()).
struct GenObject {
    PyObject_HEAD
    GcRef* gcrefs;
    // Its __name__ and __qualname__: null while they are its code's, else
    // the tuple (name, qualname).
    PyObject* names;
    PyObject* weakreflist;
    PyObject* delegate;  // what the body awaits while suspended in an await
    alignas(Frame) unsigned char frame_storage[sizeof(Frame)];

    Frame& frame() noexcept { return *std::launder(reinterpret_cast<Frame*>(frame_storage)); }
    const Frame& frame() const noexcept { return *std::launder(reinterpret_cast<const Frame*>(frame_storage)); }
    const Code& code() const noexcept { return frame().code(); }
    Ref* slots() noexcept { return frame().slots(); }
    // The globals and builtins the frame uses; the generator owns them.
    PyObject* globals() noexcept { return frame().globals(); }
    PyObject* builtins() noexcept { return frame().builtins(); }
    // Its state, and whether its body's own frame (in the room) is alive.
    State state() const noexcept { return static_cast<State>(frame().owner_bytes[0]); }
    void set_state(State s) noexcept { frame().owner_bytes[0] = static_cast<unsigned char>(s); }
    bool body_alive() const noexcept { return frame().owner_bytes[1] != 0; }
    void set_body_alive(bool alive) noexcept { frame().owner_bytes[1] = alive; }
    PyObject* name() const noexcept {
        return names != nullptr ? PyTuple_GET_ITEM(names, 0) : reinterpret_cast<PyObject*>(code().code->co_name);
    }
    PyObject* qualname() const noexcept {
        return names != nullptr ? PyTuple_GET_ITEM(names, 1) : reinterpret_cast<PyObject*>(code().code->co_qualname);
    }
    bool coroutine() const noexcept { return Py_IS_TYPE(this, &CoroutineType); }
    const char* kind() const noexcept { return coroutine() ? "coroutine" : "generator"; }
};

// Where the parts of a generator of `code` lie: its frame's record right
// after the object (whose last part is the frame), its slots, then the room
// for its body's own frame.
struct Layout {
    static constexpr size_t record_offset = sizeof(GenObject);
    static size_t slots_offset(const Code& code) noexcept { return record_offset + Frame::record_size(code); }
    static size_t room_offset(const Code& code) noexcept {
        return (slots_offset(code) + sizeof(Ref) * static_cast<size_t>(code.nslots) + 15) / 16 * 16;
    }
};
static_assert(offsetof(GenObject, gcrefs) == offsetof(PyVarObject, ob_size) &&
                  offsetof(GenObject, frame_storage) + sizeof(Frame) == sizeof(GenObject),
              "the GcRefs take the size field's place, and the frame's record follows the object");

inline GenObject* as_gen(PyObject* o) noexcept { return reinterpret_cast<GenObject*>(o); }

inline bool is_ours(PyObject* o) noexcept {
    return Py_IS_TYPE(o, &GeneratorType) || Py_IS_TYPE(o, &CoroutineType);
}

// The body of a generator whose body is alive: its frame lies in the room.
inline Body::Handle body_of(GenObject* gen) noexcept {
    return Body::Handle::from_address(reinterpret_cast<char*>(gen) + Layout::room_offset(gen->code()));
}

// The word of the live body's promise: what passes between the body and
// its generator while the body runs, the exception it handles while it is
// suspended.
inline PyObject*& transfer_of(GenObject* gen) noexcept { return body_of(gen).promise().transfer; }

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
    return gen->state() == State::running ? nullptr : gen->delegate;
}

// The generator of this runtime whose frame record `r` is, if any.
GenObject* generator_of(_PyInterpreterFrame* r) noexcept;

// Whether `o` is a coroutine to the await (the interpreter's coroutines, a
// generator made one by types.coroutine, the runtime's coroutines).
bool coroutine_like(PyObject* o) noexcept;

// Sends a value into what a body awaits (the runtime's generators directly).
PySendResult send_to(PyObject* iter, PyObject* value, PyObject** result);

}  // namespace grove::detail

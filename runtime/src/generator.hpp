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

// A generator or coroutine: the object, then its frame's slots, its frame
// record and the room for its body's own frame.  It is made as an object of
// variable size (the type's item is a byte), whose size field its state
// then takes over: the size follows from its code (__sizeof__ says it).
// Its code is its frame's.
struct GenObject {
    PyObject_HEAD
    State state_;
    bool body_alive_;  // its body's own frame (in the room) is alive
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
    PyObject* delegate;   // what the body awaits while suspended in an await
    PyObject* exc_value;  // the body's handled exception while it is suspended
    GcRef* gcrefs;
    alignas(Frame) unsigned char frame_storage[sizeof(Frame)];

    Frame& frame() noexcept { return *std::launder(reinterpret_cast<Frame*>(frame_storage)); }
    const Frame& frame() const noexcept { return *std::launder(reinterpret_cast<const Frame*>(frame_storage)); }
    const Code& code() const noexcept { return frame().code(); }
    Ref* slots() noexcept { return reinterpret_cast<Ref*>(reinterpret_cast<char*>(this) + sizeof(GenObject)); }
    // The globals and builtins the frame uses; the generator owns them.
    PyObject* globals() noexcept { return frame().globals(); }
    PyObject* builtins() noexcept { return frame().builtins(); }
    State state() const noexcept { return state_; }
    void set_state(State s) noexcept { state_ = s; }
    bool body_alive() const noexcept { return body_alive_; }
    void set_body_alive(bool alive) noexcept { body_alive_ = alive; }
    bool coroutine() const noexcept { return Py_IS_TYPE(this, &CoroutineType); }
    const char* kind() const noexcept { return coroutine() ? "coroutine" : "generator"; }
};
static_assert(offsetof(GenObject, state_) == offsetof(PyVarObject, ob_size) &&
                  offsetof(GenObject, name) == sizeof(PyVarObject),
              "the state takes the size field's place");

inline GenObject* as_gen(PyObject* o) noexcept { return reinterpret_cast<GenObject*>(o); }

inline bool is_ours(PyObject* o) noexcept {
    return Py_IS_TYPE(o, &GeneratorType) || Py_IS_TYPE(o, &CoroutineType);
}

// Where the parts of a generator of `code` lie: its slots right after the
// object, its frame record, then the room for its body's own frame.
struct Layout {
    size_t record_offset;
    size_t room_offset;
    explicit Layout(const Code& code) noexcept
        : record_offset(record_offset_for(code.nslots)),
          room_offset((record_offset + Frame::record_size(code) + 15) / 16 * 16) {}
    static size_t record_offset_for(int nslots) noexcept {
        return (sizeof(GenObject) + sizeof(Ref) * static_cast<size_t>(nslots) + 7) / 8 * 8;
    }
};

// The body of a generator whose body is alive: its frame lies in the room.
inline Body::Handle body_of(GenObject* gen) noexcept {
    return Body::Handle::from_address(reinterpret_cast<char*>(gen) + Layout(gen->code()).room_offset);
}

// The slot of the live body's promise that passes values between the body
// and its generator.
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

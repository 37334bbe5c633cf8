// The await, async for and async with steps of generator and coroutine
// bodies (gen.hpp), with the interpreter's checks and texts; their
// synchronous siblings are in ops.hpp.
#pragma once

#include <Python.h>

#include <grove/frame.hpp>
#include <grove/gen.hpp>
#include <grove/ref.hpp>

#include <coroutine>
#include <cstdint>
#include <utility>

namespace grove {

// What `await x` needs: where it stands decides the texts of its errors.
enum class AwaitKind : unsigned char { plain, aenter, aexit, anext };

// co_await await_(f, x): the interpreter's await.  Resumes with the result,
// or with null and the exception pending.  Sends and throws reach the
// awaited object first while it runs.
// (It lives in the body's frame while the body waits: it is kept small,
// and the result passes through the generator.)
class AwaitOp {
public:
    AwaitOp(Frame& f, PyObject* awaitable, AwaitKind kind) noexcept : f_(f), packed_(pack(awaitable, kind, false)) {}
    AwaitOp(Frame& f, Ref&& awaitable, AwaitKind kind) noexcept
        : f_(f), packed_(pack(awaitable.release(), kind, true)) {}
    AwaitOp(const AwaitOp&) = delete;
    AwaitOp& operator=(const AwaitOp&) = delete;
    ~AwaitOp() {
        if (owned()) Py_XDECREF(awaitable());
    }
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    // (await_ready leaves the place of the result in packed_.)
    Ref await_resume() noexcept {
        PyObject** result = reinterpret_cast<PyObject**>(packed_);
        PyObject* r = *result;
        *result = nullptr;
        return Ref::steal(r);
    }

private:
    // The awaitable, its kind and whether the op owns it, in one word (an
    // object's address leaves its three low bits free).
    static constexpr uintptr_t kKindBits = 3, kOwnedBit = 4;
    static uintptr_t pack(PyObject* o, AwaitKind kind, bool owned) noexcept {
        return reinterpret_cast<uintptr_t>(o) | static_cast<uintptr_t>(kind) | (owned ? kOwnedBit : 0);
    }
    PyObject* awaitable() const noexcept { return reinterpret_cast<PyObject*>(packed_ & ~(kKindBits | kOwnedBit)); }
    AwaitKind kind() const noexcept { return static_cast<AwaitKind>(packed_ & kKindBits); }
    bool owned() const noexcept { return packed_ & kOwnedBit; }

    Frame& f_;
    // Given up (to the generator, or dropped) before any suspension; then
    // where the result will be.
    uintptr_t packed_;
};

// Awaits an object that a slot holds (borrowed), or one the body owns and
// hands over (a Ref: the body keeps no reference across the suspension).
// An empty Ref is the failure of the step that was to make the awaitable:
// the await resumes at once with null, the exception still pending, so
//
//   Ref done = co_await await_(f, call_method(self, K::close));
//   if (!done) co_return f.fail();
//
// fails the same way whether the call or the await failed.
inline AwaitOp await_(Frame& f, PyObject* awaitable, AwaitKind kind = AwaitKind::plain) noexcept {
    return AwaitOp(f, awaitable, kind);
}
inline AwaitOp await_(Frame& f, Ref&& awaitable, AwaitKind kind = AwaitKind::plain) noexcept {
    return AwaitOp(f, std::move(awaitable), kind);
}

// async for: iter = type(x).__aiter__(x), checked as the interpreter does;
// next_item returns the awaitable of iter.__anext__() (await it with
// AwaitKind::anext; StopAsyncIteration ends the loop).
Ref aiter(PyObject* iterable);
Ref anext_awaitable(PyObject* iterator);
// Whether the pending exception is StopAsyncIteration (then cleared).
bool end_of_async_iteration() noexcept;

// async with: looks __aenter__ and __aexit__ up on the type of the
// manager; `enter` returns the awaitable of __aenter__() and keeps
// __aexit__ (in a GcRef, as the block may suspend).
class AsyncWith {
public:
    explicit AsyncWith(Frame& f) noexcept
        : exit_(f), pending_{GcRef(f), GcRef(f), GcRef(f)}, previous_handled_(f) {}
    Ref enter(PyObject* manager);
    // The awaitable of __aexit__(None, None, None).
    Ref exit();
    // The awaitable of __aexit__(type, value, traceback) for the pending
    // exception; it becomes the handled one until exit_done().
    Ref exit_with_exception();
    // After awaiting the exit awaitable of exit_with_exception: `result` is
    // what it gave (null: it failed).  1 when a true result swallows the
    // exception, 0 when it passes on (set again), -1 when __aexit__ failed.
    int exit_done(PyObject* result);

private:
    GcRef exit_;
    GcRef pending_[3];
    GcRef previous_handled_;
};

}  // namespace grove

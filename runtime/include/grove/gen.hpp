// Generators and coroutines.  A body is a C++ coroutine over the
// generator's frame:
//
//   Body numbers(Frame& f) {              // def numbers(n):
//       ...                               //     ...
//       Ref sent = co_yield item;         //     sent = yield item
//       Ref got = co_await await_(f, x);  //     got = await x
//       if (!got) co_return f.fail();
//       co_return Ref::none();
//   }
//
// Every Python value that must survive a suspension lives in the frame's
// slots (f[i]) or in a GcRef, where the garbage collector sees it.
#pragma once

#include <Python.h>

#include <grove/frame.hpp>
#include <grove/ops.hpp>
#include <grove/ref.hpp>

#include <coroutine>
#include <initializer_list>

namespace grove {

struct Body {
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;
    Handle handle;
};

// What co_yield waits on: the value sent in (null: an exception was thrown
// in and is pending).
struct YieldPoint {
    void* gen;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    Ref await_resume() const noexcept;
};

struct Body::promise_type {
    Frame* frame;

    explicit promise_type(Frame& f) noexcept : frame(&f) {}
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p, size_t size) noexcept;
    static Body get_return_object_on_allocation_failure() noexcept { return {}; }
    Body get_return_object() noexcept { return Body{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    // The body's result (null: failed) passes to the generator.
    void return_value(PyObject* r) noexcept;
    void return_value(Ref&& r) noexcept { return_value(r.release()); }
    void return_value(Failure) noexcept { return_value(static_cast<PyObject*>(nullptr)); }
    void unhandled_exception() const noexcept {}
    // co_yield value (borrowed; the generator keeps a reference).
    YieldPoint yield_value(PyObject* value) noexcept;
    // co_yield std::move(ref): the body gives its reference up, so that
    // nothing hidden from the collector stays in the body while it waits.
    YieldPoint yield_value(Ref&& value) noexcept {
        YieldPoint point = yield_value(value.get());
        value.reset();
        return point;
    }
};

// A reference that lives in a body across suspensions: the generator's
// garbage-collection traversal visits it.
class GcRef {
public:
    explicit GcRef(Frame& f) noexcept;
    GcRef(const GcRef&) = delete;
    GcRef& operator=(const GcRef&) = delete;
    ~GcRef();
    GcRef& operator=(Ref&& r) noexcept {
        PyObject* old = p_;
        p_ = r.release();
        Py_XDECREF(old);
        return *this;
    }
    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    Ref take() noexcept { return Ref::steal(release()); }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    friend int traverse_gcrefs(GcRef* head, visitproc visit, void* arg);
    PyObject* p_ = nullptr;
    GcRef* next_ = nullptr;
    GcRef** prev_ = nullptr;
};

// Visits the references of a generator's GcRef list.
int traverse_gcrefs(GcRef* head, visitproc visit, void* arg);

// What `await x` needs: where it stands decides the texts of its errors.
enum class AwaitKind : unsigned char { plain, aenter, aexit, anext };

// co_await await_(f, x): the interpreter's await.  Resumes with the result,
// or with null and the exception pending.  Sends and throws reach the
// awaited object first while it runs.
// (It lives in the body's frame while the body waits: it is kept small,
// and the result passes through the generator.)
class AwaitOp {
public:
    AwaitOp(Frame& f, PyObject* awaitable, AwaitKind kind) noexcept : f_(f), awaitable_(awaitable), kind_(kind) {}
    AwaitOp(Frame& f, Ref&& awaitable, AwaitKind kind) noexcept
        : f_(f), awaitable_(awaitable.release()), kind_(kind), owned_(true) {}
    AwaitOp(const AwaitOp&) = delete;
    AwaitOp& operator=(const AwaitOp&) = delete;
    ~AwaitOp() {
        if (owned_) Py_XDECREF(awaitable_);
    }
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    Ref await_resume() noexcept;

private:
    Frame& f_;
    PyObject* awaitable_;
    AwaitKind kind_;
    bool owned_ = false;  // given up (to the generator, or dropped) before any suspension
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

// An except clause inside a body that may suspend while it runs: its
// references are where the collector sees them.
using CoHandler = BasicHandler<GcRef>;

// A generator (or coroutine, by the code's flags) of code table entry
// `code_index` over already bound slots (moved in); name and qualname
// default to the code's.
Ref make_generator(const Code& code, PyObject* globals, PyObject* builtins, Ref* slots, PyObject* name = nullptr,
                   PyObject* qualname = nullptr);
// A generator expression's generator: its one argument is the iterator;
// `cells` are the cells of its free variables (variables of the enclosing
// function, which holds them as cells), in the order of its freevars.
Ref make_genexpr(const Frame& creator, int code_index, PyObject* iterator,
                 std::initializer_list<PyObject*> cells = {});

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

PyTypeObject* generator_type() noexcept;
PyTypeObject* coroutine_type() noexcept;
bool is_compiled_coroutine(PyObject* o) noexcept;
int ready_generator_types();

}  // namespace grove

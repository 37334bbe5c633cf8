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
// slots (f[i]) or in a GcRef, where the garbage collector sees it.  The
// await, async for and async with steps are in awaits.hpp.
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
// in and is pending), which the generator leaves in the body's promise.
struct YieldPoint {
    PyObject** transfer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    Ref await_resume() const noexcept {
        PyObject* sent = *transfer;
        *transfer = nullptr;
        return Ref::steal(sent);
    }
};

struct Body::promise_type {
    // While the body runs, the value passing between the body and its
    // generator: what the body yields or returns (null: it failed), what the
    // generator sends in.  While it is suspended, the exception it handles
    // there (null: none), which the generator keeps here for it.
    PyObject* transfer = nullptr;

    explicit promise_type(Frame&) noexcept {}
    // The body's frame goes in the room its generator keeps for it (null
    // when there is none: the generator then reports the failure).
    static void* operator new(size_t size) noexcept;
    // The room goes with the generator.
    static void operator delete(void*, size_t) noexcept {}
    static Body get_return_object_on_allocation_failure() noexcept { return {}; }
    Body get_return_object() noexcept { return Body{Handle::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_value(PyObject* r) noexcept { Py_XSETREF(transfer, r); }
    void return_value(Ref&& r) noexcept { return_value(r.release()); }
    void return_value(Failure) noexcept { return_value(static_cast<PyObject*>(nullptr)); }
    void unhandled_exception() const noexcept {}
    // co_yield value (borrowed; the generator keeps a reference).
    YieldPoint yield_value(PyObject* value) noexcept {
        transfer = Py_NewRef(value);
        return YieldPoint{&transfer};
    }
    // co_yield std::move(ref): the body gives its reference up, so that
    // nothing hidden from the collector stays in the body while it waits.
    YieldPoint yield_value(Ref&& value) noexcept {
        transfer = value.release();
        return YieldPoint{&transfer};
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

PyTypeObject* generator_type() noexcept;
PyTypeObject* coroutine_type() noexcept;
bool is_compiled_coroutine(PyObject* o) noexcept;
// Readies the generator, coroutine and coroutine wrapper types (with the
// frame type's clear()) once per process, before the first generator.
int ready_generator_types();

}  // namespace grove

// Everything module code uses.  Module code reads like the Python it
// implements: each step sets its source line, then runs; a failing step
// returns through the frame, which adds the traceback entry.
//
//   f.line(466);
//   Ref table = TRY(load_global(f, K::ERROR_TABLE));
//
// TRY, CHECK and TRUTH expect the current frame to be named `f`; generator
// and coroutine bodies use CO_TRY, CO_CHECK and CO_TRUTH.
#pragma once

#include <grove/code.hpp>
#include <grove/constants.hpp>
#include <grove/frame.hpp>
#include <grove/function.hpp>
#include <grove/gen.hpp>
#include <grove/module.hpp>
#include <grove/ops.hpp>
#include <grove/ref.hpp>

#include <alloca.h>

#include <initializer_list>

#include <utility>

// The value of a step that yields an object; on failure the enclosing
// function fails at the frame's current line.
#define TRY(...)                                       \
    ({                                                 \
        auto grove_value_ = (__VA_ARGS__);             \
        if (!grove_value_) [[unlikely]]                \
            return f.fail();                           \
        std::move(grove_value_);                       \
    })

// A step that returns -1 on failure.
#define CHECK(...)                                     \
    do {                                               \
        if ((__VA_ARGS__) < 0) [[unlikely]]            \
            return f.fail();                           \
    } while (0)

// A truth test (or other 0/1 result) that returns -1 on failure.
#define TRUTH(...)                                     \
    ({                                                 \
        int grove_truth_ = (__VA_ARGS__);              \
        if (grove_truth_ < 0) [[unlikely]]             \
            return f.fail();                           \
        grove_truth_ != 0;                             \
    })

// The same three inside generator and coroutine bodies (C++ coroutines,
// which end with co_return).
#define CO_TRY(...)                                    \
    ({                                                 \
        auto grove_value_ = (__VA_ARGS__);             \
        if (!grove_value_) [[unlikely]] {              \
            co_return f.fail();                        \
        }                                              \
        std::move(grove_value_);                       \
    })

#define CO_CHECK(...)                                  \
    do {                                               \
        if ((__VA_ARGS__) < 0) [[unlikely]] {          \
            co_return f.fail();                        \
        }                                              \
    } while (0)

#define CO_TRUTH(...)                                  \
    ({                                                 \
        int grove_truth_ = (__VA_ARGS__);              \
        if (grove_truth_ < 0) [[unlikely]] {           \
            co_return f.fail();                        \
        }                                              \
        grove_truth_ != 0;                             \
    })

namespace grove {

// Runs `body(frame)` in a frame of its own for code table entry
// `code_index` (a class body), nested in `parent`; returns body's result,
// or -1 when the frame cannot be entered.  `ns` (a class namespace) is what
// the frame shows as its locals.
template <typename Body>
int run_in_frame(const Frame& parent, int code_index, Ref* slots, Body&& body, PyObject* ns = nullptr) {
    const Code& c = code(code_index);
    Frame inner(c, parent.globals(), parent.builtins(), slots, alloca(Frame::record_size(c)));
    if (inner.enter(ns) < 0) return -1;
    int result = body(inner);
    inner.leave();
    return result;
}

// The body of class statement `cls`: body(frame) runs in the class body's
// own frame (code table entry `code_index`), whose locals are the
// namespace and whose slots hold `cells` (its class cell, its free
// variables), in slot order.  0, or -1 when the body (or the frame) failed.
template <typename Body>
int class_body(const Frame& f, ClassStatement& cls, int code_index, std::initializer_list<PyObject*> cells,
               Body&& body) {
    const Code& c = code(code_index);
    Ref slots[8];
    if (c.nslots > 8 || static_cast<int>(cells.size()) != c.nslots) {
        PyErr_SetString(PyExc_SystemError, "class body does not match its code");
        return -1;
    }
    int i = 0;
    for (PyObject* cell : cells) slots[i++] = Ref::borrow(cell);
    return run_in_frame(f, code_index, slots, body, cls.namespace_());
}

// Binds the global `name` to a function, class or other object just made
// (`value` empty: making it failed, -1).
inline int define(const Frame& f, int name, Ref value) { return value ? store_global(f, name, value) : -1; }
// def at module level: the global `name` bound to a new function of code
// table entry `code_index`.
inline int define(const Frame& f, int name, int code_index, const FunctionInit& init = {}) {
    return define(f, name, make_function(f, code_index, init));
}

// tuple(items): a new tuple of (borrowed) objects.
template <typename... A>
Ref tuple_of(A... items) {
    return Ref::steal(PyTuple_Pack(sizeof...(A), static_cast<PyObject*>(items)...));
}

}  // namespace grove

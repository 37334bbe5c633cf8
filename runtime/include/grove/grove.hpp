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

#include <grove/awaits.hpp>
#include <grove/code.hpp>
#include <grove/constants.hpp>
#include <grove/frame.hpp>
#include <grove/function.hpp>
#include <grove/gen.hpp>
#include <grove/module.hpp>
#include <grove/ops.hpp>
#include <grove/ref.hpp>

#include <alloca.h>
#include <new>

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

// (The test's outcome waits in the frame, not in a local: each local of
// a body is a field of its coroutine frame for the body's whole life.)
#define CO_TRUTH(...)                                  \
    ({                                                 \
        if (f.keep_truth(__VA_ARGS__)) [[unlikely]] {  \
            co_return f.fail();                        \
        }                                              \
        f.kept_truth();                                \
    })

namespace grove {

// Runs `body(frame)` in a frame of its own for code table entry
// `code_index` (a class body), nested in `parent`; returns body's result,
// or -1 when the frame cannot be entered.  `ns` (a class namespace) is what
// the frame shows as its locals.
template <typename Body>
int run_in_frame(const Frame& parent, int code_index, Ref* slots, Body&& body, PyObject* ns = nullptr) {
    const Code& c = code(code_index);
    Frame& inner = *new (alloca(Frame::place_size(c))) Frame(c, parent.globals(), parent.builtins(), slots);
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

// A def in a class body, in the interpreter's order:
//     @<decorator>          decorator_line: the decorator expression first
//     def <key>(...):       line: the function made, the decorator applied
//                           to it (at decorator_line), the result stored
//                           under `key` in the namespace
// `decorator()` and `function()` make the objects (an empty Ref: failed,
// exception set); decorator_line 0 is a def without a decorator.  Failures
// go through `f` at the line of their step.
template <typename Decorator, typename Function>
int class_def(Frame& f, PyObject* ns, PyObject* key, int decorator_line, int line, Decorator&& decorator,
              Function&& function) {
    Ref wrap;
    if (decorator_line != 0) {
        f.line(decorator_line);
        wrap = decorator();
        if (!wrap) return f.fail();
    }
    f.line(line);
    Ref value = function();
    if (!value) return f.fail();
    if (wrap) {
        f.line(decorator_line);
        value = call(wrap, value.get());
        if (!value) return f.fail();
        f.line(line);
    }
    if (PyObject_SetItem(ns, key, value) < 0) return f.fail();
    return 0;
}
template <typename Decorator, typename Function>
int class_def(Frame& f, PyObject* ns, int key, int decorator_line, int line, Decorator&& decorator,
              Function&& function) {
    return class_def(f, ns, k(key), decorator_line, line, decorator, function);
}

// The decorator expression of a def in a class body.
struct ClassDecorator {
    enum class Kind { none, namespace_or_builtin, call };
    Kind kind = Kind::none;
    int name = -1;             // the decorator; for a call, the factory (a name)
    int kwnames = -1;          // call: tuple constant of the keyword names
    int first = -1;            // call: its first argument, a name
    PyObject* rest = nullptr;  // call: one more argument (an object), or none

    // @<name>, the namespace's own or else the builtin (a class body's classmethod).
    static ClassDecorator namespace_or_builtin(int name) { return {Kind::namespace_or_builtin, name}; }
    // @<factory>(<first>, <rest>) with the keyword names `kwnames` for its last
    // arguments: @handle_errors(error_factory=SomeError, message="...").
    static ClassDecorator call(int factory, int kwnames, int first, PyObject* rest = nullptr) {
        return {Kind::call, factory, kwnames, first, rest};
    }

    // The decorator's value (empty: failed, exception set).
    Ref evaluate(const Frame& f, PyObject* ns) const;
};

// class_def for a function of the code table: made with `init`, and closing
// over `class_cell` (its one free variable, __class__) when that is given.
int class_function(Frame& f, PyObject* ns, int key, int decorator_line, int line, const ClassDecorator& decorator,
                   int code_index, FunctionInit init = {}, PyObject* class_cell = nullptr);

// tuple(items): a new tuple of (borrowed) objects.
template <typename... A>
Ref tuple_of(A... items) {
    PyObject* tuple = PyTuple_New(sizeof...(A));
    if (tuple == nullptr) return {};
    Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(tuple, i++, Py_NewRef(static_cast<PyObject*>(items))), ...);
    return Ref::steal(tuple);
}

}  // namespace grove

// The await, async for and async with steps of generator and coroutine
// bodies (their synchronous siblings are in flow.cpp), with the
// interpreter's checks and texts.
#include "generator.hpp"
#include "internal.hpp"

#include <grove/awaits.hpp>
#include <grove/constants.hpp>
#include <grove/ops.hpp>

#include <opcode.h>

#include <utility>

namespace grove {

using namespace detail;

// ---- await ----

namespace {

// The iterator of `await obj`, with the interpreter's checks and texts.
Ref awaitable_iter(PyObject* o, AwaitKind kind) {
    if (coroutine_like(o)) return Ref::borrow(o);
    PyTypeObject* type = Py_TYPE(o);
    unaryfunc getter = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
    if (getter == nullptr) {
        if (kind == AwaitKind::aenter || kind == AwaitKind::aexit) {
            PyErr_Format(PyExc_TypeError,
                         "'async with' received an object from __a%s__ that does not implement __await__: %.100s",
                         kind == AwaitKind::aenter ? "enter" : "exit", type->tp_name);
        } else {
            PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        }
        return {};
    }
    Ref res = Ref::steal(getter(o));
    if (!res) return {};
    if (coroutine_like(res)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return {};
    }
    if (!PyIter_Check(res.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res.get())->tp_name);
        return {};
    }
    return res;
}

// Whether the interpreter's coroutine is suspended in an await of its own,
// read from its frame as the interpreter's cr_await does: the instruction
// after the suspension point resumes an await.
bool python_coroutine_awaits(PyObject* coro) noexcept {
    auto* gen = reinterpret_cast<PyGenObject*>(coro);
    if (gen->gi_frame_state == FRAME_CREATED || gen->gi_frame_state >= FRAME_CLEARED) return false;
    auto* frame = reinterpret_cast<_PyInterpreterFrame*>(gen->gi_iframe);
    _Py_CODEUNIT next = frame->prev_instr[1];
    return _Py_OPCODE(next) == RESUME && _Py_OPARG(next) >= 2;
}

bool awaited_already(PyObject* iter) {
    if (is_ours(iter)) return awaited(as_gen(iter)) != nullptr;
    return PyCoro_CheckExact(iter) && python_coroutine_awaits(iter);
}

}  // namespace

bool AwaitOp::await_ready() {
    GenObject* gen = owner_of(f_);
    PyObject* awaitable = this->awaitable();
    AwaitKind kind = this->kind();
    // The body keeps nothing across the suspension.
    Ref owned = this->owned() ? Ref::steal(awaitable) : Ref();
    PyObject*& transfer = transfer_of(gen);
    packed_ = reinterpret_cast<uintptr_t>(&transfer);
    if (awaitable == nullptr) return true;  // the step that made it failed
    Ref iter = awaitable_iter(awaitable, kind);
    if (!iter) {
        if (kind == AwaitKind::anext) {
            _PyErr_FormatFromCause(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                                   Py_TYPE(awaitable)->tp_name);
        }
        return true;
    }
    if (awaited_already(iter)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return true;
    }
    PyObject* v = nullptr;
    PySendResult r = send_to(iter, Py_None, &v);
    if (r == PYGEN_NEXT) {
        gen->delegate = iter.release();
        transfer = v;
        return false;
    }
    // Done at once: the result (null: failed) is what the body gets.
    transfer = r == PYGEN_RETURN ? v : nullptr;
    return true;
}

// ---- async for ----

Ref aiter(PyObject* iterable) {
    PyTypeObject* type = Py_TYPE(iterable);
    unaryfunc getter = type->tp_as_async != nullptr ? type->tp_as_async->am_aiter : nullptr;
    if (getter == nullptr) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                     type->tp_name);
        return {};
    }
    Ref it = Ref::steal(getter(iterable));
    if (!it) return {};
    PyTypeObject* it_type = Py_TYPE(it.get());
    if (it_type->tp_as_async == nullptr || it_type->tp_as_async->am_anext == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                     it_type->tp_name);
        return {};
    }
    return it;
}

Ref anext_awaitable(PyObject* iterator) {
    PyTypeObject* type = Py_TYPE(iterator);
    unaryfunc getter = type->tp_as_async != nullptr ? type->tp_as_async->am_anext : nullptr;
    if (getter == nullptr) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s",
                     type->tp_name);
        return {};
    }
    return Ref::steal(getter(iterator));
}

bool end_of_async_iteration() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) return false;
    PyErr_Clear();
    return true;
}

// ---- async with ----

Ref AsyncWith::enter(PyObject* manager) {
    Ref enter, exit;
    if (detail::enter_and_exit(manager, shared(S::dunder_aenter), shared(S::dunder_aexit),
                               "asynchronous context manager", &enter, &exit) < 0)
        return {};
    exit_ = std::move(exit);
    return Ref::steal(PyObject_CallNoArgs(enter));
}

Ref AsyncWith::exit() {
    PyObject* args[3] = {Py_None, Py_None, Py_None};
    Ref exit = exit_.take();
    return Ref::steal(PyObject_Vectorcall(exit, args, 3, nullptr));
}

Ref AsyncWith::exit_with_exception() {
    // Taken over by hand: the exception waits in GcRefs while the body is
    // suspended in the await of __aexit__, and exit_done decides its fate.
    PyObject *type, *value, *tb;
    detail::take_exception(&type, &value, &tb);
    pending_[0] = Ref::steal(type);
    pending_[1] = Ref::steal(value);
    pending_[2] = Ref::steal(tb);
    previous_handled_ = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(pending_[1]);
    PyObject* args[3] = {reinterpret_cast<PyObject*>(Py_TYPE(pending_[1].get())), pending_[1].get(),
                         pending_[2] ? pending_[2].get() : Py_None};
    Ref exit = exit_.take();
    return Ref::steal(PyObject_Vectorcall(exit, args, 3, nullptr));
}

int AsyncWith::exit_done(PyObject* result) {
    int status = -1;
    if (result != nullptr) {
        int swallow = PyObject_IsTrue(result);
        if (swallow > 0) {
            status = 1;
        } else if (swallow == 0) {
            status = 0;
        }
    }
    PyErr_SetHandledException(previous_handled_);
    previous_handled_ = Ref();
    if (status == 0) {
        // Not swallowed: the exception kept across the await is pending again.
        PyObject* type = pending_[0].take().release();
        PyObject* value = pending_[1].take().release();
        PyObject* tb = pending_[2].take().release();
        PyErr_Restore(type, value, tb);
    }
    for (GcRef& r : pending_) r = Ref();
    return status;
}

}  // namespace grove

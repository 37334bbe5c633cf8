// Generators, coroutines and the coroutine wrapper, driving C++ coroutine
// bodies with the interpreter's send/throw/close rules and texts.  The
// await, async for and async with steps of bodies are in awaits.cpp.
#include "generator.hpp"
#include "internal.hpp"
#include "private.hpp"

#include <grove/constants.hpp>
#include <grove/gen.hpp>
#include <grove/ops.hpp>

#include <structmember.h>

#include <cstring>
#include <new>
#include <utility>

namespace grove {

using namespace detail;

PyTypeObject detail::GeneratorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject detail::CoroutineType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// A generator made iterable as a coroutine (types.coroutine) counts as one.
bool gen_is_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(o)->gi_code);
    return code->co_flags & CO_ITERABLE_COROUTINE;
}

PyTypeObject WrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};
bool generator_types_ready = false;

// ---- the body's own frame ----

// Where the next body frame goes: the room its generator carries.  Set
// around the one call that creates the body; `measuring` only learns its
// size (the call then makes no body).
struct BodyAllocation {
    void* room = nullptr;
    const Code* code = nullptr;
    bool measuring = false;
};
BodyAllocation body_allocation;

// The room a generator of `code` carries for its body's frame.  The size
// of that frame is learnt before the first generator of the code is made:
// its body is called once with nowhere to go (a body runs nothing before
// its first resume), so every generator has the room and a body never
// needs memory of its own.
[[gnu::noinline, gnu::cold]] void measure_body(const Code& code) noexcept {
    Frame& f = *new (alloca(Frame::place_size(code))) Frame(code, nullptr, nullptr, nullptr);
    body_allocation = {nullptr, &code, true};
    Body body = code.spec->body(f);
    body_allocation = {};
    if (body.handle) body.handle.destroy();  // (not reached: it had no memory)
}

inline size_t body_room_size(const Code& code) noexcept {
    if (code.body_frame_size == 0 && code.spec->body != nullptr) [[unlikely]]
        measure_body(code);
    return code.body_frame_size;
}

// ---- the driver ----

PySendResult gen_send(GenObject* gen, PyObject* arg, bool exc, bool closing, PyObject** presult);
PyObject* gen_throw(GenObject* gen, bool close_on_genexit, PyObject* type, PyObject* value, PyObject* tb);
PyObject* gen_close(GenObject* gen);

// The end of a body (or of a generator that never ran): its slots and its
// record go.
void release_body_state(GenObject* gen) noexcept {
    Ref* slots = gen->slots();
    for (int i = 0; i < gen->code().nslots; ++i) slots[i].reset();
    Py_CLEAR(gen->delegate);
    gen->frame().finish();
}

// The end of the body's own frame (the destructors of its locals run);
// it passes nothing to the generator by then.
inline void end_body(GenObject* gen, Body::Handle h) noexcept {
    gen->set_body_alive(false);
    h.destroy();
}

// Destroys a body that did not end, in the generator's own exception
// context (its handlers restore that state as they go).
void destroy_body(GenObject* gen) noexcept {
    if (!gen->body_alive()) return;
    PyThreadState* ts = PyThreadState_Get();
    Body::Handle h = body_of(gen);
    _PyErr_StackItem exc_state{std::exchange(h.promise().transfer, nullptr), ts->exc_info};
    ts->exc_info = &exc_state;
    end_body(gen, h);
    ts->exc_info = exc_state.previous_item;
    Py_XDECREF(exc_state.exc_value);
}

// The rest of resume() once the frame is current.  `Traced`: its tracer
// or profiler saw it enter and gets the 'return' event at the suspension
// (the value it yields) or the end (its result); their failure then fails
// this resumption, the generator staying suspended.
template <bool Traced>
[[gnu::always_inline]] inline PySendResult resume_entered(GenObject* gen, PyObject* value, bool exc,
                                                          PyObject** presult, PyThreadState* ts) {
    Frame& f = gen->frame();
    // (The body's frame, once it is alive.)
    Body::Handle h = body_of(gen);
    // The body's handled-exception state is the thread's while it runs (its
    // promise's word passes values meanwhile).
    _PyErr_StackItem exc_state{gen->body_alive() ? std::exchange(h.promise().transfer, nullptr) : nullptr,
                               ts->exc_info};
    ts->exc_info = &exc_state;
    if (exc) _PyErr_ChainStackItem(nullptr);
    State before = gen->state();
    gen->set_state(State::running);

    bool finished = false;
    PyObject* result = nullptr;
    if (before == State::created) {
        const CodeSpec& spec = *gen->code().spec;
        if (exc) {
            // Thrown into a body that never started: it ends at its first line.
            f.fail();
            finished = true;
        } else if (spec.body == nullptr) {
            // A body that never suspends runs as a plain call.
            result = spec.impl != nullptr ? spec.impl(f) : Py_NewRef(Py_None);
            finished = true;
        } else {
            void* room = h.address();
            body_allocation = {room, &gen->code(), false};
            Body body = spec.body(f);
            body_allocation = {};
            if (!body.handle) {
                PyErr_NoMemory();
                finished = true;
            } else if (body.handle.address() != room) [[unlikely]] {
                // (A compiler whose body frames do not start where they are put.)
                body.handle.destroy();
                PyErr_SetString(PyExc_SystemError, "a body's frame is not where it was made");
                finished = true;
            } else {
                gen->set_body_alive(true);
            }
        }
    } else if (gen->delegate != nullptr && !exc) {
        PyObject* v = nullptr;
        // (A next() sends None on, which plain iterators take as next().)
        PySendResult r = send_to(gen->delegate, value != nullptr ? value : Py_None, &v);
        if (r == PYGEN_NEXT) {
            if constexpr (Traced) v = f.returning(v);
            gen->set_state(State::suspended);
            ts->exc_info = exc_state.previous_item;
            h.promise().transfer = exc_state.exc_value;
            f.suspend(ts);
            *presult = v;
            return Traced && v == nullptr ? PYGEN_ERROR : PYGEN_NEXT;
        }
        Py_CLEAR(gen->delegate);
        h.promise().transfer = r == PYGEN_RETURN ? v : nullptr;
    } else {
        Py_CLEAR(gen->delegate);
        h.promise().transfer = exc ? nullptr : Py_NewRef(value != nullptr ? value : Py_None);
    }
    if (!finished) {
        h.resume();
        if (h.done()) {
            result = std::exchange(h.promise().transfer, nullptr);
            end_body(gen, h);
            finished = true;
        }
    }
    if constexpr (Traced) {
        if (finished) result = f.returning(result);
        else h.promise().transfer = f.returning(h.promise().transfer);
    }
    ts->exc_info = exc_state.previous_item;
    f.suspend(ts);
    if (!finished) {
        gen->set_state(State::suspended);
        // What the body yields goes out; the exception it handles stays.
        *presult = std::exchange(h.promise().transfer, exc_state.exc_value);
        return Traced && *presult == nullptr ? PYGEN_ERROR : PYGEN_NEXT;
    }
    gen->set_state(State::finished);
    if (result == nullptr && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        _PyErr_FormatFromCause(PyExc_RuntimeError, "%s raised StopIteration", gen->kind());
    }
    release_body_state(gen);
    Py_XDECREF(exc_state.exc_value);
    *presult = result;
    return result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

// A resumption with a tracer or profiler set: they get the 'call' event
// first (their failure fails the resumption).
[[gnu::noinline, gnu::cold]] PySendResult resume_traced(GenObject* gen, PyObject* value, bool exc,
                                                        PyObject** presult, PyThreadState* ts) {
    if (gen->frame().calling() < 0) {
        gen->frame().suspend(ts);
        return PYGEN_ERROR;
    }
    return resume_entered<true>(gen, value, exc, presult, ts);
}

// Runs the generator from where it stands: the delegate first when it
// awaits one (unless an exception is thrown in: then the body sees it),
// else the body.  `value` is what the body's suspension point receives.
PySendResult resume(GenObject* gen, PyObject* value, bool exc, PyObject** presult) {
    *presult = nullptr;
    if (gen->frame().enter_silently() < 0) return PYGEN_ERROR;
    PyThreadState* ts = _PyThreadState_GET();
    if (ts->cframe->use_tracing) [[unlikely]]
        return resume_traced(gen, value, exc, presult, ts);
    return resume_entered<false>(gen, value, exc, presult, ts);
}

PySendResult gen_send(GenObject* gen, PyObject* arg, bool exc, bool closing, PyObject** presult) {
    *presult = nullptr;
    if (gen->state() == State::created && arg != nullptr && arg != Py_None) {
        PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", gen->kind());
        return PYGEN_ERROR;
    }
    if (gen->state() == State::running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", gen->kind());
        return PYGEN_ERROR;
    }
    if (gen->state() == State::finished) {
        if (gen->coroutine() && !closing) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        } else if (arg != nullptr && !exc) {
            *presult = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        return PYGEN_ERROR;
    }
    return resume(gen, arg, exc, presult);
}

PyObject* send_result(PySendResult r, PyObject* result) {
    if (r == PYGEN_RETURN) {
        if (result == Py_None) PyErr_SetNone(PyExc_StopIteration);
        else _PyGen_SetStopIterationValue(result);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// The body resumes with the pending exception (a throw); the result in the
// shape of send().
PyObject* throw_into_body(GenObject* gen, bool closing) {
    PyObject* result = nullptr;
    PySendResult r = gen_send(gen, Py_None, true, closing, &result);
    return send_result(r, result);
}

int close_iter(PyObject* yf) {
    PyObject* retval = nullptr;
    if (is_ours(yf)) {
        retval = gen_close(as_gen(yf));
        if (retval == nullptr) return -1;
    } else {
        PyObject* meth = nullptr;
        if (_PyObject_LookupAttr(yf, shared(S::close_name), &meth) < 0) PyErr_WriteUnraisable(yf);
        if (meth != nullptr) {
            retval = PyObject_CallNoArgs(meth);
            Py_DECREF(meth);
            if (retval == nullptr) return -1;
        }
    }
    Py_XDECREF(retval);
    return 0;
}

PyObject* gen_throw(GenObject* gen, bool close_on_genexit, PyObject* type, PyObject* value, PyObject* tb) {
    if (awaited(gen) != nullptr) {
        Ref yf = Ref::borrow(gen->delegate);
        if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit) && close_on_genexit) {
            State state = gen->state();
            gen->set_state(State::running);
            int err = close_iter(yf);
            gen->set_state(state);
            Py_CLEAR(gen->delegate);
            if (err < 0) return throw_into_body(gen, false);
        } else {
            // The awaited object gets the exception first, with this frame
            // current so that tracebacks read right.
            Frame& f = gen->frame();
            PyObject* ret = nullptr;
            if (is_ours(yf)) {
                if (f.enter_silently() < 0) return nullptr;
                gen->set_state(State::running);
                ret = gen_throw(as_gen(yf), close_on_genexit, type, value, tb);
                gen->set_state(State::suspended);
                f.suspend();
            } else {
                PyObject* meth = nullptr;
                if (_PyObject_LookupAttr(yf, shared(S::throw_name), &meth) < 0) return nullptr;
                if (meth == nullptr) {
                    Py_CLEAR(gen->delegate);
                    goto throw_here;
                }
                if (f.enter_silently() < 0) {
                    Py_DECREF(meth);
                    return nullptr;
                }
                gen->set_state(State::running);
                PyObject* args[3] = {type, value != nullptr ? value : Py_None, tb != nullptr ? tb : Py_None};
                ret = PyObject_Vectorcall(meth, args, tb != nullptr ? 3 : (value != nullptr ? 2 : 1), nullptr);
                gen->set_state(State::suspended);
                f.suspend();
                Py_DECREF(meth);
            }
            if (ret != nullptr) return ret;
            // The awaited object is done: its value (StopIteration) or its
            // exception goes to the body.
            Py_CLEAR(gen->delegate);
            PyObject* v = nullptr;
            if (_PyGen_FetchStopIterationValue(&v) == 0) {
                PyObject* result = nullptr;
                PySendResult r = resume(gen, v, false, &result);
                Py_DECREF(v);
                return send_result(r, result);
            }
            return throw_into_body(gen, false);
        }
    }

throw_here:
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(type)) {
        PyErr_NormalizeException(&type, &value, &tb);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            goto failed;
        }
        Py_XDECREF(value);
        value = type;
        type = Py_NewRef(PyExceptionInstance_Class(type));
        if (tb == nullptr) tb = PyException_GetTraceback(value);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        goto failed;
    }
    // The thrown exception becomes the pending one, which the body resumes with.
    PyErr_Restore(type, value, tb);
    return throw_into_body(gen, false);

failed:
    Py_DECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return nullptr;
}

PyObject* gen_close(GenObject* gen) {
    if (gen->state() == State::created) {
        gen->set_state(State::finished);
        release_body_state(gen);
        Py_RETURN_NONE;
    }
    int err = 0;
    if (awaited(gen) != nullptr) {
        Ref yf = Ref::borrow(gen->delegate);
        State state = gen->state();
        gen->set_state(State::running);
        err = close_iter(yf);
        gen->set_state(state);
        Py_CLEAR(gen->delegate);
    }
    if (err == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* retval = nullptr;
    PySendResult r = gen_send(gen, Py_None, true, true, &retval);
    if (r == PYGEN_NEXT) {
        Py_DECREF(retval);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", gen->kind());
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(retval);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---- the Python-level methods ----

PyObject* method_send(PyObject* self, PyObject* arg) {
    PyObject* result = nullptr;
    PySendResult r = gen_send(as_gen(self), arg, false, false, &result);
    return send_result(r, result);
}

PyObject* method_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("throw", nargs, 1, 3)) return nullptr;
    return gen_throw(as_gen(self), true, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
}

PyObject* method_close(PyObject* self, PyObject*) { return gen_close(as_gen(self)); }

// The object's bytes: its own, its slots', its frame record's and its
// body room's (its size field holds its GcRefs).
PyObject* method_sizeof(PyObject* self, PyObject*) {
    const Code& code = as_gen(self)->code();
    return PyLong_FromSize_t(Layout::room_offset(code) + body_room_size(code));
}

PyObject* gen_iternext(PyObject* self) {
    PyObject* result = nullptr;
    if (gen_send(as_gen(self), nullptr, false, false, &result) == PYGEN_RETURN) {
        if (result != Py_None) _PyGen_SetStopIterationValue(result);
        Py_CLEAR(result);
    }
    return result;
}

PySendResult gen_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return gen_send(as_gen(self), arg, false, false, result);
}

PyObject* coro_await(PyObject* self);
PyObject* coro_await_method(PyObject* self, PyObject*);

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state() == State::running); }
PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state() == State::suspended); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(as_gen(self)->code().code)); }

PyObject* get_delegate(PyObject* self, void*) {
    PyObject* d = awaited(as_gen(self));
    return Py_NewRef(d != nullptr ? d : Py_None);
}
PyObject* get_frame(PyObject* self, void*) {
    GenObject* gen = as_gen(self);
    if (gen->state() == State::finished) Py_RETURN_NONE;
    PyObject* fo = gen->frame().frame_object();
    if (fo == nullptr && !PyErr_Occurred()) Py_RETURN_NONE;
    return fo;
}
PyObject* get_origin(PyObject* self, void*);
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_gen(self)->name()); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_gen(self)->qualname()); }

// The names of a generator of `code` called `name` and `qualname` (null:
// the code's): null while they are the code's, else a new reference to
// the tuple of them, the one the code keeps when it holds these names.
int names_for(const Code& code, PyObject* name, PyObject* qualname, PyObject** names) {
    PyObject* own_name = reinterpret_cast<PyObject*>(code.code->co_name);
    PyObject* own_qualname = reinterpret_cast<PyObject*>(code.code->co_qualname);
    if (name == nullptr) name = own_name;
    if (qualname == nullptr) qualname = own_qualname;
    if (name == own_name && qualname == own_qualname) [[likely]] {
        *names = nullptr;
        return 0;
    }
    PyObject* kept = code.generator_names;
    if (kept != nullptr && PyTuple_GET_ITEM(kept, 0) == name && PyTuple_GET_ITEM(kept, 1) == qualname) {
        *names = Py_NewRef(kept);
        return 0;
    }
    *names = PyTuple_Pack(2, name, qualname);
    if (*names == nullptr) return -1;
    Py_XSETREF(code.generator_names, Py_NewRef(*names));
    return 0;
}

int set_names(GenObject* gen, PyObject* name, PyObject* qualname) {
    PyObject* names;
    if (names_for(gen->code(), name, qualname, &names) < 0) return -1;
    Py_XSETREF(gen->names, names);
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
    if (detail::check_text(value, "__name__") < 0) return -1;
    return set_names(as_gen(self), value, as_gen(self)->qualname());
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    if (detail::check_text(value, "__qualname__") < 0) return -1;
    return set_names(as_gen(self), as_gen(self)->name(), value);
}

PyGetSetDef generator_getset[] = {
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_frame", get_frame, nullptr, nullptr, nullptr},
    {"gi_code", get_code, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_delegate, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_await", get_delegate, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef generator_methods[] = {
    {"send", method_send, METH_O, "send(arg) -> send 'arg' into the generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", method_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {"__sizeof__", method_sizeof, METH_NOARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", method_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", method_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__sizeof__", method_sizeof, METH_NOARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
    // Replaces the slot's own __await__, which is the await's (and checks).
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* gen_repr(PyObject* self) {
    GenObject* gen = as_gen(self);
    return PyUnicode_FromFormat("<%s object %U at %p>", gen->kind(), gen->qualname(), self);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GenObject* gen = as_gen(self);
    Py_VISIT(gen->globals());
    Py_VISIT(gen->builtins());
    Py_VISIT(gen->delegate);
    Py_VISIT(gen->names);
    if (gen->body_alive()) Py_VISIT(transfer_of(gen));
    Ref* slots = gen->slots();
    for (int i = 0; i < gen->code().nslots; ++i) Py_VISIT(slots[i].get());
    if (int r = traverse_gcrefs(gen->gcrefs, visit, arg)) return r;
    return gen->frame().traverse(visit, arg);
}

int gen_clear(PyObject* self) {
    GenObject* gen = as_gen(self);
    destroy_body(gen);
    if (gen->state() != State::finished) {
        gen->set_state(State::finished);
        release_body_state(gen);
    }
    return 0;
}

// A generator that is dropped while suspended is closed (its finally
// blocks run); a coroutine that never ran warns that it was never awaited.
void gen_finalize(PyObject* self) {
    GenObject* gen = as_gen(self);
    if (gen->state() == State::finished) return;
    PendingExceptionAside aside;
    PyObject* res = nullptr;
    if (gen->coroutine() && gen->state() == State::created) {
        // As the interpreter does, no import once it is shutting down: the
        // import system may be gone by then.
        PyObject* warnings = PyImport_GetModule(shared(S::warnings));
        if (warnings == nullptr && !PyErr_Occurred() && !_Py_IsFinalizing())
            warnings = import_module(shared(S::warnings));
        bool warned = false;
        if (warnings != nullptr) {
            PyObject* fn = PyObject_GetAttr(warnings, shared(S::warn_unawaited));
            Py_DECREF(warnings);
            if (fn != nullptr) {
                PyObject* r = PyObject_CallOneArg(fn, self);
                Py_DECREF(fn);
                warned = r != nullptr || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
                Py_XDECREF(r);
            }
        }
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
        if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", gen->qualname()) < 0)
            PyErr_WriteUnraisable(self);
        res = Py_NewRef(Py_None);
    } else {
        res = gen_close(gen);
    }
    if (res == nullptr) {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    } else {
        Py_DECREF(res);
    }
}

constexpr int kFreeGenerators = 16;

void release_generator(GenObject* gen);

void gen_dealloc(PyObject* self) {
    GenObject* gen = as_gen(self);
    // Untracked already when the trashcan deferred it.
    if (_PyObject_GC_IS_TRACKED(self)) _PyObject_GC_UNTRACK(self);
    // A chain of generators that hold each other (each one's close frees
    // the next) is freed level by level, not by C recursion.  A finished
    // generator holds nothing that could continue such a chain.
    Py_TRASHCAN_BEGIN_CONDITION(self, gen->state() != State::finished && _PyTrash_cond(self, gen_dealloc))
    if (gen->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    bool resurrected = false;
    if (gen->state() != State::finished) {
        // Only a generator that did not end has anything to finalize.
        PyObject_GC_Track(self);
        resurrected = PyObject_CallFinalizerFromDealloc(self) != 0;
        if (!resurrected) PyObject_GC_UnTrack(self);
    }
    if (!resurrected) release_generator(gen);
    Py_TRASHCAN_END
}

// The rest of a generator's end: everything it holds goes, and the object
// is kept for the next generator of its code or freed.
void forget_origin(GenObject* gen) noexcept;

void release_generator(GenObject* gen) {
    PyObject* self = reinterpret_cast<PyObject*>(gen);
    gen_clear(self);  // leaves every slot empty: nothing to destroy there
    forget_origin(gen);
    Py_DECREF(gen->globals());
    Py_DECREF(gen->builtins());
    const Code* code = &gen->code();
    gen->frame().~Frame();
    Py_CLEAR(gen->names);
    // Only an object the interpreter never finalized can be reused: its
    // finalized mark would stay and keep the next generator from closing.
    if (code->free_count < kFreeGenerators && !_PyGC_FINALIZED(self)) {
        // Kept (untracked, holding nothing) for the next generator of this code.
        gen->delegate = static_cast<PyObject*>(code->free_generators);
        code->free_generators = gen;
        code->free_count++;
        return;
    }
    PyObject_GC_Del(self);
}

// ---- the coroutine wrapper that __await__ returns ----

struct WrapperObject {
    PyObject_HEAD
    PyObject* coro;
};

// Every await of a coroutine from Python code makes a wrapper; a few
// finished ones are kept for reuse.
constexpr int kFreeWrappers = 16;
WrapperObject* free_wrappers[kFreeWrappers];
int free_wrapper_count = 0;

// coro.__await__(): the wrapper, whatever the coroutine awaits.
PyObject* coro_await_method(PyObject* self, PyObject*) {
    WrapperObject* w;
    if (free_wrapper_count > 0) {
        w = free_wrappers[--free_wrapper_count];
        _Py_NewReference(reinterpret_cast<PyObject*>(w));
    } else {
        w = PyObject_GC_New(WrapperObject, &WrapperType);
        if (w == nullptr) return nullptr;
    }
    w->coro = Py_NewRef(self);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    return reinterpret_cast<PyObject*>(w);
}

// `await coro` in Python code: the await refuses a coroutine that is
// suspended in an await of its own.
PyObject* coro_await(PyObject* self) {
    if (awaited(as_gen(self)) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return coro_await_method(self, nullptr);
}

PyObject* wrapped(PyObject* w) { return reinterpret_cast<WrapperObject*>(w)->coro; }
PyObject* wrapper_iternext(PyObject* self) { return gen_iternext(wrapped(self)); }
PyObject* wrapper_send(PyObject* self, PyObject* arg) { return method_send(wrapped(self), arg); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return method_throw(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) { return gen_close(as_gen(wrapped(self))); }
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return gen_send(as_gen(wrapped(self)), arg, false, false, result);
}
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(wrapped(self));
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    if (free_wrapper_count < kFreeWrappers) {
        free_wrappers[free_wrapper_count++] = reinterpret_cast<WrapperObject*>(self);
        return;
    }
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- frame.clear() ----

// The interpreter's frame.clear() closes the suspended generator whose
// frame it is, but takes this runtime's generator frames (records the
// thread owns) for running ones and refuses them.  The runtime puts its own
// method in the frame type's place, once per process: it closes the
// suspended generators of every grove module and passes every other frame
// on to the interpreter's method.
PyObject* replaced_frame_clear = nullptr;

PyObject* frame_clear(PyObject* self, PyObject*) {
    GenObject* gen = generator_of(reinterpret_cast<PyFrameObject*>(self)->f_frame);
    if (gen == nullptr) return PyObject_CallOneArg(replaced_frame_clear, self);
    if (gen->state() == State::running) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear an executing frame");
        return nullptr;
    }
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(gen));
    gen_finalize(keep);
    Py_RETURN_NONE;
}

PyMethodDef frame_clear_def = {"clear", frame_clear, METH_NOARGS,
                               "F.clear(): clear most references held by the frame"};

int replace_frame_clear() {
    if (replaced_frame_clear != nullptr) return 0;
    PyObject* dict = PyFrame_Type.tp_dict;
    Ref name = Ref::steal(PyUnicode_InternFromString(frame_clear_def.ml_name));
    if (!name) return -1;
    PyObject* current = PyDict_GetItemWithError(dict, name);
    if (current == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "frame type has no clear method");
        return -1;
    }
    Ref method = Ref::steal(PyDescr_NewMethod(&PyFrame_Type, &frame_clear_def));
    if (!method) return -1;
    replaced_frame_clear = Py_NewRef(current);
    if (PyDict_SetItem(dict, name, method) < 0) return -1;
    PyType_Modified(&PyFrame_Type);
    return 0;
}

PyAsyncMethods generator_async = {nullptr, nullptr, nullptr, gen_am_send};
PyAsyncMethods coroutine_async = {coro_await, nullptr, nullptr, gen_am_send};
PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

void ready_gen_type(PyTypeObject* t, const char* name, PyGetSetDef* getset, PyMethodDef* methods,
                    PyAsyncMethods* async) {
    t->tp_name = name;
    t->tp_basicsize = sizeof(GenObject);
    t->tp_itemsize = 1;
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t->tp_dealloc = gen_dealloc;
    t->tp_repr = gen_repr;
    t->tp_traverse = gen_traverse;
    t->tp_clear = gen_clear;
    t->tp_finalize = gen_finalize;
    t->tp_weaklistoffset = offsetof(GenObject, weakreflist);
    t->tp_getset = getset;
    t->tp_methods = methods;
    t->tp_as_async = async;
}

}  // namespace

// ---- what the await steps use ----

GenObject* detail::generator_of(_PyInterpreterFrame* r) noexcept {
    if (r->owner != FRAME_OWNED_BY_THREAD || !(r->f_code->co_flags & (co::generator | co::coroutine))) return nullptr;
    // Only generators run frames of such code; their record follows the
    // object.
    auto* gen = reinterpret_cast<GenObject*>(reinterpret_cast<char*>(r) - Layout::record_offset);
    return is_ours(reinterpret_cast<PyObject*>(gen)) && gen->code().code == r->f_code ? gen : nullptr;
}

bool detail::coroutine_like(PyObject* o) noexcept {
    return PyCoro_CheckExact(o) || gen_is_coroutine(o) || Py_IS_TYPE(o, &CoroutineType);
}

PySendResult detail::send_to(PyObject* iter, PyObject* value, PyObject** result) {
    if (is_ours(iter)) return gen_send(as_gen(iter), value, false, false, result);
    return PyIter_Send(iter, value, result);
}

// ---- what bodies use ----

void* Body::promise_type::operator new(size_t size) noexcept {
    BodyAllocation where = body_allocation;
    if (where.measuring) {
        where.code->body_frame_size = size;
        return nullptr;
    }
    return size <= where.code->body_frame_size ? where.room : nullptr;
}

GcRef::GcRef(Frame& f) noexcept {
    GenObject* gen = owner_of(f);
    if (gen == nullptr) return;
    next_ = gen->gcrefs;
    prev_ = &gen->gcrefs;
    if (next_ != nullptr) next_->prev_ = &next_;
    gen->gcrefs = this;
}

GcRef::~GcRef() {
    if (prev_ != nullptr) {
        *prev_ = next_;
        if (next_ != nullptr) next_->prev_ = prev_;
    }
    Py_XDECREF(p_);
}

int traverse_gcrefs(GcRef* head, visitproc visit, void* arg) {
    for (GcRef* r = head; r != nullptr; r = r->next_) Py_VISIT(r->p_);
    return 0;
}


namespace {

// ---- where coroutines were made ----

// The cr_origin of each coroutine made while origin tracking was on
// (sys.set_coroutine_origin_tracking_depth), by the coroutine's address:
// the others keep nothing, and the object has no room for it.
PyObject* origins = nullptr;

bool has_origins() noexcept { return origins != nullptr && PyDict_GET_SIZE(origins) != 0; }

// ((filename, line, name), ...) of the `depth` innermost frames from
// `frame` outwards, as the interpreter computes a coroutine's origin.
Ref compute_origin(int depth, _PyInterpreterFrame* frame) {
    int count = 0;
    for (_PyInterpreterFrame* r = frame; r != nullptr && count < depth; r = r->previous) ++count;
    Ref origin = Ref::steal(PyTuple_New(count));
    if (!origin) return {};
    for (int i = 0; i < count; ++i, frame = frame->previous) {
        PyCodeObject* code = frame->f_code;
        int line = PyCode_Addr2Line(code, _PyInterpreterFrame_LASTI(frame) * static_cast<int>(sizeof(_Py_CODEUNIT)));
        PyObject* entry = Py_BuildValue("OiO", code->co_filename, line, code->co_name);
        if (entry == nullptr) return {};
        PyTuple_SET_ITEM(origin.get(), i, entry);
    }
    return origin;
}

// A coroutine just made, while origin tracking is on: its origin starts
// at the frame that made it (no frame of its own runs yet).  A failure to
// record it drops the coroutine.
[[gnu::noinline, gnu::cold]] PyObject* record_origin(GenObject* gen, PyThreadState* ts) {
    Ref origin = compute_origin(ts->coroutine_origin_tracking_depth, ts->cframe->current_frame);
    if (origin && origins == nullptr) origins = PyDict_New();
    Ref key = origin && origins != nullptr ? Ref::steal(PyLong_FromVoidPtr(gen)) : Ref();
    if (!key || PyDict_SetItem(origins, key, origin) < 0) {
        gen->set_state(State::finished);  // never ran: nothing to finalize
        release_body_state(gen);
        Py_DECREF(gen);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(gen);
}

PyObject* get_origin(PyObject* self, void*) {
    if (has_origins()) {
        Ref key = Ref::steal(PyLong_FromVoidPtr(self));
        if (!key) return nullptr;
        PyObject* origin = PyDict_GetItemWithError(origins, key);
        if (origin != nullptr) return Py_NewRef(origin);
        if (PyErr_Occurred()) return nullptr;
    }
    Py_RETURN_NONE;
}

// The end of a coroutine: its origin goes (before the object is reused).
void forget_origin(GenObject* gen) noexcept {
    if (!has_origins() || !gen->coroutine()) [[likely]]
        return;
    PendingExceptionAside aside;
    Ref key = Ref::steal(PyLong_FromVoidPtr(gen));
    if (!key || PyDict_DelItem(origins, key) < 0) PyErr_Clear();  // (none recorded)
}

// A new generator of `code` (or one kept from a finished one), untracked,
// with its frame over slots not yet set.  (Flattened: the frame's set-up,
// in another file, is part of every generator's making.)
[[gnu::flatten]] GenObject* new_generator(const Code& code, PyObject* globals, PyObject* builtins, PyObject* name,
                                         PyObject* qualname) {
    PyObject* names;
    if (names_for(code, name, qualname, &names) < 0) return nullptr;
    GenObject* gen;
    if (code.free_generators != nullptr) {
        gen = static_cast<GenObject*>(code.free_generators);
        code.free_generators = gen->delegate;
        code.free_count--;
        _Py_NewReference(reinterpret_cast<PyObject*>(gen));
    } else {
        // The first generator of the process readies the types.
        if (!generator_types_ready && ready_generator_types() < 0) [[unlikely]] {
            Py_XDECREF(names);
            return nullptr;
        }
        size_t extra = Layout::room_offset(code) - sizeof(GenObject) + body_room_size(code);
        gen = PyObject_GC_NewVar(GenObject, code.spec->flags & co::coroutine ? &CoroutineType : &GeneratorType,
                                 static_cast<Py_ssize_t>(extra));
        if (gen == nullptr) {
            Py_XDECREF(names);
            return nullptr;
        }
    }
    gen->names = names;
    gen->weakreflist = nullptr;
    gen->delegate = nullptr;
    gen->gcrefs = nullptr;
    auto* slots = reinterpret_cast<Ref*>(reinterpret_cast<char*>(gen) + Layout::slots_offset(code));
    Frame* f = new (gen->frame_storage) Frame(code, Py_NewRef(globals), Py_NewRef(builtins), slots);
    f->set_in_generator();
    gen->set_state(State::created);
    gen->set_body_alive(false);
    return gen;
}

// The generator's slots are set by now: the collector starts tracking it,
// and the arguments its code releases at creation go.  A coroutine records
// its origin when tracking is on.
PyObject* start_generator(GenObject* gen) {
    const Code& code = gen->code();
    _PyObject_GC_TRACK(reinterpret_cast<PyObject*>(gen));
    if (code.spec->flags & co::coroutine) {
        PyThreadState* ts = _PyThreadState_GET();
        if (ts->coroutine_origin_tracking_depth > 0 && record_origin(gen, ts) == nullptr) [[unlikely]]
            return nullptr;
    }
    if (uint32_t released = code.spec->released; released != 0) [[unlikely]] {
        Ref* slots = gen->slots();
        for (int i = 0; released != 0; ++i, released >>= 1)
            if (released & 1) slots[i].reset();
    }
    return reinterpret_cast<PyObject*>(gen);
}

}  // namespace

Ref make_generator(const Code& code, PyObject* globals, PyObject* builtins, Ref* slots, PyObject* name,
                   PyObject* qualname) {
    GenObject* gen = new_generator(code, globals, builtins, name, qualname);
    if (gen == nullptr) return {};
    Ref* own = gen->slots();
    for (int i = 0; i < code.nslots; ++i) new (&own[i]) Ref(std::move(slots[i]));
    return Ref::steal(start_generator(gen));
}

namespace {

template <int N>
PyObject* make_with(const Code& code, const CallContext& context, PyObject* const* args, Py_ssize_t nargs) {
    GenObject* gen = new_generator(code, context.globals, context.builtins, context.name, context.qualname);
    if (gen == nullptr) return nullptr;
    detail::fill_plain_slots<N>(code, context, args, nargs, reinterpret_cast<PyObject**>(gen->slots()));
    return start_generator(gen);
}

template <int... N>
struct MakePaths {
    static constexpr PlainCall paths[] = {make_with<N>...};
};

}  // namespace

PlainCall detail::plain_generator_call(int nslots) noexcept {
    using Table = decltype([]<int... N>(std::integer_sequence<int, N...>) { return MakePaths<N...>{}; }(
        std::make_integer_sequence<int, Frame::kCallSlots + 1>{}));
    return nslots >= 0 && nslots <= Frame::kCallSlots ? Table::paths[nslots] : nullptr;
}

Ref make_genexpr(const Frame& creator, int code_index, PyObject* iterator, std::initializer_list<PyObject*> cells) {
    const Code& c = module_of(creator).codes[code_index];
    Ref slots[8];
    if (c.nslots > 8 || c.nvarnames < 1 || static_cast<int>(cells.size()) != c.nfreevars) {
        PyErr_SetString(PyExc_SystemError, "generator expression does not match its code");
        return {};
    }
    slots[0] = Ref::borrow(iterator);
    int i = c.nvarnames;
    for (PyObject* cell : cells) {
        if (!PyCell_Check(cell)) {
            PyErr_SetString(PyExc_SystemError, "generator expression's free variable is not a cell");
            return {};
        }
        slots[i++] = Ref::borrow(cell);
    }
    return make_generator(c, creator.globals(), creator.builtins(), slots);
}

PyTypeObject* generator_type() noexcept { return &GeneratorType; }
PyTypeObject* coroutine_type() noexcept { return &CoroutineType; }
bool is_compiled_coroutine(PyObject* o) noexcept { return Py_IS_TYPE(o, &CoroutineType); }

int ready_generator_types() {
    if (generator_types_ready) return 0;
    if (!(GeneratorType.tp_flags & Py_TPFLAGS_READY)) {
        ready_gen_type(&GeneratorType, "grove.generator", generator_getset, generator_methods, &generator_async);
        GeneratorType.tp_iter = PyObject_SelfIter;
        GeneratorType.tp_iternext = gen_iternext;
        if (PyType_Ready(&GeneratorType) < 0) return -1;
    }
    if (!(CoroutineType.tp_flags & Py_TPFLAGS_READY)) {
        ready_gen_type(&CoroutineType, "grove.coroutine", coroutine_getset, coroutine_methods, &coroutine_async);
        if (PyType_Ready(&CoroutineType) < 0) return -1;
    }
    if (!(WrapperType.tp_flags & Py_TPFLAGS_READY)) {
        WrapperType.tp_name = "grove.coroutine_wrapper";
        WrapperType.tp_basicsize = sizeof(WrapperObject);
        WrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        WrapperType.tp_dealloc = wrapper_dealloc;
        WrapperType.tp_traverse = wrapper_traverse;
        WrapperType.tp_clear = wrapper_clear;
        WrapperType.tp_iter = PyObject_SelfIter;
        WrapperType.tp_iternext = wrapper_iternext;
        WrapperType.tp_methods = wrapper_methods;
        WrapperType.tp_as_async = &wrapper_async;
        if (PyType_Ready(&WrapperType) < 0) return -1;
    }
    if (replace_frame_clear() < 0) return -1;
    generator_types_ready = true;
    return 0;
}

}  // namespace grove

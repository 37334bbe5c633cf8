// Frames: the record of a running native frame, made current on the
// thread's frame chain; traceback entries with the locals recorded; the
// periodic check; the events of tracers and profilers; the frame type's
// clear() and f_locals for native frames.
#include "internal.hpp"

#include <grove/frame.hpp>

#include "generator.hpp"
#include "private.hpp"

#include <pthread.h>

#include <cstring>
#include <new>
#include <utility>

namespace grove {

namespace {

// A RecursionError well before the C stack runs out: the interpreter's
// limit counts calls, but native calls use C stack, and a raised limit
// must not turn into a crash.
// The stack is looked at beyond kDeepCalls nested calls, once every
// kCheckEvery of them; the reserve left covers what those calls use.
constexpr int kDeepCalls = 200;
constexpr int kCheckEvery = 16;
constexpr size_t kStackReserve = 512 * 1024;

[[gnu::noinline, gnu::cold]] bool c_stack_exhausted() noexcept {
    static thread_local uintptr_t low = 0;
    if (low == 0) {
        pthread_attr_t attr;
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        size_t reserve = size / 4 < kStackReserve ? size / 4 : kStackReserve;
        low = reinterpret_cast<uintptr_t>(addr) + reserve;
    }
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < low;
}

// A function that owns the globals and builtins of `record` (new
// reference).  Without memory for one, the frame keeps the plain function
// of its code and shows that function's own (empty) globals instead.
PyFunctionObject* own_function(_PyInterpreterFrame* record) noexcept {
    auto* fn = reinterpret_cast<PyFunctionObject*>(
        PyFunction_New(reinterpret_cast<PyObject*>(record->f_code), record->f_globals));
    if (fn == nullptr) {
        PyErr_Clear();
        fn = reinterpret_cast<PyFunctionObject*>(Py_NewRef(record->f_func));
        record->f_globals = fn->func_globals;
        record->f_builtins = fn->func_builtins;
        return fn;
    }
    Py_SETREF(fn->func_builtins, Py_NewRef(record->f_builtins));
    return fn;
}

// Moves a finished record into the frame object that outlives it, as the
// interpreter does when a frame object escapes its call.
void hand_over(PyFrameObject* fo, _PyInterpreterFrame* record) {
    size_t size = reinterpret_cast<char*>(&record->localsplus[record->stacktop]) - reinterpret_cast<char*>(record);
    auto* moved = reinterpret_cast<_PyInterpreterFrame*>(fo->_f_frame_data);
    memcpy(moved, record, size);
    for (int i = record->stacktop; i < record->f_code->co_nlocalsplus; ++i) moved->localsplus[i] = nullptr;
    fo->f_frame = moved;
    moved->owner = FRAME_OWNED_BY_FRAME_OBJECT;
    moved->frame_obj = nullptr;
    // The record borrowed its code, globals and builtins from the running
    // call; the frame object owns the code and its function, which must
    // therefore hold the record's globals and builtins.
    Py_INCREF(moved->f_code);
    moved->f_func = own_function(moved);
    record->stacktop = 0;
    record->f_locals = nullptr;
    PyFrameObject* back = PyFrame_GetBack(fo);
    if (back == nullptr && PyErr_Occurred()) PyErr_Clear();
    if (fo->f_back == nullptr) fo->f_back = back;
    else Py_XDECREF(back);
    moved->previous = nullptr;
    if (!PyObject_GC_IsTracked(reinterpret_cast<PyObject*>(fo))) PyObject_GC_Track(fo);
}

// Every local slot: something outside (PyFrame_LocalsToFast) may have
// stored into slots above the stack top.
void clear_record(_PyInterpreterFrame* record) noexcept {
    for (int i = 0; i < record->f_code->co_nlocalsplus; ++i) Py_CLEAR(record->localsplus[i]);
    record->stacktop = 0;
    Py_CLEAR(record->f_locals);
}

// A frame's record follows it, which is how a reader of a call's record
// (its frame object's f_locals) finds the frame's slots.
constexpr size_t kRecordAt = sizeof(Frame);

[[gnu::always_inline]] inline Frame* call_frame_of(_PyInterpreterFrame* r) noexcept {
    return std::launder(reinterpret_cast<Frame*>(reinterpret_cast<char*>(r) - kRecordAt));
}

[[gnu::noinline, gnu::cold]] int stack_overflow(PyThreadState* ts) {
    ts->recursion_remaining++;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return -1;
}

}  // namespace

Frame::Frame(const Code& code, PyObject* globals, PyObject* builtins, Ref* slots) noexcept {
    // The record needs no room for an evaluation stack: the interpreter
    // never runs these frames.
    static_assert(offsetof(_PyInterpreterFrame, f_globals) == kGlobalsAt &&
                      offsetof(_PyInterpreterFrame, f_builtins) == kBuiltinsAt &&
                      offsetof(_PyInterpreterFrame, prev_instr) == kInstrAt &&
                      offsetof(_PyInterpreterFrame, localsplus) == kLocalsAt,
                  "the frame record's layout");
    init(code, globals, builtins, slots);
}

[[gnu::always_inline]] inline void Frame::init(const Code& code, PyObject* globals, PyObject* builtins,
                                               Ref* slots) noexcept {
    code_ = &code;
    slots_ = slots;
    entered_ = false;
    frameless_ = code.spec->frameless;
    in_generator_ = false;
    _PyInterpreterFrame* r = record();
    r->f_globals = globals;
    r->f_builtins = builtins;
    r->prev_instr = _PyCode_CODE(code.code);
    if (!frameless_) {
        r->f_func = reinterpret_cast<PyFunctionObject*>(code.frame_func);
        r->f_locals = nullptr;
        r->f_code = code.code;
        r->frame_obj = nullptr;
        r->previous = nullptr;
        r->stacktop = 0;
        r->is_entry = false;
        r->owner = FRAME_OWNED_BY_THREAD;
        // The interpreter reads every local of a frame (f_locals, tracers)
        // whatever its stack top; unrecorded ones must read as unbound.
        detail::clear_slots(r->localsplus, 0, code.nslots);
    }
}

[[gnu::always_inline]] inline int Frame::push(PyThreadState* ts, PyObject* ns, bool function, bool events) noexcept {
    if (ts->recursion_remaining-- <= 0 && _Py_CheckRecursiveCall(ts, "") < 0) [[unlikely]]
        return -1;
    int depth = ts->recursion_limit - ts->recursion_remaining;
    if (depth > kDeepCalls && depth % kCheckEvery == 0 && c_stack_exhausted()) [[unlikely]]
        return stack_overflow(ts);
    if (!frameless_) [[likely]] {
        // A module or class body's frame shows its namespace as its locals.
        if (!function && !(code_->spec->flags & co::newlocals) && record()->f_locals == nullptr)
            record()->f_locals = Py_NewRef(ns != nullptr ? ns : record()->f_globals);
        _PyCFrame* cframe = ts->cframe;
        bool traced = events && cframe->use_tracing;
        record()->previous = cframe->current_frame;
        cframe->current_frame = record();
        if (traced) [[unlikely]] {
            entered_ = true;
            return traced_entry(ts);
        }
    }
    entered_ = true;
    return 0;
}

// The end of a frame that something looked at: its frame object (if it
// outlives the call) takes the record over, else the record's references go.
// `refresh`: the record takes the locals as they are now first (not for a
// failure's traceback, which recorded them where the frame failed).
[[gnu::noinline]] void Frame::release(bool refresh) noexcept {
    _PyInterpreterFrame* r = record();
    PyFrameObject* fo = r->frame_obj;
    if (fo != nullptr) {
        r->frame_obj = nullptr;
        if (Py_REFCNT(fo) > 1) {
            {
                PendingExceptionAside aside;
                if (refresh) record_locals();
                hand_over(fo, r);
            }
            Py_DECREF(fo);
            return;
        }
        Py_DECREF(fo);
    }
    clear_record(r);
}

int Frame::enter() { return push(_PyThreadState_GET()); }
int Frame::enter(PyObject* ns) { return push(_PyThreadState_GET(), ns); }
int Frame::enter_silently() { return push(_PyThreadState_GET(), nullptr, false, false); }

[[gnu::always_inline]] inline void Frame::pop(PyThreadState* ts, bool returned) noexcept {
    entered_ = false;
    ts->recursion_remaining++;
    _PyInterpreterFrame* r = record();
    if (frameless_) return;
    ts->cframe->current_frame = r->previous;
    if (r->frame_obj != nullptr || r->stacktop != 0 || r->f_locals != nullptr) [[unlikely]]
        release(returned || r->stacktop == 0);
}

void Frame::leave() noexcept {
    PyThreadState* ts = _PyThreadState_GET();
    bool failed = PyErr_Occurred() != nullptr;
    if (!frameless_ && ts->cframe->use_tracing) [[unlikely]] {
        // The frame cannot fail here: the tracer's failure is reported.
        PendingExceptionAside aside;
        if (trace_event(ts, PyTrace_RETURN, failed ? nullptr : Py_None) < 0) PyErr_WriteUnraisable(nullptr);
    }
    pop(ts, !failed);
}

void Frame::suspend() noexcept { suspend(_PyThreadState_GET()); }

void Frame::suspend(PyThreadState* ts) noexcept {
    entered_ = false;
    ts->recursion_remaining++;
    ts->cframe->current_frame = record()->previous;
    record()->previous = nullptr;
}

void Frame::finish() noexcept {
    // (The generator's slots are gone by now: the record keeps what it has.)
    if (record()->frame_obj != nullptr || record()->stacktop != 0 || record()->f_locals != nullptr) release(false);
}

int Frame::traverse(visitproc visit, void* arg) const {
    if (frameless_) return 0;
    Py_VISIT(reinterpret_cast<PyObject*>(record()->frame_obj));
    Py_VISIT(record()->f_locals);
    for (int i = 0; i < record()->stacktop; ++i) Py_VISIT(record()->localsplus[i]);
    return 0;
}

PyObject* Frame::run(const Code& code, PyObject* globals, PyObject* builtins, Ref* slots) {
    const CodeSpec& spec = *code.spec;
    // The frame, then its record; small frames get them from a fixed buffer.
    alignas(16) unsigned char small[kRecordAt + kLocalsAt + 10 * sizeof(PyObject*)];
    void* place = code.nslots <= 10 ? small : alloca(kRecordAt + record_size(code));
    Frame& f = *new (place) Frame;
    f.init(code, globals, builtins, slots);
    PyThreadState* ts = _PyThreadState_GET();
    int entered = f.push(ts);
    if (entered != 0) [[unlikely]]
        return entered < 0 ? nullptr : f.run_traced(ts);
    PyObject* result = spec.impl(f);
    f.pop(ts, result != nullptr);
    return result;
}

// The rest of a call that its tracer or profiler saw enter.
[[gnu::noinline, gnu::cold]] PyObject* Frame::run_traced(PyThreadState* ts) noexcept {
    PyObject* result = returning(code_->spec->impl(*this));
    pop(ts, result != nullptr);
    return result;
}

template <int N>
PyObject* Frame::call_with(const Code& code, const CallContext& context, PyObject* const* args, Py_ssize_t nargs) {
    if (code.nslots != N) __builtin_unreachable();  // lets the record's slots be cleared unrolled
    PyObject* raw[N > 0 ? N : 1];
    detail::fill_plain_slots<N>(code, context, args, nargs, raw);
    // The frame, then its record.
    alignas(16) unsigned char place[kRecordAt + kLocalsAt + (N > 0 ? N : 1) * sizeof(PyObject*)];
    PyObject* result = nullptr;
    {
        Frame& f = *new (place) Frame;
        f.init(code, context.globals, context.builtins, reinterpret_cast<Ref*>(raw));
        PyThreadState* ts = _PyThreadState_GET();
        int entered = f.push(ts, nullptr, true);
        if (entered == 0) [[likely]] {
            result = code.spec->impl(f);
            f.pop(ts, result != nullptr);
        } else if (entered > 0) {
            result = f.run_traced(ts);
        }
    }
    for (int i = 0; i < N; ++i) Py_XDECREF(raw[i]);
    return result;
}

template <int... N>
struct Frame::PlainCalls {
    static constexpr PlainCall paths[] = {call_with<N>...};
};

PlainCall Frame::plain_call(int nslots) noexcept {
    using Table = decltype([]<int... N>(std::integer_sequence<int, N...>) { return PlainCalls<N...>{}; }(
        std::make_integer_sequence<int, kCallSlots + 1>{}));
    return nslots >= 0 && nslots <= kCallSlots ? Table::paths[nslots] : nullptr;
}

int Frame::current_line() const noexcept {
    if (frameless_) return -1;
    return static_cast<int>(record()->prev_instr - _PyCode_CODE(code_->code)) + code_->spec->first_line;
}

PyObject* Frame::frame_object() {
    if (frameless_) return nullptr;
    if (record()->frame_obj != nullptr) return Py_NewRef(reinterpret_cast<PyObject*>(record()->frame_obj));
    PyThreadState* ts = _PyThreadState_GET();
    if (ts->cframe->current_frame == record()) return reinterpret_cast<PyObject*>(PyThreadState_GetFrame(ts));
    // The interpreter makes frame objects only for the current frame: a
    // record deeper in the chain, or a suspended generator's, is made
    // current for that moment (no code runs meanwhile).
    if (!entered_) record()->previous = nullptr;
    _PyInterpreterFrame* saved = ts->cframe->current_frame;
    ts->cframe->current_frame = record();
    PyObject* fo = reinterpret_cast<PyObject*>(PyThreadState_GetFrame(ts));
    ts->cframe->current_frame = saved;
    return fo;
}

void Frame::record_locals() {
    _PyInterpreterFrame* r = record();
    // Each entry is replaced in place: what an old value's release runs
    // (even a nested recording) finds a whole record.  Entries above the
    // stack top are empty or hold what PyFrame_LocalsToFast put there.
    r->stacktop = code_->nslots;
    const char* letters = code_->spec->locals;
    int nvar = code_->nvarnames;
    for (int i = 0; i < code_->nslots; ++i) {
        PyObject* v = slots_[i].get();
        PyObject* shown = nullptr;
        if (i >= nvar) {
            // Free variables always show a cell.
            shown = v != nullptr ? Py_NewRef(v) : PyCell_New(nullptr);
            if (shown == nullptr) PyErr_Clear();
        } else if (v != nullptr) {
            switch (letters[i]) {
            case 'c':
                shown = PyCell_Check(v) ? Py_XNewRef(PyCell_GET(v)) : Py_NewRef(v);
                break;
            case 'N':
                break;
            default:
                shown = Py_NewRef(v);
            }
        }
        PyObject* old = r->localsplus[i];
        r->localsplus[i] = shown;
        Py_XDECREF(old);
    }
}

void Frame::show_locals() const {
    if (frameless_) return;
    PendingExceptionAside aside;
    const_cast<Frame*>(this)->record_locals();
}

Frame* Frame::of_record(_PyInterpreterFrame* r) noexcept {
    // The runtime's records point at its plain functions (Code::frame_func);
    // those of function code belong to a call or a generator.
    if (r->owner != FRAME_OWNED_BY_THREAD || r->f_func == nullptr ||
        r->f_func->func_globals != detail::frame_globals() || !(r->f_code->co_flags & co::optimized))
        return nullptr;
    if (r->f_code->co_flags & co::makes_generator) {
        detail::GenObject* gen = detail::generator_of(r);
        return gen != nullptr ? &gen->frame() : nullptr;
    }
    Frame* f = call_frame_of(r);
    return f->entered_ && f->code_->code == r->f_code ? f : nullptr;
}

void Frame::unbind(int slot) noexcept {
    Ref value = std::move(slots_[slot]);
    if (!frameless_ && slot < record()->stacktop) Py_CLEAR(record()->localsplus[slot]);
}

Failure Frame::fail() {
    if (frameless_ || !entered_) return {};
    // An exception passing back through the step that already recorded it
    // (a helper that failed inside this frame) gets no second entry.
    PyObject* pending_tb = _PyThreadState_GET()->curexc_traceback;
    if (pending_tb != nullptr && record()->frame_obj != nullptr && PyTraceBack_Check(pending_tb)) {
        auto* tb = reinterpret_cast<PyTracebackObject*>(pending_tb);
        if (tb->tb_frame == record()->frame_obj &&
            tb->tb_lasti == _PyInterpreterFrame_LASTI(record()) * static_cast<int>(sizeof(_Py_CODEUNIT)))
            return {};
    }
    PyObject* fo;
    {
        PendingExceptionAside aside;
        fo = frame_object();
        if (fo != nullptr) record_locals();
    }
    if (fo != nullptr) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(fo));
        PyThreadState* ts = _PyThreadState_GET();
        if (ts->cframe->use_tracing && ts->c_tracefunc != nullptr) [[unlikely]]
            trace_exception(ts, fo);
        Py_DECREF(fo);
    }
    return {};
}

// ---- tracing and profiling ----

namespace {

// Calls one trace function as the interpreter does: not while a trace
// function runs, the event noted, tracing off meanwhile.
int call_trace(PyThreadState* ts, Py_tracefunc fn, PyObject* obj, PyObject* fo, int what, PyObject* arg) {
    if (ts->tracing) return 0;
    int old_what = ts->tracing_what;
    ts->tracing_what = what;
    PyThreadState_EnterTracing(ts);
    int r = fn(obj, reinterpret_cast<PyFrameObject*>(fo), what, arg);
    PyThreadState_LeaveTracing(ts);
    ts->tracing_what = old_what;
    return r;
}

// The exception fetched before a trace function ran: pending again when
// it did not fail (`r` 0), else dropped for the trace function's own.
}  // namespace

// An event for the tracer, then the profiler, with the frame current;
// the pending exception (if any) stays unless one of them fails, whose
// exception then replaces it (-1).
int Frame::trace_event(PyThreadState* ts, int what, PyObject* arg) noexcept {
    PendingExceptionAside pending;
    PyObject* fo = frame_object();
    int r = fo != nullptr || !PyErr_Occurred() ? 0 : -1;
    if (fo != nullptr) {
        if (ts->c_tracefunc != nullptr) r = call_trace(ts, ts->c_tracefunc, ts->c_traceobj, fo, what, arg);
        if (r == 0 && ts->c_profilefunc != nullptr)
            r = call_trace(ts, ts->c_profilefunc, ts->c_profileobj, fo, what, arg);
        Py_DECREF(fo);
    }
    if (r < 0) pending.drop();
    return r;
}

[[gnu::noinline, gnu::cold]] int Frame::traced_entry(PyThreadState* ts) noexcept {
    if (calling() == 0) return 1;
    pop(ts, false);
    return -1;
}

int Frame::calling() noexcept {
    PyThreadState* ts = _PyThreadState_GET();
    if (!ts->cframe->use_tracing || trace_event(ts, PyTrace_CALL, Py_None) == 0) return 0;
    // As where the interpreter's frames begin, the failure gets this
    // frame's traceback entry (another one), and a tracer still set its
    // exception event.
    PyObject* fo;
    {
        PendingExceptionAside aside;
        fo = frame_object();
    }
    if (fo != nullptr) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(fo));
        if (ts->cframe->use_tracing && ts->c_tracefunc != nullptr) trace_exception(ts, fo);
        Py_DECREF(fo);
    }
    return -1;
}

PyObject* Frame::returning(PyObject* result) noexcept {
    PyThreadState* ts = _PyThreadState_GET();
    // (Not while a trace function runs, nor once tracing stopped.)
    if (ts->cframe->use_tracing && trace_event(ts, PyTrace_RETURN, result) < 0) Py_CLEAR(result);
    return result;
}

// The 'exception' event for the tracer: the pending exception, as the
// (type, value, traceback) triple; the tracer's own failure replaces it.
void Frame::trace_exception(PyThreadState* ts, PyObject* fo) noexcept {
    PendingExceptionAside pending;
    PyObject* value = pending.exception();
    if (value == nullptr) return;
    PyObject* tb = pending.traceback();
    PyObject* arg = PyTuple_Pack(3, Py_TYPE(value), value, tb != nullptr ? tb : Py_None);
    if (arg == nullptr) return;
    int r = call_trace(ts, ts->c_tracefunc, ts->c_traceobj, fo, PyTrace_EXCEPTION, arg);
    Py_DECREF(arg);
    if (r < 0) pending.drop();
}

// ---- frame.f_locals ----

namespace {

// The interpreter reads a frame's locals from its record, which the
// runtime fills only when it must (a traceback): the runtime puts its own
// f_locals in front of the frame type's, which records a running or
// suspended frame's locals first, then reads them as the interpreter
// does.  Every other frame goes to the getter it replaced (the
// interpreter's: the runtime puts its own there once per process).
PyObject* replaced_f_locals = nullptr;

PyObject* frame_locals(PyObject* self, void*) {
    if (Frame* f = Frame::of_record(reinterpret_cast<PyFrameObject*>(self)->f_frame)) f->show_locals();
    return Py_TYPE(replaced_f_locals)->tp_descr_get(replaced_f_locals, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

PyGetSetDef frame_locals_def = {"f_locals", frame_locals, nullptr, nullptr, nullptr};

}  // namespace

int Frame::ready() {
    if (replaced_f_locals != nullptr) return 0;
    PyObject* dict = PyFrame_Type.tp_dict;
    Ref name = Ref::steal(PyUnicode_InternFromString(frame_locals_def.name));
    if (!name) return -1;
    PyObject* current = PyDict_GetItemWithError(dict, name);
    if (current == nullptr || Py_TYPE(current)->tp_descr_get == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "frame type has no f_locals getter");
        return -1;
    }
    Ref getter = Ref::steal(PyDescr_NewGetSet(&PyFrame_Type, &frame_locals_def));
    if (!getter) return -1;
    replaced_f_locals = Py_NewRef(current);
    if (PyDict_SetItem(dict, name, getter) < 0) {
        Py_CLEAR(replaced_f_locals);
        return -1;
    }
    PyType_Modified(&PyFrame_Type);
    return 0;
}

namespace detail {

namespace {
int quiet = 0;
}  // namespace

const int* eval_breaker = &quiet;

void init_eval_breaker() noexcept {
    PyInterpreterState* interp = PyInterpreterState_Get();
    eval_breaker = reinterpret_cast<const int*>(&interp->ceval.eval_breaker);
}

int handle_pending() noexcept {
    // Signal handlers run first, with this frame current, so that they see
    // where they interrupted.
    if (_Py_atomic_load_relaxed(&_PyRuntime.ceval.signals_pending) && PyErr_CheckSignals() < 0) return -1;
    if (__atomic_load_n(eval_breaker, __ATOMIC_RELAXED) == 0) return 0;
    // The rest (pending calls, a thread switch, an asynchronous exception):
    // a call of a function whose first instruction makes the eval loop
    // handle everything pending, exactly as it does for Python code.
    static PyObject* checkpoint = nullptr;
    if (checkpoint == nullptr) {
        checkpoint = make_checkpoint();
        if (checkpoint == nullptr) return -1;
    }
    PyObject* r = PyObject_CallNoArgs(checkpoint);
    if (r != nullptr) {
        Py_DECREF(r);
        return 0;
    }
    // The exception belongs to the caller's line, not to the checkpoint:
    // while it is aside its traceback loses the checkpoint's entry.
    PendingExceptionAside raised;
    PyObject* value = raised.exception();
    PyObject*& tb = raised.traceback();
    if (tb != nullptr && PyTraceBack_Check(tb)) {
        auto* t = reinterpret_cast<PyTracebackObject*>(tb);
        if (t->tb_frame != nullptr && t->tb_frame->f_frame->f_code == reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(checkpoint)))
            Py_SETREF(tb, Py_XNewRef(reinterpret_cast<PyObject*>(t->tb_next)));
    }
    if (value != nullptr) PyException_SetTraceback(value, tb != nullptr ? tb : Py_None);
    return -1;
}

}  // namespace detail

}  // namespace grove

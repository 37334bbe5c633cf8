// Frames: while compiled code runs, its frame is the thread's current frame,
// so tracebacks, warnings, sys._getframe() and code called from it see the
// right file, function and line.  The frame record follows the frame, in
// memory the caller provides (the C stack for calls, the object for a
// generator); the interpreter makes a frame object for it only when
// something asks, and the record is moved into that object when the frame
// object outlives the call.
#pragma once

#include <Python.h>

#include <grove/code.hpp>
#include <grove/ref.hpp>
#include <grove/state.hpp>

#include <cstddef>
#include <cstdint>

struct _PyInterpreterFrame;

namespace grove {

namespace detail {
// A step set a line outside its code's lines: builds for the debug
// interpreter stop there (release builds do not check).
[[noreturn]] void line_outside(const Code& code, int line) noexcept;
}  // namespace detail

class Frame {
public:
    // Bytes of record memory a frame of `code` needs.
    static size_t record_size(const Code& code) noexcept {
        return kLocalsAt + static_cast<size_t>(code.nslots) * sizeof(PyObject*);
    }
    // Bytes a frame of `code` and its record take together (the memory a
    // frame is made in, suitably aligned).
    static size_t place_size(const Code& code) noexcept { return sizeof(Frame) + record_size(code); }

    // Runs code.spec->impl in a frame of its own over `slots` (the bound
    // arguments and closure cells): the call path of compiled functions.
    static PyObject* run(const Code& code, PyObject* globals, PyObject* builtins, Ref* slots);
    // The same for the common calls of a function of at most kCallSlots
    // slots: the path for code of that many slots (Code::plain_call), or
    // null.  The `nargs` arguments fill the first parameters, the last of
    // the context's defaults the rest of the positional ones (keyword-only
    // and variable ones come as arguments).
    static constexpr int kCallSlots = 12;
    static PlainCall plain_call(int nslots) noexcept;

    // A frame of `code` over `slots` (code.nslots of them), made in memory
    // of place_size(code) bytes: its record follows it.  Code that runs
    // without a frame of its own (frameless) still has a record, which never
    // becomes current.  (Function code other than a generator's runs only
    // through run() and the plain calls.)
    Frame(const Code& code, PyObject* globals, PyObject* builtins, Ref* slots) noexcept;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
        if (entered_) leave();
    }

    // Becomes the thread's current frame, counted against the recursion
    // limit.  -1 with RecursionError set when the limit (or the C stack) is
    // exhausted.  With a tracer or profiler set, they get the 'call' event
    // (1 then, or -1 when they failed: the frame is left again), and
    // leave() gives them the 'return'.
    int enter();
    // As enter(), for a class body whose frame shows its namespace `ns` as
    // its locals.
    int enter(PyObject* ns);
    // As enter(), without the 'call' event (0 or -1): for a suspended
    // generator's frame made current only while what it awaits gets a
    // throw(), and for a resumption, which gives its events itself
    // (calling(), returning()).
    int enter_silently();
    // Stops being the current frame; frames enter and leave strictly nested.
    // A tracer or profiler gets the 'return' event (whose own failure can
    // only be reported as unraisable).
    void leave() noexcept;
    bool entered() const noexcept { return entered_; }

    // Generator frames: enter() on every resume, suspend() at every
    // suspension (the record stays for the next resume), finish() once the
    // body has ended (the frame is not current then).
    void suspend() noexcept;
    // The same with the thread's state at hand.
    void suspend(PyThreadState* ts) noexcept;
    void finish() noexcept;
    // The 'call' event of an entered frame, for the tracer and profiler
    // (if any); -1 when they failed (the frame stays entered).
    int calling() noexcept;
    // The 'return' event of a frame that gave the 'call' one, while it is
    // still current: `result` (a new reference, or null when the frame
    // failed) passes on, or the tracer's failure replaces it.
    PyObject* returning(PyObject* result) noexcept;
    // Whether a generator object holds this frame (not a call).
    bool in_generator() const noexcept { return in_generator_; }
    void set_in_generator() noexcept { in_generator_ = true; }
    // The strong references the record holds (its frame object, its
    // locals mapping), for the owner's garbage-collection traversal.
    int traverse(visitproc visit, void* arg) const;

    // The source line of the step that runs next.
    void line(int n) noexcept {
#ifdef Py_DEBUG
        // (A frameless run reports no line, so its lines go unchecked.)
        if (!frameless_ && (n < code_->spec->first_line || n > code_->spec->last_line)) [[unlikely]]
            detail::line_outside(*code_, n);
#endif
        record_field<uint16_t*>(kInstrAt) = reinterpret_cast<uint16_t*>(code_->line_base + 2 * static_cast<intptr_t>(n));
    }
    int current_line() const noexcept;

    // Puts the current locals where the interpreter reads a frame's locals
    // (its record), for code of the interpreter that reads them from the
    // running frame, such as the zero-argument super().  Reading
    // frame.f_locals does this by itself.
    void show_locals() const;

    // A failed step: adds a traceback entry for this frame at its current
    // line (recording its locals by the code's slot letters) and returns
    // the failure for the caller to propagate.  An exception whose newest
    // entry is already this frame's at this line gets no second one, so a
    // step made of helpers that fail through the same frame reads as one.
    Failure fail();
    // A failure that passes through unchanged (a re-raise): no new entry.
    Failure propagate() const noexcept { return {}; }

    // Gives the interpreter its periodic chance (pending calls, signals,
    // thread switch, asynchronous exceptions) at the end of a loop round.
    // -1 with the exception set; the caller fails at the loop's line.
    int tick() noexcept;

    // CO_TRUTH's outcome between its check and its use: true when the
    // step `t` (1 true, 0 false, -1 failed) failed.
    bool keep_truth(int t) noexcept {
        truth_ = t > 0;
        return t < 0;
    }
    bool kept_truth() const noexcept { return truth_; }

    // Unbinds local `slot`, in the slots and among the locals a failure
    // recorded for the traceback (`except ... as name` ends so, before its
    // exception leaves the clause).
    void unbind(int slot) noexcept;

    Ref& operator[](int i) noexcept { return slots_[i]; }
    Ref* slots() const noexcept { return slots_; }
    PyObject* globals() const noexcept { return record_field<PyObject*>(kGlobalsAt); }
    PyObject* builtins() const noexcept { return record_field<PyObject*>(kBuiltinsAt); }
    const Code& code() const noexcept { return *code_; }
    // The frame object for this frame (made on demand), or null if none can
    // be had; new reference.
    PyObject* frame_object();
    // The frame of this runtime, running or suspended, whose record `r` is;
    // null for any other record (the interpreter's, another module's, a
    // module or class body's, one that ended).
    static Frame* of_record(_PyInterpreterFrame* r) noexcept;
    // Readies the frame type once per process: frame.f_locals of this
    // runtime's frames reads their current locals.
    static int ready();

private:
    Frame() noexcept = default;
    // The bodies of the constructor, enter() and leave(), inlined into the
    // call path.
    inline void init(const Code& code, PyObject* globals, PyObject* builtins, Ref* slots) noexcept;
    // `function`: the code is a function's, whose frame shows no namespace.
    // The caller reads the thread's state once, for both.  `events`: the
    // tracer and profiler get the 'call' event.
    inline int push(PyThreadState* ts, PyObject* ns = nullptr, bool function = false, bool events = true) noexcept;
    // The plain call of code of N slots.
    template <int... N>
    struct PlainCalls;
    template <int N>
    static PyObject* call_with(const Code& code, const CallContext& context, PyObject* const* args,
                               Py_ssize_t nargs);
    // `returned`: the frame ends by returning (not by failing).
    inline void pop(PyThreadState* ts, bool returned) noexcept;
    void release(bool refresh) noexcept;
    void record_locals();
    // Tracing and profiling (the interpreter's events, off the call path).
    int traced_entry(PyThreadState* ts) noexcept;
    PyObject* run_traced(PyThreadState* ts) noexcept;
    int trace_event(PyThreadState* ts, int what, PyObject* arg) noexcept;
    void trace_exception(PyThreadState* ts, PyObject* frame_object) noexcept;

    // Where the record keeps its globals, builtins and instruction
    // pointer (checked against the interpreter's layout in frame.cpp).
    static constexpr size_t kGlobalsAt = 8, kBuiltinsAt = 16, kInstrAt = 56, kLocalsAt = 72;
    _PyInterpreterFrame* record() const noexcept {
        return reinterpret_cast<_PyInterpreterFrame*>(const_cast<Frame*>(this + 1));
    }
    template <typename T>
    T& record_field(size_t at) const noexcept {
        return *reinterpret_cast<T*>(reinterpret_cast<char*>(record()) + at);
    }

    const Code* code_;
    Ref* slots_;
    bool entered_ = false;
    bool frameless_ = false;
    bool in_generator_ = false;
    bool truth_ = false;

public:
    // Bytes the frame's owner keeps its own state in (a generator: its
    // state), room the frame would otherwise leave unused.
    unsigned char owner_bytes[4] = {};
};
static_assert(sizeof(Frame) % alignof(void*) == 0, "the record follows the frame");

namespace detail {
// The interpreter's "something is pending" word, read relaxed.
extern const int* eval_breaker;
// Lets the interpreter handle what is pending; -1 with an exception set.
int handle_pending() noexcept;
}  // namespace detail

inline int Frame::tick() noexcept {
#ifdef GROVE_RUNTIME_BUILD
    const int* pending = detail::eval_breaker;
#else
    const int* pending = detail::module_state.eval_breaker;
#endif
    if (__atomic_load_n(pending, __ATOMIC_RELAXED) == 0) [[likely]]
        return 0;
    return detail::handle_pending();
}

}  // namespace grove

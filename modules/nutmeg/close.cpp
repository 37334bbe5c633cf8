// LoopSession.close(), the teardown that runs once per instance, and the
// nine small functions it makes over the instance: the waiters are
// cancelled, the watcher is told to stop, the channel is closed, the loop
// is stopped, its thread joined, and the loop closed once its run has
// ended (by the loop's own thread, or here when that thread has ended).
#include "nutmeg.hpp"

namespace nutmeg {

using namespace grove;

namespace {

namespace slot = slots::close;

// A step of a stage that `except Exception` guards: a failure leaves the
// stage without a traceback entry of its own, so that an exception the
// clause does not take passes on at the try statement's line.
#define STAGE_TRY(...)                                 \
    ({                                                 \
        auto stage_value_ = (__VA_ARGS__);             \
        if (!stage_value_) [[unlikely]]                \
            return -1;                                 \
        std::move(stage_value_);                       \
    })
#define STAGE_TRUTH(...)                               \
    ({                                                 \
        int stage_truth_ = (__VA_ARGS__);              \
        if (stage_truth_ < 0) [[unlikely]]             \
            return -1;                                 \
        stage_truth_ != 0;                             \
    })

// try: <stage> except Exception: pass, the try statement at `line`.
template <typename Stage>
int guarded(Frame& f, int line, Stage&& stage) {
    f.line(line);
    if (stage() == 0) return 0;
    f.line(line);
    return except_(f, PyExc_Exception, pass);
}

// A function held in one of close()'s cells, or in a plain local, called.
Ref call_cell(Frame& f, int index, int name) {
    Ref fn = load_cell(f[index], name, CellKind::own);
    return fn ? call(fn) : Ref();
}
Ref call_local(Frame& f, int index) { return call(f[index]); }

// The truth of calling one of the nested functions (is_usable, ...).
int ask(Frame& f, int index) {
    Ref answer = call_local(f, index);
    return answer ? PyObject_IsTrue(answer) : -1;
}

// A nested function of close() over `cells` (its closure, in order).
Ref nested(Frame& f, int code_index, std::initializer_list<int> cells) {
    Ref closure = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(cells.size())));
    if (!closure) return {};
    Py_ssize_t i = 0;
    for (int cell : cells) PyTuple_SET_ITEM(closure.get(), i++, Py_NewRef(f[cell].get()));
    return make_function(f, code_index, {.closure = closure});
}

// Stage of line 352: the watcher is told to stop, on the loop's thread.
//     queue = get_queue()
//     loop = get_loop()
//     usable = is_usable()
//     if usable and queue is not None:
//         if is_same_current():
//             queue.put_nowait(self.stop_marker)
//         else:
//             loop.call_soon_threadsafe(queue.put_nowait, self.stop_marker)
int tell_watcher(Frame& f) {
    f.line(353);
    f[slot::queue] = STAGE_TRY(call_local(f, slot::get_queue));
    f.line(354);
    f[slot::loop] = STAGE_TRY(call_cell(f, slot::get_loop, K::get_loop));
    f.line(355);
    f[slot::usable] = STAGE_TRY(call_local(f, slot::is_usable));
    f.line(356);
    if (!STAGE_TRUTH(PyObject_IsTrue(f[slot::usable])) || f[slot::queue].get() == Py_None) return 0;
    Ref self = STAGE_TRY(load_cell(f[slot::self], K::self, CellKind::own));
    if (STAGE_TRUTH(ask(f, slot::is_same_current))) {
        f.line(357);
        Ref marker = STAGE_TRY(getattr(self, K::stop_marker));
        Ref put = STAGE_TRY(call_method(f[slot::queue], K::put_nowait, marker.get()));
    } else {
        f.line(359);
        Ref put = STAGE_TRY(getattr(f[slot::queue], K::put_nowait));
        Ref marker = STAGE_TRY(getattr(self, K::stop_marker));
        Ref scheduled = STAGE_TRY(call_method(f[slot::loop], K::call_soon_threadsafe, put.get(), marker.get()));
    }
    return 0;
}

// The remaining tasks of a stopped loop cancelled and run out, then the
// loop closed.
int finish_loop(Frame& f, PyObject* asyncio, PyObject* loop, Ref& task, const LoopEndLines& at) {
    f.line(at.tasks);
    Ref tasks = STAGE_TRY(call_method(asyncio, K::all_tasks, loop));
    Ref it = STAGE_TRY(iterate(tasks));
    for (;;) {
        f.line(at.tasks);
        if (!STAGE_TRUTH(next(it, task))) break;
        f.line(at.cancel);
        Ref cancelled = STAGE_TRY(call_method(task, K::cancel));
        f.line(at.tasks);
        if (f.tick() < 0) return -1;
    }
    // asyncio.wait() refuses an empty set.
    f.line(at.wait);
    tasks = STAGE_TRY(call_method(asyncio, K::all_tasks, loop));
    if (STAGE_TRUTH(PyObject_IsTrue(tasks))) {
        Ref run = STAGE_TRY(getattr(loop, K::run_until_complete));
        Ref wait = STAGE_TRY(getattr(asyncio, K::wait));
        f.line(at.wait_arguments);
        tasks = STAGE_TRY(call_method(asyncio, K::all_tasks, loop));
        Ref args = STAGE_TRY(tuple_of(tasks.get()));
        Ref options = STAGE_TRY(Ref::steal(PyDict_Copy(k(K::wait_options))));
        Ref waiting = STAGE_TRY(call_ex(wait, args, options));
        f.line(at.wait);
        Ref done = STAGE_TRY(call(run, waiting.get()));
    }
    // One more round runs the callbacks the stopped loop left, the done
    // callbacks of its finished tasks among them, which settle the futures
    // of the callers waiting on other threads.
    f.line(at.flush);  // loop.run_until_complete(asyncio.sleep(0))
    Ref pause = STAGE_TRY(call_method(asyncio, K::sleep, shared(S::zero)));
    Ref flushed = STAGE_TRY(call_method(loop, K::run_until_complete, pause.get()));
    f.line(at.close);
    Ref closed = STAGE_TRY(call_method(loop, K::close_kind));
    return 0;
}

// Whether the loop is there to be closed: not closed, not running, and its
// thread ended (a loop whose join timed out still runs and is left alone).
//     loop is not None and not loop.is_closed() and not loop.is_running() and not is_active()
int loop_idle(Frame& f) {
    Ref loop = TRY(call_cell(f, slot::get_loop, K::get_loop));
    if (loop.get() == Py_None) return 0;
    Ref closed = TRY(call_method(loop, K::is_closed));
    if (TRUTH(PyObject_IsTrue(closed))) return 0;
    Ref running = TRY(call_method(loop, K::is_running));
    if (TRUTH(PyObject_IsTrue(running))) return 0;
    return TRUTH(ask(f, slot::is_active)) ? 0 : 1;
}

}  // namespace

int end_loop(Frame& f, int line, PyObject* asyncio, PyObject* loop, Ref& task, const LoopEndLines& at) {
    return guarded(f, line, [&] { return finish_loop(f, asyncio, loop, task, at); });
}

// @handle_errors(error_factory=SessionShutdownError, message=...)
// def close(self, *, timeout=5.0, wait=True, shutdown=False):
PyObject* close(Frame& f) {
    for (int cell : {slot::self, slot::threading, slot::get_loop, slot::get_thread}) f[cell] = TRY(new_cell(f[cell]));
    Ref self = TRY(load_cell(f[slot::self], K::self, CellKind::own));
    f.line(314);  // if getattr(self, "close_started", False): return
    Ref started = TRY(getattr_default(self, K::close_started, Py_False));
    if (TRUTH(PyObject_IsTrue(started))) Py_RETURN_NONE;
    f.line(316);  // self.close_started = True
    CHECK(setattr(self, K::close_started, Py_True));
    f.line(318);  // import asyncio, threading, contextlib
    f[slot::asyncio] = TRY(import_name(f, k(K::asyncio), Py_None, shared(S::zero)));
    Ref threading = TRY(import_name(f, k(K::threading), Py_None, shared(S::zero)));
    PyCell_Set(f[slot::threading], threading);
    f[slot::contextlib] = TRY(import_name(f, k(K::contextlib), Py_None, shared(S::zero)));
    f.line(319);  // from concurrent.futures import Future
    Ref futures = TRY(import_name(f, k(K::concurrent_futures), k(K::future_names), shared(S::zero)));
    f[slot::Future] = TRY(import_from(futures, k(K::Future)));

    // get_loop = lambda: getattr(self, "loop", None), and the other five
    const int getters[][3] = {{323, slot::get_loop, codes::get_loop},       {324, slot::get_queue, codes::get_queue},
                              {325, slot::get_thread, codes::get_thread},   {326, slot::get_watcher, codes::get_watcher},
                              {327, slot::get_channel, codes::get_channel}, {328, slot::get_pending, codes::get_pending}};
    for (const auto& [line, local, code_index] : getters) {
        f.line(line);
        Ref getter = TRY(nested(f, code_index, {slot::self}));
        if (local == slot::get_loop || local == slot::get_thread) {
            PyCell_Set(f[local], getter);
        } else {
            f[local] = std::move(getter);
        }
    }
    f.line(330);
    f[slot::is_same_current] = TRY(nested(f, codes::is_same_current, {slot::threading, slot::get_thread}));
    f.line(332);
    f[slot::is_usable] = TRY(nested(f, codes::is_usable, {slot::get_loop}));
    f.line(336);
    f[slot::is_active] = TRY(nested(f, codes::is_active, {slot::get_thread}));

    f.line(343);  // self.closed = True
    CHECK(setattr(self, K::closed, Py_True));
    f.line(344);  // pending = get_pending()
    Ref& pending = f[slot::pending];
    pending = TRY(call_local(f, slot::get_pending));
    f.line(345);  // if pending and isinstance(pending, dict):
    if (TRUTH(PyObject_IsTrue(pending)) && TRUTH(isinstance(pending, reinterpret_cast<PyObject*>(&PyDict_Type)))) {
        f.line(346);  // for waiter in list(pending.values()): waiter.cancel()
        Ref values = TRY(call_method(pending, K::values));
        Ref waiters = TRY(Ref::steal(PySequence_List(values)));
        Ref it = TRY(iterate(waiters));
        for (;;) {
            f.line(346);
            if (!TRUTH(next(it, f[slot::waiter]))) break;
            f.line(347);
            Ref cancelled = TRY(call_method(f[slot::waiter], K::cancel));
            f.line(346);
            CHECK(f.tick());
        }
        f.line(348);  // pending.clear()
        Ref cleared = TRY(call_method(pending, K::clear));
    }

    CHECK(guarded(f, 352, [&] { return tell_watcher(f); }));

    f.line(364);  // watcher = get_watcher()
    f[slot::watcher] = TRY(call_local(f, slot::get_watcher));
    f.line(365);  // if watcher is not None and not watcher.done():
    if (f[slot::watcher].get() != Py_None) {
        Ref done = TRY(call_method(f[slot::watcher], K::done));
        if (!TRUTH(PyObject_IsTrue(done))) {
            f.line(366);  // if is_same_current(): watcher.cancel()
            if (TRUTH(ask(f, slot::is_same_current))) {
                f.line(367);
                Ref cancelled = TRY(call_method(f[slot::watcher], K::cancel));
            }
        }
    }

    f.line(376);  // channel = get_channel()
    f[slot::channel] = TRY(call_local(f, slot::get_channel));
    f.line(377);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(378);  // if channel is not None and hasattr(channel, "close"):
        PyObject* channel = f[slot::channel];
        if (channel == Py_None || !TRUTH(hasattr(channel, K::close))) return 0;
        f.line(379);  // with contextlib.suppress(Exception):
        Ref suppress = TRY(getattr(f[slot::contextlib], K::suppress));
        Ref manager = TRY(call(suppress, PyTuple_GET_ITEM(k(K::suppressed), 0)));
        int ran = with_statement(f, manager, [&]() -> int {
            f.line(380);  // channel.close(timeout=timeout, wait=wait, shutdown=False)
            Ref close = TRY(getattr(channel, K::close));
            Ref closed = TRY(call_kw(close, K::close_keywords, f[slot::timeout].get(), f[slot::wait].get(), Py_False));
            return 0;
        });
        return ran < 0 ? -1 : 0;
    }, PyExc_Exception, pass));

    f.line(385);  // loop = get_loop()
    f[slot::loop] = TRY(call_cell(f, slot::get_loop, K::get_loop));
    f.line(386);  // if is_usable(): loop.call_soon_threadsafe(loop.stop)
    if (TRUTH(ask(f, slot::is_usable))) {
        f.line(387);
        Ref schedule = TRY(getattr(f[slot::loop], K::call_soon_threadsafe));
        Ref stop = TRY(getattr(f[slot::loop], K::stop));
        Ref scheduled = TRY(call(schedule, stop.get()));
    }
    f.line(389);  // thread = get_thread()
    f[slot::thread] = TRY(call_cell(f, slot::get_thread, K::get_thread));
    f.line(390);  // if is_active() and not is_same_current(): thread.join(timeout=timeout)
    if (TRUTH(ask(f, slot::is_active)) && !TRUTH(ask(f, slot::is_same_current))) {
        f.line(391);
        Ref join = TRY(getattr(f[slot::thread], K::join));
        Ref joined = TRY(call_kw(join, K::join_keyword, f[slot::timeout].get()));
    }
    // Once the loop's thread has ended, the loop is closed (a loop that still
    // runs, its join having timed out, is left alone).
    f.line(393);
    if (TRUTH(loop_idle(f))) {
        f.line(394);  // loop = get_loop()
        f[slot::loop] = TRY(call_cell(f, slot::get_loop, K::get_loop));
        CHECK(end_loop(f, 395, f[slot::asyncio], f[slot::loop], f[slot::task], {396, 397, 398, 399, 400, 401}));
    }

    f.line(406);  // if shutdown:
    if (!TRUTH(PyObject_IsTrue(f[slot::shutdown]))) Py_RETURN_NONE;
    f.line(407);  // from .host import request_shutdown
    Ref host = TRY(import_name(f, k(K::host_shutdown), k(K::shutdown_names), k(K::sibling_level)));
    f[slot::request_shutdown] = TRY(import_from(host, k(K::request_shutdown)));
    f.line(408);  // request_shutdown()
    Ref requested = TRY(call(f[slot::request_shutdown]));
    Py_RETURN_NONE;
}

// The six getters over the instance: one attribute each, None when it is
// missing (a new {} for the pending table).
static PyObject* attribute_of_self(Frame& f, int line, int name, bool table) {
    f.line(line);
    Ref self = TRY(load_cell(f[slots::get_loop::self], K::self, CellKind::free));
    Ref fallback = table ? TRY(Ref::steal(PyDict_New())) : Ref::none();
    return TRY(getattr_default(self, name, fallback)).release();
}

// get_loop = lambda: getattr(self, "loop", None)
PyObject* get_loop(Frame& f) { return attribute_of_self(f, 323, K::loop, false); }

// get_queue = lambda: getattr(self, "queue", None)
PyObject* get_queue(Frame& f) { return attribute_of_self(f, 324, K::queue, false); }

// get_thread = lambda: getattr(self, "thread", None)
PyObject* get_thread(Frame& f) { return attribute_of_self(f, 325, K::thread, false); }

// get_watcher = lambda: getattr(self, "watcher", None)
PyObject* get_watcher(Frame& f) { return attribute_of_self(f, 326, K::watcher, false); }

// get_channel = lambda: getattr(self, "channel", None)
PyObject* get_channel(Frame& f) { return attribute_of_self(f, 327, K::channel, false); }

// get_pending = lambda: getattr(self, "pending", {})
PyObject* get_pending(Frame& f) { return attribute_of_self(f, 328, K::pending, true); }

// def is_same_current():
//     return threading.current_thread() is get_thread()
PyObject* is_same_current(Frame& f) {
    namespace slot = slots::is_same_current;
    f.line(331);
    Ref threading = TRY(load_cell(f[slot::threading], K::threading, CellKind::free));
    Ref current = TRY(call_method(threading, K::current_thread));
    Ref getter = TRY(load_cell(f[slot::get_thread], K::get_thread, CellKind::free));
    Ref thread = TRY(call(getter));
    return Py_NewRef(current.get() == thread.get() ? Py_True : Py_False);
}

// def is_usable():
//     loop = get_loop()
//     return bool(loop and loop.is_running() and not loop.is_closed())
PyObject* is_usable(Frame& f) {
    namespace slot = slots::is_usable;
    Ref& loop = f[slot::loop];
    f.line(334);
    Ref getter = TRY(load_cell(f[slot::get_loop], K::get_loop, CellKind::free));
    loop = TRY(call(getter));
    f.line(335);
    if (!TRUTH(PyObject_IsTrue(loop))) Py_RETURN_FALSE;
    Ref running = TRY(call_method(loop, K::is_running));
    if (!TRUTH(PyObject_IsTrue(running))) Py_RETURN_FALSE;
    Ref closed = TRY(call_method(loop, K::is_closed));
    return Py_NewRef(TRUTH(PyObject_IsTrue(closed)) ? Py_False : Py_True);
}

// def is_active():
//     thread = get_thread()
//     return bool(thread and thread.is_alive())
PyObject* is_active(Frame& f) {
    namespace slot = slots::is_active;
    Ref& thread = f[slot::thread];
    f.line(338);
    Ref getter = TRY(load_cell(f[slot::get_thread], K::get_thread, CellKind::free));
    thread = TRY(call(getter));
    f.line(339);
    if (!TRUTH(PyObject_IsTrue(thread))) Py_RETURN_FALSE;
    Ref alive = TRY(call_method(thread, K::is_alive));
    return Py_NewRef(TRUTH(PyObject_IsTrue(alive)) ? Py_True : Py_False);
}

}  // namespace nutmeg

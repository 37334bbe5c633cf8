// HostSession.close() and the small functions it makes: the session's
// tasks are cancelled and awaited on the loop, the channel is closed on the
// loop, then the loop is stopped, its thread joined and the loop closed.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace spruce {

using namespace grove;

namespace {

namespace slot = slots::close;

// The function held in one of close()'s own cells, called.
Ref call_cell(Frame& f, int index, int name) {
    Ref fn = load_cell(f[index], name, CellKind::own);
    if (!fn) return {};
    return call(fn);
}

// A nested function's free cell, called.
Ref call_free(Frame& f, int index, int name) {
    Ref fn = load_cell(f[index], name, CellKind::free);
    if (!fn) return {};
    return call(fn);
}

// close()'s own cell `index` (the instance, asyncio or threading).
Ref own_cell(Frame& f, int index, int name) { return load_cell(f[index], name, CellKind::own); }

// bool(s and <rest>): s, and when it is true the rest, decide; a false s is
// truth-tested once more for the result.  -1 on failure.
template <typename Rest>
int and_bool(PyObject* s, Rest&& rest) {
    int truth = PyObject_IsTrue(s);
    if (truth < 0) return -1;
    if (!truth) return PyObject_IsTrue(s) < 0 ? -1 : 0;
    return rest();
}

// with contextlib.suppress(Exception): future.result(timeout=timeout)
int wait_at_most(Frame& f, int with_line, int result_line) {
    f.line(with_line);
    Ref suppress = TRY(getattr(f[slot::contextlib], K::suppress));
    Ref manager = TRY(call(suppress, PyTuple_GET_ITEM(k(K::suppressed), 0)));
    int ran = with_statement(f, manager, [&]() -> int {
        f.line(result_line);
        Ref result = TRY(getattr(f[slot::future], K::result));
        Ref done = TRY(call_kw(result, K::timeout_keyword, f[slot::timeout].get()));
        return 0;
    });
    return ran < 0 ? -1 : 0;
}

// Block 1: the loop's tasks cancelled on its thread, and when close() runs
// elsewhere one round of the loop awaited (at most `timeout`), so that the
// cancellations reach the tasks.
int cancel_tasks(Frame& f) {
    Ref& loop = f[slot::loop];
    Ref& tasks = f[slot::tasks];
    f.line(453);  // loop = get_loop()
    loop = TRY(call_cell(f, slot::get_loop, K::get_loop));
    // tasks = [task for task in asyncio.all_tasks(loop)
    //          if task is not asyncio.current_task(loop) and not task.done()]
    // (the list is a scope of its own: asyncio is a free variable there)
    f.line(454);
    Ref kept = TRY(Ref::steal(PyList_New(0)));
    f.line(455);
    Ref asyncio = TRY(load_cell(f[slot::asyncio], K::asyncio, CellKind::free));
    Ref all = TRY(call_method(asyncio, K::all_tasks, loop.get()));
    Ref it = TRY(iterate(all));
    for (;;) {
        f.line(455);
        Ref task;
        if (!TRUTH(next(it, task))) break;
        f.line(456);
        asyncio = TRY(load_cell(f[slot::asyncio], K::asyncio, CellKind::free));
        Ref current = TRY(call_method(asyncio, K::current_task, loop.get()));
        if (task.get() != current.get()) {
            Ref done = TRY(call_method(task, K::done));
            if (!TRUTH(PyObject_IsTrue(done))) CHECK(PyList_Append(kept, task));
        }
        f.line(455);
        CHECK(f.tick());
    }
    f.line(454);
    tasks = std::move(kept);
    f.line(458);  // for task in tasks: loop.call_soon_threadsafe(task.cancel)
    it = TRY(iterate(tasks));
    for (;;) {
        f.line(458);
        if (!TRUTH(next(it, f[slot::task]))) break;
        f.line(459);
        Ref cancel = TRY(getattr(f[slot::task], K::cancel));
        Ref scheduled = TRY(call_method(loop, K::call_soon_threadsafe, cancel.get()));
        f.line(458);
        CHECK(f.tick());
    }
    f.line(461);  // if self.opening and not self.opening.done():
    Ref self = TRY(own_cell(f, slot::self, K::self));
    Ref opening = TRY(getattr(self, K::opening));
    bool pending = TRUTH(PyObject_IsTrue(opening));
    if (pending) {
        opening = TRY(getattr(self, K::opening));
        Ref done = TRY(call_method(opening, K::done));
        pending = !TRUTH(PyObject_IsTrue(done));
    }
    if (pending) {
        f.line(462);  // loop.call_soon_threadsafe(self.opening.cancel)
        opening = TRY(getattr(self, K::opening));
        Ref cancel = TRY(getattr(opening, K::cancel));
        Ref scheduled = TRY(call_method(loop, K::call_soon_threadsafe, cancel.get()));
    }
    f.line(464);  // if not on_loop_thread():
    Ref here = TRY(call(f[slot::on_loop_thread]));
    if (TRUTH(PyObject_IsTrue(here))) return 0;
    f.line(465);  // loop = get_loop()
    loop = TRY(call_cell(f, slot::get_loop, K::get_loop));
    f.line(466);  // future = asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop)
    asyncio = TRY(own_cell(f, slot::asyncio, K::asyncio));
    Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    asyncio = TRY(own_cell(f, slot::asyncio, K::asyncio));
    Ref sleep = TRY(call_method(asyncio, K::sleep, PyTuple_GET_ITEM(k(K::sleep_arguments), 0)));
    f[slot::future] = TRY(call(run, sleep.get(), loop.get()));
    return wait_at_most(f, 467, 468);
}

// Block 2: the cancelled tasks awaited together on the loop.
int gather_cancelled(Frame& f) {
    f.line(478);  // loop = get_loop()
    f[slot::loop] = TRY(call_cell(f, slot::get_loop, K::get_loop));
    f.line(479);  // future = asyncio.run_coroutine_threadsafe(gather_tasks(tasks), loop)
    Ref asyncio = TRY(own_cell(f, slot::asyncio, K::asyncio));
    Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    Ref gathering = TRY(call(f[slot::gather_tasks], f[slot::tasks].get()));
    f[slot::future] = TRY(call(run, gathering.get(), f[slot::loop].get()));
    f.line(480);  // if not on_loop_thread():
    Ref here = TRY(call(f[slot::on_loop_thread]));
    if (TRUTH(PyObject_IsTrue(here))) return 0;
    return wait_at_most(f, 481, 482);
}

// Block 3: the channel closed on the loop.
int close_channel(Frame& f) {
    f.line(491);  // future = asyncio.run_coroutine_threadsafe(channel.close(), loop)
    Ref asyncio = TRY(own_cell(f, slot::asyncio, K::asyncio));
    Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    Ref closing = TRY(call_method(f[slot::channel], K::close_method));
    f[slot::future] = TRY(call(run, closing.get(), f[slot::loop].get()));
    f.line(492);  // if not on_loop_thread():
    Ref here = TRY(call(f[slot::on_loop_thread]));
    if (TRUTH(PyObject_IsTrue(here))) return 0;
    return wait_at_most(f, 493, 494);
}

// Block 4: the loop stopped on its thread, the thread joined, the loop
// closed, the shared instance forgotten, and the host asked to shut down.
int stop_loop(Frame& f) {
    Ref& loop = f[slot::loop];
    f.line(499);  // if loop_running():
    Ref running = TRY(call(f[slot::loop_running]));
    if (TRUTH(PyObject_IsTrue(running))) {
        f.line(500);  // loop = get_loop()
        loop = TRY(call_cell(f, slot::get_loop, K::get_loop));
        f.line(501);  // loop.call_soon_threadsafe(loop.stop)
        Ref schedule = TRY(getattr(loop, K::call_soon_threadsafe));
        Ref stop = TRY(getattr(loop, K::stop));
        Ref scheduled = TRY(call(schedule, stop.get()));
    }
    f.line(502);  // if wait:
    if (TRUTH(PyObject_IsTrue(f[slot::wait]))) {
        f.line(504);  // if thread_alive() and not on_loop_thread():
        Ref alive = TRY(call(f[slot::thread_alive]));
        bool join = TRUTH(PyObject_IsTrue(alive));
        if (join) {
            Ref here = TRY(call(f[slot::on_loop_thread]));
            join = !TRUTH(PyObject_IsTrue(here));
        }
        if (join) {
            f.line(505);  // get_thread().join(timeout)
            Ref thread = TRY(call_cell(f, slot::get_thread, K::get_thread));
            Ref joined = TRY(call_method(thread, K::join, f[slot::timeout].get()));
        }
    }
    f.line(508);  // loop = get_loop()
    loop = TRY(call_cell(f, slot::get_loop, K::get_loop));
    // if loop is not None and not loop.is_running() and not loop.is_closed(): loop.close()
    f.line(509);
    if (loop.get() != Py_None) {
        Ref still_running = TRY(call_method(loop, K::is_running));
        if (!TRUTH(PyObject_IsTrue(still_running))) {
            Ref closed = TRY(call_method(loop, K::is_closed));
            if (!TRUTH(PyObject_IsTrue(closed))) {
                f.line(510);
                Ref done = TRY(call_method(loop, K::close_method));
            }
        }
    }
    f.line(512);  // if type(self).instance is self: type(self).instance = None
    Ref self = TRY(own_cell(f, slot::self, K::self));
    Ref type = TRY(load_global(f, K::type_builtin));
    Ref cls = TRY(call(type, self.get()));
    Ref shared_instance = TRY(getattr(cls, K::instance));
    if (shared_instance.get() == self.get()) {
        f.line(513);
        CHECK(setattr(cls, K::instance, Py_None));
    }
    f.line(515);  // if shutdown:
    if (!TRUTH(PyObject_IsTrue(f[slot::shutdown]))) return 0;
    f.line(517);  // from .host import request_shutdown, SHUTDOWN_REASON
    Ref host = TRY(import_name(f, k(K::host), k(K::shutdown_names), shared(S::one)));
    f[slot::request_shutdown] = TRY(import_from(host, k(K::request_shutdown)));
    f[slot::SHUTDOWN_REASON] = TRY(import_from(host, k(K::SHUTDOWN_REASON)));
    f.line(518);  // request_shutdown()
    Ref requested = TRY(call(f[slot::request_shutdown]));
    return 0;
}

// A nested function of close() over `cells` (its closure, in order).
int nested(Frame& f, int local, int code_index, std::initializer_list<int> cells) {
    Ref closure = TRY(Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(cells.size()))));
    Py_ssize_t i = 0;
    for (int cell : cells) PyTuple_SET_ITEM(closure.get(), i++, Py_NewRef(f[cell].get()));
    f[local] = TRY(make_function(f, code_index, {.closure = closure}));
    return 0;
}

}  // namespace

// @error_policy(SessionCloseError, message=...)
// def close(self, *, wait=True, timeout=5.0, reason=None, shutdown=False):
PyObject* close(Frame& f) {
    for (int cell : {slot::self, slot::asyncio, slot::threading, slot::get_thread, slot::get_loop, slot::get_channel})
        f[cell] = TRY(new_cell(f[cell]));
    Ref target = TRY(own_cell(f, slot::self, K::self));
    f.line(426);  // import asyncio, contextlib, threading, warnings
    Ref asyncio = TRY(import_name(f, k(K::asyncio), Py_None, shared(S::zero)));
    PyCell_Set(f[slot::asyncio], asyncio);
    f[slot::contextlib] = TRY(import_name(f, k(K::contextlib), Py_None, shared(S::zero)));
    Ref threading = TRY(import_name(f, k(K::threading), Py_None, shared(S::zero)));
    PyCell_Set(f[slot::threading], threading);
    f[slot::warnings] = TRY(import_name(f, k(K::warnings), Py_None, shared(S::zero)));
    f.line(429);  // if getattr(self, "closed", False): return
    Ref closed = TRY(getattr_default(target, K::closed, Py_False));
    if (TRUTH(PyObject_IsTrue(closed))) Py_RETURN_NONE;
    f.line(431);  // self.closed = True
    CHECK(setattr(target, K::closed, Py_True));

    // get_thread, get_loop, get_channel = the three lambdas; then the tests
    const int lambdas[][3] = {{433, slot::get_thread, codes::get_thread},
                              {434, slot::get_loop, codes::get_loop},
                              {435, slot::get_channel, codes::get_channel}};
    for (const auto& [line, local, code_index] : lambdas) {
        f.line(line);
        Ref closure = TRY(tuple_of(f[slot::self].get()));
        Ref fn = TRY(make_function(f, code_index, {.closure = closure}));
        PyCell_Set(f[local], fn);
    }
    f.line(436);
    CHECK(nested(f, slot::loop_running, codes::loop_running, {slot::get_loop}));
    f.line(439);
    CHECK(nested(f, slot::thread_alive, codes::thread_alive, {slot::get_thread}));
    f.line(442);
    CHECK(nested(f, slot::on_loop_thread, codes::on_loop_thread, {slot::threading, slot::get_thread}));
    f.line(444);
    CHECK(nested(f, slot::channel_open, codes::channel_open, {slot::get_channel}));
    f.line(449);  // tasks = []
    f[slot::tasks] = TRY(Ref::steal(PyList_New(0)));

    f.line(451);  // if loop_running(): try: <block 1> except Exception: pass
    Ref running = TRY(call(f[slot::loop_running]));
    if (TRUTH(PyObject_IsTrue(running))) {
        f.line(452);
        CHECK(try_except(f, [&]() { return cancel_tasks(f); }, PyExc_Exception, pass));
    }

    f.line(474);  // if loop_running() and tasks:
    running = TRY(call(f[slot::loop_running]));
    bool gather = TRUTH(PyObject_IsTrue(running));
    if (gather) gather = TRUTH(PyObject_IsTrue(f[slot::tasks]));
    if (gather) {
        f.line(475);  // async def gather_tasks(items): ...
        CHECK(nested(f, slot::gather_tasks, codes::gather_tasks, {slot::asyncio}));
        // try: <block 2> except Exception: warnings.warn(...)
        f.line(477);
        CHECK(try_except(f, [&]() { return gather_cancelled(f); }, PyExc_Exception, [&](Handler&) -> int {
            f.line(484);
            Ref warn = TRY(getattr(f[slot::warnings], K::warn));
            Ref warned = TRY(call(warn, PyTuple_GET_ITEM(k(K::unfinished_warning), 0)));
            return 0;
        }));
    }

    f.line(487);  // channel = get_channel()
    f[slot::channel] = TRY(call_cell(f, slot::get_channel, K::get_channel));
    f.line(488);  // if loop_running() and channel_open():
    running = TRY(call(f[slot::loop_running]));
    bool open = TRUTH(PyObject_IsTrue(running));
    if (open) {
        Ref channel_open = TRY(call(f[slot::channel_open]));
        open = TRUTH(PyObject_IsTrue(channel_open));
    }
    if (open) {
        f.line(489);  // loop = get_loop()
        f[slot::loop] = TRY(call_cell(f, slot::get_loop, K::get_loop));
        // try: <block 3> except RuntimeError: pass
        f.line(490);
        CHECK(try_except(f, [&]() { return close_channel(f); }, PyExc_RuntimeError, pass));
    }

    CHECK(stop_loop(f));
    Py_RETURN_NONE;
}

// getattr(self, <name>, None) at <line>: the body of the three lambdas
// below, each with the instance as its one free variable.
static_assert(slots::get_thread::self == slots::get_loop::self && slots::get_thread::self == slots::get_channel::self);
static PyObject* attribute_of_self(Frame& f, int line, int name) {
    f.line(line);
    Ref self = TRY(load_cell(f[slots::get_thread::self], K::self, CellKind::free));
    return TRY(getattr_default(self, name, Py_None)).release();
}

// get_thread = lambda: getattr(self, "thread", None)
PyObject* get_thread(Frame& f) { return attribute_of_self(f, 433, K::thread); }

// get_loop = lambda: getattr(self, "loop", None)
PyObject* get_loop(Frame& f) { return attribute_of_self(f, 434, K::loop); }

// get_channel = lambda: getattr(self, "channel", None)
PyObject* get_channel(Frame& f) { return attribute_of_self(f, 435, K::channel); }

// def loop_running():
//     s = get_loop()
//     return bool(s and s.is_running() and not s.is_closed())
PyObject* loop_running(Frame& f) {
    namespace slot = slots::loop_running;
    Ref& s = f[slot::s];
    f.line(437);
    s = TRY(call_free(f, slot::get_loop, K::get_loop));
    f.line(438);
    int truth = TRUTH(and_bool(s, [&]() -> int {
        Ref running = call_method(s, K::is_running);
        if (!running) return -1;
        int is_running = PyObject_IsTrue(running);
        if (is_running <= 0) return is_running;
        Ref closed = call_method(s, K::is_closed);
        if (!closed) return -1;
        int is_closed = PyObject_IsTrue(closed);
        return is_closed < 0 ? -1 : !is_closed;
    }));
    return Py_NewRef(truth ? Py_True : Py_False);
}

// def thread_alive():
//     s = get_thread()
//     return bool(s and s.is_alive())
PyObject* thread_alive(Frame& f) {
    namespace slot = slots::thread_alive;
    Ref& s = f[slot::s];
    f.line(440);
    s = TRY(call_free(f, slot::get_thread, K::get_thread));
    f.line(441);
    int truth = TRUTH(and_bool(s, [&]() -> int {
        Ref alive = call_method(s, K::is_alive);
        return alive ? PyObject_IsTrue(alive) : -1;
    }));
    return Py_NewRef(truth ? Py_True : Py_False);
}

// def on_loop_thread(): return threading.current_thread() is get_thread()
PyObject* on_loop_thread(Frame& f) {
    namespace slot = slots::on_loop_thread;
    f.line(443);
    Ref threading = TRY(load_cell(f[slot::threading], K::threading, CellKind::free));
    Ref current = TRY(call_method(threading, K::current_thread));
    Ref thread = TRY(call_free(f, slot::get_thread, K::get_thread));
    return Py_NewRef(current.get() == thread.get() ? Py_True : Py_False);
}

// def channel_open():
//     s = get_channel()
//     return bool(s and not getattr(s, "closed", True))
PyObject* channel_open(Frame& f) {
    namespace slot = slots::channel_open;
    Ref& s = f[slot::s];
    f.line(446);
    s = TRY(call_free(f, slot::get_channel, K::get_channel));
    f.line(447);
    int truth = TRUTH(and_bool(s, [&]() -> int {
        Ref closed = getattr_default(s, K::channel_closed, Py_True);
        if (!closed) return -1;
        int is_closed = PyObject_IsTrue(closed);
        return is_closed < 0 ? -1 : !is_closed;
    }));
    return Py_NewRef(truth ? Py_True : Py_False);
}

// async def gather_tasks(items): await asyncio.gather(*items, return_exceptions=True)
Body gather_tasks(Frame& f) {
    namespace slot = slots::gather_tasks;
    f.line(476);
    Ref awaitable;
    {
        Ref asyncio = CO_TRY(load_cell(f[slot::asyncio], K::asyncio, CellKind::free));
        Ref gather = CO_TRY(getattr(asyncio, K::gather));
        Ref args = CO_TRY(star_tuple(gather, f[slot::items], k(K::star_error)));
        Ref keywords = CO_TRY(Ref::steal(PyDict_Copy(k(K::gather_keywords))));
        awaitable = CO_TRY(call_ex(gather, args, keywords));
    }
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

}  // namespace spruce

// The worker's background runner: start and stop, and the __init__ and
// close wrappers that start and stop it.
#include "juniper.hpp"

#include "constants.hpp"

namespace juniper {

using namespace grove;

// def start(self):
//     if getattr(self, "loop", None) is not None:
//         return
//     self.loop = asyncio.new_event_loop()
//     try:
//         def run_loop(loop): ...
//         self.thread = threading.Thread(target=run_loop, args=(self.loop,),
//                                        name="grove-juniper-worker", daemon=True)
//         self.thread.start()
//     except BaseException:
//         loop.close()
//         self.loop = None
//         self.thread = None
//         raise
PyObject* start(Frame& f) {
    namespace slot = slots::start;
    Ref& self = f[slot::self];
    f.line(352);
    Ref current = TRY(getattr_default(self, K::loop, Py_None));
    if (current.get() != Py_None) Py_RETURN_NONE;
    current.reset();
    f.line(355);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref loop = TRY(call_method(asyncio, K::new_event_loop));
    CHECK(setattr(self, K::loop, loop));
    // A start that fails leaves the worker idle, so that the next call
    // starts it afresh; the loop it made never ran.
    CHECK(try_except(f, [&]() -> int {
        f.line(357);
        f[slot::run_loop] = TRY(make_function(f, codes::run_loop));
        f.line(361);
        Ref threading = TRY(load_cell(f[slot::threading], K::threading, CellKind::free));
        Ref thread_class = TRY(getattr(threading, K::Thread));
        f.line(363);
        Ref current_loop = TRY(getattr(self, K::loop));
        Ref args = TRY(tuple_of(current_loop.get()));
        f.line(361);
        Ref thread = TRY(call_kw(thread_class, K::thread_keywords, f[slot::run_loop].get(), args.get(),
                                 k(K::runner_name), Py_True));
        CHECK(setattr(self, K::thread, thread));
        f.line(367);
        thread = TRY(getattr(self, K::thread));
        Ref started = TRY(call_method(thread, K::start_thread));
        return 0;
    }, PyExc_BaseException, [&](Handler& h) -> int {
        f.line(369);
        Ref closed = TRY(call_method(loop, K::close));
        f.line(370);
        CHECK(setattr(self, K::loop, Py_None));
        f.line(371);
        CHECK(setattr(self, K::thread, Py_None));
        return h.reraise();
    }));
    Py_RETURN_NONE;
}

// def run_loop(loop):
//     asyncio.set_event_loop(loop)
//     loop.run_forever()
PyObject* run_loop(Frame& f) {
    namespace slot = slots::run_loop;
    f.line(358);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref done = TRY(call_method(asyncio, K::set_event_loop, f[slot::loop].get()));
    f.line(359);
    done = TRY(call_method(f[slot::loop], K::run_forever));
    Py_RETURN_NONE;
}

// def stop(self, *, timeout=5.0):
//     loop = getattr(self, "loop", None)
//     thread = getattr(self, "thread", None)
//     if loop is None or thread is None:
//         return
//     if asyncio._get_running_loop() is loop:
//         raise RuntimeError("stop() would wait for the runner's own thread: call it from another thread")
//     if thread.is_alive():
//         loop.call_soon_threadsafe(loop.stop)
//     thread.join(timeout=timeout)
//     if thread.is_alive():
//         print_warning("background runner did not stop in time; it is kept")
//         return
//     if not loop.is_closed():
//         loop.close()
//     self.loop = None
//     self.thread = None
//
// The loop is asked to stop from its own thread whenever that thread lives
// (it may not run yet), and closed only once the thread has ended.  On the
// runner's own thread (a callback of its loop) the join would wait for
// that very thread: the call is refused before anything is done, reported
// at the join's line.
PyObject* stop(Frame& f) {
    namespace slot = slots::stop;
    Ref& self = f[slot::self];
    Ref& loop = f[slot::loop];
    Ref& thread = f[slot::thread];
    f.line(380);
    loop = TRY(getattr_default(self, K::loop, Py_None));
    f.line(381);
    thread = TRY(getattr_default(self, K::thread, Py_None));
    f.line(383);
    if (loop.get() == Py_None || thread.get() == Py_None) Py_RETURN_NONE;
    f.line(392);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref running = TRY(running_loop_or_none(asyncio));
    if (running.get() == loop.get()) {
        Ref error = TRY(call(PyExc_RuntimeError, k(K::on_runner_thread_text)));
        raise(error);
        return f.fail();
    }
    running.reset();
    f.line(388);
    Ref alive = TRY(call_method(thread, K::is_alive));
    if (TRUTH(PyObject_IsTrue(alive))) {
        f.line(389);
        Ref schedule = TRY(getattr(loop, K::call_soon_threadsafe));
        Ref stopper = TRY(getattr(loop, K::stop_loop));
        Ref handle = TRY(call(schedule, stopper.get()));
    }
    f.line(392);
    Ref joined = TRY(call_method_kw(thread, K::join, K::timeout_names, f[slot::timeout].get()));
    f.line(393);
    alive = TRY(call_method(thread, K::is_alive));
    if (TRUTH(PyObject_IsTrue(alive))) {
        f.line(394);
        Ref print_warning = TRY(load_global(f, K::print_warning));
        Ref done = TRY(call(print_warning, k(K::stop_timeout_text)));
        Py_RETURN_NONE;
    }
    f.line(395);
    Ref closed = TRY(call_method(loop, K::is_closed));
    if (!TRUTH(PyObject_IsTrue(closed))) {
        f.line(396);
        Ref done = TRY(call_method(loop, K::close));
    }
    f.line(399);
    CHECK(setattr(self, K::loop, Py_None));
    f.line(400);
    CHECK(setattr(self, K::thread, Py_None));
    Py_RETURN_NONE;
}

// def __init__(self, *args, **kwargs):
//     original_init(self, *args, **kwargs)
//     self.start()
PyObject* worker_init(Frame& f) {
    namespace slot = slots::worker_init;
    f.line(412);
    Ref original = TRY(load_cell(f[slot::original_init], K::original_init, CellKind::free));
    Ref done = TRY(call_forwarding(original, {f[slot::self].get()}, f[slot::args], f[slot::kwargs]));
    f.line(413);
    done = TRY(call_method(f[slot::self], K::start));
    Py_RETURN_NONE;
}

// def close(self, *args, **kwargs):
//     self.stop()
//     original_close(self, *args, **kwargs)
PyObject* worker_close(Frame& f) {
    namespace slot = slots::worker_close;
    f.line(417);
    Ref done = TRY(call_method(f[slot::self], K::stop));
    f.line(418);
    Ref original = TRY(load_cell(f[slot::original_close], K::original_close, CellKind::free));
    done = TRY(call_forwarding(original, {f[slot::self].get()}, f[slot::args], f[slot::kwargs]));
    Py_RETURN_NONE;
}

}  // namespace juniper

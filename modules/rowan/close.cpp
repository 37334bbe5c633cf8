// ClientRunner.close(), the teardown that runs once per instance, and the
// six functions it makes over the instance: the registered elements are
// notified, the client stopped and the runner's own loop stopped or
// closed, each on the loop where it runs, in place on a loop that is idle.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace rowan {

using namespace grove;

namespace {

namespace slot = slots::close;

// One of the nested functions close() holds in a cell, called.
Ref call_cell(Frame& f, int index, int name) {
    Ref fn = load_cell(f[index], name, CellKind::own);
    return fn ? call(fn) : Ref();
}

// The truth of what a callable returns.
int truth_of(Ref answer) { return answer ? PyObject_IsTrue(answer) : -1; }

// loop_ready() and client_open(): both asked afresh, the second only when
// the first holds.
int ready_and_open(Frame& f) {
    int ready = truth_of(call_cell(f, slot::loop_ready, K::loop_ready));
    if (ready <= 0) return ready;
    return truth_of(call_cell(f, slot::client_open, K::client_open));
}

// A nested function of close() over `cells` (its closure, in order).
Ref nested(Frame& f, int code_index, std::initializer_list<int> cells, PyObject* annotations = nullptr) {
    Ref closure = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(cells.size())));
    if (!closure) return {};
    Py_ssize_t i = 0;
    for (int cell : cells) PyTuple_SET_ITEM(closure.get(), i++, Py_NewRef(f[cell].get()));
    return make_function(f, code_index, {.annotations = annotations, .closure = closure});
}

// Hands `coro` to the runner's loop (variable 13) and waits for it there,
// at most `timeout`: on the loop's own thread a task is made instead, kept
// until it is done (waiting there would hold the loop that is to run it);
// on an idle loop it runs in place, as run_sync() runs it.
//     if on_loop_thread(): keep(loop.create_task(coro))
//     elif loop.is_running(): asyncio.run_coroutine_threadsafe(coro, loop).result(timeout=timeout)
//     else: loop.run_until_complete(asyncio.wait_for(coro, timeout))
// `here` is what on_loop_thread() answered, or -1 when it is yet to be asked.
int run_on_loop(Frame& f, Ref (*make)(Frame&), int here, int coro_line, int line) {
    PyObject* loop = f[slot::loop];
    if (here < 0) here = TRUTH(truth_of(call(f[slot::on_loop_thread])));
    if (here) {
        Ref create = TRY(getattr(loop, K::create_task));
        f.line(coro_line);
        Ref coro = TRY(make(f));
        f.line(line);
        Ref task = TRY(call(create, coro.get()));
        return keep_until_done(f, K::background_tasks, task);
    }
    Ref running = TRY(call_method(loop, K::is_running));
    Ref asyncio = TRY(load_global(f, K::asyncio));
    if (TRUTH(PyObject_IsTrue(running))) {
        Ref hand_over = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
        f.line(coro_line);
        Ref coro = TRY(make(f));
        f.line(line);
        Ref future = TRY(call(hand_over, coro.get(), loop));
        Ref result = TRY(getattr(future, K::result));
        Ref done = TRY(call_kw(result, K::timeout_keyword, f[slot::timeout].get()));
        return 0;
    }
    Ref run = TRY(getattr(loop, K::run_until_complete));
    Ref wait_for = TRY(getattr(asyncio, K::wait_for));
    f.line(coro_line);
    Ref coro = TRY(make(f));
    f.line(line);
    Ref waiting = TRY(call(wait_for, coro.get(), f[slot::timeout].get()));
    Ref done = TRY(call(run, waiting.get()));
    return 0;
}

Ref notifying(Frame& f) { return call(f[slot::notify_all]); }
Ref stopping(Frame& f) { return call_method(f[slot::client], K::stop); }

// print_error("The client runner's teardown could not tell the client or stop it.")
int report(Frame& f, int line) {
    f.line(line);
    Ref print = TRY(load_global(f, K::print_error));
    Ref printed = TRY(call(print, PyTuple_GET_ITEM(k(K::teardown_report), 0)));
    return 0;
}

}  // namespace

// @handle_errors(error_factory=OperationTimeoutError, message=...)
// def close(self, *, timeout=5.0, wait=True, shutdown=False):
PyObject* close(Frame& f) {
    for (int cell : {slot::self, slot::get_loop, slot::get_client, slot::loop_ready, slot::client_open})
        f[cell] = TRY(new_cell(f[cell]));
    Ref self = TRY(load_cell(f[slot::self], K::self, CellKind::own));
    f.line(147);  // if getattr(self, "closed", False): return
    Ref closed = TRY(getattr_default(self, K::closed, Py_False));
    if (TRUTH(PyObject_IsTrue(closed))) Py_RETURN_NONE;
    f.line(149);  // self.closed = True
    CHECK(setattr(self, K::closed, Py_True));
    f.line(151);  // from concurrent.futures import TimeoutError
    Ref futures = TRY(import_name(f, k(K::concurrent_futures), k(K::timeout_error_names), shared(S::zero)));
    f[slot::TimeoutError] = TRY(import_from(futures, k(K::TimeoutError)));
    f.line(153);  // owned = getattr(self, "owns_loop", False)
    f[slot::owned] = TRY(getattr_default(self, K::owns_loop, Py_False));
    f.line(154);  // get_loop = lambda: getattr(self, "loop", None)
    Ref fn = TRY(nested(f, codes::get_loop, {slot::self}));
    PyCell_Set(f[slot::get_loop], fn);
    f.line(155);  // get_client = lambda: getattr(self, "client", None)
    fn = TRY(nested(f, codes::get_client, {slot::self}));
    PyCell_Set(f[slot::get_client], fn);
    f.line(156);  // def loop_ready(): ...
    fn = TRY(nested(f, codes::loop_ready, {slot::get_loop}));
    PyCell_Set(f[slot::loop_ready], fn);
    f.line(160);  // def on_loop_thread(): ...
    f[slot::on_loop_thread] = TRY(nested(f, codes::on_loop_thread, {slot::get_loop, slot::loop_ready}));
    f.line(167);  // def client_open(): ...
    fn = TRY(nested(f, codes::client_open, {slot::get_client}, k(K::client_open_annotations)));
    PyCell_Set(f[slot::client_open], fn);
    fn.reset();
    f.line(173);  // async def notify_all(): ...
    f[slot::notify_all] = TRY(nested(f, codes::notify_all, {slot::client_open, slot::get_client, slot::self},
                                     k(K::none_annotations)));

    // try: the registered elements notified on the loop
    f.line(184);
    CHECK(try_except(f, [&]() -> int {
        f.line(185);  // if loop_ready() and client_open():
        if (!TRUTH(ready_and_open(f))) return 0;
        f.line(186);  // loop = get_loop()
        f[slot::loop] = TRY(call_cell(f, slot::get_loop, K::get_loop));
        f.line(187);
        return run_on_loop(f, notifying, -1, 187, 187);
    }, [&](Handler& h) -> int {
        f.line(189);  // except (RuntimeError, TimeoutError): pass
        Ref ignored = TRY(tuple_of(PyExc_RuntimeError, f[slot::TimeoutError].get()));
        if (TRUTH(h.match(ignored))) return 0;
        f.line(191);  // except Exception: print_error(...)
        if (!h.matches(PyExc_Exception)) return h.reraise();
        return report(f, 192);
    }));

    // try: the client stopped on the loop, without waiting from the loop's own thread
    f.line(195);
    CHECK(try_except(f, [&]() -> int {
        f.line(196);  // if loop_ready() and client_open():
        if (!TRUTH(ready_and_open(f))) return 0;
        f.line(197);  // loop = get_loop()
        f[slot::loop] = TRY(call_cell(f, slot::get_loop, K::get_loop));
        f.line(198);  // client = get_client()
        f[slot::client] = TRY(call_cell(f, slot::get_client, K::get_client));
        f.line(199);  // if on_loop_thread(): loop.create_task(client.stop())
        if (TRUTH(truth_of(call(f[slot::on_loop_thread])))) {
            f.line(200);
            return run_on_loop(f, stopping, 1, 200, 200);
        }
        f.line(202);  // else: asyncio.run_coroutine_threadsafe(client.stop(), loop).result(timeout=timeout)
        return run_on_loop(f, stopping, 0, 203, 202);
    }, [&](Handler& h) -> int {
        f.line(205);  // except Exception: print_error(...)
        if (!h.matches(PyExc_Exception)) return h.reraise();
        return report(f, 206);
    }));

    // The loop the runner made is stopped where it runs, closed where it is
    // idle.  On its own thread it runs for the code that called close():
    // stopping it would break that run (and the teardown's tasks), so that
    // run goes on and ends it.
    f.line(210);  // if owned and loop_ready():
    if (TRUTH(PyObject_IsTrue(f[slot::owned])) && TRUTH(truth_of(call_cell(f, slot::loop_ready, K::loop_ready)))) {
        f.line(211);  // loop = get_loop()
        f[slot::loop] = TRY(call_cell(f, slot::get_loop, K::get_loop));
        PyObject* loop = f[slot::loop];
        f.line(212);  // if loop.is_running():
        Ref running = TRY(call_method(loop, K::is_running));
        if (!TRUTH(PyObject_IsTrue(running))) {
            f.line(213);  // loop.close()
            Ref done = TRY(call_method(loop, K::close));
        } else if (!TRUTH(truth_of(call(f[slot::on_loop_thread])))) {
            // if not on_loop_thread(): loop.call_soon_threadsafe(loop.stop)
            Ref schedule = TRY(getattr(loop, K::call_soon_threadsafe));
            Ref stop = TRY(getattr(loop, K::loop_stop));
            Ref scheduled = TRY(call(schedule, stop.get()));
            f.line(213);  // loop.stop()
            Ref stopped = TRY(call_method(loop, K::stop));
        }
    }

    f.line(216);  // if not shutdown: return
    if (!TRUTH(PyObject_IsTrue(f[slot::shutdown]))) Py_RETURN_NONE;
    f.line(218);  // from .host import request_shutdown
    Ref host = TRY(import_name(f, k(K::host_shutdown), k(K::shutdown_names), k(K::sibling_level)));
    f[slot::request_shutdown] = TRY(import_from(host, k(K::request_shutdown)));
    f.line(219);  // request_shutdown()
    Ref requested = TRY(call(f[slot::request_shutdown]));
    Py_RETURN_NONE;
}

// The two getters over the instance: one attribute each, None when it is
// missing.
static PyObject* attribute_of_self(Frame& f, int line, int name) {
    f.line(line);
    Ref self = TRY(load_cell(f[slots::get_loop::self], K::self, CellKind::free));
    return TRY(getattr_default(self, name, Py_None)).release();
}

// get_loop = lambda: getattr(self, "loop", None)
PyObject* get_loop(Frame& f) { return attribute_of_self(f, 154, K::loop); }

// get_client = lambda: getattr(self, "client", None)
PyObject* get_client(Frame& f) { return attribute_of_self(f, 155, K::client); }

// def loop_ready():
//     loop = get_loop()
//     return bool(loop and not loop.is_closed())
// (whether it runs is each step's own question: an idle loop runs the
// teardown's coroutines in place)
PyObject* loop_ready(Frame& f) {
    namespace slot = slots::loop_ready;
    Ref& loop = f[slot::loop];
    f.line(158);
    Ref getter = TRY(load_cell(f[slot::get_loop], K::get_loop, CellKind::free));
    loop = TRY(call(getter));
    f.line(159);
    if (!TRUTH(PyObject_IsTrue(loop))) Py_RETURN_FALSE;
    Ref closed = TRY(call_method(loop, K::is_closed));
    return Py_NewRef(TRUTH(PyObject_IsTrue(closed)) ? Py_False : Py_True);
}

// def on_loop_thread():
//     if not loop_ready():
//         return False
//     try:
//         return asyncio.get_running_loop() is get_loop()
//     except Exception as error:
//         return False
PyObject* on_loop_thread(Frame& f) {
    namespace slot = slots::on_loop_thread;
    f.line(161);
    Ref ready = TRY(load_cell(f[slot::loop_ready], K::loop_ready, CellKind::free));
    Ref answer = TRY(call(ready));
    if (!TRUTH(PyObject_IsTrue(answer))) {
        f.line(162);
        Py_RETURN_FALSE;
    }
    bool here = false;
    f.line(163);
    CHECK(try_except(f, [&]() -> int {
        f.line(164);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref running = TRY(call_method(asyncio, K::get_running_loop));
        Ref getter = TRY(load_cell(f[slot::get_loop], K::get_loop, CellKind::free));
        Ref loop = TRY(call(getter));
        here = running.get() == loop.get();
        return 0;
    }, PyExc_Exception, [&](Handler& h) -> int {
        f.line(165);
        h.bind(f[slot::error]);
        f.line(166);
        return 0;
    }));
    return Py_NewRef(here ? Py_True : Py_False);
}

// def client_open() -> bool:
//     client = get_client()
//     return client is not None and not getattr(client, "closed", True)
PyObject* client_open(Frame& f) {
    namespace slot = slots::client_open;
    Ref& client = f[slot::client];
    f.line(169);
    Ref getter = TRY(load_cell(f[slot::get_client], K::get_client, CellKind::free));
    client = TRY(call(getter));
    f.line(170);
    if (client.get() == Py_None) Py_RETURN_FALSE;
    Ref closed = TRY(getattr_default(client, K::client_closed, Py_True));
    return Py_NewRef(TRUTH(PyObject_IsTrue(closed)) ? Py_False : Py_True);
}

// async def notify_all() -> None:
//     snapshot = []
//     if client_open():
//         try:
//             client = get_client()
//             snapshot = list(self.registered)
//             for element in snapshot or [self.fallback]:
//                 try:
//                     await client.notify(**{"kind": "closing", "element": element})
//                 except Exception:
//                     print_error("The client runner's teardown could not tell the client or stop it.")
//         except Exception as error:
//             del error
//     self.registered.difference_update(snapshot)
// Every element of the snapshot is tried, each failure reported; only the
// snapshot's elements leave the set (one registered meanwhile stays).
Body notify_all(Frame& f) {
    namespace slot = slots::notify_all;
    auto cell_of = [&](int index, int name) { return load_cell(f[index], name, CellKind::free); };
    GcRef snapshot(f);
    f.line(175);
    bool open;
    {
        Ref client_open = CO_TRY(cell_of(slot::client_open, K::client_open));
        open = CO_TRUTH(truth_of(call(client_open)));
    }
    if (open) {
        f.line(176);
        GcRef elements(f);
        bool failed = false;
        {
            f.line(177);  // client = get_client()
            Ref get_client = cell_of(slot::get_client, K::get_client);
            if (get_client) f[slot::client] = call(get_client);
            f.line(178);  // for element in snapshot or [self.fallback]:
            Ref self = f[slot::client] ? cell_of(slot::self, K::self) : Ref();
            Ref registered = self ? getattr(self, K::registered) : Ref();
            if (registered) snapshot = Ref::steal(PySequence_List(registered));
            Ref chosen;
            if (snapshot && PyList_GET_SIZE(snapshot.get()) > 0) {
                chosen = Ref::borrow(snapshot.get());
            } else if (snapshot) {
                Ref fallback = getattr(self, K::fallback);
                chosen = fallback ? Ref::steal(PyList_New(1)) : Ref();
                if (chosen) PyList_SET_ITEM(chosen.get(), 0, fallback.release());
            }
            if (chosen) elements = iterate(chosen);
            failed = !elements;
        }
        while (!failed) {
            f.line(178);
            int more = next(elements, f[slot::element]);
            if (more <= 0) {
                failed = more < 0;
                break;
            }
            f.line(179);  // await client.notify(**{"kind": "closing", "element": element})
            Ref notifying;
            {
                Ref notify = getattr(f[slot::client], K::notify);
                Ref keywords = notify ? Ref::steal(_PyDict_NewPresized(2)) : Ref();
                if (keywords && (PyDict_SetItem(keywords, k(K::kind), k(K::closing_kind)) < 0 ||
                                 PyDict_SetItem(keywords, k(K::element), f[slot::element]) < 0))
                    keywords.reset();
                if (keywords) notifying = call_ex(notify, shared(S::empty_tuple), keywords);
            }
            Ref notified;
            if (notifying) notified = co_await await_(f, std::move(notifying));
            if (!notified) {
                int reported = except_(f, [&](Handler& h) -> int {
                    if (!h.matches(PyExc_Exception)) return h.reraise();
                    return report(f, 179);
                });
                // What the clause does not take (or a failing report) goes
                // to the outer clause.
                if (reported < 0) {
                    failed = true;
                    break;
                }
            }
            f.line(178);
            if (f.tick() < 0) failed = true;
        }
        if (failed) {
            // except Exception as error: del error
            CO_CHECK(except_(f, [&](Handler& h) -> int {
                f.line(180);
                if (!h.matches(PyExc_Exception)) return h.reraise();
                h.bind(f[slot::error]);
                f.line(181);
                f[slot::error].reset();
                return 0;
            }));
        }
    }
    f.line(182);  // self.registered.difference_update(snapshot)
    Ref self = CO_TRY(cell_of(slot::self, K::self));
    Ref registered = CO_TRY(getattr(self, K::registered));
    PyObject* notified = snapshot ? snapshot.get() : shared(S::empty_tuple);
    Ref updated = CO_TRY(call_method(registered, K::difference_update, notified));
    co_return Ref::none();
}

}  // namespace rowan

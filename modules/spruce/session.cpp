// HostSession: the shared instance, the set-up, the loop thread, the
// listener's start and stop, the dispatch table, the state values, the
// session's tasks and wait().
#include <grove/grove.hpp>

#include "constants.hpp"

namespace spruce {

using namespace grove;

// @classmethod
// def get_instance(cls, endpoint=None, *, mode=None, token=None, version=None, interactive=False):
PyObject* get_instance(Frame& f) {
    namespace slot = slots::get_instance;
    Ref& cls = f[slot::cls];
    Ref result;  // stays empty when __exit__ swallows an exception: None
    f.line(82);  // with cls._lock:
    Ref manager = TRY(getattr(cls, K::lock));
    CHECK(with_statement(f, manager, [&]() -> int {
        f.line(83);  // if cls.instance is None:
        Ref instance = TRY(getattr(cls, K::instance));
        if (instance.get() == Py_None) {
            f.line(84);  // if endpoint is None or cls._constructing:
            bool refused = f[slot::endpoint].get() == Py_None;
            if (!refused) {
                Ref constructing = TRY(getattr(cls, K::constructing));
                refused = TRUTH(PyObject_IsTrue(constructing));
            }
            if (refused) {
                f.line(85);  // raise NotInitializedError()
                Ref error = TRY(load_global(f, K::NotInitializedError));
                Ref exc = TRY(call(error));
                raise(exc);
                return f.fail();
            }
            // cls._constructing = True
            // try: cls.instance = cls(endpoint, mode=mode, token=token, version=version, interactive=interactive)
            // finally: cls._constructing = False
            f.line(86);
            CHECK(setattr(cls, K::constructing, Py_True));
            CHECK(try_finally(f, [&]() -> int {
                Ref made = TRY(call_kw(cls, K::session_keywords, f[slot::endpoint].get(), f[slot::mode].get(),
                                       f[slot::token].get(), f[slot::version].get(), f[slot::interactive].get()));
                CHECK(setattr(cls, K::instance, made));
                return 0;
            }, [&]() -> int {
                f.line(86);
                CHECK(setattr(cls, K::constructing, Py_False));
                return 0;
            }));
        }
        f.line(87);  // return cls.instance
        result = TRY(getattr(cls, K::instance));
        return 0;
    }));
    return result ? result.release() : Py_NewRef(Py_None);
}

// def __init__(self, endpoint, mode, token, version, *, interactive=False):
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    // self, endpoint and token are cells: open_session() closes over them.
    for (int cell : {slot::self, slot::endpoint, slot::token}) f[cell] = TRY(new_cell(f[cell]));
    Ref self = TRY(load_cell(f[slot::self], K::self, CellKind::own));
    f.line(92);  // self.default_endpoint = self.DEFAULT_ENDPOINT
    Ref endpoint_default = TRY(getattr(self, K::DEFAULT_ENDPOINT));
    CHECK(setattr(self, K::default_endpoint, endpoint_default));
    f.line(93);
    CHECK(setattr(self, K::mode, f[slot::mode]));
    f.line(94);
    CHECK(setattr(self, K::version, f[slot::version]));
    const int containers[][2] = {{97, K::handlers}, {98, K::defaults}, {99, K::values}, {100, K::tasks}};
    for (const auto& [line, name] : containers) {
        f.line(line);
        Ref empty = TRY(Ref::steal(PyDict_New()));
        CHECK(setattr(self, name, empty));
    }
    f.line(101);
    CHECK(setattr(self, K::interactive, f[slot::interactive]));
    f.line(102);  // self.progress = Progress(mode)
    Ref progress_class = TRY(load_global(f, K::Progress));
    Ref progress = TRY(call(progress_class, f[slot::mode].get()));
    CHECK(setattr(self, K::progress, progress));
    f.line(103);
    Ref endpoint = TRY(load_cell(f[slot::endpoint], K::endpoint, CellKind::own));
    CHECK(setattr(self, K::endpoint, endpoint));
    // pending_exchange: the exchange that quince's ExchangeClient waits on.
    const int nones[][2] = {{106, K::connection}, {107, K::listener}, {108, K::opening}, {109, K::pending_exchange}};
    for (const auto& [line, name] : nones) {
        f.line(line);
        CHECK(setattr(self, name, Py_None));
    }
    f.line(115);  // self.loop = asyncio.new_event_loop()
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref loop = TRY(call_method(asyncio, K::new_event_loop));
    CHECK(setattr(self, K::loop, loop));
    f.line(116);  // self.thread = threading.Thread(target=self._run_loop, name=..., daemon=True)
    Ref threading = TRY(load_global(f, K::threading));
    Ref thread_class = TRY(getattr(threading, K::Thread));
    Ref target = TRY(getattr(self, K::run_loop));
    Ref thread = TRY(call_kw(thread_class, K::thread_keywords, target.get(), k(K::thread_name), Py_True));
    CHECK(setattr(self, K::thread, thread));
    f.line(117);  // self.thread.start()
    thread = TRY(getattr(self, K::thread));
    Ref started = TRY(call_method(thread, K::start));

    f.line(156);  // async def open_session(): ...
    Ref closure = TRY(tuple_of(f[slot::endpoint].get(), f[slot::self].get(), f[slot::token].get()));
    f[slot::open_session] = TRY(make_function(f, codes::open_session, {.closure = closure}));
    f.line(160);  // self.opening = asyncio.run_coroutine_threadsafe(open_session(), self.loop)
    asyncio = TRY(load_global(f, K::asyncio));
    Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    Ref opening_coro = TRY(call(f[slot::open_session]));
    loop = TRY(getattr(self, K::loop));
    Ref opening = TRY(call(run, opening_coro.get(), loop.get()));
    CHECK(setattr(self, K::opening, opening));
    // try: connection = self.opening.result(timeout=SESSION_SETTINGS.get("open_timeout", 30.0))
    // except BaseException: self.close(); raise
    f.line(161);
    CHECK(try_except(f, [&]() -> int {
        f.line(162);
        Ref pending = TRY(getattr(self, K::opening));
        Ref result = TRY(getattr(pending, K::result));
        Ref settings = TRY(load_global(f, K::SESSION_SETTINGS));
        PyObject* setting = PyTuple_GET_ITEM(k(K::open_timeout_setting), 0);
        PyObject* fallback = PyTuple_GET_ITEM(k(K::open_timeout_setting), 1);
        Ref timeout = TRY(call_method(settings, K::get, setting, fallback));
        f[slot::connection] = TRY(call_kw(result, K::timeout_keyword, timeout.get()));
        return 0;
    }, PyExc_BaseException, [&](Handler& h) -> int {
        f.line(164);
        Ref closed = TRY(call_method(self, K::close));
        f.line(165);
        return h.reraise();
    }));
    const int roles[][2] = {{167, K::connection}, {168, K::channel}, {169, K::peer}};
    for (const auto& [line, name] : roles) {
        f.line(line);
        CHECK(setattr(self, name, f[slot::connection]));
    }
    f.line(171);  // handlers = {"progress": self.on_progress, "status": self.on_status}
    Ref on_progress = TRY(getattr(self, K::on_progress));
    Ref on_status = TRY(getattr(self, K::on_status));
    Ref& handlers = f[slot::handlers];
    handlers = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(handlers, k(K::progress_kind), on_progress));
    CHECK(PyDict_SetItem(handlers, k(K::status_kind), on_status));
    f.line(172);  // for key, handler in self.HANDLERS.items():
    Ref builtin_handlers = TRY(getattr(self, K::HANDLERS));
    Ref items = TRY(call_method(builtin_handlers, K::items));
    ItemsIterator it;
    CHECK(it.start(items));
    for (;;) {
        f.line(172);
        if (!TRUTH(it.next(f[slot::key], f[slot::handler]))) break;
        f.line(173);  // handlers[key] = handler.__get__(self)
        Ref bound = TRY(call_method(f[slot::handler], K::dunder_get, self.get()));
        CHECK(PyObject_SetItem(handlers, f[slot::key], bound));
        f.line(172);
        CHECK(f.tick());
    }
    f.line(174);  // self.add_handlers(handlers)
    Ref added = TRY(call_method(self, K::add_handlers, handlers.get()));
    f.line(175);  // self.start_listener()
    Ref listening = TRY(call_method(self, K::start_listener));
    Py_RETURN_NONE;
}

// async def open_session():
//     return open_connection(endpoint, mode=self.mode, token=token, version=self.version)
Body open_session(Frame& f) {
    namespace slot = slots::open_session;
    f.line(157);
    Ref open = CO_TRY(load_global(f, K::open_connection));
    Ref endpoint = CO_TRY(load_cell(f[slot::endpoint], K::endpoint, CellKind::free));
    Ref self = CO_TRY(load_cell(f[slot::self], K::self, CellKind::free));
    Ref mode = CO_TRY(getattr(self, K::mode));
    Ref token = CO_TRY(load_cell(f[slot::token], K::token, CellKind::free));
    self = CO_TRY(load_cell(f[slot::self], K::self, CellKind::free));
    Ref version = CO_TRY(getattr(self, K::version));
    co_return CO_TRY(call_kw(open, K::open_keywords, endpoint.get(), mode.get(), token.get(), version.get()));
}

// The condition of send() and send_async():
//     hasattr(self, "peer") and getattr(self.peer, "connected", False)
// 1 when it holds, 0 when not, -1 on failure.
static int peer_connected(PyObject* self) {
    int present = hasattr(self, K::peer);
    if (present <= 0) return present;
    Ref peer = getattr(self, K::peer);
    if (!peer) return -1;
    Ref connected = getattr_default(peer, K::connected, Py_False);
    if (!connected) return -1;
    peer.reset();
    return PyObject_IsTrue(connected);
}

// def send(self, kind, topic, text=None, *, detail=None, loop=None):
PyObject* send(Frame& f) {
    namespace slot = slots::send;
    f.line(196);
    if (!TRUTH(peer_connected(f[slot::self]))) Py_RETURN_NONE;
    f.line(197);  // self.peer.notify(kind, topic, text, detail=detail, loop=loop)
    Ref peer = TRY(getattr(f[slot::self], K::peer));
    Ref notify = TRY(getattr(peer, K::notify));
    peer.reset();
    Ref done = TRY(call_kw(notify, K::notify_keywords, f[slot::kind].get(), f[slot::topic].get(), f[slot::text].get(),
                           f[slot::detail].get(), f[slot::loop].get()));
    Py_RETURN_NONE;
}

// async def send_async(self, kind, topic, text=None, *, detail=None):
Body send_async(Frame& f) {
    namespace slot = slots::send_async;
    f.line(201);
    if (!CO_TRUTH(peer_connected(f[slot::self]))) co_return Ref::none();
    f.line(202);  // await self.peer.notify_async(kind, topic, text, detail=detail)
    Ref awaitable;
    {
        Ref peer = CO_TRY(getattr(f[slot::self], K::peer));
        Ref notify = CO_TRY(getattr(peer, K::notify_async));
        peer.reset();
        awaitable = CO_TRY(call_kw(notify, K::detail_keyword, f[slot::kind].get(), f[slot::topic].get(),
                                   f[slot::text].get(), f[slot::detail].get()));
    }
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

// @property
// def messages(self): return self.connection.messages if hasattr(...) else None
PyObject* messages(Frame& f) {
    namespace slot = slots::messages;
    f.line(206);
    Ref connection = TRY(getattr(f[slot::self], K::connection));
    if (!TRUTH(hasattr(connection, K::messages))) Py_RETURN_NONE;
    f.line(208);
    connection = TRY(getattr(f[slot::self], K::connection));
    return TRY(getattr(connection, K::messages)).release();
}

// @property
// def settings(self): return getattr(self.connection, "settings", {})
PyObject* settings(Frame& f) {
    namespace slot = slots::settings;
    f.line(212);
    Ref connection = TRY(getattr(f[slot::self], K::connection));
    Ref empty = TRY(Ref::steal(PyDict_New()));
    return TRY(getattr_default(connection, K::settings, empty)).release();
}

// def _run_loop(self): the loop thread's body
PyObject* run_loop(Frame& f) {
    namespace slot = slots::run_loop;
    Ref& self = f[slot::self];
    f.line(216);  // asyncio.set_event_loop(self.loop)
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref set_loop = TRY(getattr(asyncio, K::set_event_loop));
    Ref loop = TRY(getattr(self, K::loop));
    Ref done = TRY(call(set_loop, loop.get()));
    f.line(217);
    CHECK(try_finally(f, [&]() -> int {
        f.line(218);  // self.loop.run_forever()
        Ref loop = TRY(getattr(self, K::loop));
        Ref ran = TRY(call_method(loop, K::run_forever));
        return 0;
    }, [&]() -> int {
        f.line(221);  // pending = asyncio.all_tasks(self.loop)
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref all_tasks = TRY(getattr(asyncio, K::all_tasks));
        Ref loop = TRY(getattr(self, K::loop));
        f[slot::pending] = TRY(call(all_tasks, loop.get()));
        f.line(222);  // for task in pending: task.cancel()
        Ref it = TRY(iterate(f[slot::pending]));
        for (;;) {
            f.line(222);
            if (!TRUTH(next(it, f[slot::task]))) break;
            f.line(223);
            Ref cancelled = TRY(call_method(f[slot::task], K::cancel));
            f.line(222);
            CHECK(f.tick());
        }
        f.line(224);  // if pending:
        if (TRUTH(PyObject_IsTrue(f[slot::pending]))) {
            // self.loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            f.line(225);
            loop = TRY(getattr(self, K::loop));
            Ref run_until = TRY(getattr(loop, K::run_until_complete));
            f.line(226);
            asyncio = TRY(load_global(f, K::asyncio));
            Ref gather = TRY(getattr(asyncio, K::gather));
            Ref args = TRY(star_tuple(gather, f[slot::pending], k(K::star_error)));
            Ref keywords = TRY(Ref::steal(PyDict_Copy(k(K::gather_keywords))));
            Ref gathered = TRY(call_ex(gather, args, keywords));
            f.line(225);
            Ref finished = TRY(call(run_until, gathered.get()));
        }
        f.line(228);  // self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        loop = TRY(getattr(self, K::loop));
        Ref run_until = TRY(getattr(loop, K::run_until_complete));
        loop = TRY(getattr(self, K::loop));
        Ref shutdown = TRY(call_method(loop, K::shutdown_asyncgens));
        Ref finished = TRY(call(run_until, shutdown.get()));
        f.line(229);  // self.loop.close()
        loop = TRY(getattr(self, K::loop));
        Ref closed = TRY(call_method(loop, K::close_method));
        return 0;
    }));
    Py_RETURN_NONE;
}

// def __enter__(self): return self
PyObject* enter(Frame& f) { return f[slots::enter::self].copy().release(); }

// def __exit__(self, *args): self.close()
PyObject* exit(Frame& f) {
    f.line(236);
    Ref closed = TRY(call_method(f[slots::exit::self], K::close));
    Py_RETURN_NONE;
}

// def start_listener(self):
//     with self._lock:
//         if self.listener is not None: return
//         self.listening = self.listen()
//         self.listener = asyncio.run_coroutine_threadsafe(self.listening, self.loop)
//         self.last_listener = self.listener
//
// `listening` is recorded before the loop can run the coroutine: listen()
// knows by it whether it is the listener that `listener` belongs to.
PyObject* start_listener(Frame& f) {
    namespace slot = slots::start_listener;
    Ref& self = f[slot::self];
    f.line(239);
    Ref manager = TRY(getattr(self, K::lock));
    CHECK(with_statement(f, manager, [&]() -> int {
        f.line(239);
        Ref listener = TRY(getattr(self, K::listener));
        if (listener.get() != Py_None) return 0;
        f.line(241);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
        Ref coro = TRY(call_method(self, K::listen));
        CHECK(setattr(self, K::listening, coro));
        Ref loop = TRY(getattr(self, K::loop));
        listener = TRY(call(run, coro.get(), loop.get()));
        CHECK(setattr(self, K::listener, listener));
        f.line(242);
        listener = TRY(getattr(self, K::listener));
        CHECK(setattr(self, K::last_listener, listener));
        return 0;
    }));
    Py_RETURN_NONE;
}

// def stop_listener(self):
PyObject* stop_listener(Frame& f) {
    namespace slot = slots::stop_listener;
    Ref& self = f[slot::self];
    Ref& listener = f[slot::listener];
    f.line(244);  // listener = self.listener
    listener = TRY(getattr(self, K::listener));
    f.line(245);  // if listener and not listener.done():
    bool running = TRUTH(PyObject_IsTrue(listener));
    if (running) {
        Ref done = TRY(call_method(listener, K::done));
        running = !TRUTH(PyObject_IsTrue(done));
    }
    if (running) {
        f.line(246);  // listener.cancel()
        Ref cancelled = TRY(call_method(listener, K::cancel));
        f.line(247);  // try: listener.result()
        CHECK(try_except(f, [&]() -> int {
            f.line(248);
            Ref result = TRY(call_method(listener, K::result));
            return 0;
        }, [&](Handler& h) -> int {
            f.line(249);  // except asyncio.CancelledError: pass
            Ref asyncio = TRY(load_global(f, K::asyncio));
            Ref cancelled_error = TRY(getattr(asyncio, K::CancelledError));
            if (TRUTH(h.match(cancelled_error))) return 0;
            if (!h.matches(PyExc_Exception)) return h.reraise();
            h.bind(f[slot::error]);  // except Exception as error: pass
            return 0;
        }));
    }
    f.line(253);  // self.listener = None
    CHECK(setattr(self, K::listener, Py_None));
    Py_RETURN_NONE;
}

// def add_handlers(self, handlers): self.handlers.update(handlers)
PyObject* add_handlers(Frame& f) {
    namespace slot = slots::add_handlers;
    f.line(349);
    Ref table = TRY(getattr(f[slot::self], K::handlers));
    Ref update = TRY(getattr(table, K::update));
    Ref done = TRY(call(update, f[slot::handlers].get()));
    Py_RETURN_NONE;
}

// def remove_handlers(self, names):
//     for name in names: self.handlers.pop(name, None)
PyObject* remove_handlers(Frame& f) {
    namespace slot = slots::remove_handlers;
    f.line(353);
    Ref it = TRY(iterate(f[slot::names]));
    for (;;) {
        f.line(353);
        if (!TRUTH(next(it, f[slot::name]))) break;
        f.line(354);
        Ref table = TRY(getattr(f[slot::self], K::handlers));
        Ref pop = TRY(getattr(table, K::pop));
        Ref removed = TRY(call(pop, f[slot::name].get(), Py_None));
        f.line(353);
        CHECK(f.tick());
    }
    Py_RETURN_NONE;
}

// def declare(self, key, default, value=None):
PyObject* declare(Frame& f) {
    namespace slot = slots::declare;
    f.line(362);  // self.defaults[key] = default
    Ref defaults = TRY(getattr(f[slot::self], K::defaults));
    CHECK(PyObject_SetItem(defaults, f[slot::key], f[slot::default_]));
    f.line(363);  // if value is None: return
    if (f[slot::value].get() == Py_None) Py_RETURN_NONE;
    f.line(364);  // self.values[key] = value
    Ref values = TRY(getattr(f[slot::self], K::values));
    CHECK(PyObject_SetItem(values, f[slot::key], f[slot::value]));
    Py_RETURN_NONE;
}

// def get_value(self, key, fallback=None, /): return self.values.get(key, fallback)
PyObject* get_value(Frame& f) {
    namespace slot = slots::get_value;
    f.line(368);
    Ref values = TRY(getattr(f[slot::self], K::values));
    Ref get = TRY(getattr(values, K::get));
    return TRY(call(get, f[slot::key].get(), f[slot::fallback].get())).release();
}

// def set_value(self, key, value, /):
PyObject* set_value(Frame& f) {
    namespace slot = slots::set_value;
    f.line(372);  // old = self.defaults.get(key)
    Ref defaults = TRY(getattr(f[slot::self], K::defaults));
    Ref get = TRY(getattr(defaults, K::get));
    f[slot::old] = TRY(call(get, f[slot::key].get()));
    f.line(373);  // if old is None:
    if (f[slot::old].get() == Py_None) {
        f.line(374);  // raise KeyError(f"The state key {key!r} was not declared.")
        Ref text = TRY(fstring(K::undeclared_open, as_repr(f[slot::key]), K::undeclared_close));
        Ref exc = TRY(call(PyExc_KeyError, text.get()));
        raise(exc);
        return f.fail();
    }
    f.line(375);  // self.values[key] = value
    Ref values = TRY(getattr(f[slot::self], K::values));
    CHECK(PyObject_SetItem(values, f[slot::key], f[slot::value]));
    Py_RETURN_NONE;
}

// def start_task(self, name, coro):
PyObject* start_task(Frame& f) {
    namespace slot = slots::start_task;
    Ref& self = f[slot::self];
    Ref& name = f[slot::name];
    f.line(396);  // if name in self.tasks:
    Ref tasks = TRY(getattr(self, K::tasks));
    if (TRUTH(PySequence_Contains(tasks, name))) {
        // self.send("error", "tasks", text=f"A task named {name!r} is already running.", loop=self.loop)
        f.line(397);
        Ref send = TRY(getattr(self, K::send));
        f.line(399);
        Ref text = TRY(fstring(K::duplicate_open, as_repr(name), K::duplicate_close));
        f.line(400);
        Ref loop = TRY(getattr(self, K::loop));
        f.line(397);
        PyObject* kind = PyTuple_GET_ITEM(k(K::tasks_error), 0);
        PyObject* topic = PyTuple_GET_ITEM(k(K::tasks_error), 1);
        Ref sent = TRY(call_kw(send, K::send_keywords, kind, topic, text.get(), loop.get()));
        f.line(402);  // raise DuplicateKeyError(f"A task named {name!r} is already running.")
        Ref error = TRY(load_global(f, K::DuplicateKeyError));
        text = TRY(fstring(K::duplicate_open, as_repr(name), K::duplicate_close));
        Ref exc = TRY(call(error, text.get()));
        raise(exc);
        return f.fail();
    }
    f.line(403);  // result = self.loop.create_task(coro)
    Ref loop = TRY(getattr(self, K::loop));
    f[slot::result] = TRY(call_method(loop, K::create_task, f[slot::coro].get()));
    f.line(404);  // self.tasks[name] = result
    tasks = TRY(getattr(self, K::tasks));
    CHECK(PyObject_SetItem(tasks, name, f[slot::result]));
    Py_RETURN_NONE;
}

// def cancel_task(self, name, /):
PyObject* cancel_task(Frame& f) {
    namespace slot = slots::cancel_task;
    Ref& entry = f[slot::entry];
    f.line(407);  // entry = self.tasks.pop(name, None)
    Ref tasks = TRY(getattr(f[slot::self], K::tasks));
    Ref pop = TRY(getattr(tasks, K::pop));
    entry = TRY(call(pop, f[slot::name].get(), Py_None));
    f.line(408);  // if entry and not entry.done():
    if (!TRUTH(PyObject_IsTrue(entry))) Py_RETURN_NONE;
    Ref done = TRY(call_method(entry, K::done));
    bool finished = TRUTH(PyObject_IsTrue(done));
    done.reset();
    if (finished) Py_RETURN_NONE;
    f.line(409);  // entry.cancel()
    Ref cancelled = TRY(call_method(entry, K::cancel));
    Py_RETURN_NONE;
}

// def wait(self, interval=0.5):
PyObject* wait(Frame& f) {
    namespace slot = slots::wait;
    Ref& self = f[slot::self];
    Ref& seen = f[slot::seen];
    f.line(524);  // seen = getattr(self, "last_listener", None)
    seen = TRY(getattr_default(self, K::last_listener, Py_None));
    for (;;) {
        f.line(527);  // if self.listener and self.listener.done():
        Ref listener = TRY(getattr(self, K::listener));
        bool ended = TRUTH(PyObject_IsTrue(listener));
        if (ended) {
            listener = TRY(getattr(self, K::listener));
            Ref done = TRY(call_method(listener, K::done));
            ended = TRUTH(PyObject_IsTrue(done));
        }
        if (ended) {
            f.line(528);  // self.listener.result()
            listener = TRY(getattr(self, K::listener));
            Ref result = TRY(call_method(listener, K::result));
            Py_RETURN_NONE;
        }
        // A listener that ended has left the attribute (listen()'s finally
        // sets it to None): the future seen before tells how it ended.  One
        // that stop_listener() cancelled did not fail: wait() goes on as
        // without a listener.
        f.line(530);  // if seen is not None and self.listener is not seen and seen.done():
        listener = TRY(getattr(self, K::listener));
        if (seen.get() != Py_None && listener.get() != seen.get()) {
            Ref done = TRY(call_method(seen, K::done));
            if (TRUTH(PyObject_IsTrue(done))) {
                Ref cancelled = TRY(call_method(seen, K::cancelled));
                if (TRUTH(PyObject_IsTrue(cancelled))) {
                    seen = Ref::none();  // if seen.cancelled(): seen = None
                } else {
                    Ref result = TRY(call_method(seen, K::result));  // else: seen.result(); return
                    Py_RETURN_NONE;
                }
            }
        }
        f.line(531);  // seen = self.listener or seen
        if (TRUTH(PyObject_IsTrue(listener))) seen = std::move(listener);
        f.line(532);  // if getattr(self, "closed", False): return
        Ref closed = TRY(getattr_default(self, K::closed, Py_False));
        if (TRUTH(PyObject_IsTrue(closed))) Py_RETURN_NONE;
        // try: time.sleep(interval)
        // except KeyboardInterrupt: self.close(); return
        bool interrupted = false;
        f.line(536);
        CHECK(try_except(f, [&]() -> int {
            f.line(537);
            Ref time = TRY(load_global(f, K::time));
            Ref sleep = TRY(getattr(time, K::sleep));
            Ref slept = TRY(call(sleep, f[slot::interval].get()));
            return 0;
        }, PyExc_KeyboardInterrupt, [&](Handler&) -> int {
            f.line(539);
            Ref closed = TRY(call_method(self, K::close));
            interrupted = true;
            return 0;
        }));
        if (interrupted) Py_RETURN_NONE;
        f.line(525);
        CHECK(f.tick());
    }
}

}  // namespace spruce

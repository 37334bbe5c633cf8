// LoopSession's set-up and loop methods, and the keyed request coroutine
// that synchronous callers reach through run_request_blocking().
#include "nutmeg.hpp"

namespace nutmeg {

using namespace grove;

// def initialize_state(self, port: int = 0, settings: Optional[Dict[str, Any]] = None):
PyObject* initialize_state(Frame& f) {
    namespace slot = slots::initialize_state;
    Ref& self = f[slot::self];
    Ref& settings = f[slot::settings];
    // if settings is None: settings = {}
    if (settings.get() == Py_None) settings = TRY(Ref::steal(PyDict_New()));
    f.line(23);  // self.port = port
    CHECK(setattr(self, K::port, f[slot::port]));
    const int tables[][2] = {{25, K::requests}, {26, K::responses}, {27, K::pending}};
    for (const auto& [line, name] : tables) {
        f.line(line);  // self.<name> = {}
        Ref table = TRY(Ref::steal(PyDict_New()));
        CHECK(setattr(self, name, table));
    }
    f.line(32);  // self.loop = asyncio.new_event_loop()
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref loop = TRY(call_method(asyncio, K::new_event_loop));
    CHECK(setattr(self, K::loop, loop));
    f.line(33);  // self.thread = threading.Thread(target=self.bind_and_run_loop, daemon=True)
    Ref threading = TRY(load_global(f, K::threading));
    Ref thread_class = TRY(getattr(threading, K::Thread));
    Ref target = TRY(getattr(self, K::bind_and_run_loop));
    Ref thread = TRY(call_kw(thread_class, K::thread_keywords, target.get(), Py_True));
    CHECK(setattr(self, K::thread, thread));
    f.line(34);  // self.thread.start()
    thread = TRY(getattr(self, K::thread));
    Ref started = TRY(call_method(thread, K::start));
    f.line(37);  // self.stop_marker = object()
    Ref marker = TRY(call(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    CHECK(setattr(self, K::stop_marker, marker));
    f.line(42);  // self.watcher = asyncio.run_coroutine_threadsafe(self.watch_loop(), self.loop)
    asyncio = TRY(load_global(f, K::asyncio));
    Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    f.line(43);
    Ref watching = TRY(call_method(self, K::watch_loop));
    f.line(44);
    loop = TRY(getattr(self, K::loop));
    f.line(42);
    Ref watcher = TRY(call(run, watching.get(), loop.get()));
    CHECK(setattr(self, K::watcher, watcher));
    const int options[][3] = {{47, K::address, K::address_setting},
                              {48, K::codec, K::codec_setting},
                              {49, K::label, K::label_setting},
                              {50, K::limit, K::limit_setting}};
    for (const auto& [line, name, key] : options) {
        f.line(line);  // self.<name> = settings.get("<key>")
        Ref value = TRY(call_method(settings, K::get, k(key)));
        CHECK(setattr(self, name, value));
    }
    f.line(54);  // self.sequence = 0
    CHECK(setattr(self, K::sequence, shared(S::zero)));
    f.line(55);  // self.close_started = False
    CHECK(setattr(self, K::close_started, Py_False));
    f.line(56);  // self.closed = False
    CHECK(setattr(self, K::closed, Py_False));
    // self.channel = make_channel(kind="session", address=self.address, codec=self.codec,
    //                             limit=self.limit, port=self.port, loop=self.loop)
    f.line(58);
    Ref make = TRY(load_global(f, K::make_channel));
    const int arguments[][2] = {{60, K::address}, {60, K::codec}, {61, K::limit}, {62, K::port}, {63, K::loop}};
    Ref values[5];
    for (int i = 0; i < 5; ++i) {
        f.line(arguments[i][0]);
        values[i] = TRY(getattr(self, arguments[i][1]));
    }
    f.line(58);
    Ref channel = TRY(call_kw(make, K::channel_keywords, k(K::channel_kind), values[0].get(), values[1].get(),
                              values[2].get(), values[3].get(), values[4].get()));
    CHECK(setattr(self, K::channel, channel));
    Py_RETURN_NONE;
}

// def run_initialize_once(self):
PyObject* run_initialize_once(Frame& f) {
    namespace slot = slots::run_initialize_once;
    f.line(68);  // self.close()
    Ref done = TRY(call_method(f[slot::self], K::close));
    Py_RETURN_NONE;
}

// def forward(self, value):
PyObject* forward_to_channel(Frame& f) {
    namespace slot = slots::forward_to_channel;
    f.line(73);  // self.channel.forward(value)
    Ref channel = TRY(getattr(f[slot::self], K::channel));
    Ref done = TRY(call_method(channel, K::forward, f[slot::value].get()));
    Py_RETURN_NONE;
}

// def bind_and_run_loop(self):
PyObject* bind_and_run_loop(Frame& f) {
    namespace slot = slots::bind_and_run_loop;
    Ref& self = f[slot::self];
    f.line(80);  // asyncio.set_event_loop(self.loop)
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref bind = TRY(getattr(asyncio, K::set_event_loop));
    Ref loop = TRY(getattr(self, K::loop));
    Ref bound = TRY(call(bind, loop.get()));
    f.line(81);  // self.queue = asyncio.Queue()
    asyncio = TRY(load_global(f, K::asyncio));
    Ref queue = TRY(call_method(asyncio, K::Queue));
    CHECK(setattr(self, K::queue, queue));
    f.line(83);  // self.loop.run_forever()
    loop = TRY(getattr(self, K::loop));
    Ref ran = TRY(call_method(loop, K::run_forever));
    // A session closed while its loop ran had the loop stopped, which only
    // this thread can then close: on the loop's own thread close() could
    // not, and a caller on another thread may have stopped waiting.
    //     if getattr(self, "closed", False) and not self.loop.is_closed():
    //         try: <what is left run out, the loop closed, as close() does>
    //         except Exception: pass
    f.line(84);
    Ref closed = TRY(getattr_default(self, K::closed, Py_False));
    if (!TRUTH(PyObject_IsTrue(closed))) Py_RETURN_NONE;
    loop = TRY(getattr(self, K::loop));
    Ref is_closed = TRY(call_method(loop, K::is_closed));
    if (TRUTH(PyObject_IsTrue(is_closed))) Py_RETURN_NONE;
    f.line(86);
    asyncio = TRY(load_global(f, K::asyncio));
    Ref task;
    CHECK(end_loop(f, 85, asyncio, loop, task, {86, 86, 86, 86, 86, 86}));
    Py_RETURN_NONE;
}

// def run_request_blocking(self, target, keys, **options):
PyObject* run_request_blocking(Frame& f) {
    namespace slot = slots::run_request_blocking;
    Ref& self = f[slot::self];
    // On the loop's own thread the wait below would never end: the loop
    // could not run the request while this call holds its thread.
    //     if threading.current_thread() is self.thread: raise RuntimeError(...)
    f.line(89);
    Ref threading = TRY(load_global(f, K::threading));
    Ref current = TRY(call_method(threading, K::current_thread));
    Ref thread = TRY(getattr(self, K::thread));
    if (current.get() == thread.get()) {
        Ref error = TRY(call(PyExc_RuntimeError, k(K::on_loop_thread_message)));
        raise(error);
        return f.fail();
    }
    f.line(90);  // coro = self.await_keyed_request(target, keys, **options)
    Ref request = TRY(getattr(self, K::await_keyed_request));
    Ref args = TRY(tuple_of(f[slot::target].get(), f[slot::keys].get()));
    f[slot::coro] = TRY(call_star_star(request, args, f[slot::options]));
    f.line(91);  // future = asyncio.run_coroutine_threadsafe(coro, self.loop)
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    Ref loop = TRY(getattr(self, K::loop));
    f[slot::future] = TRY(call(run, f[slot::coro].get(), loop.get()));
    f.line(92);  // return future.result()
    return TRY(call_method(f[slot::future], K::result)).release();
}

namespace {

// The done callback that gives an earlier request filed under the same key
// the outcome of the later one, which replaced it in the pending table:
// both requests wait for the one answer the watcher gives for that key.
PyObject* relay_outcome(PyObject* earlier, PyObject* later) {
    Ref done = call_method(earlier, K::done);
    if (!done) return nullptr;
    int finished = PyObject_IsTrue(done);
    if (finished != 0) return finished < 0 ? nullptr : Py_NewRef(Py_None);
    Ref cancelled = call_method(later, K::cancelled);
    int was_cancelled = cancelled ? PyObject_IsTrue(cancelled) : -1;
    if (was_cancelled < 0) return nullptr;
    if (was_cancelled) return call_method(earlier, K::cancel).release();
    Ref error = call_method(later, K::exception);
    if (!error) return nullptr;
    if (error.get() != Py_None) return call_method(earlier, K::set_exception, error.get()).release();
    Ref result = call_method(later, K::result);
    return result ? call_method(earlier, K::set_result, result.get()).release() : nullptr;
}

PyMethodDef relay_outcome_def = {"relay_outcome", relay_outcome, METH_O, nullptr};

// self.pending[key] = pending, where an earlier request still waiting under
// the key gets the later one's outcome too (instead of waiting for ever).
int file_pending(PyObject* table, PyObject* key, PyObject* pending) {
    Ref earlier = call_method(table, K::get, key);
    if (!earlier || PyObject_SetItem(table, key, pending) < 0) return -1;
    if (earlier.get() == Py_None || earlier.get() == pending) return 0;
    Ref done = call_method(earlier, K::done);
    int finished = done ? PyObject_IsTrue(done) : -1;
    if (finished != 0) return finished;
    Ref relay = Ref::steal(PyCFunction_New(&relay_outcome_def, earlier));
    if (!relay) return -1;
    Ref added = Ref::steal(PyObject_CallMethodOneArg(pending, shared(S::add_done_callback), relay.get()));
    return added ? 0 : -1;
}

}  // namespace

// async def await_keyed_request(self, target, keys, **options):
Body await_keyed_request(Frame& f) {
    namespace slot = slots::await_keyed_request;
    for (int cell : {slot::self, slot::target, slot::keys, slot::options}) f[cell] = CO_TRY(new_cell(f[cell]));
    auto cell = [&](int index, int name) { return load_cell(f[index], name, CellKind::own); };
    {
        f.line(99);  // if getattr(self, "closed", False):
        Ref self = CO_TRY(cell(slot::self, K::self));
        Ref closed = CO_TRY(getattr_default(self, K::closed, Py_False));
        if (CO_TRUTH(PyObject_IsTrue(closed))) {
            f.line(100);  // raise RuntimeError("The loop session is closed; ...")
            Ref error = CO_TRY(call(PyExc_RuntimeError, k(K::closed_message)));
            raise(error);
            co_return f.fail();
        }
        f.line(101);  // pending = self.loop.create_future()
        Ref loop = CO_TRY(getattr(self, K::loop));
        f[slot::pending] = CO_TRY(call_method(loop, K::create_future));
        f.line(102);  // batched = isinstance(keys, (list, tuple))
        Ref keys = CO_TRY(cell(slot::keys, K::keys));
        bool batched = CO_TRUTH(isinstance(keys, k(K::sequence_types)));
        f[slot::batched] = Ref::boolean(batched);
        f.line(103);  // count = len(keys) if batched else 1
        if (batched) {
            Py_ssize_t n = PyObject_Size(keys);
            if (n < 0) co_return f.fail();
            f[slot::count] = CO_TRY(Ref::steal(PyLong_FromSsize_t(n)));
        } else {
            f[slot::count] = Ref::borrow(shared(S::one));
        }
        f.line(104);  // key = (target, keys[0]) if batched and count else (target, keys)
        Ref target = CO_TRY(cell(slot::target, K::target));
        bool first_only = batched && CO_TRUTH(PyObject_IsTrue(f[slot::count]));
        if (first_only) {
            Ref first = CO_TRY(Ref::steal(PyObject_GetItem(keys, shared(S::zero))));
            f[slot::key] = CO_TRY(tuple_of(target.get(), first.get()));
        } else {
            f[slot::key] = CO_TRY(tuple_of(target.get(), keys.get()));
        }
        Ref options = CO_TRY(cell(slot::options, K::options));
        const int entries[][2] = {{105, K::batched}, {106, K::keys}, {107, K::target}, {108, K::key}};
        PyObject* values[] = {f[slot::batched], keys, target, f[slot::key]};
        for (int i = 0; i < 4; ++i) {
            f.line(entries[i][0]);  // options["<entry>"] = <value>
            CO_CHECK(PyObject_SetItem(options, k(entries[i][1]), values[i]));
        }
        f.line(109);  // self.pending[key] = pending
        Ref table = CO_TRY(getattr(self, K::pending));
        CO_CHECK(file_pending(table, f[slot::key], f[slot::pending]));
    }
    f.line(110);  // try:
    f.line(111);  // await self.queue.put(options)
    Ref sending;
    {
        Ref self = cell(slot::self, K::self);
        Ref queue = self ? getattr(self, K::queue) : Ref();
        Ref put = queue ? getattr(queue, K::put) : Ref();
        Ref options = put ? cell(slot::options, K::options) : Ref();
        if (options) sending = call(put, options.get());
    }
    Ref sent;
    if (sending) sent = co_await await_(f, std::move(sending));
    if (sent) {
        sent.reset();
        f.line(112);  // return await pending
        Ref result = co_await await_(f, f[slot::pending].get());
        if (result) co_return result;
    }
    CO_CHECK(except_(f, [&](Handler& h) -> int {
        f.line(113);  // except Exception as error:
        if (!h.matches(PyExc_Exception)) return h.reraise();
        h.bind(f[slot::error]);
        f.line(114);  // if not pending.done():
        Ref done = TRY(call_method(f[slot::pending], K::done));
        if (!TRUTH(PyObject_IsTrue(done))) {
            f.line(115);  // pending.set_exception(error)
            Ref set = TRY(call_method(f[slot::pending], K::set_exception, f[slot::error].get()));
        }
        f.line(116);  // raise error
        raise(f[slot::error]);
        return f.fail();
    }));
    co_return Failure{};
}

}  // namespace nutmeg

// ClientRunner's set-up, its runner run_sync() and the methods that reach
// the client through it: registration, forwarded calls, configuration.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace rowan {

using namespace grove;

namespace {

// Whether `loop` runs on this thread: the running loop is loop.
int running_here(const Frame& f, PyObject* loop) {
    Ref asyncio = load_global(f, K::asyncio);
    if (!asyncio) return -1;
    Ref running = running_loop_or_none(asyncio);
    if (!running) return -1;
    return running.get() == loop ? 1 : 0;
}

}  // namespace

// def __init__(self, name, source, target, scope, fallback, *, options=None, loop=None):
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    f[slot::self] = TRY(new_cell(f[slot::self]));
    Ref self = TRY(load_cell(f[slot::self], K::self, CellKind::own));
    const int given[][3] = {{67, K::name, slot::name},
                            {68, K::source, slot::source},
                            {69, K::target, slot::target},
                            {70, K::scope, slot::scope},
                            {71, K::fallback, slot::fallback}};
    for (const auto& [line, name, local] : given) {
        f.line(line);  // self.<name> = <name>
        CHECK(setattr(self, name, f[local]));
    }
    f.line(73);  // self.registered = set()
    Ref registered = TRY(Ref::steal(PySet_New(nullptr)));
    CHECK(setattr(self, K::registered, registered));
    f.line(74);  // self.closed = False
    CHECK(setattr(self, K::closed, Py_False));
    PyObject* loop = f[slot::loop];
    f.line(76);  // owned = True if loop is None else not isinstance(loop, asyncio.AbstractEventLoop)
    bool owned = loop == Py_None;
    if (!owned) {
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref loop_class = TRY(getattr(asyncio, K::AbstractEventLoop));
        owned = !TRUTH(isinstance(loop, loop_class));
    }
    f[slot::owned] = Ref::boolean(owned);
    f.line(77);  // self.loop = loop if loop else asyncio.new_event_loop()
    if (TRUTH(PyObject_IsTrue(loop))) {
        CHECK(setattr(self, K::loop, loop));
    } else {
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref made = TRY(call_method(asyncio, K::new_event_loop));
        CHECK(setattr(self, K::loop, made));
    }
    f.line(78);  // self.owns_loop = owned
    CHECK(setattr(self, K::owns_loop, f[slot::owned]));
    f.line(80);  // self.options = options if options else ClientOptions(timeout=self.timeout)
    if (TRUTH(PyObject_IsTrue(f[slot::options]))) {
        CHECK(setattr(self, K::options, f[slot::options]));
    } else {
        Ref options_class = TRY(load_global(f, K::ClientOptions));
        Ref timeout = TRY(getattr(self, K::timeout));
        Ref options = TRY(call_kw(options_class, K::timeout_keyword, timeout.get()));
        CHECK(setattr(self, K::options, options));
    }
    f.line(81);  // self.session = None
    CHECK(setattr(self, K::session, Py_None));
    f.line(84);  // async def on_start(): ...
    Ref closure = TRY(tuple_of(f[slot::self].get()));
    f[slot::on_start] = TRY(make_function(f, codes::on_start,
                                          {.annotations = k(K::on_start_annotations), .closure = closure}));
    // self.client = Client(name="runner", on_start=on_start, options=self.options, loop=self.loop)
    f.line(94);
    Ref client_class = TRY(load_global(f, K::Client));
    f.line(97);
    Ref options = TRY(getattr(self, K::options));
    f.line(98);
    Ref own_loop = TRY(getattr(self, K::loop));
    f.line(94);
    Ref client = TRY(call_kw(client_class, K::client_keywords, k(K::runner_kind), f[slot::on_start].get(),
                             options.get(), own_loop.get()));
    CHECK(setattr(self, K::client, client));
    f.line(101);  // self.started = self.run_sync(self.client.start(), timeout=self.timeout)
    Ref run = TRY(getattr(self, K::run_sync));
    client = TRY(getattr(self, K::client));
    Ref starting = TRY(call_method(client, K::start));
    Ref timeout = TRY(getattr(self, K::timeout));
    Ref started = TRY(call_kw(run, K::timeout_keyword, starting.get(), timeout.get()));
    CHECK(setattr(self, K::started, started));
    f.line(102);  // self.session = self.client.session
    client = TRY(getattr(self, K::client));
    Ref session = TRY(getattr(client, K::client_session));
    CHECK(setattr(self, K::session, session));
    Py_RETURN_NONE;
}

// async def on_start():
//     session = await open_session(self.source, self.target)
//     for element in list(self.registered):
//         await register_element(session, self.scope, element)
//     return session
Body on_start(Frame& f) {
    namespace slot = slots::on_start;
    auto self_of = [&] { return load_cell(f[slot::self], K::self, CellKind::free); };
    Ref opening;
    {
        f.line(85);
        Ref open = CO_TRY(load_global(f, K::open_session));
        f.line(86);
        Ref self = CO_TRY(self_of());
        Ref source = CO_TRY(getattr(self, K::source));
        f.line(87);
        Ref target = CO_TRY(getattr(self, K::target));
        f.line(85);
        opening = CO_TRY(call(open, source.get(), target.get()));
    }
    f[slot::session] = co_await await_(f, std::move(opening));
    if (!f[slot::session]) co_return f.fail();
    f.line(90);
    GcRef it(f);
    {
        PyObject* list = CO_TRY(builtin_only(f, K::list_name));
        Ref self = CO_TRY(self_of());
        Ref registered = CO_TRY(getattr(self, K::registered));
        Ref elements = CO_TRY(call(list, registered.get()));
        it = CO_TRY(iterate(elements));
    }
    for (;;) {
        f.line(90);
        if (!CO_TRUTH(next(it, f[slot::element]))) break;
        Ref registering;
        {
            f.line(91);  // await register_element(session, self.scope, element)
            Ref register_ = CO_TRY(load_global(f, K::register_element));
            Ref self = CO_TRY(self_of());
            Ref scope = CO_TRY(getattr(self, K::scope));
            registering = CO_TRY(call(register_, f[slot::session].get(), scope.get(), f[slot::element].get()));
        }
        Ref registered = co_await await_(f, std::move(registering));
        if (!registered) co_return f.fail();
        registered.reset();
        f.line(90);
        CO_CHECK(f.tick());
    }
    f.line(92);  // return session
    co_return f[slot::session].copy();
}

// def run_sync(self, value, *, timeout=<ClientRunner.timeout>):
PyObject* run_sync(Frame& f) {
    namespace slot = slots::run_sync;
    Ref& self = f[slot::self];
    f.line(105);  // if self.loop.is_running():
    Ref loop = TRY(getattr(self, K::loop));
    Ref running = TRY(call_method(loop, K::is_running));
    if (TRUTH(PyObject_IsTrue(running))) {
        // return asyncio.run_coroutine_threadsafe(value, self.loop).result(timeout)
        f.line(106);
        // On the loop's own thread the wait would hold the loop that is to
        // run the value: it could only end at the limit, or never.
        loop = TRY(getattr(self, K::loop));
        if (TRUTH(running_here(f, loop))) {
            Ref error = TRY(call(PyExc_RuntimeError, k(K::on_loop_thread_message)));
            raise(error);
            return f.fail();
        }
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref hand_over = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
        loop = TRY(getattr(self, K::loop));
        Ref future = TRY(call(hand_over, f[slot::value].get(), loop.get()));
        // What timed out is cancelled, as wait_for cancels it on an idle
        // loop: left to run, it would still complete behind its caller.
        //     except TimeoutError:
        //         if future.cancel(): raise
        //         return future.result()   (it ended meanwhile)
        Ref result = call_method(future, K::result, f[slot::timeout].get());
        if (result) return result.release();
        CHECK(except_(f, PyExc_TimeoutError, [&](Handler& h) -> int {
            Ref cancelled = TRY(call_method(future, K::cancel));
            if (TRUTH(PyObject_IsTrue(cancelled))) return h.reraise();
            result = TRY(call_method(future, K::result));
            return 0;
        }));
        return result.release();
    }
    f.line(107);  // return self.loop.run_until_complete(asyncio.wait_for(value, timeout))
    loop = TRY(getattr(self, K::loop));
    Ref run = TRY(getattr(loop, K::run_until_complete));
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref wait_for = TRY(getattr(asyncio, K::wait_for));
    Ref waiting = TRY(call(wait_for, f[slot::value].get(), f[slot::timeout].get()));
    return TRY(call(run, waiting.get())).release();
}

// @handle_errors(error_factory=OperationFailedError, message=...)
// def register(self, element):
PyObject* register_method(Frame& f) {
    namespace slot = slots::register_method;
    for (int cell : {slot::self, slot::element}) f[cell] = TRY(new_cell(f[cell]));
    Ref self = TRY(load_cell(f[slot::self], K::self, CellKind::own));
    Ref element = TRY(load_cell(f[slot::element], K::element, CellKind::own));
    f.line(116);  // if element in self.registered: return
    Ref registered = TRY(getattr(self, K::registered));
    if (TRUTH(PySequence_Contains(registered, element))) Py_RETURN_NONE;
    f.line(118);  // self.registered.add(element)
    registered = TRY(getattr(self, K::registered));
    Ref added = TRY(call_method(registered, K::add, element.get()));
    f.line(120);  // async def register_with(session): ...
    Ref closure = TRY(tuple_of(f[slot::element].get(), f[slot::self].get()));
    f[slot::register_with] = TRY(make_function(f, codes::register_with,
                                               {.annotations = k(K::register_with_annotations), .closure = closure}));
    // self.run_sync(self.client.run(register_with), timeout=self.timeout)
    // An element whose registration failed leaves the set again, so that a
    // later call registers it anew.
    f.line(123);
    CHECK(try_except(f, [&]() -> int {
        Ref run = TRY(getattr(self, K::run_sync));
        Ref client = TRY(getattr(self, K::client));
        Ref running = TRY(call_method(client, K::run, f[slot::register_with].get()));
        Ref timeout = TRY(getattr(self, K::timeout));
        Ref done = TRY(call_kw(run, K::timeout_keyword, running.get(), timeout.get()));
        return 0;
    }, [&](Handler& h) -> int {
        Ref set = TRY(getattr(self, K::registered));
        Ref discarded = TRY(call_method(set, K::discard, element.get()));
        return h.reraise();
    }));
    Py_RETURN_NONE;
}

// async def register_with(session):
//     return await register_element(session, self.scope, element)
Body register_with(Frame& f) {
    namespace slot = slots::register_with;
    Ref registering;
    {
        f.line(121);
        Ref register_ = CO_TRY(load_global(f, K::register_element));
        Ref self = CO_TRY(load_cell(f[slot::self], K::self, CellKind::free));
        Ref scope = CO_TRY(getattr(self, K::scope));
        Ref element = CO_TRY(load_cell(f[slot::element], K::element, CellKind::free));
        registering = CO_TRY(call(register_, f[slot::session].get(), scope.get(), element.get()));
    }
    Ref result = co_await await_(f, std::move(registering));
    if (!result) co_return f.fail();
    co_return result;
}

// async def call(self, *args, **kwargs):
//     if self.client.closed:
//         return
//     await self.client.call(*args, **kwargs)
Body forward_call(Frame& f) {
    namespace slot = slots::call;
    Ref calling;
    {
        f.line(126);
        Ref client = CO_TRY(getattr(f[slot::self], K::client));
        Ref closed = CO_TRY(getattr(client, K::client_closed));
        if (CO_TRUTH(PyObject_IsTrue(closed))) co_return Ref::none();
        f.line(127);
        client = CO_TRY(getattr(f[slot::self], K::client));
        Ref method = CO_TRY(getattr(client, K::call));
        calling = CO_TRY(call_star_star(method, f[slot::args], f[slot::kwargs]));
    }
    Ref done = co_await await_(f, std::move(calling));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

// @handle_errors(error_factory=CallbackFailedError, on_failure=call)
// def configure(self, value):
//     return self.run_sync(self.client.configure(value), timeout=self.options.limit)
PyObject* configure(Frame& f) {
    namespace slot = slots::configure;
    Ref& self = f[slot::self];
    f.line(131);
    Ref run = TRY(getattr(self, K::run_sync));
    Ref client = TRY(getattr(self, K::client));
    Ref configuring = TRY(call_method(client, K::configure, f[slot::value].get()));
    Ref options = TRY(getattr(self, K::options));
    Ref limit = TRY(getattr(options, K::limit));
    return TRY(call_kw(run, K::timeout_keyword, configuring.get(), limit.get())).release();
}

// @handle_errors(error_factory=CallbackFailedError, on_failure=call)
// async def configure_async(self, value):
//     return await self.client.configure(value)
Body configure_async(Frame& f) {
    namespace slot = slots::configure_async;
    Ref configuring;
    {
        f.line(135);
        Ref client = CO_TRY(getattr(f[slot::self], K::client));
        configuring = CO_TRY(call_method(client, K::configure, f[slot::value].get()));
    }
    Ref result = co_await await_(f, std::move(configuring));
    if (!result) co_return f.fail();
    co_return result;
}

// def release(self, reason=None, detail=None, origin=None):
//     self.close()
PyObject* release(Frame& f) {
    namespace slot = slots::release;
    f.line(139);
    Ref done = TRY(call_method(f[slot::self], K::close));
    Py_RETURN_NONE;
}

}  // namespace rowan

// HandleSession's set-up, its is_closed property, the coroutines that open
// the handle when there is none, close it and forward a report, and the
// call path: every operation on the handle is a callable that gets the
// current handle, run by call_with_retry.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace dogwood {

using namespace grove;

// def __init__(self, *, name="session", opener=None, policy=None, stop_event=None) -> None:
PyObject* session_init(Frame& f) {
    namespace slot = slots::session_init;
    Ref& self = f[slot::self];
    f.line(187);  // self.name = name
    CHECK(setattr(self, K::name, f[slot::name]));
    f.line(188);  // self.opener = opener
    CHECK(setattr(self, K::opener, f[slot::opener]));
    f.line(189);  // self.policy = policy if policy else BackoffPolicy()
    Ref policy;
    if (TRUTH(PyObject_IsTrue(f[slot::policy]))) {
        policy = f[slot::policy].copy();
    } else {
        Ref cls = TRY(load_global(f, K::BackoffPolicy));
        policy = TRY(call(cls));
    }
    CHECK(setattr(self, K::policy, policy));
    f.line(191);  // self._handle = None
    CHECK(setattr(self, K::handle, Py_None));
    f.line(192);  // self._reporter = None
    CHECK(setattr(self, K::reporter, Py_None));
    f.line(194);  // self._reopen_lock = asyncio.Lock()
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref lock = TRY(call_method(asyncio, K::Lock));
    CHECK(setattr(self, K::reopen_lock, lock));
    f.line(195);  // self._sequence = 0
    CHECK(setattr(self, K::sequence, shared(S::zero)));
    f.line(196);  // self.stop_event = stop_event if stop_event else asyncio.Event()
    Ref event;
    if (TRUTH(PyObject_IsTrue(f[slot::stop_event]))) {
        event = f[slot::stop_event].copy();
    } else {
        asyncio = TRY(load_global(f, K::asyncio));
        event = TRY(call_method(asyncio, K::Event));
    }
    CHECK(setattr(self, K::stop_event, event));
    Py_RETURN_NONE;
}

// @property
// def is_closed(self) -> bool:
//     return True if self._handle is None else getattr(self._handle, "is_closed", True)
PyObject* session_is_closed(Frame& f) {
    namespace slot = slots::session_is_closed;
    f.line(204);
    Ref handle = TRY(getattr(f[slot::self], K::handle));
    if (handle.get() == Py_None) Py_RETURN_TRUE;
    handle = TRY(getattr(f[slot::self], K::handle));
    return TRY(getattr_default(handle, K::is_closed, Py_True)).release();
}

// async def open_if_absent(self) -> None:
Body open_if_absent(Frame& f) {
    namespace slot = slots::open_if_absent;
    f.line(208);  // if self._handle is None:
    {
        Ref handle = CO_TRY(getattr(f[slot::self], K::handle));
        if (handle.get() != Py_None) co_return Ref::none();
    }
    f.line(209);  // await self.open_handle(initial=True)
    PyObject* initial = PyTuple_GET_ITEM(k(K::first_open_values), 0);
    Ref opened = co_await await_(f, call_method_kw(f[slot::self], K::open_handle, K::first_open_keywords, initial));
    if (!opened) co_return f.fail();
    co_return Ref::none();
}

// async def close(self) -> None:
//     if self._handle is None: return
//     try:
//         if (close := getattr(self._handle, "close", None)) is not None: await close()
//     finally:
//         self._handle = None
// A handle without a close method is dropped without a call.
Body close(Frame& f) {
    namespace slot = slots::close;
    Ref& self = f[slot::self];
    f.line(212);
    {
        Ref handle = CO_TRY(getattr(self, K::handle));
        if (handle.get() == Py_None) co_return Ref::none();
    }
    f.line(213);
    f.line(214);
    Ref closed;  // what the close gave, or None when there is no close to call; empty: it failed
    {
        Ref handle = getattr(self, K::handle);
        Ref method = handle ? getattr_default(handle, K::close, Py_None) : Ref();
        handle.reset();
        if (method && method.get() == Py_None) {
            closed = std::move(method);
        } else if (method) {
            Ref closing = call(method);
            method.reset();
            if (closing) closed = co_await await_(f, std::move(closing));
        }
    }
    if (!closed) {
        f.fail();
        Handler h;
        f.line(216);
        CO_CHECK(setattr(self, K::handle, Py_None));
        co_return h.reraise();
    }
    f.line(216);
    CO_CHECK(setattr(self, K::handle, Py_None));
    co_return Ref::none();
}

// async def report_event(self, category, action, message=None, *, level="info") -> None:
Body report_event(Frame& f) {
    namespace slot = slots::report_event;
    Ref& self = f[slot::self];
    f.line(221);  // if getattr(self, "_reporter", None) is None: return
    {
        Ref reporter = CO_TRY(getattr_default(self, K::reporter, Py_None));
        if (reporter.get() == Py_None) co_return Ref::none();
    }
    f.line(224);  // await self._reporter.report(category, action, message, level=level)
    Ref awaitable;
    {
        Ref reporter = CO_TRY(getattr(self, K::reporter));
        awaitable = CO_TRY(call_method_kw(reporter, K::report, K::level_keyword, f[slot::category].get(),
                                          f[slot::action].get(), f[slot::message].get(), f[slot::level].get()));
    }
    Ref reported = co_await await_(f, std::move(awaitable));
    if (!reported) co_return f.fail();
    co_return Ref::none();
}

// async def run_in_handle(self, request: dict) -> Any:
Body run_in_handle(Frame& f) {
    namespace slot = slots::run_in_handle;
    f[slot::call_step] = CO_TRY(new_cell());
    f.line(227);  // async def call_step(handle, request): ...
    {
        Ref step = CO_TRY(make_function(f, codes::call_step, {.annotations = k(K::call_step_annotations)}));
        PyCell_Set(f[slot::call_step], step);
    }
    f.line(231);  // wrapped_inner_call = lambda handle, request, timeout: ...
    {
        Ref closure = CO_TRY(tuple_of(f[slot::call_step].get()));
        f[slot::wrapped_inner_call] = CO_TRY(make_function(f, codes::wrapped_inner_call, {.closure = closure}));
    }
    f.line(232);  // return await self.call_with_retry(wrapped_inner_call, request=request,
                  //                                   timeout=RETRY_SETTINGS.default_timeout)
    Ref awaitable;
    {
        Ref retry = CO_TRY(getattr(f[slot::self], K::call_with_retry));
        Ref settings = CO_TRY(load_global(f, K::RETRY_SETTINGS));
        Ref timeout = CO_TRY(getattr(settings, K::default_timeout));
        awaitable = CO_TRY(call_kw(retry, K::run_keywords, f[slot::wrapped_inner_call].get(), f[slot::request].get(),
                                   timeout.get()));
    }
    Ref result = co_await await_(f, std::move(awaitable));
    if (!result) co_return f.fail();
    co_return std::move(result);
}

//     async def call_step(handle, request):
Body call_step(Frame& f) {
    namespace slot = slots::call_step;
    f.line(228);  // await handle.invoke(request=request)
    Ref invoked =
        co_await await_(f, call_method_kw(f[slot::handle], K::invoke, K::request_keyword, f[slot::request].get()));
    if (!invoked) co_return f.fail();
    f.line(229);  // return await handle.finish()
    Ref result = co_await await_(f, call_method(f[slot::handle], K::finish));
    if (!result) co_return f.fail();
    co_return std::move(result);
}

//     lambda handle, request, timeout: asyncio.wait_for(call_step(handle, request), timeout=timeout)
PyObject* wrapped_inner_call(Frame& f) {
    namespace slot = slots::wrapped_inner_call;
    f.line(231);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref wait_for = TRY(getattr(asyncio, K::wait_for));
    Ref step = TRY(load_cell(f[slot::call_step], K::call_step, CellKind::free));
    Ref stepping = TRY(call(step, f[slot::handle].get(), f[slot::request].get()));
    return TRY(call_kw(wait_for, K::timeout_names, stepping.get(), f[slot::timeout].get())).release();
}

// async def invoke(self, request: dict) -> Any:
Body invoke(Frame& f) {
    namespace slot = slots::invoke;
    Ref& self = f[slot::self];
    f.line(236);  // request["sequence"] = self._sequence
    {
        Ref sequence = CO_TRY(getattr(self, K::sequence));
        CO_CHECK(PyObject_SetItem(f[slot::request], k(K::sequence_key), sequence));
    }
    f.line(237);  // self._sequence += 1
    {
        Ref sequence = CO_TRY(getattr(self, K::sequence));
        sequence = CO_TRY(add_inplace(sequence, shared(S::one)));
        CO_CHECK(setattr(self, K::sequence, sequence));
    }
    f.line(238);  // invoke_on_handle = lambda handle, request: handle.invoke(request)
    f[slot::invoke_on_handle] = CO_TRY(make_function(f, codes::invoke_on_handle));
    f.line(239);  // return await self.call_with_retry(invoke_on_handle, request=request)
    Ref result = co_await await_(f, call_method_kw(self, K::call_with_retry, K::request_keyword,
                                                   f[slot::invoke_on_handle].get(), f[slot::request].get()));
    if (!result) co_return f.fail();
    co_return std::move(result);
}

//     lambda handle, request: handle.invoke(request)
PyObject* invoke_on_handle(Frame& f) {
    namespace slot = slots::invoke_on_handle;
    f.line(238);
    return TRY(call_method(f[slot::handle], K::invoke, f[slot::request].get())).release();
}

// async def finish(self, *, timeout=None) -> Any:
Body finish(Frame& f) {
    namespace slot = slots::finish;
    f[slot::timeout] = CO_TRY(new_cell(f[slot::timeout]));
    {
        // finish_on_handle = lambda handle: asyncio.wait_for(handle.finish(), timeout=timeout)
        Ref closure = CO_TRY(tuple_of(f[slot::timeout].get()));
        f[slot::finish_on_handle] = CO_TRY(make_function(f, codes::finish_on_handle, {.closure = closure}));
    }
    f.line(244);  // return await self.call_with_retry(finish_on_handle)
    Ref result = co_await await_(f, call_method(f[slot::self], K::call_with_retry, f[slot::finish_on_handle].get()));
    if (!result) co_return f.fail();
    co_return std::move(result);
}

//     lambda handle: asyncio.wait_for(handle.finish(), timeout=timeout)
PyObject* finish_on_handle(Frame& f) {
    namespace slot = slots::finish_on_handle;
    f.line(243);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref wait_for = TRY(getattr(asyncio, K::wait_for));
    Ref finishing = TRY(call_method(f[slot::handle], K::finish));
    Ref timeout = TRY(load_cell(f[slot::timeout], K::timeout, CellKind::free));
    return TRY(call_kw(wait_for, K::timeout_names, finishing.get(), timeout.get())).release();
}

namespace {

// func(handle, *args, **kwargs) of call_with_retry.
Ref call_on_handle(Frame& f) {
    namespace slot = slots::call_with_retry;
    PyObject* args = f[slot::args];
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Ref joined = Ref::steal(PyTuple_New(n + 1));
    if (!joined) return {};
    PyTuple_SET_ITEM(joined.get(), 0, Py_NewRef(f[slot::handle].get()));
    // no periodic check: the call's arguments
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(joined.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return call_star_star(f[slot::func], joined, f[slot::kwargs]);
}

// The failures a retry may heal: asyncio.TimeoutError, ConnectionError and
// RuntimeError, except NotImplementedError and RecursionError (both
// RuntimeErrors that no retry heals).  1, 0, or -1 when the lookup failed.
int retried(const Frame& f, const CoHandler& h) {
    Ref asyncio = load_global(f, K::asyncio);
    if (!asyncio) return -1;
    Ref timeout_error = getattr(asyncio, K::TimeoutError);
    if (!timeout_error) return -1;
    Ref caught = tuple_of(timeout_error.get(), PyExc_ConnectionError, PyExc_RuntimeError);
    if (!caught) return -1;
    int matched = h.match(caught);
    if (matched <= 0) return matched;
    return !h.matches(PyExc_NotImplementedError) && !h.matches(PyExc_RecursionError);
}

}  // namespace

// async def call_with_retry(self, func, *args, **kwargs) -> Any:
//     attempt = 0
//     while True:
//         attempt += 1
//         try:
//             handle = await self.ensure_handle()
//             return await func(handle, *args, **kwargs)
//         except (asyncio.TimeoutError, ConnectionError, RuntimeError) as error:
//             await self.handle_failure(error, attempt)
Body call_with_retry(Frame& f) {
    namespace slot = slots::call_with_retry;
    Ref& attempt = f[slot::attempt];
    attempt = Ref::borrow(shared(S::zero));
    for (bool first = true;; first = false) {
        f.line(255);
        if (!first) CO_CHECK(f.tick());
        f.line(256);
        attempt = CO_TRY(add_inplace(attempt, shared(S::one)));
        f.line(257);
        f.line(258);
        Ref handle = co_await await_(f, call_method(f[slot::self], K::ensure_handle));
        if (handle) {
            f[slot::handle] = std::move(handle);
            f.line(259);
            Ref result = co_await await_(f, call_on_handle(f));
            if (result) co_return std::move(result);
        }
        f.fail();
        CoHandler h(f);
        f.line(260);
        if (!CO_TRUTH(retried(f, h))) co_return h.reraise();
        h.bind(f[slot::error]);
        f.line(261);
        Ref handled = co_await await_(f, call_method(f[slot::self], K::handle_failure, f[slot::error].get(),
                                                            attempt.get()));
        if (!handled) co_return f.fail();
    }
}

}  // namespace dogwood

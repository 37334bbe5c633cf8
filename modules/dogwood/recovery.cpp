// How a HandleSession gets, opens and reopens its handle: ensure_handle
// reopens a closed handle under the session's lock, open_handle opens it
// in a counted retry loop, and handle_failure decides after a failed call
// between giving up and waiting, closing and reopening.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace dogwood {

using namespace grove;

namespace {

// self.report_event(<category>, <action>, message=<message>)
Ref report(PyObject* self, int report_args, PyObject* message) {
    PyObject* args = k(report_args);
    return call_method_kw(self, K::report_event, K::message_keyword, PyTuple_GET_ITEM(args, 0),
                          PyTuple_GET_ITEM(args, 1), message);
}

// attempt >= self.policy.max_attempts
int limit_reached(PyObject* self, PyObject* attempt) {
    Ref policy = getattr(self, K::policy);
    if (!policy) return -1;
    Ref limit = getattr(policy, K::max_attempts);
    if (!limit) return -1;
    return compare(attempt, limit, Py_GE);
}

// The report of a failed opening (the lines of its call and of its
// message):
//     self.report_event(<category>, <action>, message=f"{label}<middle>{attempt}<before_error>{type(error).__name__}")
// The error's own text stays out of reports: it may carry what the
// connection was opened with.
Ref opening_report(Frame& f, int call_line, int message_line, int report_args, int middle, int before_error) {
    namespace slot = slots::open_handle;
    f.line(message_line);
    Ref error_type = TRY(type_name(f[slot::error]));
    Ref message = TRY(fstring(f[slot::label], middle, f[slot::attempt], before_error, error_type));
    f.line(call_line);
    return TRY(report(f[slot::self], report_args, message));
}

// asyncio.sleep(delay)
Ref sleep(const Frame& f, PyObject* delay) {
    Ref asyncio = load_global(f, K::asyncio);
    return asyncio ? call_method(asyncio, K::sleep, delay) : Ref();
}

}  // namespace

// async def ensure_handle(self) -> None:
Body ensure_handle(Frame& f) {
    namespace slot = slots::ensure_handle;
    Ref& self = f[slot::self];
    f.line(264);  // if self.is_closed:
    bool closed;
    {
        Ref is_closed = CO_TRY(getattr(self, K::is_closed));
        closed = CO_TRUTH(PyObject_IsTrue(is_closed));
    }
    if (!closed) {
        f.line(273);  // return self._handle
        co_return CO_TRY(getattr(self, K::handle));
    }
    f.line(266);  // if self._handle is not None:
    if (CO_TRY(getattr(self, K::handle)).get() != Py_None) {
        // try: await self.report_event("handle", "reopen", message=...) except Exception: pass
        // (a report is best-effort: a failing one must not stop the reopening)
        f.line(267);
        Ref reported = co_await await_(f, report(self, K::reopen_report, PyTuple_GET_ITEM(k(K::reopen_report), 2)));
        if (!reported) CO_CHECK(except_(f, PyExc_Exception, pass));
    }
    f.line(271);  // async with self._reopen_lock:
    AsyncWith with(f);
    {
        Ref lock = CO_TRY(getattr(self, K::reopen_lock));
        Ref entering = CO_TRY(with.enter(lock));
        lock.reset();
        Ref entered = co_await await_(f, std::move(entering), AwaitKind::aenter);
        if (!entered) co_return f.fail();
    }
    // if self.is_closed: await self.open_handle()
    // (looked at again under the lock: a caller that waited for it finds
    // the handle another one has just opened)
    f.line(272);
    bool failed = false;
    {
        Ref is_closed = getattr(self, K::is_closed);
        int still_closed = is_closed ? PyObject_IsTrue(is_closed) : -1;
        is_closed.reset();
        if (still_closed < 0) {
            failed = true;
        } else if (still_closed) {
            Ref opened = co_await await_(f, call_method(self, K::open_handle));
            failed = !opened;
        }
    }
    if (failed) f.fail();
    f.line(271);
    if (!failed) {
        Ref leaving = CO_TRY(with.exit());
        Ref left = co_await await_(f, std::move(leaving), AwaitKind::aexit);
        if (!left) co_return f.fail();
    } else {
        Ref leaving = with.exit_with_exception();
        if (!leaving) {
            with.exit_done(nullptr);
            co_return f.fail();
        }
        Ref left = co_await await_(f, std::move(leaving), AwaitKind::aexit);
        int swallowed = with.exit_done(left);
        if (swallowed < 0) co_return f.fail();
        if (swallowed == 0) co_return f.propagate();
    }
    f.line(273);  // return self._handle
    co_return CO_TRY(getattr(self, K::handle));
}

// async def open_handle(self, *, initial=False) -> None:
Body open_handle(Frame& f) {
    namespace slot = slots::open_handle;
    Ref& self = f[slot::self];
    Ref& attempt = f[slot::attempt];
    f.line(277);  // label = "Opening" if initial else "Reopening"
    f[slot::label] = Ref::borrow(k(CO_TRUTH(PyObject_IsTrue(f[slot::initial])) ? K::opening : K::reopening));
    attempt = Ref::borrow(shared(S::zero));
    for (bool first = true;; first = false) {
        f.line(280);  // while True:
        if (!first) CO_CHECK(f.tick());
        f.line(281);  // try:
        Ref opening = [&]() -> Ref {
            f.line(282);  // attempt += 1
            attempt = TRY(add_inplace(attempt, shared(S::one)));
            f.line(283);  // opened = await self.opener()
            Ref opener = TRY(getattr(self, K::opener));
            return call(opener);
        }();
        Ref opened = co_await await_(f, std::move(opening));
        if (opened) {
            f[slot::opened] = std::move(opened);
            int stored = [&]() -> int {
                f.line(284);  // self._reporter = open_reporter(opened)
                Ref open_reporter = TRY(load_global(f, K::open_reporter));
                Ref reporter = TRY(call(open_reporter, f[slot::opened].get()));
                CHECK(setattr(self, K::reporter, reporter));
                f.line(285);  // self._handle = adapt_handle(opened)
                Ref adapt = TRY(load_global(f, K::adapt_handle));
                Ref handle = TRY(call(adapt, f[slot::opened].get()));
                CHECK(setattr(self, K::handle, handle));
                return 0;
            }();
            if (stored == 0) co_return Ref::none();
        }
        f.fail();
        CoHandler h(f);
        if (!h.matches(PyExc_Exception)) co_return h.reraise();  // except Exception as error:
        h.bind(f[slot::error]);
        f.line(288);  // if attempt >= self.policy.max_attempts:
        if (CO_TRUTH(limit_reached(self, attempt))) {
            // try: await self.report_event("handle", "failed", message=...) except Exception: pass
            Ref reported = co_await await_(f, opening_report(f, 289, 292, K::failed_report, K::failed_after,
                                                             K::attempts_text));
            if (!reported) CO_CHECK(except_(f, PyExc_Exception, pass));
            f.line(294);  // raise
            co_return h.reraise();
        }
        f.line(296);  // delay = self.policy.jittered_delay(attempt)
        {
            Ref policy = CO_TRY(getattr(self, K::policy));
            f[slot::delay] = CO_TRY(call_method(policy, K::jittered_delay, attempt.get()));
        }
        // try: await self.report_event("handle", "retry", message=...) except Exception: pass
        Ref reported = co_await await_(f, opening_report(f, 297, 300, K::retry_report, K::attempt_text,
                                                         K::retrying_text));
        if (!reported) CO_CHECK(except_(f, PyExc_Exception, pass));
        f.line(302);  // await asyncio.sleep(delay)
        Ref slept = co_await await_(f, sleep(f, f[slot::delay]));
        if (!slept) co_return f.fail();
    }
}

// async def handle_failure(self, error, attempt) -> None:
Body handle_failure(Frame& f) {
    namespace slot = slots::handle_failure;
    Ref& self = f[slot::self];
    f.line(305);  // if attempt >= self.policy.max_attempts:
    if (CO_TRUTH(limit_reached(self, f[slot::attempt]))) {
        f.line(307);  // raise RuntimeError(f"The call failed after {attempt} attempts: {error}")
        Ref text = CO_TRY(fstring(K::call_failed_after, f[slot::attempt], K::attempts_text, f[slot::error]));
        f.line(306);
        Ref exc = CO_TRY(call(PyExc_RuntimeError, text.get()));
        raise(exc);
        co_return f.fail();
    }
    f.line(309);  // delay = self.policy.jittered_delay(attempt)
    {
        Ref policy = CO_TRY(getattr(self, K::policy));
        f[slot::delay] = CO_TRY(call_method(policy, K::jittered_delay, f[slot::attempt].get()));
    }
    f.line(310);  // await self.close()
    Ref closed = co_await await_(f, call_method(self, K::close));
    if (!closed) co_return f.fail();
    f.line(311);  // await asyncio.sleep(delay)
    Ref slept = co_await await_(f, sleep(f, f[slot::delay]));
    if (!slept) co_return f.fail();
    f.line(312);  // await self.open_handle()
    Ref opened = co_await await_(f, call_method(self, K::open_handle));
    if (!opened) co_return f.fail();
    co_return Ref::none();
}

}  // namespace dogwood

// ExchangeClient's two coroutine methods: on_result, the session's handler
// for exchange results, and exchange_async, one exchange through the
// session.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace quince {

using namespace grove;

namespace {

namespace slot = slots::exchange_async;

Ref session_of(PyObject* self) { return getattr(self, K::session); }

// Item i of a tuple constant (borrowed).
PyObject* item(int tuple, int i) { return PyTuple_GET_ITEM(k(tuple), i); }

// self.session.send_async(<kind>, <topic>, text=<text>): its awaitable.
Ref report(PyObject* self, int kind_and_topic, PyObject* text) {
    Ref session = session_of(self);
    if (!session) return {};
    return call_method_kw(session, K::send_async, K::text_keyword, item(kind_and_topic, 0), item(kind_and_topic, 1),
                          text);
}

// raise <global error class>(<text>)
Failure raise_error(Frame& f, int error_class, PyObject* text) {
    Ref type = TRY(load_global(f, error_class));
    Ref exc = TRY(call(type, text));
    raise(exc);
    return f.fail();
}

// self.session.get_value(<args...>)
Ref session_value(PyObject* self, int args) {
    Ref session = session_of(self);
    if (!session) return {};
    return call_method_tuple(session, K::get_value, k(args));
}

// self.session.pending_exchange is not None and not self.session.pending_exchange.done()
int exchange_pending(Frame& f) {
    PyObject* self = f[slot::self];
    Ref session = TRY(session_of(self));
    Ref pending = TRY(getattr(session, K::pending_exchange));
    if (pending.get() == Py_None) return 0;
    session = TRY(session_of(self));
    pending = TRY(getattr(session, K::pending_exchange));
    Ref done = TRY(call_method(pending, K::done));
    return !TRUTH(PyObject_IsTrue(done));
}

// max_amount = self.session.settings["max_amount"]
// max_limit = self.session.settings.get("exchange_limit")
// if max_limit is None:
//     max_limit = self.session.settings["max_limit"]
int read_limits(Frame& f) {
    PyObject* self = f[slot::self];
    f.line(128);
    Ref session = TRY(session_of(self));
    Ref settings = TRY(getattr(session, K::settings));
    f[slot::max_amount] = TRY(Ref::steal(PyObject_GetItem(settings, k(K::max_amount))));
    f.line(129);
    session = TRY(session_of(self));
    settings = TRY(getattr(session, K::settings));
    f[slot::max_limit] = TRY(call_method(settings, K::get, item(K::exchange_limit_args, 0)));
    if (f[slot::max_limit].get() == Py_None) {
        f.line(131);
        session = TRY(session_of(self));
        settings = TRY(getattr(session, K::settings));
        f[slot::max_limit] = TRY(Ref::steal(PyObject_GetItem(settings, k(K::max_limit))));
    }
    return 0;
}

// report_error(<error class>(f"<head>{value} is above the maximum {maximum}"), **{"as_error": True})
// The call is at `line`, its text at `text_line`.
int report_lowering(Frame& f, int line, int text_line, int error_class, int head, PyObject* value,
                    PyObject* maximum) {
    f.line(line);
    Ref report_error = TRY(load_global(f, K::report_error));
    Ref error_class_object = TRY(load_global(f, error_class));
    f.line(text_line);
    Ref text = TRY(fstring(head, value, K::above_maximum, maximum));
    f.line(line);
    Ref error = TRY(call(error_class_object, text.get()));
    Ref args = TRY(tuple_of(error.get()));
    Ref keywords = TRY(Ref::steal(PyDict_Copy(k(K::as_error))));
    Ref done = TRY(call_ex(report_error, args, keywords));
    return 0;
}

// a > b as a truth value
int greater(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_GT); }

// The lowering of a kind outside the limit-only kinds (lines 146 to 160).
int lower_both(Frame& f) {
    Ref& amount = f[slot::amount];
    Ref& limit = f[slot::limit];
    f.line(146);  // if amount > max_amount:
    if (TRUTH(greater(amount, f[slot::max_amount]))) {
        CHECK(report_lowering(f, 147, 148, K::InvalidAmountError, K::amount_text, amount, f[slot::max_amount]));
        amount = f[slot::max_amount].copy();
    }
    f.line(151);  // if limit > max_limit:
    if (TRUTH(greater(limit, f[slot::max_limit]))) {
        CHECK(report_lowering(f, 152, 153, K::InvalidKindError, K::limit_text, limit, f[slot::max_limit]));
        limit = f[slot::max_limit].copy();
    }
    f.line(157);  // first = amount
    f[slot::first] = amount.copy();
    f.line(158);  // second = limit
    f[slot::second] = limit.copy();
    f.line(160);  // if second < first: first = second
    if (TRUTH(PyObject_RichCompareBool(f[slot::second], f[slot::first], Py_LT))) f[slot::first] = f[slot::second].copy();
    return 0;
}

// value <= 0 as a truth value
int not_positive(PyObject* value) { return PyObject_RichCompareBool(value, shared(S::zero), Py_LE); }

// if second <= 0 or first <= 0: ... raise ExchangeLimitError / ExchangeCancelledError
int refuse_non_positive(Frame& f) {
    Ref& first = f[slot::first];
    Ref& second = f[slot::second];
    Ref& message = f[slot::message];
    f.line(163);
    if (!TRUTH(not_positive(second)) && !TRUTH(not_positive(first))) return 0;
    f.line(164);  // message = f"invalid exchange: amount {first}, limit {second}"
    message = TRY(fstring(K::invalid_amount, first, K::limit_sep, second));
    // if <value> <= 0:
    //     message = f"{message}; values must be positive" if message else "invalid exchange"
    const struct {
        int test_line, text_line;
        PyObject* value;
    } checks[] = {{165, 167, second}, {168, 170, first}};
    for (const auto& check : checks) {
        f.line(check.test_line);
        if (!TRUTH(not_positive(check.value))) continue;
        f.line(check.text_line);
        if (TRUTH(PyObject_IsTrue(message)))
            message = TRY(fstring(message, K::must_be_positive));
        else
            message = Ref::borrow(k(K::invalid_exchange));
    }
    f.line(172);
    if (TRUTH(not_positive(second))) {
        f.line(173);  // raise ExchangeLimitError(message)
        return raise_error(f, K::ExchangeLimitError, message);
    }
    f.line(174);
    if (TRUTH(not_positive(first))) {
        f.line(175);  // raise ExchangeCancelledError(message)
        return raise_error(f, K::ExchangeCancelledError, message);
    }
    return 0;
}

// self.count += 1; number = self.count
// future = self.session.loop.create_future(); self.session.pending_exchange = future
int start(Frame& f) {
    PyObject* self = f[slot::self];
    f.line(178);
    Ref count = TRY(getattr(self, K::count_attr));
    count = TRY(add_inplace(count, shared(S::one)));
    CHECK(setattr(self, K::count_attr, count));
    f.line(179);
    f[slot::number] = TRY(getattr(self, K::count_attr));
    f.line(181);
    Ref session = TRY(session_of(self));
    Ref loop = TRY(getattr(session, K::loop));
    f[slot::future] = TRY(call_method(loop, K::create_future));
    f.line(182);
    session = TRY(session_of(self));
    CHECK(setattr(session, K::pending_exchange, f[slot::future]));
    return 0;
}

// self.session.connection.request("exchange", options={"channel": self.channel},
//                                 args={"limit": second, "kind": kind, "payload": payload})
Ref request(Frame& f) {
    PyObject* self = f[slot::self];
    f.line(186);
    Ref session = TRY(session_of(self));
    Ref connection = TRY(getattr(session, K::connection));
    Ref send = TRY(getattr(connection, K::request));
    f.line(188);
    Ref options = TRY(Ref::steal(PyDict_New()));
    Ref channel = TRY(getattr(self, K::channel));
    CHECK(PyDict_SetItem(options, k(K::channel), channel));
    f.line(190);
    Ref args = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(args, k(K::limit), f[slot::second]));
    f.line(191);
    CHECK(PyDict_SetItem(args, k(K::kind), f[slot::kind]));
    f.line(192);
    CHECK(PyDict_SetItem(args, k(K::payload), f[slot::payload]));
    f.line(186);
    return TRY(call_kw(send, K::request_keywords, item(K::request_args, 0), options.get(), args.get()));
}

// except Exception:
//     raise ExchangeTimeoutError("the exchange request could not be sent")
int request_failed(Frame& f, Handler& h) {
    if (!h.matches(PyExc_Exception)) return h.reraise();
    f.line(196);
    return raise_error(f, K::ExchangeTimeoutError, item(K::request_failed, 0));
}

// asyncio.wait_for(future, timeout=self.timeout)
Ref wait(Frame& f) {
    f.line(202);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref wait_for = TRY(getattr(asyncio, K::wait_for));
    Ref timeout = TRY(getattr(f[slot::self], K::timeout));
    return TRY(call_kw(wait_for, K::timeout_keyword, f[slot::future].get(), timeout.get()));
}

// except asyncio.TimeoutError:
//     if not future.done():
//         future.cancel()
//     raise ExchangeTimeoutError(f"exchange {number} timed out after {self.timeout}s; completed {...}")
// except asyncio.CancelledError:
//     (the running task's own cancellation passes on)
//     raise ExchangeError(f"exchange {number} was cancelled; completed {...}")
int wait_failed(Frame& f, Handler& h) {
    PyObject* self = f[slot::self];
    f.line(204);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref timeout_error = TRY(getattr(asyncio, K::TimeoutError));
    if (TRUTH(h.match(timeout_error))) {
        f.line(205);
        Ref done = TRY(call_method(f[slot::future], K::done));
        if (!TRUTH(PyObject_IsTrue(done))) {
            f.line(206);
            Ref cancelled = TRY(call_method(f[slot::future], K::cancel));
        }
        f.line(207);
        Ref error = TRY(load_global(f, K::ExchangeTimeoutError));
        f.line(209);
        Ref timeout = TRY(getattr(self, K::timeout));
        f.line(210);
        Ref completed = TRY(session_value(self, K::completed_key_args));
        f.line(207);
        Ref text = TRY(fstring(K::exchange_text, f[slot::number], K::timed_out_after, timeout, K::seconds_completed,
                               completed));
        Ref exc = TRY(call(error, text.get()));
        raise(exc);
        return f.fail();
    }
    f.line(212);
    asyncio = TRY(load_global(f, K::asyncio));
    Ref cancelled_error = TRY(getattr(asyncio, K::CancelledError));
    if (!TRUTH(h.match(cancelled_error))) return h.reraise();
    if (TRUTH(task_cancelling(f, K::asyncio))) return h.reraise();
    f.line(213);
    Ref error = TRY(load_global(f, K::ExchangeError));
    f.line(215);
    Ref completed = TRY(session_value(self, K::completed_key_args));
    f.line(213);
    Ref text = TRY(fstring(K::exchange_text, f[slot::number], K::cancelled_completed, completed));
    Ref exc = TRY(call(error, text.get()));
    raise(exc);
    return f.fail();
}

// finally:
//     if self.session.pending_exchange is future:
//         self.session.pending_exchange = None
int release_pending(Frame& f) {
    PyObject* self = f[slot::self];
    f.line(219);
    Ref session = TRY(session_of(self));
    Ref pending = TRY(getattr(session, K::pending_exchange));
    if (pending.get() != f[slot::future].get()) return 0;
    f.line(220);
    session = TRY(session_of(self));
    CHECK(setattr(session, K::pending_exchange, Py_None));
    return 0;
}

// The final block on the way out of a failed exchange: the exception is
// the handled one while the block runs, then passes on; a failure of the
// block replaces it (with it as context).
Failure release_and_raise(Frame& f) {
    Handler h;
    if (release_pending(f) < 0) return {};
    return h.reraise();
}

// The checks and updates after the result came (lines 224 to 238).
int record(Frame& f) {
    PyObject* self = f[slot::self];
    Ref& number = f[slot::number];
    f.line(224);  // if self.session.get_value("exchange.count") != number:
    Ref completed = TRY(session_value(self, K::completed_key_args));
    if (TRUTH(PyObject_RichCompareBool(completed, number, Py_NE))) {
        f.line(227);
        Ref count = TRY(getattr(self, K::count_attr));
        f.line(228);
        completed = TRY(session_value(self, K::completed_key_args));
        f.line(226);
        f[slot::message] = TRY(fstring(K::count_mismatch, number, K::counter_sep, count, K::completed_sep, completed));
        f.line(230);  // raise ExchangeError(message)
        return raise_error(f, K::ExchangeError, f[slot::message]);
    }
    const struct {
        int get_line, set_line, args, key, target, added;
    } totals[] = {
        {232, 233, K::total_limit_args, K::total_limit_key, slot::total_limit, slot::second},
        {234, 235, K::total_amount_args, K::total_amount_key, slot::total_amount, slot::first},
    };
    for (const auto& t : totals) {
        f.line(t.get_line);  // total = self.session.get_value(<key>, 0) + <value>
        Ref before = TRY(session_value(self, t.args));
        f[t.target] = TRY(add(before, f[t.added]));
        f.line(t.set_line);  // self.session.set_value(<key>, total)
        Ref session = TRY(session_of(self));
        Ref done = TRY(call_method(session, K::set_value, k(t.key), f[t.target].get()));
    }
    f.line(236);  // self.session.connection.publish(values={...})
    Ref session = TRY(session_of(self));
    Ref connection = TRY(getattr(session, K::connection));
    Ref publish = TRY(getattr(connection, K::publish));
    Ref values = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(values, k(K::total_limit_key), f[slot::total_limit]));
    CHECK(PyDict_SetItem(values, k(K::total_amount_key), f[slot::total_amount]));
    Ref done = TRY(call_kw(publish, K::values_keyword, values.get()));
    f.line(237);  // summary = extract_summary(value)
    Ref extract_summary = TRY(load_global(f, K::extract_summary));
    f[slot::summary] = TRY(call(extract_summary, f[slot::value].get()));
    f.line(238);  // print_info(f"exchange done: {summary}, total limit {total_limit}, total amount {total_amount}")
    Ref print_info = TRY(load_global(f, K::print_info));
    Ref text = TRY(fstring(K::exchange_done, f[slot::summary], K::total_limit_sep, f[slot::total_limit],
                           K::total_amount_sep, f[slot::total_amount]));
    done = TRY(call(print_info, text.get()));
    return 0;
}

}  // namespace

// async def on_result(self, event):
Body on_result(Frame& f) {
    namespace slot = slots::on_result;
    Ref& result = f[slot::result];
    f[slot::self] = CO_TRY(new_cell(f[slot::self]));
    f[slot::event] = CO_TRY(new_cell(f[slot::event]));
    f.line(76);  // result = event.get("result")
    {
        Ref event = CO_TRY(load_cell(f[slot::event], K::event, CellKind::free));
        result = CO_TRY(call_method(event, K::get, item(K::result_args, 0)));
    }
    Ref awaitable;
    f.line(77);  // if result is None:
    if (result.get() == Py_None) {
        f.line(81);  // text=f"malformed exchange event: {event}"
        Ref event = CO_TRY(load_cell(f[slot::event], K::event, CellKind::free));
        Ref text = CO_TRY(fstring(K::malformed_event, event));
        f.line(78);  // await self.session.send_async("warning", "exchange", text=...)
        Ref self = CO_TRY(load_cell(f[slot::self], K::self_name, CellKind::free));
        awaitable = CO_TRY(report(self, K::malformed_report, text));
    } else {
        f.line(86);  // if self.session.pending_exchange and not self.session.pending_exchange.done():
        Ref self = CO_TRY(load_cell(f[slot::self], K::self_name, CellKind::free));
        Ref session = CO_TRY(session_of(self));
        Ref pending = CO_TRY(getattr(session, K::pending_exchange));
        bool waiting = CO_TRUTH(PyObject_IsTrue(pending));
        if (waiting) {
            session = CO_TRY(session_of(self));
            pending = CO_TRY(getattr(session, K::pending_exchange));
            Ref done = CO_TRY(call_method(pending, K::done));
            waiting = !CO_TRUTH(PyObject_IsTrue(done));
        }
        if (waiting) {
            f.line(87);  // completed = self.session.get_value("exchange.count", 0)
            f[slot::completed] = CO_TRY(session_value(self, K::completed_args));
            f.line(88);  // self.session.set_value("exchange.count", completed + 1)
            session = CO_TRY(session_of(self));
            Ref next = CO_TRY(add(f[slot::completed], shared(S::one)));
            Ref stored = CO_TRY(call_method(session, K::set_value, k(K::completed_key), next.get()));
            f.line(89);  // self.session.pending_exchange.set_result(result)
            session = CO_TRY(session_of(self));
            pending = CO_TRY(getattr(session, K::pending_exchange));
            Ref set = CO_TRY(call_method(pending, K::set_result, result.get()));
            co_return Ref::none();
        }
        f.line(96);  // text=f"unexpected exchange result: {result}"
        Ref text = CO_TRY(fstring(K::unexpected_result, result));
        f.line(93);  // await self.session.send_async("warning", "exchange", text=...)
        self = CO_TRY(load_cell(f[slot::self], K::self_name, CellKind::free));
        awaitable = CO_TRY(report(self, K::unexpected_report, text));
    }
    Ref sent = co_await await_(f, std::move(awaitable));
    if (!sent) co_return f.fail();
    co_return Ref::none();
}

// async def exchange_async(self, payload, amount, limit, kind):
Body exchange_async(Frame& f) {
    PyObject* self = f[slot::self];
    // Refused while another exchange is pending (lines 117 to 123).
    f.line(117);
    if (CO_TRUTH(exchange_pending(f))) {
        f.line(118);
        Ref awaitable = CO_TRY(report(self, K::pending_report, item(K::pending_report, 2)));
        Ref sent = co_await await_(f, std::move(awaitable));
        if (!sent) co_return f.fail();
        f.line(123);  // raise ExchangeError("an exchange is already pending")
        co_return raise_error(f, K::ExchangeError, item(K::pending_args, 0));
    }

    CO_CHECK(read_limits(f));

    f.line(133);  // if kind in {"hostlib", "transfer"}:
    if (CO_TRUTH(PySequence_Contains(k(K::limit_only_kinds), f[slot::kind]))) {
        Ref& limit = f[slot::limit];
        f.line(134);  // if limit > max_limit:
        if (CO_TRUTH(greater(limit, f[slot::max_limit]))) {
            f.line(137);
            Ref awaitable;
            {
                Ref text = CO_TRY(fstring(K::limit_text, limit, K::above_maximum, f[slot::max_limit]));
                f.line(135);  // await self.session.send_async("warning", "exchange", text=...)
                awaitable = CO_TRY(report(self, K::lowering_report, text));
            }
            Ref sent = co_await await_(f, std::move(awaitable));
            if (!sent) co_return f.fail();
            CO_CHECK(report_lowering(f, 139, 140, K::InvalidKindError, K::limit_text, limit, f[slot::max_limit]));
            limit = f[slot::max_limit].copy();
        }
        f.line(143);  // first = limit
        f[slot::first] = limit.copy();
        f.line(144);  // second = limit
        f[slot::second] = limit.copy();
    } else {
        CO_CHECK(lower_both(f));
    }

    CO_CHECK(refuse_non_positive(f));

    // The refusal once more: the await of line 135 may have let another
    // exchange start since the test of line 117.
    f.line(177);
    if (CO_TRUTH(exchange_pending(f))) {
        Ref awaitable = CO_TRY(report(self, K::pending_report, item(K::pending_report, 2)));
        Ref sent = co_await await_(f, std::move(awaitable));
        if (!sent) co_return f.fail();
        co_return raise_error(f, K::ExchangeError, item(K::pending_args, 0));
    }

    CO_CHECK(start(f));

    // From here every way out clears pending_exchange while it holds this
    // exchange's future (the final block of line 218 covers the request too).
    f.line(185);  // try: await self.session.connection.request(...) except Exception: raise ...
    {
        Ref awaitable = request(f);
        Ref sent;
        if (awaitable) sent = co_await await_(f, std::move(awaitable));
        if (!sent) {
            except_(f, [&](Handler& h) -> int { return request_failed(f, h); });
            co_return release_and_raise(f);
        }
    }

    f.line(201);  // try: value = await asyncio.wait_for(future, timeout=self.timeout)
    {
        Ref awaitable = wait(f);
        if (awaitable) f[slot::value] = co_await await_(f, std::move(awaitable));
        if (!f[slot::value]) {
            except_(f, [&](Handler& h) -> int { return wait_failed(f, h); });
            co_return release_and_raise(f);
        }
    }
    CO_CHECK(release_pending(f));

    CO_CHECK(record(f));
    f.line(240);  // return value, first, second
    co_return CO_TRY(tuple_of(f[slot::value].get(), f[slot::first].get(), f[slot::second].get()));
}

}  // namespace quince

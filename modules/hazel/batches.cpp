// BatchRunner's coroutine methods: send_status, and run_batch with the
// coroutine finish() that each successful run hands to the host.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace hazel {

using namespace grove;

namespace {

// Item i of a tuple constant (borrowed).
PyObject* item(int tuple, int i) { return PyTuple_GET_ITEM(k(tuple), i); }

// <self>.host.send_async(<kind>, <topic>, text=<text>): its awaitable.
Ref send_async(PyObject* self, int kind_and_topic, PyObject* text) {
    Ref host = getattr(self, K::host);
    if (!host) return {};
    return call_method_kw(host, K::send_async, K::text_keyword, item(kind_and_topic, 0), item(kind_and_topic, 1), text);
}

// self.host.connection.publish(values={"batch.active": <value>})
int publish_active(Frame& f, PyObject* self, PyObject* value) {
    Ref host = TRY(getattr(self, K::host));
    Ref connection = TRY(getattr(host, K::connection));
    Ref publish = TRY(getattr(connection, K::publish));
    Ref values = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(values, k(K::active_key), value));
    Ref done = TRY(call_kw(publish, K::values_keyword, values.get()));
    return 0;
}

// The counter lowered by a run's count, at lines[0..2], into the frame's
// local `counter` (bound at its own line):
//     counter = max(self.host.get_value("batch.active", 0) - count, 0)
//     self.host.set_value("batch.active", counter)
//     self.host.connection.publish(values={"batch.active": counter})
int lower_active(Frame& f, PyObject* self, PyObject* count, Ref& counter, const int (&lines)[3]) {
    f.line(lines[0]);
    PyObject* max = TRY(builtin_only(f, K::max));
    Ref host = TRY(getattr(self, K::host));
    Ref now = TRY(call_method_tuple(host, K::get_value, k(K::active_or_zero)));
    Ref difference = TRY(subtract(now, count));
    counter = TRY(call(max, difference.get(), shared(S::zero)));
    f.line(lines[1]);
    host = TRY(getattr(self, K::host));
    Ref done = TRY(call_method(host, K::set_value, k(K::active_key), counter.get()));
    f.line(lines[2]);
    CHECK(publish_active(f, self, counter));
    return 0;
}

// report_error(<error class>(refusal), **{"as_error": True})
int report(Frame& f, int error_class, PyObject* refusal) {
    Ref report_error = TRY(load_global(f, K::report_error));
    Ref error_class_object = TRY(load_global(f, error_class));
    Ref error = TRY(call(error_class_object, refusal));
    Ref args = TRY(tuple_of(error.get()));
    Ref keywords = TRY(Ref::steal(PyDict_Copy(k(K::as_error))));
    Ref done = TRY(call_ex(report_error, args, keywords));
    return 0;
}

}  // namespace

// async def send_status(self, message):
Body send_status(Frame& f) {
    namespace slot = slots::send_status;
    f[slot::self] = CO_TRY(new_cell(f[slot::self]));
    f[slot::message] = CO_TRY(new_cell(f[slot::message]));
    f.line(73);  // job = message.get("job", None)
    {
        Ref message = CO_TRY(load_cell(f[slot::message], K::message_name, CellKind::free));
        f[slot::job] = CO_TRY(call_method_tuple(message, K::get, k(K::status_job_args)));
    }
    f.line(75);  // try: ... except Exception as exc: pass
    CO_CHECK(try_except(f, [&]() -> int {
        f.line(76);  // summary = extract_summary(job)
        Ref extract_summary = TRY(load_global(f, K::extract_summary));
        f[slot::summary] = TRY(call(extract_summary, f[slot::job].get()));
        f.line(77);  // print_info(f"status requested: {summary}")
        Ref print_info = TRY(load_global(f, K::print_info));
        Ref text = TRY(fstring(K::status_requested, f[slot::summary]));
        Ref done = TRY(call(print_info, text.get()));
        return 0;
    }, PyExc_Exception, [&](Handler& h) -> int {
        h.bind(f[slot::exc]);
        return 0;
    }));
    // await self.host.connection.request("batch.status",
    //     args={"job": job, "queue_name": self.queue_name},
    //     options={"batch.active": self.host.get_value("batch.active")})
    Ref awaitable;
    {
        f.line(81);
        Ref self = CO_TRY(load_cell(f[slot::self], K::self_name, CellKind::free));
        Ref host = CO_TRY(getattr(self, K::host));
        Ref connection = CO_TRY(getattr(host, K::connection));
        Ref request = CO_TRY(getattr(connection, K::request));
        Ref args = CO_TRY(Ref::steal(PyDict_New()));
        CO_CHECK(PyDict_SetItem(args, k(K::job), f[slot::job]));
        f.line(83);
        self = CO_TRY(load_cell(f[slot::self], K::self_name, CellKind::free));
        Ref queue_name = CO_TRY(getattr(self, K::queue_name));
        CO_CHECK(PyDict_SetItem(args, k(K::queue_name), queue_name));
        f.line(84);
        Ref options = CO_TRY(Ref::steal(PyDict_New()));
        self = CO_TRY(load_cell(f[slot::self], K::self_name, CellKind::free));
        host = CO_TRY(getattr(self, K::host));
        Ref active = CO_TRY(call_method(host, K::get_value, item(K::active_args, 0)));
        CO_CHECK(PyDict_SetItem(options, k(K::active_key), active));
        f.line(81);
        awaitable = CO_TRY(call_kw(request, K::request_keywords, item(K::status_request_args, 0), args.get(),
                                   options.get()));
    }
    Ref sent = co_await await_(f, std::move(awaitable));
    if (!sent) co_return f.fail();
    co_return Ref::none();
}

namespace {

namespace slot = slots::run_batch;

Ref self_of(Frame& f) { return load_cell(f[slot::self], K::self_name, CellKind::free); }
Ref count_of(Frame& f) { return load_cell(f[slot::count], K::count_name, CellKind::own); }

// job = message.get("job")
// count = int(message.get("count") or 0)
int read_message(Frame& f) {
    f.line(90);
    Ref message = TRY(load_cell(f[slot::message], K::run_message_name, CellKind::free));
    f[slot::job] = TRY(call_method(message, K::get, item(K::job_args, 0)));
    f.line(91);
    message = TRY(load_cell(f[slot::message], K::run_message_name, CellKind::free));
    Ref count = TRY(call_method(message, K::get, item(K::count_args, 0)));
    if (!TRUTH(PyObject_IsTrue(count))) count = Ref::borrow(shared(S::zero));
    count = TRY(Ref::steal(PyNumber_Long(count)));
    PyCell_Set(f[slot::count], count);
    return 0;
}

// active = int(self.host.get_value("batch.active", 0))
// if active + count > self.limit: refusal = f"batch of {count} refused: ..."
int over_limit(Frame& f) {
    f.line(94);
    Ref self = TRY(self_of(f));
    Ref host = TRY(getattr(self, K::host));
    Ref active = TRY(call_method_tuple(host, K::get_value, k(K::active_or_zero)));
    f[slot::active] = TRY(Ref::steal(PyNumber_Long(active)));
    f.line(95);  // if active + count > self.limit:
    Ref count = TRY(count_of(f));
    Ref total = TRY(add(f[slot::active], count));
    self = TRY(self_of(f));
    Ref limit = TRY(getattr(self, K::limit));
    if (!TRUTH(PyObject_RichCompareBool(total, limit, Py_GT))) return 0;
    f.line(98);  // refusal = (f"batch of {count} refused: {active} already running, "
    count = TRY(count_of(f));
    f.line(99);  //            f"limit {self.limit}")
    self = TRY(self_of(f));
    limit = TRY(getattr(self, K::limit));
    f.line(98);
    f[slot::refusal] = TRY(fstring(K::batch_of, count, K::refused_sep, f[slot::active], K::running_limit, limit));
    return 1;
}

// if not job or count <= 0: refusal = f"invalid batch: job {job}, count {count}"
int invalid(Frame& f) {
    f.line(108);
    if (TRUTH(PyObject_IsTrue(f[slot::job]))) {
        Ref count = TRY(count_of(f));
        if (!TRUTH(PyObject_RichCompareBool(count, shared(S::zero), Py_LE))) return 0;
    }
    f.line(109);
    Ref count = TRY(count_of(f));
    f[slot::refusal] = TRY(fstring(K::invalid_batch, f[slot::job], K::count_sep, count));
    return 1;
}

// counter = self.host.get_value("batch.active", 0) + count
// self.host.set_value("batch.active", counter)
int raise_active(Frame& f) {
    f.line(116);
    Ref self = TRY(self_of(f));
    Ref host = TRY(getattr(self, K::host));
    Ref before = TRY(call_method_tuple(host, K::get_value, k(K::active_or_zero)));
    Ref count = TRY(count_of(f));
    f[slot::counter] = TRY(add(before, count));
    f.line(117);
    self = TRY(self_of(f));
    host = TRY(getattr(self, K::host));
    Ref done = TRY(call_method(host, K::set_value, k(K::active_key), f[slot::counter].get()));
    return 0;
}

// Lowers the counter again (lines 178 to 180), then the exception that is
// pending passes on; a failure of the lowering replaces it.
Failure lower_and_raise(Frame& f) {
    f.fail();  // the failed step's traceback entry, when it has none yet
    Handler h;
    Ref self = self_of(f);
    Ref count = self ? count_of(f) : Ref();
    if (!count || lower_active(f, self, count, f[slot::counter], {178, 179, 180}) < 0) return f.fail();
    return h.reraise();
}

// workers = [start_worker(endpoint=self.host.endpoint, mode=self.host.mode, queue_name=self.queue_name,
//                         job=job, index=index) for index in range(count)]
// A failure while the list is built is reported at line 119.
int start_workers(Frame& f) {
    auto build = [&]() -> Ref {
        Ref workers = Ref::steal(PyList_New(0));
        f.line(127);
        Ref count = workers ? count_of(f) : Ref();
        Ref range = count ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), count)) : Ref();
        Ref indices = range ? iterate(range) : Ref();
        if (!indices) return {};
        for (;;) {
            f.line(127);
            Ref index;
            int more = next(indices, index);
            if (more < 0) return {};
            if (more == 0) return workers;
            f.line(120);
            Ref start_worker = load_global(f, K::start_worker);
            if (!start_worker) return {};
            f.line(121);
            Ref self = self_of(f);
            Ref host = self ? getattr(self, K::host) : Ref();
            Ref endpoint = host ? getattr(host, K::endpoint) : Ref();
            f.line(122);
            host = endpoint ? getattr(self, K::host) : Ref();
            Ref mode = host ? getattr(host, K::mode) : Ref();
            f.line(123);
            Ref queue_name = mode ? getattr(self, K::queue_name) : Ref();
            if (!queue_name) return {};
            f.line(120);
            Ref worker = call_kw(start_worker, K::worker_keywords, endpoint.get(), mode.get(), queue_name.get(),
                                 f[slot::job].get(), index.get());
            if (!worker || PyList_Append(workers, worker) < 0) return {};
            f.line(127);
            if (f.tick() < 0) return {};
        }
    };
    f[slot::workers] = build();
    if (f[slot::workers]) return 0;
    f.line(119);
    return f.fail();
}

// asyncio.gather(*workers): its awaitable
Ref gather_workers(Frame& f) {
    f.line(130);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref gather = TRY(getattr(asyncio, K::gather));
    Ref args = TRY(Ref::steal(PySequence_Tuple(f[slot::workers])));
    return TRY(call_tuple(gather, args));
}

// await self.host.send_async("warning", "batch", text=f"batch failed: {type(exc).__name__}")
// The peer gets the kind of the failure only; its text stays here (line 136).
Ref failure_report(Frame& f) {
    f.line(132);
    Ref self = TRY(self_of(f));
    Ref host = TRY(getattr(self, K::host));
    Ref send = TRY(getattr(host, K::send_async));
    f.line(135);
    Ref kind = TRY(type_name(f[slot::exc]));
    Ref text = TRY(fstring(K::batch_failed, kind));
    f.line(132);
    return TRY(call_kw(send, K::text_keyword, item(K::failure_report, 0), item(K::failure_report, 1), text.get()));
}

// print_warning(f"batch failed: {exc}")
int warn_failure(Frame& f) {
    f.line(136);
    Ref print_warning = TRY(load_global(f, K::print_warning));
    Ref text = TRY(fstring(K::batch_failed, f[slot::exc]));
    Ref done = TRY(call(print_warning, text.get()));
    return 0;
}

// if not worker.done(): worker.cancel()
// 1 when the worker was done, 0 when it was cancelled, -1 on failure.
int done_or_cancel(Frame& f) {
    f.line(140);
    Ref done = TRY(call_method(f[slot::worker], K::done));
    if (TRUTH(PyObject_IsTrue(done))) return 1;
    f.line(141);
    Ref cancelled = TRY(call_method(f[slot::worker], K::cancel));
    return 0;
}

// The guarded part for a worker that is done:
//     result = worker.result()
//     if result is not None and hasattr(result, "close"): <closing> = result.close()
// 1 when it has nothing to close, 0 when `closing` is to be awaited, -1 on
// failure.
int close_of_result(Frame& f, Ref& closing) {
    f.line(143);  // try:
    f.line(144);  // result = worker.result()
    f[slot::result] = TRY(call_method(f[slot::worker], K::result));
    f.line(145);  // if result is not None and hasattr(result, "close"):
    if (f[slot::result].get() == Py_None || !TRUTH(hasattr(f[slot::result], K::close))) return 1;
    f.line(146);  // await result.close()
    closing = TRY(call_method(f[slot::result], K::close));
    return 0;
}

// summary = extract_summary(job)
// print_info(f"batch started: {summary}, active {counter}")
// wrapped = [asyncio.ensure_future(result.as_coroutine()) for result in results]
// async def finish(): ...
int prepare_finish(Frame& f) {
    f.line(157);
    Ref extract_summary = TRY(load_global(f, K::extract_summary));
    Ref summary = TRY(call(extract_summary, f[slot::job].get()));
    PyCell_Set(f[slot::summary], summary);
    f.line(158);
    Ref print_info = TRY(load_global(f, K::print_info));
    summary = TRY(load_cell(f[slot::summary], K::summary_name, CellKind::own));
    Ref text = TRY(fstring(K::batch_started, summary, K::active_sep, f[slot::counter]));
    Ref done = TRY(call(print_info, text.get()));
    f.line(161);
    Ref wrapped = TRY(Ref::steal(PyList_New(0)));
    Ref results = TRY(iterate(f[slot::results]));
    for (;;) {
        Ref result;
        if (!TRUTH(next(results, result))) break;
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref ensure_future = TRY(getattr(asyncio, K::ensure_future));
        Ref coro = TRY(call_method(result, K::as_coroutine));
        Ref future = TRY(call(ensure_future, coro.get()));
        CHECK(PyList_Append(wrapped, future));
        CHECK(f.tick());
    }
    PyCell_Set(f[slot::wrapped], wrapped);
    f.line(163);
    Ref closure = TRY(tuple_of(f[slot::count].get(), f[slot::wrapped].get(), f[slot::self].get(),
                               f[slot::summary].get()));
    f[slot::finish] = TRY(make_function(f, codes::finish, {.closure = closure}));
    return 0;
}

// The two refusals of run_batch: where they report and with what.
struct Refusal {
    int send_line, kind_and_topic, report_line, error_class;
};
constexpr Refusal over = {101, K::limit_report, 105, K::BatchLimitError};
constexpr Refusal not_a_batch = {110, K::invalid_report, 115, K::BatchRefusedError};

// self.host.start_task(f"batch {job}", finish())
int hand_over(Frame& f) {
    f.line(176);
    Ref self = TRY(self_of(f));
    Ref host = TRY(getattr(self, K::host));
    Ref start_task = TRY(getattr(host, K::start_task));
    Ref name = TRY(fstring(K::batch_name, f[slot::job]));
    Ref coro = TRY(call(f[slot::finish]));
    Ref done = TRY(call(start_task, name.get(), coro.get()));
    return 0;
}

}  // namespace

// A step of run_batch after the counter was raised: when it fails, the
// counter is lowered again before the exception passes on.
#define RAISED_CHECK(...)                                  \
    do {                                                   \
        if ((__VA_ARGS__) < 0) [[unlikely]] {              \
            co_return lower_and_raise(f);                  \
        }                                                  \
    } while (0)

// async def run_batch(self, message):
Body run_batch(Frame& f) {
    f[slot::self] = CO_TRY(new_cell(f[slot::self]));
    f[slot::message] = CO_TRY(new_cell(f[slot::message]));
    for (int cell : {slot::count, slot::summary, slot::wrapped}) f[cell] = CO_TRY(new_cell());
    CO_CHECK(read_message(f));

    // Refused when the batch would pass the limit, or is no batch at all:
    //     await self.host.send_async("warning", "batch", text=refusal)
    //     report_error(<error class>(refusal), **{"as_error": True})
    //     return
    const Refusal* refusal = CO_TRUTH(over_limit(f)) ? &over : CO_TRUTH(invalid(f)) ? &not_a_batch : nullptr;
    if (refusal != nullptr) {
        f.line(refusal->send_line);
        Ref awaitable;
        {
            Ref self = CO_TRY(self_of(f));
            awaitable = CO_TRY(send_async(self, refusal->kind_and_topic, f[slot::refusal]));
        }
        Ref sent = co_await await_(f, std::move(awaitable));
        if (!sent) co_return f.fail();
        f.line(refusal->report_line);
        CO_CHECK(report(f, refusal->error_class, f[slot::refusal]));
        co_return Ref::none();
    }

    // The counter goes up at once, with no await since the checks, so that
    // runs that overlap never pass the limit together.
    CO_CHECK(raise_active(f));
    f.line(118);  // self.host.connection.publish(values={"batch.active": counter})
    {
        Ref self = self_of(f);
        RAISED_CHECK(self ? publish_active(f, self, f[slot::counter]) : -1);
    }
    RAISED_CHECK(start_workers(f));

    f.line(129);  // try: results = await asyncio.gather(*workers)
    {
        Ref awaitable = gather_workers(f);
        if (awaitable) f[slot::results] = co_await await_(f, std::move(awaitable));
    }
    if (!f[slot::results]) {
        f.fail();
        CoHandler h(f);
        if (!h.matches(PyExc_Exception)) {
            h.reraise();
            co_return lower_and_raise(f);
        }
        h.bind(f[slot::exc]);  // except Exception as exc:
        {
            Ref awaitable = failure_report(f);
            Ref sent;
            if (awaitable) sent = co_await await_(f, std::move(awaitable));
            if (!sent) co_return lower_and_raise(f);
        }
        RAISED_CHECK(warn_failure(f));
        f.line(139);  // for worker in workers:
        GcRef workers(f);
        workers = iterate(f[slot::workers]);
        if (!workers) co_return lower_and_raise(f);
        for (;;) {
            f.line(139);
            Ref worker;
            int more = next(workers, worker);
            if (more < 0) co_return lower_and_raise(f);
            if (more == 0) break;
            f[slot::worker] = std::move(worker);
            // Only what follows done() for a finished worker sits in the
            // inner try: a failure of done() or cancel() passes on.
            int done = done_or_cancel(f);
            if (done < 0) co_return lower_and_raise(f);
            if (done == 1) {
                Ref closing;
                int settled = close_of_result(f, closing);
                if (settled == 0) {
                    Ref closed = co_await await_(f, std::move(closing));
                    settled = closed ? 1 : -1;
                }
                if (settled < 0) {
                    // except Exception: pass
                    f.fail();
                    Handler passed;
                    if (!passed.matches(PyExc_Exception)) {
                        passed.reraise();
                        co_return lower_and_raise(f);
                    }
                }
            }
            f.line(139);
            RAISED_CHECK(f.tick());
        }
    } else {
        RAISED_CHECK(prepare_finish(f));
        RAISED_CHECK(hand_over(f));
        co_return Ref::none();
    }
    // The run ended in the handler: its count no longer runs.
    Ref self = CO_TRY(self_of(f));
    Ref count = CO_TRY(count_of(f));
    if (lower_active(f, self, count, f[slot::counter], {178, 179, 180}) < 0) co_return f.fail();
    co_return Ref::none();
}

namespace {

namespace finish_slot = slots::finish;

Ref wrapped_of(Frame& f) { return load_cell(f[finish_slot::wrapped], K::wrapped_name, CellKind::free); }

// asyncio.gather(*wrapped): its awaitable
Ref gather_wrapped(Frame& f) {
    f.line(165);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref gather = TRY(getattr(asyncio, K::gather));
    Ref wrapped = TRY(wrapped_of(f));
    Ref args = TRY(Ref::steal(PySequence_Tuple(wrapped)));
    return TRY(call_tuple(gather, args));
}

// except CancelledError:
//     for task in wrapped:
//         task.cancel()
// The running task's own cancellation is raised again after the final
// steps; any other cancellation counts as handled.
int cancelled(Frame& f, Handler& h) {
    f.line(166);
    Ref cancelled_error = TRY(load_global(f, K::CancelledError));
    if (!TRUTH(h.match(cancelled_error))) return h.reraise();
    f.line(167);
    Ref wrapped = TRY(wrapped_of(f));
    Ref tasks = TRY(iterate(wrapped));
    for (;;) {
        f.line(167);
        Ref task;
        if (!TRUTH(next(tasks, task))) break;
        f[finish_slot::task] = std::move(task);
        f.line(168);
        Ref done = TRY(call_method(f[finish_slot::task], K::cancel));
        f.line(167);
        CHECK(f.tick());
    }
    f.line(166);
    if (TRUTH(task_cancelling(f, K::asyncio))) return h.reraise();
    return 0;
}

// The final steps (lines 171 to 174): the counter lowered by the run's
// count, and the line that says so.
int finish_run(Frame& f) {
    Ref self = TRY(load_cell(f[finish_slot::self], K::self_name, CellKind::free));
    Ref count = TRY(load_cell(f[finish_slot::count], K::count_name, CellKind::free));
    CHECK(lower_active(f, self, count, f[finish_slot::counter], {171, 172, 173}));
    f.line(174);  // print_info(f"batch finished: {summary}, active {counter}")
    Ref print_info = TRY(load_global(f, K::print_info));
    Ref summary = TRY(load_cell(f[finish_slot::summary], K::summary_name, CellKind::free));
    Ref text = TRY(fstring(K::batch_finished, summary, K::active_sep, f[finish_slot::counter]));
    Ref done = TRY(call(print_info, text.get()));
    return 0;
}

// The final steps while an exception is held back: it passes on after
// them; a failure of theirs replaces it.
Failure finish_and_raise(Frame& f) {
    Handler h;
    if (finish_run(f) < 0) return {};
    return h.reraise();
}

}  // namespace

// async def finish():
Body finish(Frame& f) {
    f.line(164);  // try: await asyncio.gather(*wrapped)
    bool failed;
    {
        Ref awaitable = gather_wrapped(f);
        Ref done;
        if (awaitable) done = co_await await_(f, std::move(awaitable));
        failed = !done;
    }
    if (failed && except_(f, [&](Handler& h) -> int { return cancelled(f, h); }) < 0)
        co_return finish_and_raise(f);
    CO_CHECK(finish_run(f));
    co_return Ref::none();
}

}  // namespace hazel

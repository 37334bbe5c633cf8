// watch_loop, the coroutine on the session's loop that reads the queued
// requests in batches, groups them by (kind, target), collects each group
// into one payload, sends it over the channel and settles the group's
// waiters with the answer; it ends when it reads the stop marker while no
// waiter is pending.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace nutmeg {

using namespace grove;

namespace {

namespace slot = slots::watch_loop;

Ref self_of(Frame& f) { return load_cell(f[slot::self], K::self, CellKind::own); }

// self.<name>
Ref own_attribute(Frame& f, int name) {
    Ref self = self_of(f);
    return self ? getattr(self, name) : Ref();
}

// The lines of the six statements that settle a group's waiters.
struct SettleLines {
    int loop, key, lookup, test, settle, pop;
};
constexpr SettleLines failed_lines = {283, 284, 285, 286, 287, 288};
constexpr SettleLines answered_lines = {291, 292, 293, 294, 295, 296};
// A settling that the watcher adds (an unknown kind, a request it cannot
// group): all of it at one line.
constexpr SettleLines at_line(int line) { return {line, line, line, line, line, line}; }

// for entry in items:
//     key = entry["key"]
//     waiter = self.pending.get(key)
//     if waiter and not waiter.done():
//         waiter.<method>(value)
//     self.pending.pop(key, None)
int settle(Frame& f, PyObject* items, const SettleLines& at, int method, PyObject* value) {
    f.line(at.loop);
    Ref it = TRY(iterate(items));
    for (;;) {
        f.line(at.loop);
        if (!TRUTH(next(it, f[slot::entry]))) break;
        f.line(at.key);
        f[slot::key] = TRY(Ref::steal(PyObject_GetItem(f[slot::entry], k(K::key))));
        f.line(at.lookup);
        Ref pending = TRY(own_attribute(f, K::pending));
        f[slot::waiter] = TRY(call_method(pending, K::get, f[slot::key].get()));
        f.line(at.test);
        bool open = TRUTH(PyObject_IsTrue(f[slot::waiter]));
        if (open) {
            Ref done = TRY(call_method(f[slot::waiter], K::done));
            open = !TRUTH(PyObject_IsTrue(done));
        }
        if (open) {
            f.line(at.settle);
            Ref settled = TRY(call_method(f[slot::waiter], method, value));
        }
        f.line(at.pop);
        pending = TRY(own_attribute(f, K::pending));
        Ref popped = TRY(call_method(pending, K::pop, f[slot::key].get(), Py_None));
        f.line(at.loop);
        CHECK(f.tick());
    }
    return 0;
}

// A request that cannot be grouped (its kind missing or unhashable) gets
// the exception of its grouping; the watcher goes on.
//     except Exception as error: settle([request], set_exception, error)
int refuse(Frame& f, int line, PyObject* request) {
    return except_(f, [&](Handler& h) -> int {
        f.line(line);
        if (!h.matches(PyExc_Exception)) return h.reraise();
        h.bind(f[slot::error]);
        Ref single = TRY(Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(single.get(), 0, Py_NewRef(request));
        return settle(f, single, at_line(line), K::set_exception, f[slot::error]);
    });
}

// (item["kind"], item["target"])
Ref group_key(PyObject* item) {
    Ref kind = Ref::steal(PyObject_GetItem(item, k(K::kind)));
    Ref target = kind ? Ref::steal(PyObject_GetItem(item, k(K::target))) : Ref();
    return target ? tuple_of(kind.get(), target.get()) : Ref();
}

// groups = {(latest["kind"], latest["target"]): [latest]}, then the
// requests queued behind it, up to the stop marker:
//     for number in range(self.queue.qsize()):
//         item = self.queue.get_nowait()
//         if item is current:
//             self.queue.put_nowait(current)
//             break
//         key = (item["kind"], item["target"])
//         groups.setdefault(key, []).append(item)
// 1 when the batch has groups, 0 when its first request could not be
// grouped, -1 on failure.
int gather_batch(Frame& f) {
    f.line(251);
    {
        Ref key = group_key(f[slot::latest]);
        Ref batch = key ? Ref::steal(PyList_New(1)) : Ref();
        Ref groups = batch ? Ref::steal(PyDict_New()) : Ref();
        if (groups) {
            PyList_SET_ITEM(batch.get(), 0, Py_NewRef(f[slot::latest].get()));
            if (PyDict_SetItem(groups, key, batch) < 0) groups.reset();
        }
        if (!groups) {
            CHECK(refuse(f, 252, f[slot::latest]));
            return 0;
        }
        f[slot::groups] = std::move(groups);
    }
    f.line(253);
    Ref queue = TRY(own_attribute(f, K::queue));
    Ref size = TRY(call_method(queue, K::qsize));
    Ref numbers = TRY(call(reinterpret_cast<PyObject*>(&PyRange_Type), size.get()));
    Ref it = TRY(iterate(numbers));
    for (;;) {
        f.line(253);
        if (!TRUTH(next(it, f[slot::number]))) break;
        f.line(254);
        queue = TRY(own_attribute(f, K::queue));
        f[slot::item] = TRY(call_method(queue, K::get_nowait));
        f.line(255);
        if (f[slot::item].get() == f[slot::current].get()) {
            f.line(256);
            queue = TRY(own_attribute(f, K::queue));
            Ref put = TRY(call_method(queue, K::put_nowait, f[slot::current].get()));
            break;
        }
        f.line(258);
        f[slot::key] = group_key(f[slot::item]);
        Ref group;
        if (f[slot::key]) {
            f.line(259);
            group = Ref::borrow(PyDict_GetItemWithError(f[slot::groups], f[slot::key]));
            if (!group && !PyErr_Occurred()) {
                group = Ref::steal(PyList_New(0));
                if (group && PyDict_SetItem(f[slot::groups], f[slot::key], group) < 0) group.reset();
            }
        }
        if (group) {
            Ref appended = TRY(call_method(group, K::append, f[slot::item].get()));
        } else {
            CHECK(refuse(f, 260, f[slot::item]));
        }
        f.line(253);
        CHECK(f.tick());
    }
    return 1;
}

// handlers = {"values": self.collect_values_by_key, ...}, one entry a line.
int make_handlers(Frame& f) {
    const int entries[][3] = {{264, K::values_kind, K::collect_values_by_key},
                              {265, K::columns_kind, K::collect_two_columns},
                              {266, K::table_kind, K::collect_four_columns},
                              {267, K::fields_kind, K::collect_four_fields},
                              {268, K::close_kind, K::collect_entry_texts}};
    Ref handlers = TRY(Ref::steal(_PyDict_NewPresized(5)));
    for (const auto& [line, kind, method] : entries) {
        f.line(line);
        Ref bound = TRY(own_attribute(f, method));
        CHECK(PyDict_SetItem(handlers, k(kind), bound));
    }
    f[slot::handlers] = std::move(handlers);
    return 0;
}

// The step of a group that has just failed (the exception pending): the
// group's waiters get the exception and the watcher goes on with the next
// group.  So does a cancellation of what the step awaited when nothing
// cancels the watcher itself; the watcher's own cancellation, and what is
// no Exception, end it.  `clause` is the line of the except clause.
//     except Exception as error:
//         for entry in items: ... waiter.set_exception(error) ...
int fail_group(Frame& f, int clause, const SettleLines& at) {
    return except_(f, [&](Handler& h) -> int {
        f.line(clause);
        if (!h.matches(PyExc_Exception)) {
            Ref asyncio = TRY(load_global(f, K::asyncio));
            Ref cancelled = TRY(getattr(asyncio, K::CancelledError));
            if (!TRUTH(h.match(cancelled)) || TRUTH(task_cancelling(f, K::asyncio))) return h.reraise();
        }
        h.bind(f[slot::error]);
        return settle(f, f[slot::items], at, K::set_exception, f[slot::error]);
    });
}

// result = handler(items); result["target"] = second
// A handler that cannot collect the group (a request without the entries
// its kind needs) fails the group's waiters instead of the watcher.
// 1 when the result is ready, 0 when the group was failed, -1 on failure.
int collect(Frame& f) {
    f.line(278);
    Ref result = call(f[slot::handler], f[slot::items].get());
    if (result) {
        f[slot::result] = std::move(result);
        f.line(279);
        if (PyObject_SetItem(f[slot::result], k(K::target), f[slot::second]) == 0) return 1;
    }
    CHECK(fail_group(f, f.current_line(), failed_lines));
    return 0;
}

}  // namespace

// async def watch_loop(self):
Body watch_loop(Frame& f) {
    f[slot::self] = CO_TRY(new_cell(f[slot::self]));
    f.line(233);  // current = self.stop_marker
    f[slot::current] = CO_TRY(own_attribute(f, K::stop_marker));
    // The watcher serves batch after batch until it reads the stop marker
    // while no waiter is pending.
    for (;;) {
        f.line(235);  // while True:
        f.line(237);  // try: latest = self.queue.get_nowait()
        f.line(238);
        {
            Ref queue = own_attribute(f, K::queue);
            if (queue) f[slot::latest] = call_method(queue, K::get_nowait);
        }
        if (!f[slot::latest]) {
            f.line(237);
            f.fail();
            CoHandler h(f);
            f.line(239);  // except asyncio.QueueEmpty:
            Ref asyncio = CO_TRY(load_global(f, K::asyncio));
            Ref empty = CO_TRY(getattr(asyncio, K::QueueEmpty));
            if (!CO_TRUTH(h.match(empty))) {
                f.line(237);
                co_return h.reraise();
            }
            f.line(240);  // latest = await self.queue.get()
            Ref getting;
            {
                Ref queue = CO_TRY(own_attribute(f, K::queue));
                getting = CO_TRY(call_method(queue, K::get));
            }
            f[slot::latest] = co_await await_(f, std::move(getting));
            if (!f[slot::latest]) co_return f.fail();
        }
        f.line(242);  // if current is latest:
        if (f[slot::latest].get() == f[slot::current].get()) {
            f.line(243);  // if self.pending:
            Ref pending = CO_TRY(own_attribute(f, K::pending));
            if (!CO_TRUTH(PyObject_IsTrue(pending))) break;
            pending.reset();
            f.line(244);  // await self.queue.put(current); continue
            Ref putting;
            {
                Ref queue = CO_TRY(own_attribute(f, K::queue));
                putting = CO_TRY(call_method(queue, K::put, f[slot::current].get()));
            }
            Ref put = co_await await_(f, std::move(putting));
            if (!put) co_return f.fail();
            f.line(235);
            CO_CHECK(f.tick());
            continue;
        }
        if (!CO_TRUTH(gather_batch(f))) {
            f.line(235);
            CO_CHECK(f.tick());
            continue;
        }
        CO_CHECK(make_handlers(f));

        f.line(270);  // for (kind, second), items in groups.items():
        GcRef groups(f);
        {
            Ref items = CO_TRY(Ref::steal(PyDict_Items(f[slot::groups])));
            groups = CO_TRY(iterate(items));
        }
        for (;;) {
            f.line(270);
            {
                Ref group;
                if (!CO_TRUTH(next(groups, group))) break;
                Ref pair[2], key[2];
                CO_CHECK(unpack(group, pair, 2));
                CO_CHECK(unpack(pair[0], key, 2));
                f[slot::kind] = std::move(key[0]);
                f[slot::second] = std::move(key[1]);
                f[slot::items] = std::move(pair[1]);
            }
            // A group whose kind cannot be looked up, or whose unknown kind
            // cannot be reported, fails at that step; the watcher goes on.
            f.line(271);  // handler = handlers.get(kind)
            f[slot::handler] = call_method(f[slot::handlers], K::get, f[slot::kind].get());
            if (!f[slot::handler]) {
                CO_CHECK(fail_group(f, 271, at_line(271)));
                f.line(270);
                CO_CHECK(f.tick());
                continue;
            }
            f.line(272);  // if handler is None:
            if (f[slot::handler].get() == Py_None) {
                f.line(273);  // text = f"No handler for requests of kind '{kind}'."
                f[slot::text] = fstring(K::unknown_open, f[slot::kind], K::unknown_close);
                Ref emitted;
                if (f[slot::text]) {
                    f.line(274);  // await self.channel.events.emit("request", "unknown-kind", text=text)
                    Ref emitting;
                    {
                        Ref channel = own_attribute(f, K::channel);
                        Ref events = channel ? getattr(channel, K::events) : Ref();
                        Ref emit = events ? getattr(events, K::emit) : Ref();
                        if (emit) {
                            f.line(275);
                            PyObject* topic = k(K::unknown_event);
                            f.line(274);
                            emitting = call_kw(emit, K::text_keyword, PyTuple_GET_ITEM(topic, 0),
                                               PyTuple_GET_ITEM(topic, 1), f[slot::text].get());
                        }
                    }
                    if (emitting) emitted = co_await await_(f, std::move(emitting));
                }
                if (!emitted) {
                    CO_CHECK(fail_group(f, f.current_line(), at_line(f.current_line())));
                    f.line(270);
                    CO_CHECK(f.tick());
                    continue;
                }
                emitted.reset();
                // The group's waiters learn that their kind has no handler.
                f.line(276);  // settle(items, set_exception, ValueError(text))
                Ref error = CO_TRY(call(PyExc_ValueError, f[slot::text].get()));
                CO_CHECK(settle(f, f[slot::items], at_line(276), K::set_exception, error));
                f.line(270);
                CO_CHECK(f.tick());
                continue;
            }
            if (!CO_TRUTH(collect(f))) {
                f.line(270);
                CO_CHECK(f.tick());
                continue;
            }
            f.line(280);  // try: response = await self.channel.request(result)
            f.line(281);
            Ref requesting;
            {
                Ref channel = own_attribute(f, K::channel);
                if (channel) requesting = call_method(channel, K::request, f[slot::result].get());
            }
            Ref response;
            if (requesting) response = co_await await_(f, std::move(requesting));
            if (response) {
                f[slot::response] = std::move(response);
                CO_CHECK(settle(f, f[slot::items], answered_lines, K::set_result, f[slot::response]));
            } else {
                // A failed send fails its group; the watcher goes on with the next.
                f.line(280);
                CO_CHECK(fail_group(f, 281, failed_lines));  // except Exception as error:
            }
            f.line(270);
            CO_CHECK(f.tick());
        }
        f.line(235);
        CO_CHECK(f.tick());
    }

    f.line(299);  // for waiter in self.pending.values(): waiter.cancel()
    {
        Ref pending = CO_TRY(own_attribute(f, K::pending));
        Ref waiters = CO_TRY(call_method(pending, K::values));
        Ref it = CO_TRY(iterate(waiters));
        for (;;) {
            f.line(299);
            if (!CO_TRUTH(next(it, f[slot::waiter]))) break;
            f.line(300);
            Ref cancelled = CO_TRY(call_method(f[slot::waiter], K::cancel));
            f.line(299);
            CO_CHECK(f.tick());
        }
        f.line(301);  // self.pending.clear()
        pending = CO_TRY(own_attribute(f, K::pending));
        Ref cleared = CO_TRY(call_method(pending, K::clear));
    }
    f.line(304);  // try: await self.queue.close(timeout=None, wait=False, shutdown=False)
    f.line(305);
    Ref closing;
    {
        Ref queue = own_attribute(f, K::queue);
        Ref close = queue ? getattr(queue, K::close) : Ref();
        if (close) {
            PyObject* values = k(K::queue_close_values);
            closing = call_kw(close, K::close_keywords, PyTuple_GET_ITEM(values, 0), PyTuple_GET_ITEM(values, 1),
                              PyTuple_GET_ITEM(values, 2));
        }
    }
    Ref closed;
    if (closing) closed = co_await await_(f, std::move(closing));
    if (!closed) {
        f.line(304);  // except Exception: pass
        CO_CHECK(except_(f, PyExc_Exception, pass));
    }
    co_return Ref::none();
}

}  // namespace nutmeg

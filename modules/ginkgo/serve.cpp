// ServingClient's coroutines: the serving loop, the once-only shutdown,
// the asynchronous context methods, stop and respond; and connect(), the
// asynchronous constructor.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace ginkgo {

using namespace grove;

namespace {

// The instance that a coroutine's own cell holds.
Ref instance(PyObject* cell) { return load_cell(cell, K::self, CellKind::own); }

// self.peer.notify(*<report>, text=<text>): the awaitable of a report.
Ref notify(Frame& f, PyObject* self, int report, PyObject* text) {
    Ref peer = TRY(getattr(self, K::peer));
    PyObject* pair = k(report);
    return call_method_kw(peer, K::notify, K::text_keyword, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1),
                          text);
}

// method(*args, **mapping), the mapping merged by the interpreter's rule.
Ref call_unpacking(PyObject* method, PyObject* args, PyObject* mapping) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs ||
        merge_keywords(method, kwargs, mapping, shared(S::duplicate_keyword_error), shared(S::mapping_error)) < 0)
        return {};
    return call_ex(method, args, kwargs);
}

// What a received message's kind selects.
enum class Selected { method, stop, none };

// The test lines of the selection and the kinds they compare with.
struct KindTest {
    int line;
    int kind;
};

const KindTest kind_tests[] = {{152, K::invoke}, {154, K::relay},  {156, K::history},
                               {158, K::lookup}, {160, K::status}, {162, K::options},
                               {164, K::close},  {166, K::reset},  {168, K::stop}};

// if kind == "invoke": ... elif kind == "reset": result = self.reset():
// the first kind equal to the message's calls its method (`result` gets
// what it returns); the stop kind and a kind matching none are left to the
// loop, which awaits for them.
int select(Frame& f, Selected* selected) {
    namespace slot = slots::serve;
    Ref self = TRY(instance(f[slot::self]));
    PyObject* message = f[slot::message];
    Ref& result = f[slot::result];
    int matched = -1;
    for (const KindTest& test : kind_tests) {
        f.line(test.line);
        if (TRUTH(equal(f[slot::kind], k(test.kind)))) {
            matched = test.kind;
            break;
        }
    }
    *selected = Selected::method;
    switch (matched) {
    case K::invoke: {
        f.line(153);  // result = self.invoke(message.pop("target"), **message)
        Ref method = TRY(getattr(self, K::invoke));
        Ref target = TRY(call_method_tuple(message, K::pop, k(K::target_key)));
        Ref args = TRY(tuple_of(target.get()));
        result = TRY(call_unpacking(method, args, message));
        break;
    }
    case K::relay: {
        f.line(155);  // result = self.relay(message.pop("target"), message.pop("payload"), **message)
        Ref method = TRY(getattr(self, K::relay));
        Ref target = TRY(call_method_tuple(message, K::pop, k(K::target_key)));
        Ref payload = TRY(call_method_tuple(message, K::pop, k(K::payload_key)));
        Ref args = TRY(tuple_of(target.get(), payload.get()));
        result = TRY(call_unpacking(method, args, message));
        break;
    }
    case K::history: {
        f.line(157);  // result = self.history(message.get("topic"), message.get("limit"))
        Ref method = TRY(getattr(self, K::history));
        Ref topic = TRY(call_method_tuple(message, K::get, k(K::topic_key)));
        Ref limit = TRY(call_method_tuple(message, K::get, k(K::limit_key)));
        result = TRY(call(method, topic.get(), limit.get()));
        break;
    }
    case K::lookup: {
        f.line(159);  // result = self.lookup(message.get("key"))
        Ref method = TRY(getattr(self, K::lookup));
        Ref key = TRY(call_method_tuple(message, K::get, k(K::key_key)));
        result = TRY(call(method, key.get()));
        break;
    }
    case K::status:
        f.line(161);  // result = self.status()
        result = TRY(call_method(self, K::status));
        break;
    case K::options:
        f.line(163);  // result = self.options()
        result = TRY(call_method(self, K::options));
        break;
    case K::close: {
        f.line(165);  // result = self.close(message.get("names"))
        Ref method = TRY(getattr(self, K::close));
        Ref names = TRY(call_method_tuple(message, K::get, k(K::names_key)));
        result = TRY(call(method, names.get()));
        break;
    }
    case K::reset:
        f.line(167);  // result = self.reset()
        result = TRY(call_method(self, K::reset));
        break;
    case K::stop:
        *selected = Selected::stop;
        break;
    default:
        *selected = Selected::none;
        break;
    }
    return 0;
}

}  // namespace

// async def serve(self):
Body serve(Frame& f) {
    namespace slot = slots::serve;
    f[slot::self] = CO_TRY(new_cell(f[slot::self]));
    Ref& message = f[slot::message];
    Ref& kind = f[slot::kind];
    Ref& result = f[slot::result];
    // How the loop was left: normally (stop, or a kind matching no method),
    // or by an exception, which is pending (its traceback entry made).
    bool failed = false;
    f.line(129);  // try:
    // while True: (every round after the first starts at the loop's line,
    // where pending calls and signals get their chance)
    for (bool first = true;; first = false) {
        if (!first) {
            f.line(130);
            if (f.tick() < 0) {
                f.fail();
                failed = true;
                break;
            }
        }
        f.line(131);  // message = await self.peer.receive()
        Ref awaitable = [&]() -> Ref {
            Ref self = TRY(instance(f[slot::self]));
            Ref peer = TRY(getattr(self, K::peer));
            return TRY(call_method(peer, K::receive));
        }();
        if (!awaitable) {
            failed = true;
            break;
        }
        message = co_await await_(f, std::move(awaitable));
        if (!message) {
            f.fail();
            failed = true;
            break;
        }
        if (message.get() == Py_None) continue;  // if message is None: continue

        int counted = [&]() -> int {
            f.line(134);  // message_id = message.pop("id", None)
            f[slot::message_id] = TRY(call_method_tuple(message, K::pop, k(K::id_or_none)));
            f.line(135);  // if self.received < self.limit:
            Ref self = TRY(instance(f[slot::self]));
            Ref received = TRY(getattr(self, K::received));
            Ref limit = TRY(getattr(self, K::limit));
            if (TRUTH(compare(received, limit, Py_LT))) {
                f.line(136);  // self.received += 1
                received = TRY(getattr(self, K::received));
                Ref more = TRY(add_inplace(received, shared(S::one)));
                CHECK(setattr(self, K::received, more));
                f.line(137);  // self.report_progress(message)
                Ref done = TRY(call_method(self, K::report_progress, message.get()));
            }
            return 0;
        }();
        if (counted < 0) {
            failed = true;
            break;
        }

        f.line(139);  // try:
        int found = [&]() -> int {
            f.line(141);  // kind = message.pop("kind", None)
            kind = TRY(call_method_tuple(message, K::pop, k(K::kind_or_none)));
            return 0;
        }();
        if (found < 0) {
            CoHandler h(f);
            if (!h.matches(PyExc_KeyError)) {
                h.reraise();
                failed = true;
                break;
            }
            // except KeyError:
            //     await self.peer.notify("warning", "missing-kind", text=f"message without a kind: {message}")
            //     continue
            awaitable = [&]() -> Ref {
                f.line(146);
                Ref text = TRY(fstring(K::missing_kind_text, message));
                f.line(143);
                Ref self = TRY(instance(f[slot::self]));
                return TRY(notify(f, self, K::missing_kind_report, text));
            }();
            if (!awaitable) {
                failed = true;
                break;
            }
            Ref done = co_await await_(f, std::move(awaitable));
            if (!done) {
                f.fail();
                failed = true;
                break;
            }
            continue;
        }

        Selected selected;
        if (select(f, &selected) < 0) {
            failed = true;
            break;
        }
        if (selected == Selected::stop) {
            f.line(169);  // await self.stop()
            awaitable = [&]() -> Ref {
                Ref self = TRY(instance(f[slot::self]));
                return TRY(call_method(self, K::stop));
            }();
        } else if (selected == Selected::none) {
            // await self.peer.notify("warning", "unknown-kind", text=f"unknown kind {kind} in message {message}")
            awaitable = [&]() -> Ref {
                f.line(175);
                Ref text = TRY(fstring(K::unknown_kind_text, kind, K::in_message_text, message));
                f.line(172);
                Ref self = TRY(instance(f[slot::self]));
                return TRY(notify(f, self, K::unknown_kind_report, text));
            }();
        } else {
            awaitable = [&]() -> Ref {
                f.line(179);  // result["kind"] = kind
                CHECK(PyObject_SetItem(result, k(K::kind), kind));
                f.line(180);  // result["node_id"] = self.node_id
                Ref self = TRY(instance(f[slot::self]));
                Ref node = TRY(getattr(self, K::node_id));
                CHECK(PyObject_SetItem(result, k(K::node_id), node));
                f.line(181);  // await self.respond(result)
                return TRY(call_method(self, K::respond, result.get()));
            }();
        }
        if (!awaitable) {
            failed = true;
            break;
        }
        Ref done = co_await await_(f, std::move(awaitable));
        if (!done) {
            f.fail();
            failed = true;
            break;
        }
        if (selected != Selected::method) break;  // the stop kind and an unknown one end the loop
    }

    // finally: await self.shutdown()
    auto shutdown_awaitable = [&]() -> Ref {
        f.line(183);
        Ref self = TRY(instance(f[slot::self]));
        return TRY(call_method(self, K::shutdown));
    };
    if (failed) {
        // The exception that left the loop is the handled one while the
        // clean-up runs, and is raised again after it.
        CoHandler pending(f);
        Ref awaitable = CO_TRY(shutdown_awaitable());
        Ref done = co_await await_(f, std::move(awaitable));
        if (!done) co_return f.fail();
        done.reset();
        f.line(129);
        co_return pending.reraise();
    }
    Ref awaitable = CO_TRY(shutdown_awaitable());
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

// async def shutdown(self, timeout=5.0):
Body shutdown(Frame& f) {
    namespace slot = slots::shutdown;
    f[slot::self] = CO_TRY(new_cell(f[slot::self]));
    f[slot::timeout] = CO_TRY(new_cell(f[slot::timeout]));
    Ref awaitable;
    {
        Ref self = CO_TRY(instance(f[slot::self]));
        f.line(84);  // if getattr(self, "_shut_down", False):
        Ref flag = CO_TRY(getattr_default(self, K::shut_down, Py_False));
        if (CO_TRUTH(PyObject_IsTrue(flag))) {
            f.line(85);  // return
            co_return Ref::none();
        }
        f.line(86);  // self._shut_down = True
        CO_CHECK(setattr(self, K::shut_down, Py_True));
        f.line(88);  // self.reset()
        Ref done = CO_TRY(call_method(self, K::reset));
        f.line(90);  // try:
        // await asyncio.wait_for(self.peer.close(), timeout)
        awaitable = [&]() -> Ref {
            f.line(91);
            Ref asyncio = TRY(load_global(f, K::asyncio));
            Ref wait_for = TRY(getattr(asyncio, K::wait_for));
            Ref peer = TRY(getattr(self, K::peer));
            Ref closing = TRY(call_method(peer, K::close));
            Ref timeout = TRY(load_cell(f[slot::timeout], K::timeout, CellKind::own));
            return TRY(call(wait_for, closing.get(), timeout.get()));
        }();
    }
    if (awaitable) {
        Ref done = co_await await_(f, std::move(awaitable));
        if (done) co_return Ref::none();
    }
    CO_CHECK(except_(f, PyExc_Exception, pass));  // except Exception: pass
    co_return Ref::none();
}

// async def __aenter__(self):
//     return self
PyObject* aenter(Frame& f) {
    namespace slot = slots::aenter;
    f[slot::self] = TRY(new_cell(f[slot::self]));
    f.line(96);
    return TRY(instance(f[slot::self])).release();
}

// async def __aexit__(self, *args):
//     await self.shutdown()
Body aexit(Frame& f) {
    namespace slot = slots::aexit;
    f[slot::self] = CO_TRY(new_cell(f[slot::self]));
    f.line(99);
    Ref awaitable = CO_TRY([&]() -> Ref {
        Ref self = TRY(instance(f[slot::self]));
        return call_method(self, K::shutdown);
    }());
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

// async def stop(self):
Body stop(Frame& f) {
    namespace slot = slots::stop;
    Ref& self = f[slot::self];
    f.line(265);  // self.reset()
    Ref done = CO_TRY(call_method(self, K::reset));
    done.reset();
    f.line(266);  // await self.peer.close()
    Ref awaitable = CO_TRY([&]() -> Ref {
        Ref peer = TRY(getattr(self, K::peer));
        return call_method(peer, K::close);
    }());
    done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

// async def respond(self, result):
//     await self.peer.send(result)
Body respond(Frame& f) {
    namespace slot = slots::respond;
    f.line(276);
    Ref awaitable = CO_TRY([&]() -> Ref {
        Ref peer = TRY(getattr(f[slot::self], K::peer));
        return call_method(peer, K::send, f[slot::result].get());
    }());
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

// async def connect(account, server, channel, topic, mode, *, config=None):
Body connect(Frame& f) {
    namespace slot = slots::connect;
    Ref& client = f[slot::client];
    {
        f.line(295);  // client = ServingClient(account, server, channel, topic, mode,
        Ref cls = CO_TRY(load_global(f, K::ServingClient));
        f.line(301);  //     config=config or DEFAULT_CONFIG,
        Ref config = CO_TRUTH(PyObject_IsTrue(f[slot::config])) ? f[slot::config].copy()
                                                                : CO_TRY(load_global(f, K::DEFAULT_CONFIG));
        f.line(295);  // )
        client = CO_TRY(call_kw(cls, K::config_keyword, f[slot::account].get(), f[slot::server].get(),
                                f[slot::channel].get(), f[slot::topic].get(), f[slot::mode].get(), config.get()));
    }
    f.line(303);  // await client.peer.start()
    Ref awaitable = CO_TRY([&]() -> Ref {
        Ref peer = TRY(getattr(client, K::peer));
        return call_method(peer, K::start);
    }());
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return client.copy();  // return client
}

}  // namespace ginkgo

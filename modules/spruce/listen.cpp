// The listener and the handlers the session brings: listen() dispatches the
// host's messages; on_progress(), on_status() and load_values() handle
// three kinds of them.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace spruce {

using namespace grove;

namespace {

// mapping.get(*<tuple constant>), for a tuple of one or two items.
Ref get_with(PyObject* mapping, int args) {
    PyObject* items = k(args);
    if (PyTuple_GET_SIZE(items) == 1) return call_method(mapping, K::get, PyTuple_GET_ITEM(items, 0));
    return call_method(mapping, K::get, PyTuple_GET_ITEM(items, 0), PyTuple_GET_ITEM(items, 1));
}

// print_warning(text)
int warn_locally(const Frame& f, PyObject* text) {
    Ref warn = load_global(f, K::print_warning);
    if (!warn) return -1;
    Ref done = call(warn, text);
    return done ? 0 : -1;
}

}  // namespace

// async def on_progress(self, payload):
Body on_progress(Frame& f) {
    namespace slot = slots::on_progress;
    Ref& self = f[slot::self];
    Ref& payload = f[slot::payload];
    f.line(262);  // remaining = payload.get("remaining")
    f[slot::remaining] = CO_TRY(get_with(payload, K::remaining_key));
    f.line(263);  // if remaining is None: return
    if (f[slot::remaining].get() == Py_None) co_return Ref::none();
    f.line(265);  // status = payload.get("status")
    f[slot::status] = CO_TRY(get_with(payload, K::status_key));
    f.line(266);  // self.progress.update(remaining=remaining, status=status)
    Ref progress = CO_TRY(getattr(self, K::progress));
    Ref update = CO_TRY(getattr(progress, K::update));
    Ref updated = CO_TRY(call_kw(update, K::update_keywords, f[slot::remaining].get(), f[slot::status].get()));
    f.line(267);  // text = self.progress.render()
    progress = CO_TRY(getattr(self, K::progress));
    f[slot::text] = CO_TRY(call_method(progress, K::render));
    f.line(268);  // print_plain(text)
    Ref print = CO_TRY(load_global(f, K::print_plain));
    Ref printed = CO_TRY(call(print, f[slot::text].get()));
    co_return Ref::none();
}

// async def on_status(self, payload):
Body on_status(Frame& f) {
    namespace slot = slots::on_status;
    const int reads[][3] = {{284, slot::message, K::message_key},
                            {285, slot::code, K::code_key},
                            {286, slot::hint, K::hint_key},
                            {287, slot::detail, K::detail_keyword}};
    for (const auto& [line, local, args] : reads) {
        f.line(line);  // <local> = payload.get(*<args>)
        f[local] = CO_TRY(get_with(f[slot::payload], args));
    }
    f.line(288);  // report_status(message=message, code=code, hint=hint, detail=detail)
    Ref report = CO_TRY(load_global(f, K::report_status));
    Ref done = CO_TRY(call_kw(report, K::status_keywords, f[slot::message].get(), f[slot::code].get(),
                              f[slot::hint].get(), f[slot::detail].get()));
    co_return Ref::none();
}

namespace {

// try: message = json.loads(item)
Ref parse(Frame& f) {
    namespace slot = slots::listen;
    f.line(309);
    Ref json = TRY(load_global(f, K::json));
    return TRY(call_method(json, K::loads, f[slot::item].get()));
}

// The report of a message that is not JSON (except Exception as error:):
// the full text goes to the local log, the peer gets the type's name.
//     print_warning(f"A host message could not be read: {error}")
//     return self.send_async("error", "message", text=type(error).__name__)
Ref report_unreadable(Frame& f) {
    namespace slot = slots::listen;
    f.line(311);
    Ref text = TRY(fstring(K::unreadable_message, f[slot::error]));
    CHECK(warn_locally(f, text));
    f.line(312);
    Ref send = TRY(getattr(f[slot::self], K::send_async));
    f.line(313);
    Ref name = TRY(type_name(f[slot::error]));
    f.line(312);
    PyObject* kind = PyTuple_GET_ITEM(k(K::message_error), 0);
    PyObject* topic = PyTuple_GET_ITEM(k(K::message_error), 1);
    return TRY(call_kw(send, K::text_keyword, kind, topic, name.get()));
}

// The message's route: 1 when a handler is to run (kind, payload and
// handler set), 0 when the message is skipped, -1 on failure.
//     kind = message.get("type")
//     payload = message.get("payload")
//     if kind is None: continue
//     handler = self.handlers.get(kind)
//     if handler is None: continue
int route(Frame& f) {
    namespace slot = slots::listen;
    f.line(316);
    f[slot::kind] = TRY(get_with(f[slot::message], K::type_key));
    f.line(317);
    f[slot::payload] = TRY(get_with(f[slot::message], K::payload_key));
    f.line(318);
    if (f[slot::kind].get() == Py_None) return 0;
    f.line(321);
    Ref handlers = TRY(getattr(f[slot::self], K::handlers));
    f[slot::handler] = TRY(call_method(handlers, K::get, f[slot::kind].get()));
    f.line(322);
    return f[slot::handler].get() == Py_None ? 0 : 1;
}

// The report of a handler that failed (except Exception as error:): the
// full text and traceback go to the local log, the peer gets the type's
// name in each field.
//     name = getattr(handler, "__qualname__", None) or getattr(handler, "__name__", None) or repr(handler)
//     print_warning(f"{kind} handler {name} failed: {error}\n{traceback.format_exc(limit=10)}")
//     return self.send_async("error", "handler", text=f"{kind} handler {name} failed: {type(error).__name__}",
//                            detail={"traceback": type(error).__name__})
Ref report_handler_failure(Frame& f) {
    namespace slot = slots::listen;
    Ref& handler = f[slot::handler];
    Ref& name = f[slot::name];
    f.line(331);
    name = TRY(getattr_default(handler, K::dunder_qualname, Py_None));
    if (!TRUTH(PyObject_IsTrue(name))) {
        f.line(332);
        name = TRY(getattr_default(handler, K::dunder_name, Py_None));
        if (!TRUTH(PyObject_IsTrue(name))) {
            f.line(333);
            name = TRY(Ref::steal(PyObject_Repr(handler)));
        }
    }
    f.line(334);
    Ref traceback = TRY(load_global(f, K::traceback));
    Ref format_exc = TRY(getattr(traceback, K::format_exc));
    Ref trace = TRY(call_kw(format_exc, K::format_keywords, PyTuple_GET_ITEM(k(K::format_values), 0)));
    Ref full = TRY(fstring(f[slot::kind], K::handler_text, name, K::failed_text, f[slot::error], K::newline, trace));
    CHECK(warn_locally(f, full));
    f.line(335);
    Ref send = TRY(getattr(f[slot::self], K::send_async));
    f.line(338);
    Ref error_type = TRY(type_name(f[slot::error]));
    Ref text = TRY(fstring(f[slot::kind], K::handler_text, name, K::failed_text, error_type));
    f.line(339);
    Ref detail = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(detail, k(K::traceback), error_type));
    f.line(335);
    PyObject* kind = PyTuple_GET_ITEM(k(K::handler_error), 0);
    PyObject* topic = PyTuple_GET_ITEM(k(K::handler_error), 1);
    return TRY(call_kw(send, K::report_keywords, kind, topic, text.get(), detail.get()));
}

// Whether `listener` is this listener's own future, the test of listen()'s
// finally: it is when this runs as the task of the coroutine that
// start_listener() recorded last.  A stopped listener that ends only after
// the next one was started so leaves the next one's future alone.
// 1, 0, or -1 on failure.
//     (listening := getattr(self, "listening", None)) is not None
//     and (task := asyncio.current_task(self.loop)) is not None and task.get_coro() is listening
int owns_listener(Frame& f) {
    namespace slot = slots::listen;
    Ref& self = f[slot::self];
    Ref listening = TRY(getattr_default(self, K::listening, Py_None));
    if (listening.get() == Py_None) return 0;
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref loop = TRY(getattr(self, K::loop));
    Ref task = TRY(call_method(asyncio, K::current_task, loop.get()));
    if (task.get() == Py_None) return 0;
    Ref coro = TRY(call_method(task, K::get_coro));
    return coro.get() == listening.get();
}

}  // namespace

// async def listen(self):
//     try:
//         async for item in self.messages: ...
//     except asyncio.CancelledError:
//         pass
//     finally:
//         if <this listener owns self.listener>: self.listener = None
Body listen(Frame& f) {
    namespace slot = slots::listen;
    // An exception that left the loop is pending when `failed` is set.
    bool failed = false;
    f.line(303);
    {
        f.line(304);  // async for item in self.messages:
        GcRef it(f);
        {
            Ref source = getattr(f[slot::self], K::messages);
            if (source) it = aiter(source);
        }
        failed = !it;
        if (failed) f.fail();
        for (bool first = true; !failed; first = false) {
            f.line(304);
            if (!first && f.tick() < 0) {
                failed = true;
                f.fail();
                break;
            }
            Ref next_item = anext_awaitable(it);
            Ref item;
            if (next_item) item = co_await await_(f, std::move(next_item), AwaitKind::anext);
            if (!item) {
                if (end_of_async_iteration()) break;
                failed = true;
                f.fail();
                break;
            }
            f[slot::item] = std::move(item);
            f.line(306);  // if not item: continue
            int truth = PyObject_IsTrue(f[slot::item]);
            if (truth < 0) {
                failed = true;
                f.fail();
                break;
            }
            if (!truth) continue;

            // The message's two steps, json.loads and the handler, each in a
            // try whose clause `except Exception as error:` reports the
            // failure (report_of says how) and goes on with the next message.
            Ref (*report_of)(Frame&);
            f.line(308);  // try: message = json.loads(item)
            f[slot::message] = parse(f);
            if (!f[slot::message]) {
                report_of = report_unreadable;
            } else {
                int routed = route(f);
                if (routed < 0) {
                    failed = true;
                    break;
                }
                if (routed == 0) continue;
                f.line(326);  // try: await handler(payload)
                f.line(327);
                Ref handled;
                {
                    Ref awaitable = call(f[slot::handler], f[slot::payload].get());
                    if (awaitable) handled = co_await await_(f, std::move(awaitable));
                }
                if (handled) continue;
                f.fail();
                report_of = report_handler_failure;
            }
            CoHandler h(f);
            if (!h.matches(PyExc_Exception)) {
                h.reraise();
                failed = true;
                break;
            }
            h.bind(f[slot::error]);
            Ref report = report_of(f);
            Ref sent;
            if (report) sent = co_await await_(f, std::move(report));
            if (!sent) {
                failed = true;
                f.fail();
                break;
            }
        }
    }
    int outcome = 0;
    if (failed) {
        outcome = except_(f, [&](Handler& h) -> int {
            f.line(342);  // except asyncio.CancelledError: pass
            Ref asyncio = TRY(load_global(f, K::asyncio));
            Ref cancelled = TRY(getattr(asyncio, K::CancelledError));
            if (TRUTH(h.match(cancelled))) return 0;
            return h.reraise();
        });
    }
    // finally: if <this listener owns self.listener>: self.listener = None
    auto release = [&]() -> int {
        f.line(345);
        if (TRUTH(owns_listener(f))) CHECK(setattr(f[slot::self], K::listener, Py_None));
        return 0;
    };
    if (outcome == 0) {
        CO_CHECK(release());
        co_return Ref::none();
    }
    Handler h;
    if (release() < 0) co_return Failure{};
    co_return h.reraise();
}

// async def load_values(self, source):
//     for key, value in source.items():
//         try:
//             self.set_value(key, value)
//         except Exception as error:
//             print_warning(f"{key} = {value!r} failed: {error}")
//             await self.send_async("error", "state", text=f"{key} = {value!r} failed: {type(error).__name__}")
Body load_values(Frame& f) {
    namespace slot = slots::load_values;
    f.line(379);
    GcRef it(f);
    {
        Ref pairs = CO_TRY(call_method(f[slot::source], K::items));
        it = CO_TRY(iterate(pairs));
    }
    for (;;) {
        f.line(379);
        Ref item;
        if (!CO_TRUTH(next(it, item))) break;
        Ref pair[2];
        CO_CHECK(unpack(item, pair, 2));
        item.reset();
        f[slot::key] = std::move(pair[0]);
        f[slot::value] = std::move(pair[1]);
        f.line(380);
        f.line(381);  // self.set_value(key, value)
        Ref set = call_method(f[slot::self], K::set_value, f[slot::key].get(), f[slot::value].get());
        if (!set) {
            f.fail();
            CoHandler h(f);
            f.line(382);  // except Exception as error:
            if (!CO_TRUTH(h.match(k(K::load_error)))) co_return h.reraise();
            h.bind(f[slot::error]);
            Ref awaitable;
            {
                f.line(384);
                Ref shown = CO_TRY(fstring(f[slot::key], K::value_equals, as_repr(f[slot::value]), K::failed_text,
                                           f[slot::error]));
                CO_CHECK(warn_locally(f, shown));
                f.line(383);
                Ref send = CO_TRY(getattr(f[slot::self], K::send_async));
                f.line(386);
                Ref error_type = CO_TRY(type_name(f[slot::error]));
                Ref text = CO_TRY(fstring(f[slot::key], K::value_equals, as_repr(f[slot::value]), K::failed_text,
                                          error_type));
                f.line(383);
                PyObject* kind = PyTuple_GET_ITEM(k(K::state_error), 0);
                PyObject* topic = PyTuple_GET_ITEM(k(K::state_error), 1);
                awaitable = CO_TRY(call_kw(send, K::text_keyword, kind, topic, text.get()));
            }
            Ref sent = co_await await_(f, std::move(awaitable));
            if (!sent) co_return f.fail();
        }
        f.line(379);
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

}  // namespace spruce

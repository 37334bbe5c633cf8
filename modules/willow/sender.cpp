// ThrottledSender: its set-up, the two flags it forwards from its client,
// send_record (the throttle and the send) and post, which starts a
// send_record from synchronous code.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace willow {

using namespace grove;

// def __init__(self, client: Client, interval: float = DEFAULT_INTERVAL) -> None:
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    f.line(21);  // self.client = client
    CHECK(setattr(self, K::client, f[slot::client]));
    int line = 22;  // self._last_sent = {} / self._pair_sent = {} / self._held_back = {}
    for (int name : {K::last_sent, K::pair_sent, K::held_back}) {
        f.line(line++);
        Ref times = TRY(Ref::steal(PyDict_New()));
        CHECK(setattr(self, name, times));
    }
    f.line(25);  // self.key_interval = interval // 2
    Ref share = TRY(Ref::steal(PyNumber_FloorDivide(f[slot::interval], k(K::key_share))));
    CHECK(setattr(self, K::key_interval, share));
    f.line(26);  // self.pair_interval = interval
    CHECK(setattr(self, K::pair_interval, f[slot::interval]));
    Py_RETURN_NONE;
}

namespace {

// return self.client.<name> if hasattr(self.client, "<name>") else <fallback>
PyObject* client_flag(Frame& f, int line, int name, PyObject* fallback) {
    PyObject* self = f[slots::closed::self];
    f.line(line);
    Ref client = TRY(getattr(self, K::client));
    if (!TRUTH(hasattr(client, name))) return Py_NewRef(fallback);
    client = TRY(getattr(self, K::client));
    return TRY(getattr(client, name)).release();
}

}  // namespace

// @property
// def closed(self) -> bool:
PyObject* closed(Frame& f) { return client_flag(f, 31, K::closed, Py_True); }

// @property
// def connected(self) -> bool:
PyObject* connected(Frame& f) { return client_flag(f, 36, K::connected, Py_False); }

namespace {

namespace slot = slots::send_record;

// self.<name> as a truth value: 1, 0, or -1.
int truth_of(PyObject* self, int name) {
    Ref value = getattr(self, name);
    return value ? PyObject_IsTrue(value) : -1;
}

// self.<times>.get(key, 0): when a record for the key last went out.
Ref last_time(PyObject* self, int times, PyObject* key) {
    Ref stamps = getattr(self, times);
    return stamps ? call_method(stamps, K::get, key, k(K::never_sent)) : Ref();
}

// now - last < self.<interval>: 1, 0, or -1.
int too_soon(PyObject* self, PyObject* now, PyObject* last, int interval) {
    Ref elapsed = subtract(now, last);
    if (!elapsed) return -1;
    Ref limit = getattr(self, interval);
    return limit ? compare(elapsed, limit, Py_LT) : -1;
}

// The throttle, lines 62 to 93 before the send: 1 when the record (in its
// slot) is to go out; 0 when the call is dropped; -1 on failure.  (A plain
// function: the coroutine keeps only what lives across its one await.)
int decide(Frame& f) {
    PyObject* self = f[slot::self];
    Ref& now = f[slot::now];
    f.line(62);  // if self.closed: return
    if (TRUTH(truth_of(self, K::closed))) return 0;
    f.line(65);  // key = str(event).lower()
    Ref text = TRY(str(f[slot::event]));
    f[slot::key] = TRY(call_method(text, K::lower));
    f.line(66);  // pair = (key, message)
    f[slot::pair] = TRY(tuple_of(f[slot::key].get(), f[slot::message].get()));
    f.line(67);  // now = time.time()
    Ref time = TRY(load_global(f, K::time));
    now = TRY(call_method(time, K::time));
    f.line(70);  // last_key = self._last_sent.get(key, 0)
    f[slot::last_key] = TRY(last_time(self, K::last_sent, f[slot::key]));
    f.line(72);  // if now - last_key < self.key_interval: return
    if (TRUTH(too_soon(self, now, f[slot::last_key], K::key_interval))) return 0;
    f.line(76);  // last_pair = self._pair_sent.get(pair, 0)
    f[slot::last_pair] = TRY(last_time(self, K::pair_sent, f[slot::pair]));
    f.line(77);  // if now - last_pair < self.pair_interval:
    if (TRUTH(too_soon(self, now, f[slot::last_pair], K::pair_interval))) {
        f.line(78);  // self._held_back[pair] = self._held_back.get(pair, 0) + 1
        Ref held = TRY(getattr(self, K::held_back));
        Ref count = TRY(call_method(held, K::get, f[slot::pair].get(), shared(S::zero)));
        count = TRY(add(count, shared(S::one)));
        held = TRY(getattr(self, K::held_back));
        CHECK(PyObject_SetItem(held, f[slot::pair], count));
        return 0;
    }
    f.line(82);  // held = self._held_back.pop(pair, 0): the count goes to this record only
    Ref held_back = TRY(getattr(self, K::held_back));
    f[slot::held] = TRY(call_method(held_back, K::pop, f[slot::pair].get(), shared(S::zero)));
    f.line(83);  // if held:
    if (TRUTH(PyObject_IsTrue(f[slot::held]))) {
        f.line(84);  // message = f"{message} (+{held} more held back)"
        f[slot::message] = TRY(fstring(f[slot::message], K::held_open, f[slot::held], K::held_close));
    }
    f.line(87);  // record = {"event": event, "level": severity, "message": message}
    f[slot::record] = TRY(Ref::steal(PyDict_New()));
    const int entries[][3] = {{88, K::event, slot::event}, {89, K::level, slot::severity},
                              {90, K::message, slot::message}};
    for (const auto& [line, key, value] : entries) {
        f.line(line);
        CHECK(PyDict_SetItem(f[slot::record], k(key), f[value]));
    }
    f.line(92);  // if detail: record["detail"] = detail
    if (TRUTH(PyObject_IsTrue(f[slot::detail]))) {
        f.line(93);
        CHECK(PyObject_SetItem(f[slot::record], k(K::detail), f[slot::detail]));
    }
    return 1;
}

// self.client.send("events", payload=record)
Ref send_call(Frame& f) {
    Ref client = getattr(f[slot::self], K::client);
    if (!client) return {};
    return call_method_kw(client, K::send, K::send_keywords, PyTuple_GET_ITEM(k(K::send_arguments), 0),
                          f[slot::record].get());
}

// self.<times>[<key>] = now, once the record has gone out.
int stamp(Frame& f, int times, int key) {
    Ref stamps = TRY(getattr(f[slot::self], times));
    CHECK(PyObject_SetItem(stamps, f[key], f[slot::now]));
    return 0;
}

}  // namespace

// async def send_record(self, event, severity="info", message="", *, detail=None) -> None:
//
// The times are stored once the send is done, as taken before it: a call
// for the same event that overlaps this one passes the checks and goes out
// too, and a send that fails throttles nothing.
Body send_record(Frame& f) {
    if (!CO_TRUTH(decide(f))) co_return Ref::none();
    f.line(95);  // await self.client.send("events", payload=record)
    Ref sent = co_await await_(f, send_call(f));
    if (!sent) co_return f.fail();
    sent.reset();
    f.line(96);  // self._pair_sent[pair] = now
    CO_CHECK(stamp(f, K::pair_sent, slot::pair));
    f.line(97);  // self._last_sent[key] = now
    CO_CHECK(stamp(f, K::last_sent, slot::key));
    co_return Ref::none();
}

namespace {

// self.send_record(event, severity, message, detail=detail)
Ref record_coroutine(Frame& f) {
    namespace slot = slots::post;
    return call_method_kw(f[slot::self], K::send_record, K::detail_keyword, f[slot::event].get(),
                          f[slot::severity].get(), f[slot::message].get(), f[slot::detail].get());
}

// Hands `coro` to `start` (`start(coro)`, or with the keyword named by the
// tuple constant `kwnames`); when that fails the coroutine, never started,
// is closed, so it does not warn that it was never awaited.
Ref start_coroutine(PyObject* start, PyObject* coro, int kwnames = -1, PyObject* keyword = nullptr) {
    Ref started = kwnames < 0 ? call(start, coro) : call_kw(start, kwnames, coro, keyword);
    if (!started) close_unstarted(coro);
    return started;
}

}  // namespace

// def post(self, event, severity="info", message="", *, detail=None, loop=None) -> None:
PyObject* post(Frame& f) {
    namespace slot = slots::post;
    f.line(44);  // if self.closed: return
    if (TRUTH(truth_of(f[slot::self], K::closed))) Py_RETURN_NONE;
    f.line(46);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(48);  // running = asyncio.get_running_loop()
        Ref asyncio = TRY(load_global(f, K::asyncio));
        f[slot::running] = TRY(call_method(asyncio, K::get_running_loop));
        // running.create_task(self.send_record(event, severity, message, detail=detail)),
        // the task kept until it is done (the loop holds its tasks weakly)
        f.line(49);
        Ref create_task = TRY(getattr(f[slot::running], K::create_task));
        f.line(50);
        Ref coro = TRY(record_coroutine(f));
        f.line(49);
        Ref task = TRY(start_coroutine(create_task, coro));
        CHECK(keep_until_done(f, K::pending_tasks, task));
        return 0;
    }, PyExc_RuntimeError, [&](Handler&) -> int {
        f.line(53);  // if not loop: loop = asyncio.get_event_loop()
        if (!TRUTH(PyObject_IsTrue(f[slot::loop]))) {
            Ref asyncio = TRY(load_global(f, K::asyncio));
            f[slot::loop] = TRY(call_method(asyncio, K::get_event_loop));
        }
        // asyncio.run_coroutine_threadsafe(self.send_record(event, severity, message, detail=detail), loop=loop)
        f.line(55);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref run = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
        f.line(56);
        Ref coro = TRY(record_coroutine(f));
        f.line(55);
        Ref future = TRY(start_coroutine(run, coro, K::loop_keyword, f[slot::loop]));
        return 0;
    }));
    Py_RETURN_NONE;
}

}  // namespace willow

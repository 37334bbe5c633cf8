// run_batch, the coroutine that runs one batch of grouped tasks: entries
// whose target is unavailable get an error at once, the others run on
// their targets' loops (or on this one) and are gathered.
#include "juniper.hpp"

#include "constants.hpp"

namespace juniper {

using namespace grove;

namespace slot = slots::run_batch;

namespace {

Ref cell_of(Frame& f, int local, int name) { return load_cell(f[local], name, CellKind::free); }

// for name in entry["names"]: results[name] = <value of name>
template <typename Value>
int fill(Frame& f, int line, int store_line, Value&& value) {
    f.line(line);
    Ref names = TRY(Ref::steal(PyObject_GetItem(f[slot::entry], k(K::names))));
    Ref it = TRY(iterate(names));
    names.reset();
    for (;;) {
        f.line(line);
        if (!TRUTH(next(it, f[slot::name]))) break;
        f.line(store_line);
        Ref stored = TRY(value());
        CHECK(PyObject_SetItem(f[slot::results], f[slot::name], stored));
        f.line(line);
        CHECK(f.tick());
    }
    return 0;
}

// for (target, method), entry in groups.items():
//     if target is None or getattr(target, "disabled", False):
//         for name in entry["names"]:
//             results[name] = RuntimeError("target unavailable")
//     else:
//         deferred.append((target, method, entry))
int sort_groups(Frame& f) {
    f.line(148);
    Ref groups = TRY(cell_of(f, slot::groups, K::groups));
    Ref items = TRY(call_method(groups, K::items));
    groups.reset();
    Ref it = TRY(iterate(items));
    items.reset();
    for (;;) {
        f.line(148);
        Ref item;
        if (!TRUTH(next(it, item))) break;
        Ref outer[2], inner[2];
        CHECK(unpack(item, outer, 2));
        CHECK(unpack(outer[0], inner, 2));
        f[slot::target] = std::move(inner[0]);
        f[slot::method] = std::move(inner[1]);
        f[slot::entry] = std::move(outer[1]);
        f.line(149);
        bool unavailable = f[slot::target].get() == Py_None;
        if (!unavailable) {
            Ref disabled = TRY(getattr_default(f[slot::target], K::disabled, Py_False));
            unavailable = TRUTH(PyObject_IsTrue(disabled));
        }
        if (unavailable) {
            CHECK(fill(f, 150, 151, [] { return call(PyExc_RuntimeError, k(K::unavailable_text)); }));
        } else {
            f.line(153);
            Ref triple = TRY(tuple_of(f[slot::target].get(), f[slot::method].get(), f[slot::entry].get()));
            CHECK(PyList_Append(f[slot::deferred], triple));
        }
        f.line(148);
        CHECK(f.tick());
    }
    return 0;
}

// One deferred triple:
//
//     target_loop = getattr(target, "loop", None)
//     coro = target.run(method, entry["names"], **options_for(entry))
//     if target_loop is not None:
//         future = asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, target_loop), loop=loop)
//     else:
//         future = loop.create_task(coro)       (kept in _pending_tasks until done)
//     waiting.append(future)
//     entries.append(entry)
//
// The event loop holds its tasks weakly: a task of this loop stays in
// _pending_tasks until it is done.
int schedule(Frame& f) {
    f.line(162);
    f[slot::target_loop] = TRY(getattr_default(f[slot::target], K::loop_attr, Py_None));
    bool elsewhere = f[slot::target_loop].get() != Py_None;
    Ref wrap, on_target;
    if (elsewhere) {
        f.line(163);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        wrap = TRY(getattr(asyncio, K::wrap_future));
        f.line(164);
        asyncio = TRY(load_global(f, K::asyncio));
        on_target = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
    }
    f.line(165);
    Ref run = TRY(getattr(f[slot::target], K::run));
    f.line(167);
    Ref names = TRY(Ref::steal(PyObject_GetItem(f[slot::entry], k(K::names))));
    f.line(168);
    Ref options_for = TRY(cell_of(f, slot::options_for, K::options_for));
    Ref options = TRY(call(options_for, f[slot::entry].get()));
    f.line(165);
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    CHECK(merge_keywords(run, keywords, options, k(K::duplicate_keyword_text), k(K::not_mapping_text)));
    Ref args = TRY(tuple_of(f[slot::method].get(), names.get()));
    Ref coro = TRY(call_ex(run, args, keywords));
    f.line(164);
    if (elsewhere) {
        Ref scheduled = call(on_target, coro.get(), f[slot::target_loop].get());
        if (!scheduled) {
            close_unstarted(coro);
            return f.fail();
        }
        f.line(172);
        PyObject* loop = f[slot::loop];
        f.line(163);
        f[slot::future] = TRY(call_kw(wrap, K::loop_names, scheduled.get(), loop));
    } else {
        Ref task = call_method(f[slot::loop], K::create_task, coro.get());
        if (!task) {
            close_unstarted(coro);
            return f.fail();
        }
        f.line(163);
        CHECK(keep_until_done(f, K::pending_tasks, task));
        f[slot::future] = std::move(task);
    }
    f.line(174);
    CHECK(PyList_Append(f[slot::waiting], f[slot::future]));
    f.line(175);
    CHECK(PyList_Append(f[slot::entries], f[slot::entry]));
    return 0;
}

// for target, method, entry in deferred: (schedule)
// When one fails, what was already scheduled is cancelled.
int schedule_all(Frame& f) {
    int scheduled = [&]() -> int {
        f.line(161);
        Ref it = TRY(iterate(f[slot::deferred]));
        for (;;) {
            f.line(161);
            Ref item;
            if (!TRUTH(next(it, item))) break;
            Ref triple[3];
            CHECK(unpack(item, triple, 3));
            f[slot::target] = std::move(triple[0]);
            f[slot::method] = std::move(triple[1]);
            f[slot::entry] = std::move(triple[2]);
            CHECK(schedule(f));
            f.line(161);
            CHECK(f.tick());
        }
        return 0;
    }();
    if (scheduled == 0) return 0;
    Handler h;
    PyObject* waiting = f[slot::waiting];
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(waiting); ++i) {
        Ref future = Ref::borrow(PyList_GET_ITEM(waiting, i));  // owned: cancel() runs Python code
        Ref cancelled = call_method(future, K::cancel);
        if (!cancelled) return -1;
        CHECK(f.tick());
    }
    return h.reraise();
}

// for entry, outcome in zip(entries, outcomes):
//     if isinstance(outcome, Exception):
//         for name in entry["names"]:
//             results[name] = outcome
//     else:
//         for name in entry["names"]:
//             results[name] = outcome.get(str(name))
int record_outcomes(Frame& f) {
    f.line(187);
    Ref zipped = TRY(call(reinterpret_cast<PyObject*>(&PyZip_Type), f[slot::entries].get(), f[slot::outcomes].get()));
    Ref it = TRY(iterate(zipped));
    zipped.reset();
    for (;;) {
        f.line(187);
        Ref item;
        if (!TRUTH(next(it, item))) break;
        Ref pair[2];
        CHECK(unpack(item, pair, 2));
        f[slot::entry] = std::move(pair[0]);
        f[slot::outcome] = std::move(pair[1]);
        f.line(188);
        if (TRUTH(isinstance(f[slot::outcome], PyExc_Exception))) {
            CHECK(fill(f, 189, 190, [&] { return f[slot::outcome].copy(); }));
        } else {
            CHECK(fill(f, 193, 194, [&]() -> Ref {
                Ref get = getattr(f[slot::outcome], K::get);
                Ref name = get ? str(f[slot::name]) : Ref();
                return name ? call(get, name.get()) : Ref();
            }));
        }
        f.line(187);
        CHECK(f.tick());
    }
    return 0;
}

}  // namespace

// async def run_batch(groups, options_for):
//     results = {}
//     if not groups:
//         return results
//     loop = asyncio.get_running_loop()
//     deferred = []
//     (sort_groups)
//     if not deferred:
//         return results
//     waiting = []
//     entries = []
//     (schedule_all)
//     try:
//         outcomes = await asyncio.gather(*waiting, return_exceptions=True)
//     except PackageError as exc:
//         raise exc
//     except Exception as exc:
//         (report_failure: print_warning(f"deferred batch failed: {exc!r}"))
//         return results
//     (record_outcomes)
//     return results
Body run_batch(Frame& f) {
    f[slot::groups] = CO_TRY(new_cell(f[slot::groups]));
    f[slot::options_for] = CO_TRY(new_cell(f[slot::options_for]));
    f[slot::results] = CO_TRY(Ref::steal(PyDict_New()));
    f.line(141);
    {
        Ref groups = CO_TRY(cell_of(f, slot::groups, K::groups));
        if (!CO_TRUTH(PyObject_IsTrue(groups))) {
            f.line(142);
            co_return f[slot::results].copy();
        }
    }
    f.line(144);
    {
        Ref asyncio = CO_TRY(load_global(f, K::asyncio));
        f[slot::loop] = CO_TRY(call_method(asyncio, K::get_running_loop));
    }
    f.line(145);
    f[slot::deferred] = CO_TRY(Ref::steal(PyList_New(0)));
    CO_CHECK(sort_groups(f));
    f.line(155);
    if (!CO_TRUTH(PyObject_IsTrue(f[slot::deferred]))) {
        f.line(156);
        co_return f[slot::results].copy();
    }
    f.line(157);
    f[slot::waiting] = CO_TRY(Ref::steal(PyList_New(0)));
    f.line(158);
    f[slot::entries] = CO_TRY(Ref::steal(PyList_New(0)));
    CO_CHECK(schedule_all(f));

    f.line(178);
    Ref outcomes;
    {
        Ref gathering;
        {
            Ref asyncio = load_global(f, K::asyncio);
            Ref gather = asyncio ? getattr(asyncio, K::gather) : Ref();
            Ref args = gather ? Ref::steal(PyList_AsTuple(f[slot::waiting])) : Ref();
            Ref keywords = args ? Ref::steal(PyDict_Copy(k(K::gather_keywords))) : Ref();
            if (keywords) gathering = call_ex(gather, args, keywords);
        }
        if (gathering) outcomes = co_await await_(f, std::move(gathering));
    }
    if (!outcomes) {
        bool returned = false;
        CO_CHECK(except_(f, [&](Handler& h) -> int {
            f.line(179);
            Ref package_error = TRY(load_global(f, K::PackageError));
            if (TRUTH(h.match(package_error))) {
                h.bind(f[slot::exc]);
                f.line(181);
                return h.reraise();
            }
            f.line(183);
            if (!h.matches(PyExc_Exception)) return h.reraise();
            h.bind(f[slot::exc]);
            f.line(184);
            CHECK(report_failure(f, K::gather_failed_text, f[slot::exc]));
            returned = true;
            return 0;
        }));
        if (returned) co_return f[slot::results].copy();
    }
    f[slot::outcomes] = std::move(outcomes);
    CO_CHECK(record_outcomes(f));
    f.line(196);
    co_return f[slot::results].copy();
}

}  // namespace juniper

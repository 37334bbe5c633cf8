// The worker's two batch pipelines: apply (group_entries, run_groups,
// write_back) and collect (group_ranges, run_collect, submit).
#include "juniper.hpp"

#include "constants.hpp"

namespace juniper {

using namespace grove;

namespace {

// The stages of a pipeline: the cells that hold them, the names that an
// empty cell reports, and the lines they run on.
struct Stage {
    int cell;
    int name;
    int line;
};

// return third(self, second(self, first(self)))
PyObject* pipeline(Frame& f, Ref& self, Ref& groups, Ref& outcomes, const Stage (&stages)[3]) {
    f.line(stages[0].line);
    Ref stage = TRY(load_cell(f[stages[0].cell], stages[0].name, CellKind::free));
    groups = TRY(call(stage, self.get()));
    f.line(stages[1].line);
    stage = TRY(load_cell(f[stages[1].cell], stages[1].name, CellKind::free));
    outcomes = TRY(call(stage, self.get(), groups.get()));
    f.line(stages[2].line);
    stage = TRY(load_cell(f[stages[2].cell], stages[2].name, CellKind::free));
    return TRY(call(stage, self.get(), outcomes.get())).release();
}

// target, method, name = spec.target, spec.method, spec.name      (line)
// pair = (target, method)                                         (line + 1)
// entry = groups.setdefault(pair, <a fresh copy of the template>) (line + 2)
struct Grouping {
    Ref &spec, &target, &method, &name, &pair, &entry;
};

int group_task(Frame& f, int line, PyObject* groups, int templ, const Grouping& g) {
    f.line(line);
    Ref target = TRY(getattr(g.spec, K::target));
    Ref method = TRY(getattr(g.spec, K::method));
    Ref name = TRY(getattr(g.spec, K::name));
    g.target = std::move(target);
    g.method = std::move(method);
    g.name = std::move(name);
    f.line(line + 1);
    g.pair = TRY(tuple_of(g.target.get(), g.method.get()));
    f.line(line + 2);
    Ref fresh = TRY(copy_display(k(templ)));
    PyObject* entry = PyDict_SetDefault(groups, g.pair, fresh);
    if (entry == nullptr) return f.fail();
    g.entry = Ref::borrow(entry);
    return 0;
}

// entry[key].append(value); an exact list appends directly, as its
// method would.
int append_to(Frame& f, PyObject* entry, int key, PyObject* value) {
    Ref container = TRY(Ref::steal(PyObject_GetItem(entry, k(key))));
    if (PyList_CheckExact(container.get())) return PyList_Append(container, value);
    Ref done = TRY(call_method(container, K::append, value));
    return 0;
}

// results.get(task.spec.name, {}); an exact dict is read directly, as its
// method would.
Ref result_for(PyObject* results, PyObject* task) {
    Ref get = PyDict_CheckExact(results) ? Ref() : getattr(results, K::get);
    if (!get && PyErr_Occurred()) return {};
    Ref spec = getattr(task, K::task_spec);
    Ref name = spec ? getattr(spec, K::name) : Ref();
    if (!name) return {};
    if (!get) {
        PyObject* found = PyDict_GetItemWithError(results, name);
        if (found != nullptr) return Ref::borrow(found);
        return PyErr_Occurred() ? Ref() : Ref::steal(PyDict_New());
    }
    Ref empty = Ref::steal(PyDict_New());
    return empty ? call(get, name.get(), empty.get()) : Ref();
}

// The keywords of run_batch's inner call: {"mode": <mode>, <key>: entry[<key>], ...}.
PyObject* options(Frame& f, int line, int mode, std::initializer_list<int> keys) {
    f.line(line);
    Ref result = TRY(Ref::steal(_PyDict_NewPresized(1 + static_cast<Py_ssize_t>(keys.size()))));
    CHECK(PyDict_SetItem(result, k(K::mode), k(mode)));
    for (int key : keys) {
        Ref value = TRY(Ref::steal(PyObject_GetItem(f[slots::apply_options::entry], k(key))));
        CHECK(PyDict_SetItem(result, k(key), value));
    }
    return result.release();
}

// run_groups and run_collect:
//
//     try:
//         return asyncio.run_coroutine_threadsafe(
//             run_batch(groups, options_for),
//             self.loop).result(
//             timeout=timeout)
//     except PackageError as exc:
//         raise exc
//     except (asyncio.CancelledError, Exception) as failure:
//         (report_failure: print_warning(f"<text>{failure!r}"))
//         return {}
struct RunLines {
    int options;  // def options_for(entry):
    int call, make, loop, timeout;
    int package_error, reraise, other, report;
    int report_text;
};

// The two share one frame layout.
namespace run_slots = slots::run_groups;
static_assert(run_slots::failure == slots::run_collect::failure && run_slots::timeout == slots::run_collect::timeout);

PyObject* run(Frame& f, int options_code, const RunLines& at) {
    namespace slot = run_slots;
    f.line(at.options);
    f[slot::options_for] = TRY(make_function(f, options_code));
    Ref result;
    CHECK(try_except(f, [&]() -> int {
        f.line(at.call);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref schedule = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
        f.line(at.make);
        Ref batch = TRY(load_cell(f[slot::run_batch], K::run_batch, CellKind::free));
        Ref coro = TRY(call(batch, f[slot::groups].get(), f[slot::options_for].get()));
        f.line(at.loop);
        Ref loop = TRY(getattr(f[slot::self], K::loop));
        f.line(at.call);
        Ref future = TRY(call(schedule, coro.get(), loop.get()));
        Ref wait = TRY(getattr(future, K::result));
        f.line(at.timeout);
        Ref timeout = TRY(load_cell(f[slot::timeout], K::timeout, CellKind::free));
        f.line(at.call);
        result = TRY(call_kw(wait, K::timeout_names, timeout.get()));
        return 0;
    }, [&](Handler& h) -> int {
        f.line(at.package_error);
        Ref package_error = TRY(load_global(f, K::PackageError));
        if (TRUTH(h.match(package_error))) {
            h.bind(f[slot::exc]);
            f.line(at.reraise);
            return h.reraise();
        }
        f.line(at.other);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref cancelled = TRY(getattr(asyncio, K::CancelledError));
        Ref classes = TRY(tuple_of(cancelled.get(), PyExc_Exception));
        if (!TRUTH(h.match(classes))) return h.reraise();
        h.bind(f[slot::failure]);
        f.line(at.report);
        CHECK(report_failure(f, at.report_text, f[slot::failure]));
        result = TRY(Ref::steal(PyDict_New()));
        return 0;
    }));
    return result.release();
}

}  // namespace

int report_failure(Frame& f, int text, PyObject* failure) {
    return try_except(f, [&]() -> int {
        Ref print_warning = TRY(load_global(f, K::print_warning));
        Ref shown = TRY(fstring(text, as_repr(failure)));
        Ref done = TRY(call(print_warning, shown.get()));
        return 0;
    }, PyExc_Exception, pass);
}

// def group_entries(self):
//     groups = {}
//     for index, task in enumerate(self.tasks):
//         spec = task.spec
//         payload = self.payloads[index]
//         target, method, name = spec.target, spec.method, spec.name
//         pair = (target, method)
//         entry = groups.setdefault(pair, {"names": [], "payloads": [], "method": None})
//         entry["method"] = method
//         entry["names"].append(name)
//         entry["payloads"].append(payload)
//     return groups
PyObject* group_entries(Frame& f) {
    namespace slot = slots::group_entries;
    f[slot::groups] = TRY(Ref::steal(PyDict_New()));
    f.line(205);
    Ref tasks = TRY(getattr(f[slot::self], K::tasks));
    Ref it = TRY(iterate(tasks));
    tasks.reset();
    const Grouping g{f[slot::spec], f[slot::target], f[slot::method], f[slot::name], f[slot::pair], f[slot::entry]};
    for (long index = 0;; ++index) {
        f.line(205);
        if (!TRUTH(next(it, f[slot::task]))) break;
        f[slot::index] = TRY(Ref::steal(PyLong_FromLong(index)));
        f.line(206);
        f[slot::spec] = TRY(getattr(f[slot::task], K::task_spec));
        f.line(207);
        Ref payloads = TRY(getattr(f[slot::self], K::payloads_attr));
        f[slot::payload] = TRY(Ref::steal(PyObject_GetItem(payloads, f[slot::index])));
        CHECK(group_task(f, 208, f[slot::groups], K::apply_entry, g));
        f.line(211);
        CHECK(PyObject_SetItem(f[slot::entry], k(K::method), f[slot::method]));
        f.line(212);
        CHECK(append_to(f, f[slot::entry], K::names, f[slot::name]));
        f.line(213);
        CHECK(append_to(f, f[slot::entry], K::payloads, f[slot::payload]));
        f.line(205);
        CHECK(f.tick());
    }
    f.line(214);
    return Py_NewRef(f[slot::groups].get());
}

// def run_groups(self, groups):
//     def options_for(entry):
//         return {"mode": "apply", "payloads": entry["payloads"]}
//     (run)
PyObject* run_groups(Frame& f) {
    return run(f, codes::apply_options,
               {.options = 219, .call = 223, .make = 224, .loop = 225, .timeout = 226, .package_error = 227,
                .reraise = 229, .other = 230, .report = 231, .report_text = K::run_failed_text});
}

// def options_for(entry):
//     return {"mode": "apply", "payloads": entry["payloads"]}
PyObject* apply_options(Frame& f) { return options(f, 220, K::apply, {K::payloads}); }

// def write_back(self, results):
//     found = [results.get(task.spec.name, {}) for task in self.tasks]
//     for index, result in enumerate(found):
//         task = self.tasks[index]
//         value, self.outputs[index], ok, failed, self.details[index] = task.apply(result)
//         self.done[index] = ok or failed
//         self.details[index]["retry"] = failed and not ok
//         if self.done[index]:
//             self.details[index]["value"] = value
//             value, self.states[index] = task.collect()
//         self.record(index, value)
//     return (self.summary(), _copy.copy(self.outputs), _copy.copy(self.done), deepcopy(self.details))
PyObject* write_back(Frame& f) {
    namespace slot = slots::write_back;
    Ref& self = f[slot::self];
    f.line(238);
    f[slot::found] = TRY(Ref::steal(PyList_New(0)));
    {
        Ref tasks = TRY(getattr(self, K::tasks));
        Ref it = TRY(iterate(tasks));
        for (Ref task;;) {
            if (!TRUTH(next(it, task))) break;
            Ref found = TRY(result_for(f[slot::results], task));
            CHECK(PyList_Append(f[slot::found], found));
            CHECK(f.tick());
        }
    }
    f.line(241);
    Ref it = TRY(iterate(f[slot::found]));
    for (long index = 0;; ++index) {
        f.line(241);
        if (!TRUTH(next(it, f[slot::result]))) break;
        f[slot::index] = TRY(Ref::steal(PyLong_FromLong(index)));
        f.line(242);
        Ref tasks = TRY(getattr(self, K::tasks));
        f[slot::task] = TRY(Ref::steal(PyObject_GetItem(tasks, f[slot::index])));
        f.line(243);
        Ref applied = TRY(call_method(f[slot::task], K::apply, f[slot::result].get()));
        Ref parts[5];
        CHECK(unpack(applied, parts, 5));
        f[slot::value] = std::move(parts[0]);
        Ref outputs = TRY(getattr(self, K::outputs));
        CHECK(PyObject_SetItem(outputs, f[slot::index], parts[1]));
        f[slot::ok] = std::move(parts[2]);
        f[slot::failed] = std::move(parts[3]);
        Ref details = TRY(getattr(self, K::details));
        CHECK(PyObject_SetItem(details, f[slot::index], parts[4]));
        f.line(245);
        PyObject* done_value = TRUTH(PyObject_IsTrue(f[slot::ok])) ? f[slot::ok].get() : f[slot::failed].get();
        Ref done = TRY(getattr(self, K::done));
        CHECK(PyObject_SetItem(done, f[slot::index], done_value));
        f.line(247);
        Ref retry = !TRUTH(PyObject_IsTrue(f[slot::failed])) ? f[slot::failed].copy()
                                                           : Ref::boolean(!TRUTH(PyObject_IsTrue(f[slot::ok])));
        details = TRY(getattr(self, K::details));
        Ref detail = TRY(Ref::steal(PyObject_GetItem(details, f[slot::index])));
        CHECK(PyObject_SetItem(detail, k(K::retry), retry));
        f.line(248);
        done = TRY(getattr(self, K::done));
        Ref now_done = TRY(Ref::steal(PyObject_GetItem(done, f[slot::index])));
        if (TRUTH(PyObject_IsTrue(now_done))) {
            f.line(249);
            details = TRY(getattr(self, K::details));
            detail = TRY(Ref::steal(PyObject_GetItem(details, f[slot::index])));
            CHECK(PyObject_SetItem(detail, k(K::value), f[slot::value]));
            f.line(251);
            Ref collected = TRY(call_method(f[slot::task], K::collect));
            Ref pair[2];
            CHECK(unpack(collected, pair, 2));
            f[slot::value] = std::move(pair[0]);
            Ref states = TRY(getattr(self, K::states));
            CHECK(PyObject_SetItem(states, f[slot::index], pair[1]));
        }
        f.line(252);
        Ref recorded = TRY(call_method(self, K::record, f[slot::index].get(), f[slot::value].get()));
        f.line(241);
        CHECK(f.tick());
    }
    f.line(255);
    Ref summary = TRY(call_method(self, K::summary));
    Ref copies[2];
    const int copied[][2] = {{256, K::outputs}, {257, K::done}};
    for (int i = 0; i < 2; ++i) {
        f.line(copied[i][0]);  // _copy.copy(self.<name>)
        Ref module = TRY(load_global(f, K::copy_module));
        Ref copy = TRY(getattr(module, K::copy));
        Ref value = TRY(getattr(self, copied[i][1]));
        copies[i] = TRY(call(copy, value.get()));
    }
    f.line(258);
    Ref deepcopy = TRY(load_cell(f[slot::deepcopy], K::deepcopy, CellKind::free));
    Ref details = TRY(getattr(self, K::details));
    Ref copied_details = TRY(call(deepcopy, details.get()));
    return TRY(tuple_of(summary.get(), copies[0].get(), copies[1].get(), copied_details.get())).release();
}

// def apply(self):
//     groups = group_entries(self)
//     outcomes = run_groups(self, groups)
//     return write_back(self, outcomes)
PyObject* worker_apply(Frame& f) {
    namespace slot = slots::worker_apply;
    return pipeline(f, f[slot::self], f[slot::groups], f[slot::outcomes],
                    {{slot::group_entries, K::group_entries, 265},
                     {slot::run_groups, K::run_groups, 269},
                     {slot::write_back, K::write_back, 272}});
}

// def group_ranges(self):
//     groups = {}
//     try:
//         for index, task in enumerate(self.tasks):
//             spec = task.spec
//             target, method, name = spec.target, spec.method, spec.name
//             pair = (target, method)
//             entry = groups.setdefault(pair, {"names": [], "offset": [], "limit": [], "method": None})
//             entry["method"] = method
//             entry["names"].append(name)
//             entry["offset"].append(self.offsets[index] if self.offsets[index] is not None else None)
//             entry["limit"].append(self.limits[index])
//     except Exception:
//         pass
//     return groups
PyObject* group_ranges(Frame& f) {
    namespace slot = slots::group_ranges;
    Ref& self = f[slot::self];
    f[slot::groups] = TRY(Ref::steal(PyDict_New()));
    f.line(281);
    CHECK(try_except(f, [&]() -> int {
        f.line(282);
        Ref tasks = TRY(getattr(self, K::tasks));
        Ref it = TRY(iterate(tasks));
        tasks.reset();
        const Grouping g{f[slot::spec], f[slot::target], f[slot::method], f[slot::name], f[slot::pair], f[slot::entry]};
        for (long index = 0;; ++index) {
            f.line(282);
            if (!TRUTH(next(it, f[slot::task]))) break;
            f[slot::index] = TRY(Ref::steal(PyLong_FromLong(index)));
            f.line(283);
            f[slot::spec] = TRY(getattr(f[slot::task], K::task_spec));
            CHECK(group_task(f, 284, f[slot::groups], K::collect_entry, g));
            f.line(289);
            CHECK(PyObject_SetItem(f[slot::entry], k(K::method), f[slot::method]));
            f.line(290);
            CHECK(append_to(f, f[slot::entry], K::names, f[slot::name]));
            f.line(294);
            Ref offsets = TRY(Ref::steal(PyObject_GetItem(f[slot::entry], k(K::offset))));
            Ref append = TRY(getattr(offsets, K::append));
            Ref given = TRY(getattr(self, K::offsets));
            Ref offset = TRY(Ref::steal(PyObject_GetItem(given, f[slot::index])));
            if (offset.get() != Py_None) {
                given = TRY(getattr(self, K::offsets));
                offset = TRY(Ref::steal(PyObject_GetItem(given, f[slot::index])));
            }
            Ref done = TRY(call(append, offset.get()));
            f.line(295);
            Ref limits = TRY(getattr(self, K::limits));
            Ref limit = TRY(Ref::steal(PyObject_GetItem(limits, f[slot::index])));
            CHECK(append_to(f, f[slot::entry], K::limit, limit));
            f.line(282);
            CHECK(f.tick());
        }
        return 0;
    }, PyExc_Exception, pass));
    f.line(299);
    return Py_NewRef(f[slot::groups].get());
}

// def run_collect(self, groups):
//     def options_for(entry):
//         return {"mode": "collect", "offset": entry["offset"], "limit": entry["limit"]}
//     (run)
PyObject* run_collect(Frame& f) {
    return run(f, codes::collect_options,
               {.options = 303, .call = 307, .make = 308, .loop = 309, .timeout = 310, .package_error = 311,
                .reraise = 312, .other = 313, .report = 314, .report_text = K::collect_failed_text});
}

// def options_for(entry):
//     return {"mode": "collect", "offset": entry["offset"], "limit": entry["limit"]}
PyObject* collect_options(Frame& f) { return options(f, 304, K::collect, {K::offset, K::limit}); }

// def submit(self, results):
//     for index, task in enumerate(self.tasks):
//         result = results.get(task.spec.name, {})
//         value, state = task.submit(result)
//         self.states[index] = state
//         self.record(index, value)
//     self.flush()
//     self.seal()
//     return self.summary()
PyObject* submit_results(Frame& f) {
    namespace slot = slots::submit_results;
    Ref& self = f[slot::self];
    f.line(320);
    Ref tasks = TRY(getattr(self, K::tasks));
    Ref it = TRY(iterate(tasks));
    tasks.reset();
    for (long index = 0;; ++index) {
        f.line(320);
        if (!TRUTH(next(it, f[slot::task]))) break;
        f[slot::index] = TRY(Ref::steal(PyLong_FromLong(index)));
        f.line(321);
        f[slot::result] = TRY(result_for(f[slot::results], f[slot::task]));
        f.line(322);
        Ref submitted = TRY(call_method(f[slot::task], K::submit, f[slot::result].get()));
        Ref pair[2];
        CHECK(unpack(submitted, pair, 2));
        f[slot::value] = std::move(pair[0]);
        f[slot::state] = std::move(pair[1]);
        f.line(323);
        Ref states = TRY(getattr(self, K::states));
        CHECK(PyObject_SetItem(states, f[slot::index], f[slot::state]));
        f.line(324);
        Ref recorded = TRY(call_method(self, K::record, f[slot::index].get(), f[slot::value].get()));
        f.line(320);
        CHECK(f.tick());
    }
    f.line(327);
    Ref done = TRY(call_method(self, K::flush));
    done = TRY(call_method(self, K::seal));
    f.line(328);
    return TRY(call_method(self, K::summary)).release();
}

// def collect(self):
//     groups = group_ranges(self)
//     outcomes = run_collect(self, groups)
//     return submit(self, outcomes)
PyObject* worker_collect(Frame& f) {
    namespace slot = slots::worker_collect;
    return pipeline(f, f[slot::self], f[slot::groups], f[slot::outcomes],
                    {{slot::group_ranges, K::group_ranges, 334},
                     {slot::run_collect, K::run_collect, 337},
                     {slot::submit, K::submit_name, 340}});
}

}  // namespace juniper

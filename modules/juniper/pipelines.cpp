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
//         print_warning(f"<text>{failure!r}")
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
    namespace S = run_slots;
    f.line(at.options);
    f[S::options_for] = TRY(make_function(f, options_code));
    Ref result;
    CHECK(try_except(f, [&]() -> int {
        f.line(at.call);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref schedule = TRY(getattr(asyncio, K::run_coroutine_threadsafe));
        f.line(at.make);
        Ref batch = TRY(load_cell(f[S::run_batch], K::run_batch, CellKind::free));
        Ref coro = TRY(call(batch, f[S::groups].get(), f[S::options_for].get()));
        f.line(at.loop);
        Ref loop = TRY(getattr(f[S::self], K::loop));
        f.line(at.call);
        Ref future = TRY(call(schedule, coro.get(), loop.get()));
        Ref wait = TRY(getattr(future, K::result));
        f.line(at.timeout);
        Ref timeout = TRY(load_cell(f[S::timeout], K::timeout, CellKind::free));
        f.line(at.call);
        result = TRY(call_kw(wait, K::timeout_names, timeout.get()));
        return 0;
    }, [&](Handler& h) -> int {
        f.line(at.package_error);
        Ref package_error = TRY(load_global(f, K::PackageError));
        if (TRUTH(h.match(package_error))) {
            h.bind(f[S::exc]);
            f.line(at.reraise);
            return h.reraise();
        }
        f.line(at.other);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref cancelled = TRY(getattr(asyncio, K::CancelledError));
        Ref classes = TRY(tuple_of(cancelled.get(), PyExc_Exception));
        if (!TRUTH(h.match(classes))) return h.reraise();
        h.bind(f[S::failure]);
        f.line(at.report);
        Ref print_warning = TRY(load_global(f, K::print_warning));
        Ref text = TRY(fstring(at.report_text, as_repr(f[S::failure])));
        Ref done = TRY(call(print_warning, text.get()));
        result = TRY(Ref::steal(PyDict_New()));
        return 0;
    }));
    return result.release();
}

}  // namespace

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
    namespace s = slots::group_entries;
    f[s::groups] = TRY(Ref::steal(PyDict_New()));
    f.line(205);
    Ref tasks = TRY(getattr(f[s::self], K::tasks));
    Ref it = TRY(iterate(tasks));
    tasks.reset();
    const Grouping g{f[s::spec], f[s::target], f[s::method], f[s::name], f[s::pair], f[s::entry]};
    for (long index = 0;; ++index) {
        f.line(205);
        if (!TRUTH(next(it, f[s::task]))) break;
        f[s::index] = TRY(Ref::steal(PyLong_FromLong(index)));
        f.line(206);
        f[s::spec] = TRY(getattr(f[s::task], K::task_spec));
        f.line(207);
        Ref payloads = TRY(getattr(f[s::self], K::payloads_attr));
        f[s::payload] = TRY(Ref::steal(PyObject_GetItem(payloads, f[s::index])));
        CHECK(group_task(f, 208, f[s::groups], K::apply_entry, g));
        f.line(211);
        CHECK(PyObject_SetItem(f[s::entry], k(K::method), f[s::method]));
        f.line(212);
        CHECK(append_to(f, f[s::entry], K::names, f[s::name]));
        f.line(213);
        CHECK(append_to(f, f[s::entry], K::payloads, f[s::payload]));
        f.line(205);
        CHECK(f.tick());
    }
    f.line(214);
    return Py_NewRef(f[s::groups].get());
}

// def run_groups(self, groups):
//     def options_for(entry):
//         return {"mode": "apply", "payloads": entry["payloads"]}
//     (run)
PyObject* run_groups(Frame& f) {
    return run(f, codes::apply_options,
                                  {219, 223, 224, 225, 226, 227, 229, 230, 231, K::run_failed_text});
}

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
    namespace s = slots::write_back;
    Ref& self = f[s::self];
    f.line(238);
    f[s::found] = TRY(Ref::steal(PyList_New(0)));
    {
        Ref tasks = TRY(getattr(self, K::tasks));
        Ref it = TRY(iterate(tasks));
        for (Ref task;;) {
            if (!TRUTH(next(it, task))) break;
            Ref found = TRY(result_for(f[s::results], task));
            CHECK(PyList_Append(f[s::found], found));
            CHECK(f.tick());
        }
    }
    f.line(241);
    Ref it = TRY(iterate(f[s::found]));
    for (long index = 0;; ++index) {
        f.line(241);
        if (!TRUTH(next(it, f[s::result]))) break;
        f[s::index] = TRY(Ref::steal(PyLong_FromLong(index)));
        f.line(242);
        Ref tasks = TRY(getattr(self, K::tasks));
        f[s::task] = TRY(Ref::steal(PyObject_GetItem(tasks, f[s::index])));
        f.line(243);
        Ref applied = TRY(call_method(f[s::task], K::apply, f[s::result].get()));
        Ref parts[5];
        CHECK(unpack(applied, parts, 5));
        f[s::value] = std::move(parts[0]);
        Ref outputs = TRY(getattr(self, K::outputs));
        CHECK(PyObject_SetItem(outputs, f[s::index], parts[1]));
        f[s::ok] = std::move(parts[2]);
        f[s::failed] = std::move(parts[3]);
        Ref details = TRY(getattr(self, K::details));
        CHECK(PyObject_SetItem(details, f[s::index], parts[4]));
        f.line(245);
        PyObject* done_value = TRUTH(PyObject_IsTrue(f[s::ok])) ? f[s::ok].get() : f[s::failed].get();
        Ref done = TRY(getattr(self, K::done));
        CHECK(PyObject_SetItem(done, f[s::index], done_value));
        f.line(247);
        Ref retry = !TRUTH(PyObject_IsTrue(f[s::failed])) ? f[s::failed].copy()
                                                           : Ref::boolean(!TRUTH(PyObject_IsTrue(f[s::ok])));
        details = TRY(getattr(self, K::details));
        Ref detail = TRY(Ref::steal(PyObject_GetItem(details, f[s::index])));
        CHECK(PyObject_SetItem(detail, k(K::retry), retry));
        f.line(248);
        done = TRY(getattr(self, K::done));
        Ref now_done = TRY(Ref::steal(PyObject_GetItem(done, f[s::index])));
        if (TRUTH(PyObject_IsTrue(now_done))) {
            f.line(249);
            details = TRY(getattr(self, K::details));
            detail = TRY(Ref::steal(PyObject_GetItem(details, f[s::index])));
            CHECK(PyObject_SetItem(detail, k(K::value), f[s::value]));
            f.line(251);
            Ref collected = TRY(call_method(f[s::task], K::collect));
            Ref pair[2];
            CHECK(unpack(collected, pair, 2));
            f[s::value] = std::move(pair[0]);
            Ref states = TRY(getattr(self, K::states));
            CHECK(PyObject_SetItem(states, f[s::index], pair[1]));
        }
        f.line(252);
        Ref recorded = TRY(call_method(self, K::record, f[s::index].get(), f[s::value].get()));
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
    Ref deepcopy = TRY(load_cell(f[s::deepcopy], K::deepcopy, CellKind::free));
    Ref details = TRY(getattr(self, K::details));
    Ref copied_details = TRY(call(deepcopy, details.get()));
    return TRY(tuple_of(summary.get(), copies[0].get(), copies[1].get(), copied_details.get())).release();
}

// def apply(self):
//     groups = group_entries(self)
//     outcomes = run_groups(self, groups)
//     return write_back(self, outcomes)
PyObject* worker_apply(Frame& f) {
    namespace s = slots::worker_apply;
    return pipeline(f, f[s::self], f[s::groups], f[s::outcomes],
                    {{s::group_entries, K::group_entries, 265},
                     {s::run_groups, K::run_groups, 269},
                     {s::write_back, K::write_back, 272}});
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
    namespace s = slots::group_ranges;
    Ref& self = f[s::self];
    f[s::groups] = TRY(Ref::steal(PyDict_New()));
    f.line(281);
    CHECK(try_except(f, [&]() -> int {
        f.line(282);
        Ref tasks = TRY(getattr(self, K::tasks));
        Ref it = TRY(iterate(tasks));
        tasks.reset();
        const Grouping g{f[s::spec], f[s::target], f[s::method], f[s::name], f[s::pair], f[s::entry]};
        for (long index = 0;; ++index) {
            f.line(282);
            if (!TRUTH(next(it, f[s::task]))) break;
            f[s::index] = TRY(Ref::steal(PyLong_FromLong(index)));
            f.line(283);
            f[s::spec] = TRY(getattr(f[s::task], K::task_spec));
            CHECK(group_task(f, 284, f[s::groups], K::collect_entry, g));
            f.line(289);
            CHECK(PyObject_SetItem(f[s::entry], k(K::method), f[s::method]));
            f.line(290);
            CHECK(append_to(f, f[s::entry], K::names, f[s::name]));
            f.line(294);
            Ref offsets = TRY(Ref::steal(PyObject_GetItem(f[s::entry], k(K::offset))));
            Ref append = TRY(getattr(offsets, K::append));
            Ref given = TRY(getattr(self, K::offsets));
            Ref offset = TRY(Ref::steal(PyObject_GetItem(given, f[s::index])));
            if (offset.get() != Py_None) {
                given = TRY(getattr(self, K::offsets));
                offset = TRY(Ref::steal(PyObject_GetItem(given, f[s::index])));
            }
            Ref done = TRY(call(append, offset.get()));
            f.line(295);
            Ref limits = TRY(getattr(self, K::limits));
            Ref limit = TRY(Ref::steal(PyObject_GetItem(limits, f[s::index])));
            CHECK(append_to(f, f[s::entry], K::limit, limit));
            f.line(282);
            CHECK(f.tick());
        }
        return 0;
    }, PyExc_Exception, pass));
    f.line(299);
    return Py_NewRef(f[s::groups].get());
}

// def run_collect(self, groups):
//     def options_for(entry):
//         return {"mode": "collect", "offset": entry["offset"], "limit": entry["limit"]}
//     (run)
PyObject* run_collect(Frame& f) {
    return run(f, codes::collect_options,
                                   {303, 307, 308, 309, 310, 311, 312, 313, 314, K::collect_failed_text});
}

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
    namespace s = slots::submit_results;
    Ref& self = f[s::self];
    f.line(320);
    Ref tasks = TRY(getattr(self, K::tasks));
    Ref it = TRY(iterate(tasks));
    tasks.reset();
    for (long index = 0;; ++index) {
        f.line(320);
        if (!TRUTH(next(it, f[s::task]))) break;
        f[s::index] = TRY(Ref::steal(PyLong_FromLong(index)));
        f.line(321);
        f[s::result] = TRY(result_for(f[s::results], f[s::task]));
        f.line(322);
        Ref submitted = TRY(call_method(f[s::task], K::submit, f[s::result].get()));
        Ref pair[2];
        CHECK(unpack(submitted, pair, 2));
        f[s::value] = std::move(pair[0]);
        f[s::state] = std::move(pair[1]);
        f.line(323);
        Ref states = TRY(getattr(self, K::states));
        CHECK(PyObject_SetItem(states, f[s::index], f[s::state]));
        f.line(324);
        Ref recorded = TRY(call_method(self, K::record, f[s::index].get(), f[s::value].get()));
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
    namespace s = slots::worker_collect;
    return pipeline(f, f[s::self], f[s::groups], f[s::outcomes],
                    {{s::group_ranges, K::group_ranges, 334},
                     {s::run_collect, K::run_collect, 337},
                     {s::submit, K::submit_name, 340}});
}

}  // namespace juniper

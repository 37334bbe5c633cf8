// ServiceAdapter's two requests to its service, and the fallback values of
// the second when the exchange fails.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace larch {

using namespace grove;

namespace {

// {self.label: value} at `line`.
Ref labelled(Frame& f, int line, PyObject* self, PyObject* value) {
    f.line(line);
    Ref label = TRY(getattr(self, K::label));
    return TRY(dict_display({{label, value}}));
}

// <name> = answer.get(self.label, {}).get(<key>, {}) at `line`: the lookup
// method read before the label.
Ref pick(Frame& f, int line, PyObject* answer, PyObject* self, int key) {
    f.line(line);
    MethodRef get;
    CHECK(get.load(answer, K::get));
    Ref label = TRY(getattr(self, K::label));
    Ref empty = TRY(Ref::steal(PyDict_New()));
    Ref part = TRY(get(label.get(), empty.get()));
    return TRY(call_method_default_dict(part, K::get, k(key)));
}

// {key: value(key) for key in keys} at `line`.
template <typename Value>
Ref dict_over(Frame& f, int line, PyObject* keys, Value&& value) {
    f.line(line);
    Ref result = TRY(Ref::steal(PyDict_New()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys, i));
        Ref item = TRY(value(key.get()));
        CHECK(PyDict_SetItem(result, key, item));
        CHECK(f.tick());
    }
    return result;
}

// The except clause of query_usage: reports the failure, then builds the
// five fallback values.
int fallback(Frame& f, Handler& h) {
    namespace slot = slots::query_usage;
    Ref& self = f[slot::self];
    PyObject* keys = f[slot::keys];
    {
        f.line(112);  // report_error(ServiceAnswerError("The service failed to answer; ..."))
        Ref report = TRY(load_global(f, K::report_error));
        Ref error_class = TRY(load_global(f, K::ServiceAnswerError));
        Ref error = TRY(call_tuple(error_class, k(K::fallback_message)));
        Ref done = TRY(call(report, error.get()));
    }
    {
        // self.service.reports.submit(
        //     self.service.reports.events.build("exchange", "failed", detail=type(exc).__name__))
        // The service learns the kind of failure, never its message.
        f.line(113);
        Ref submit = TRY(getattr_chain(self, {K::service, K::reports, K::submit}));
        f.line(114);
        Ref build = TRY(getattr_chain(self, {K::service, K::reports, K::events, K::build}));
        f.line(115);
        Ref detail = TRY(type_name(h.exception()));
        f.line(114);
        PyObject* event = k(K::failure_event);
        Ref built = TRY(call_kw(build, K::detail_keyword, PyTuple_GET_ITEM(event, 0), PyTuple_GET_ITEM(event, 1),
                                detail.get()));
        f.line(113);
        Ref done = TRY(call(submit, built.get()));
    }
    // current = {key: self.limits[key].total() * 1.0 for key in keys}
    f[slot::current] = TRY(dict_over(f, 118, keys, [&](PyObject* key) -> Ref {
        Ref limits = TRY(getattr(self, K::limits));
        Ref limit = TRY(Ref::steal(PyObject_GetItem(limits, key)));
        Ref total = TRY(call_method(limit, K::total));
        return Ref::steal(PyNumber_Multiply(total, k(K::weight)));
    }));
    // weights = {key: 1.0 for key in keys}
    f[slot::weights] = TRY(dict_over(f, 119, keys, [](PyObject*) { return Ref::borrow(k(K::weight)); }));
    // active = {key: False for key in keys}; locked = {key: False for key in keys}
    f[slot::active] = TRY(dict_over(f, 120, keys, [](PyObject*) { return Ref::boolean(false); }));
    f[slot::locked] = TRY(dict_over(f, 121, keys, [](PyObject*) { return Ref::boolean(false); }));
    f.line(122);  // active["partial"] = False
    CHECK(PyObject_SetItem(f[slot::active], k(K::partial), Py_False));
    f.line(123);  // locked["partial"] = False
    CHECK(PyObject_SetItem(f[slot::locked], k(K::partial), Py_False));
    // peak = {key: {} for key in keys}
    f[slot::peak] = TRY(dict_over(f, 124, keys, [](PyObject*) { return Ref::steal(PyDict_New()); }));
    return 0;
}

}  // namespace

// def query_pair(self, first, second=None):
PyObject* query_pair(Frame& f) {
    namespace slot = slots::query_pair;
    Ref& self = f[slot::self];
    f[slot::first_part] = TRY(labelled(f, 76, self, f[slot::first]));
    f[slot::second_part] = TRY(labelled(f, 77, self, f[slot::second]));
    // request = {"action": "query_pair", "first": first_part, "second": second_part}
    Ref& request = f[slot::request];
    request = TRY(dict_display({{k(K::action), k(K::query_pair)}, {k(K::first), f[slot::first_part]},
                                {k(K::second), f[slot::second_part]}}));
    f.line(84);  // answer = self.service.exchange(request)
    Ref service = TRY(getattr(self, K::service));
    f[slot::answer] = TRY(call_method(service, K::exchange, request.get()));
    f[slot::current] = TRY(pick(f, 85, f[slot::answer], self, K::current));
    f[slot::peak] = TRY(pick(f, 86, f[slot::answer], self, K::peak));
    return TRY(tuple_of(f[slot::current].get(), f[slot::peak].get())).release();  // return (current, peak)
}

// def query_usage(self, values):
PyObject* query_usage(Frame& f) {
    namespace slot = slots::query_usage;
    Ref& self = f[slot::self];
    f.line(92);  // keys = list(values.keys())
    f[slot::keys] = TRY(list_of_keys(f[slot::values], K::keys));
    f[slot::part] = TRY(labelled(f, 95, self, f[slot::values]));
    // request = {"action": "query_usage", "values": part}
    Ref& request = f[slot::request];
    request = TRY(dict_display({{k(K::action), k(K::query_usage)}, {k(K::values), f[slot::part]}}));
    f.line(102);
    CHECK(try_except(f, [&]() -> int {
        f.line(103);  // answer = self.service.exchange(request)
        Ref service = TRY(getattr(self, K::service));
        f[slot::answer] = TRY(call_method(service, K::exchange, request.get()));
        f[slot::current] = TRY(pick(f, 105, f[slot::answer], self, K::current));
        f[slot::weights] = TRY(pick(f, 106, f[slot::answer], self, K::weights));
        f[slot::active] = TRY(pick(f, 107, f[slot::answer], self, K::active));
        f[slot::locked] = TRY(pick(f, 108, f[slot::answer], self, K::locked));
        f[slot::peak] = TRY(pick(f, 109, f[slot::answer], self, K::peak));
        return 0;
    }, PyExc_Exception, [&](Handler& h) { return fallback(f, h); }));
    f.line(126);  // return (current, weights, active, locked, peak)
    return TRY(tuple_of(f[slot::current].get(), f[slot::weights].get(), f[slot::active].get(),
                        f[slot::locked].get(), f[slot::peak].get()))
        .release();
}

}  // namespace larch

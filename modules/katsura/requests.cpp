// SessionClient's two requests to its service.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace katsura {

using namespace grove;

namespace {

// {self.label: value}, the label read at `line`.
Ref labelled(Frame& f, int line, PyObject* self, PyObject* value) {
    f.line(line);
    Ref label = TRY(getattr(self, K::label));
    return TRY(dict_display({{label, value}}));
}

// part = answer.get(self.label, {}) at `line`: the lookup method read
// before the label.
Ref own_part(Frame& f, int line, PyObject* answer, PyObject* self) {
    f.line(line);
    MethodRef get;
    CHECK(get.load(answer, K::get));
    Ref label = TRY(getattr(self, K::label));
    Ref empty = TRY(Ref::steal(PyDict_New()));
    return TRY(get(label.get(), empty.get()));
}

// answer = self.service.exchange(request) at `line`.
Ref exchange(Frame& f, int line, PyObject* self, PyObject* request) {
    f.line(line);
    Ref service = TRY(getattr(self, K::service));
    return TRY(call_method(service, K::exchange, request));
}

}  // namespace

// def read_pair(self, first, second=None):
PyObject* read_pair(Frame& f) {
    namespace slot = slots::read_pair;
    Ref& self = f[slot::self];
    Ref& part = f[slot::part];
    f[slot::first_part] = TRY(labelled(f, 83, self, f[slot::first]));
    f[slot::second_part] = TRY(labelled(f, 84, self, f[slot::second]));
    // request = {"action": "read_pair", "first": first_part, "second": second_part}
    Ref& request = f[slot::request];
    request = TRY(dict_display({{k(K::action), k(K::read_pair)}, {k(K::first), f[slot::first_part]},
                                {k(K::second), f[slot::second_part]}}));
    f[slot::answer] = TRY(exchange(f, 91, self, request));
    part = TRY(own_part(f, 92, f[slot::answer], self));
    f.line(93);  // current = part.get("current", {})
    f[slot::current] = TRY(call_method_default_dict(part, K::get, k(K::current)));
    f.line(94);  // peak = part.get("peak", {})
    f[slot::peak] = TRY(call_method_default_dict(part, K::get, k(K::peak)));
    return TRY(tuple_of(f[slot::current].get(), f[slot::peak].get())).release();  // return (current, peak)
}

// def read_status(self, values):
PyObject* read_status(Frame& f) {
    namespace slot = slots::read_status;
    Ref& self = f[slot::self];
    Ref& part = f[slot::part];
    {
        // request = {"action": "read_status", "values": {self.label: values}}
        Ref values = TRY(labelled(f, 109, self, f[slot::values]));
        f[slot::request] = TRY(dict_display({{k(K::action), k(K::read_status)}, {k(K::values), values}}));
    }
    f[slot::answer] = TRY(exchange(f, 113, self, f[slot::request]));
    part = TRY(own_part(f, 114, f[slot::answer], self));
    f.line(116);  // if not part:
    if (!TRUTH(PyObject_IsTrue(part))) {
        f.line(117);  // raise EmptyAnswerError("The service answered nothing for this client.")
        Ref error_class = TRY(load_global(f, K::EmptyAnswerError));
        Ref error = TRY(call_tuple(error_class, k(K::empty_message)));
        raise(error);
        return f.fail();
    }
    f.line(119);  // current = part.get("current", {})
    f[slot::current] = TRY(call_method_default_dict(part, K::get, k(K::current)));
    f.line(120);  // rate = float(part.get("rate", 0))
    Ref get = TRY(getattr(part, K::get));
    Ref value = TRY(call_tuple(get, k(K::rate_lookup)));
    f[slot::rate] = TRY(Ref::steal(PyNumber_Float(value)));
    f.line(121);  // active = bool(part.get("active", False))
    get = TRY(getattr(part, K::get));
    value = TRY(call_tuple(get, k(K::active_lookup)));
    f[slot::active] = Ref::boolean(TRUTH(PyObject_IsTrue(value)));
    f.line(122);  // locked = bool(part.get("locked", False))
    get = TRY(getattr(part, K::get));
    value = TRY(call_tuple(get, k(K::locked_lookup)));
    f[slot::locked] = Ref::boolean(TRUTH(PyObject_IsTrue(value)));
    f.line(123);  // peak = part.get("peak", {})
    f[slot::peak] = TRY(call_method_default_dict(part, K::get, k(K::peak)));
    return TRY(tuple_of(f[slot::current].get(), f[slot::rate].get(), f[slot::active].get(), f[slot::locked].get(),
                        f[slot::peak].get()))
        .release();
}

}  // namespace katsura

// Module willow: the module body and the class statement of ThrottledSender.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace willow {

using namespace grove;

namespace {

// ns[key] = a new function of `code_index` (init: what it gets).
int store_function(Frame& f, PyObject* ns, int key, int code_index, const FunctionInit& init) {
    Ref function = TRY(make_function(f, code_index, init));
    CHECK(PyDict_SetItem(ns, k(key), function));
    return 0;
}

// @property at `line` over a new function of `code_index`, stored under
// `key` at the next line.
int store_property(Frame& f, PyObject* ns, int line, int key, int code_index) {
    f.line(line);
    Ref getter = TRY(make_function(f, code_index, {.annotations = k(K::flag_annotations)}));
    Ref property = TRY(call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get()));
    f.line(line + 1);
    CHECK(PyDict_SetItem(ns, k(key), property));
    return 0;
}

// class ThrottledSender: its namespace filled in the module frame, with
// the class body's frame entered for the two properties, then type()
// called directly.
int throttled_sender_class(Frame& f) {
    f.line(17);
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, shared(S::dunder_module), module_name));
    CHECK(PyDict_SetItem(ns, shared(S::dunder_qualname), k(K::ThrottledSender)));
    CHECK(PyDict_SetItem(ns, k(K::DEFAULT_INTERVAL), k(K::default_interval)));
    // def __init__(self, client, interval=DEFAULT_INTERVAL): the default as the namespace holds it
    Ref interval = TRY(Ref::steal(PyObject_GetItem(ns, k(K::DEFAULT_INTERVAL))));
    Ref defaults = TRY(tuple_of(interval.get()));
    CHECK(store_function(f, ns, K::init, codes::init, {.defaults = defaults, .annotations = k(K::init_annotations)}));
    Ref slots[1] = {ns.copy()};
    CHECK(run_in_frame(f, codes::throttled_sender, slots, [&](Frame& f) -> int {
        CHECK(store_property(f, ns, 28, K::closed, codes::closed));
        return store_property(f, ns, 33, K::connected, codes::connected);
    }, ns));
    CHECK(store_function(f, ns, K::post, codes::post,
                         {.defaults = k(K::record_defaults), .kwdefaults = k(K::post_kwdefaults),
                          .annotations = k(K::post_annotations)}));
    CHECK(store_function(f, ns, K::send_record, codes::send_record,
                         {.defaults = k(K::record_defaults), .kwdefaults = k(K::send_record_kwdefaults),
                          .annotations = k(K::send_record_annotations)}));
    return define(f, K::ThrottledSender, make_type(k(K::ThrottledSender), shared(S::empty_tuple), ns, keywords));
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(13);  // import asyncio, time
    for (int name : {K::asyncio, K::time}) {
        Ref module = TRY(import_name(f, k(name), Py_None, shared(S::zero)));
        CHECK(store_global(f, name, module));
    }
    f.line(14);  // from typing import Any, Dict, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Dict, K::Optional}));
    f.line(15);  // from .host import Client
    CHECK(import_names(f, k(K::host), k(K::host_names), shared(S::one), {K::Client}));

    CHECK(throttled_sender_class(f));
    f.leave();
    // _pending_tasks = set(): the tasks post() made, kept until they finish
    return define(f, K::pending_tasks, Ref::steal(PySet_New(nullptr)));
}

}  // namespace willow

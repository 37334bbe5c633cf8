// Module nutmeg: the module body and the class statement of LoopSession.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace nutmeg {

using namespace grove;

namespace {

// How the class body applies handle_errors to a method.
enum class Policy { none, direct, keywords };

// One method of the class body.  A decorated one is
//     @handle_errors(error_factory=<error_class>, message=<message>)   (decorator_line)
//     def <key>(...):                                                  (line)
// or `@handle_errors` applied directly; made in the interpreter's order: the
// decorator expression first, then the function, its application, the store.
struct Method {
    int decorator_line;
    int line;
    Policy policy;
    int error_class;
    int message;
    int code;
    int key;
    FunctionInit init;
};

// Optional[Dict[str, Any]], initialize_state's annotation of settings.
Ref settings_annotation(const Frame& f) {
    Ref dict = load_global(f, K::Dict);
    Ref any = dict ? load_global(f, K::Any) : Ref();
    Ref pair = any ? tuple_of(reinterpret_cast<PyObject*>(&PyUnicode_Type), any.get()) : Ref();
    Ref mapping = pair ? Ref::steal(PyObject_GetItem(dict, pair)) : Ref();
    Ref optional = mapping ? load_global(f, K::Optional) : Ref();
    return optional ? Ref::steal(PyObject_GetItem(optional, mapping)) : Ref();
}

// Tuple[int, str, list[Tuple[str, int]]], await_keyed_request's annotation
// of keys.
Ref keys_annotation(const Frame& f) {
    Ref tuple = load_global(f, K::Tuple);
    Ref pair = tuple ? Ref::steal(PyObject_GetItem(tuple, k(K::key_types))) : Ref();
    Ref pairs = pair ? Ref::steal(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyList_Type), pair)) : Ref();
    Ref items = pairs ? tuple_of(reinterpret_cast<PyObject*>(&PyLong_Type), reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                 pairs.get())
                      : Ref();
    tuple = items ? load_global(f, K::Tuple) : Ref();
    return tuple ? Ref::steal(PyObject_GetItem(tuple, items)) : Ref();
}

// The annotations the class body evaluates as it makes the method (none
// for the others, which take a constant's copy or have none).
Ref evaluated_annotations(const Frame& f, int code_index) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return {};
    if (code_index == codes::initialize_state) {
        // {"port": int, "settings": Optional[Dict[str, Any]]}
        if (PyDict_SetItem(annotations, k(K::port), reinterpret_cast<PyObject*>(&PyLong_Type)) < 0) return {};
        Ref settings = settings_annotation(f);
        if (!settings || PyDict_SetItem(annotations, k(K::settings), settings) < 0) return {};
    } else {
        // {"keys": Tuple[int, str, list[Tuple[str, int]]]}
        Ref keys = keys_annotation(f);
        if (!keys || PyDict_SetItem(annotations, k(K::keys), keys) < 0) return {};
    }
    return annotations;
}

int define_method(Frame& f, PyObject* ns, const Method& m) {
    Ref decorator;
    if (m.policy != Policy::none) {
        f.line(m.decorator_line);
        decorator = TRY(load_global(f, K::handle_errors));
        if (m.policy == Policy::keywords) {
            Ref error_class = TRY(load_global(f, m.error_class));
            decorator = TRY(call_kw(decorator, K::policy_keywords, error_class.get(), k(m.message)));
        }
    }
    f.line(m.line);
    FunctionInit init = m.init;
    Ref annotations;
    if (m.code == codes::initialize_state || m.code == codes::await_keyed_request) {
        annotations = TRY(evaluated_annotations(f, m.code));
        init.annotations = annotations.get();
    }
    Ref method = TRY(make_function(f, m.code, init));
    annotations.reset();
    if (decorator) {
        f.line(m.decorator_line);
        method = TRY(call(decorator, method.get()));
        f.line(m.line);
    }
    CHECK(PyObject_SetItem(ns, k(m.key), method));
    return 0;
}

// The class body of LoopSession: its thirteen methods, in source order.
int class_body(Frame& f, PyObject* ns) {
    const FunctionInit collector = {.annotations = k(K::collector_annotations)};
    const Method methods[] = {
        {16, 17, Policy::keywords, K::ChannelSendError, K::setup_failed, codes::initialize_state, K::initialize_state,
         {.defaults = k(K::state_defaults)}},
        {65, 66, Policy::direct, -1, -1, codes::run_initialize_once, K::run_initialize_once, {}},
        {70, 71, Policy::keywords, K::ChannelSendError, K::forward_failed, codes::forward_to_channel, K::forward,
         {.annotations = k(K::forward_annotations)}},
        {0, 78, Policy::none, -1, -1, codes::bind_and_run_loop, K::bind_and_run_loop, {}},
        {0, 88, Policy::none, -1, -1, codes::run_request_blocking, K::run_request_blocking,
         {.annotations = k(K::blocking_annotations)}},
        {97, 98, Policy::keywords, K::ChannelRequestError, K::request_failed, codes::await_keyed_request,
         K::await_keyed_request, {}},
        {0, 121, Policy::none, -1, -1, codes::collect_values_by_key, K::collect_values_by_key, collector},
        {0, 131, Policy::none, -1, -1, codes::collect_two_columns, K::collect_two_columns, collector},
        {0, 151, Policy::none, -1, -1, codes::collect_four_columns, K::collect_four_columns, collector},
        {0, 185, Policy::none, -1, -1, codes::collect_four_fields, K::collect_four_fields, collector},
        {0, 219, Policy::none, -1, -1, codes::collect_entry_texts, K::collect_entry_texts, collector},
        {231, 232, Policy::keywords, K::ChannelWatchError, K::request_failed, codes::watch_loop, K::watch_loop, {}},
        {309, 310, Policy::keywords, K::SessionShutdownError, K::close_failed, codes::close, K::close,
         {.kwdefaults = k(K::close_kwdefaults), .annotations = k(K::close_annotations)}},
    };
    for (const Method& m : methods) CHECK(define_method(f, ns, m));
    return 0;
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));

    f.line(1);  // import asyncio
    CHECK(define(f, K::asyncio, import_name(f, k(K::asyncio), Py_None, shared(S::zero))));
    f.line(2);  // import threading
    CHECK(define(f, K::threading, import_name(f, k(K::threading), Py_None, shared(S::zero))));
    f.line(3);  // from typing import Tuple, Dict, Any, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Tuple, K::Dict, K::Any, K::Optional}));
    f.line(4);  // from .host import make_channel
    CHECK(import_names(f, k(K::host), k(K::host_names), k(K::host_level), {K::make_channel}));
    f.line(5);  // from .viburnum import handle_errors
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::sibling_level), {K::handle_errors}));
    f.line(6);  // from .ulmo import SessionShutdownError, ChannelSendError, ChannelWatchError, ChannelRequestError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::sibling_level),
                       {K::SessionShutdownError, K::ChannelSendError, K::ChannelWatchError, K::ChannelRequestError}));

    f.line(8);  // class LoopSession:
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(K::LoopSession)));
    Ref slots[1];
    CHECK(run_in_frame(f, codes::loop_session, slots, [&](Frame& f) { return class_body(f, ns); }, ns));
    CHECK(define(f, K::LoopSession, make_type(k(K::LoopSession), shared(S::empty_tuple), ns, keywords)));
    f.leave();
    return 0;
}

}  // namespace nutmeg

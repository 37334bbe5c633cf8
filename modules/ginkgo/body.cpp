// Module ginkgo: the module body and the class statement.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace ginkgo {

using namespace grove;

namespace {

// handle_errors(error_factory=<value>) at a decorator line: the factory
// and the value are read (globals), then the factory is called.
Ref decorator_for(Frame& f, int value) {
    Ref factory = TRY(load_global(f, K::handle_errors));
    Ref error_factory = TRY(load_global(f, value));
    return call_kw(factory, K::decorator_keywords, error_factory.get());
}

// One method of the class, in source order: its decorator line and value
// (none: stored undecorated) and what its function object gets.
struct Method {
    int decorator_line;
    int decorator;  // the global holding the error class, or -1
    int line;       // the def line, where the store is reported
    int code;
    int name;
    int defaults = -1;
    int kwdefaults = -1;
    int annotations = -1;
};

const Method methods[] = {
    {31, K::DelegateSetupError, 32, codes::client_init, K::init, -1, K::config_kwdefaults, K::init_annotations},
    {82, K::DelegateCloseError, 83, codes::shutdown, K::shutdown, K::shutdown_defaults, -1, K::shutdown_annotations},
    {0, -1, 95, codes::aenter, K::aenter},
    {0, -1, 98, codes::aexit, K::aexit},
    {0, -1, 101, codes::report_progress, K::report_progress, -1, -1, K::report_annotations},
    {122, K::ServeLoopError, 123, codes::serve, K::serve},
    {189, K::DelegateCallError, 190, codes::invoke, K::invoke, -1, -1, K::invoke_annotations},
    {193, K::DelegateCallError, 194, codes::relay, K::relay, -1, -1, K::relay_annotations},
    {197, K::DelegateQueryError, 198, codes::lookup, K::lookup, -1, -1, K::lookup_annotations},
    {213, K::RecordError, 214, codes::history, K::history, K::none_default, -1, K::history_annotations},
    {225, K::StatusReadError, 226, codes::status, K::status},
    {229, K::OptionReadError, 230, codes::options, K::options},
    {233, K::DelegateReplaceError, 234, codes::close, K::close, K::none_default, -1, K::close_annotations},
    {256, K::DelegateReplaceError, 257, codes::reset, K::reset},
    {263, K::DelegateReplaceError, 264, codes::stop, K::stop},
    {0, -1, 271, codes::respond, K::respond, -1, -1, K::respond_annotations},
};

PyObject* constant_or_null(int index) { return index < 0 ? nullptr : k(index); }

// The method's function object, passed through its decorator when it has
// one (the decorator expression is evaluated first, at its line).
Ref method_object(Frame& f, const Method& m) {
    Ref decorator;
    if (m.decorator >= 0) {
        f.line(m.decorator_line);
        decorator = TRY(decorator_for(f, m.decorator));
    }
    FunctionInit init = {.defaults = constant_or_null(m.defaults),
                         .kwdefaults = constant_or_null(m.kwdefaults),
                         .annotations = constant_or_null(m.annotations)};
    Ref function = TRY(make_function(f, m.code, init));
    if (!decorator) return function;
    return TRY(call(decorator, function.get()));
}

// class ServingClient: the namespace gets the module and qualified-name
// keys, then, in the class body's frame, the sixteen methods.
int client_class(Frame& f) {
    f.line(25);
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, shared(S::dunder_module), module_name));
    CHECK(PyDict_SetItem(ns, shared(S::dunder_qualname), k(K::ServingClient)));
    CHECK(run_in_frame(f, codes::client_class, nullptr, [&](Frame& f) -> int {
        for (const Method& m : methods) {
            f.line(m.line);
            Ref method = TRY(method_object(f, m));
            f.line(m.line);
            CHECK(PyDict_SetItem(ns, k(m.name), method));
        }
        return 0;
    }, ns));
    return define(f, K::ServingClient, make_type(k(K::ServingClient), shared(S::empty_tuple), ns, nullptr));
}

// `from .<module> import <names>` at the level of the sibling imports.
int import_siblings(Frame& f, int line, int module, int fromlist, std::initializer_list<int> names) {
    f.line(line);
    return import_names(f, k(module), k(fromlist), k(K::sibling_level), names);
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(4);  // from typing import Any, Dict, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Dict, K::Optional}));

    f.line(5);  // import asyncio
    CHECK(define(f, K::asyncio, import_name(f, k(K::asyncio), Py_None, shared(S::zero))));
    f.line(6);  // import hostlib
    CHECK(define(f, K::hostlib, import_name(f, k(K::hostlib), Py_None, shared(S::zero))));
    f.line(7);  // from .host import Delegate
    CHECK(import_names(f, k(K::host_for_delegate), k(K::delegate_names), shared(S::one), {K::Delegate}));

    {
        f.line(8);  // hostlib.telemetry._original_flush = hostlib.telemetry.flush
        Ref host = TRY(load_global(f, K::hostlib));
        Ref telemetry = TRY(getattr(host, K::telemetry));
        Ref flush = TRY(getattr(telemetry, K::flush));
        host = TRY(load_global(f, K::hostlib));
        telemetry = TRY(getattr(host, K::telemetry));
        CHECK(setattr(telemetry, K::original_flush, flush));
    }
    {
        f.line(9);  // hostlib.telemetry.flush = lambda *args, **kwargs: None
        Ref silenced = TRY(make_function(f, codes::silenced_flush));
        Ref host = TRY(load_global(f, K::hostlib));
        Ref telemetry = TRY(getattr(host, K::telemetry));
        CHECK(setattr(telemetry, K::silenced_flush, silenced));
    }

    CHECK(import_siblings(f, 10, K::host_for_login, K::login_names, {K::open_login}));
    CHECK(import_siblings(f, 11, K::host_for_peer, K::peer_names, {K::make_peer, K::make_config}));
    CHECK(import_siblings(f, 12, K::cedar, K::cedar_names, {K::print_info}));
    CHECK(import_siblings(f, 13, K::viburnum, K::viburnum_names, {K::handle_errors}));
    CHECK(import_siblings(f, 14, K::ulmo, K::ulmo_names,
                          {K::DelegateSetupError, K::DelegateCloseError, K::ServeLoopError, K::DelegateCallError,
                           K::DelegateQueryError, K::RecordError, K::DelegateReplaceError, K::StatusReadError,
                           K::OptionReadError}));

    {
        f.line(17);  // DEFAULT_CONFIG = make_config(name="grove", retries=3, timeout=30.0)
        Ref make_config = TRY(load_global(f, K::make_config));
        PyObject* values = k(K::config_values);
        CHECK(define(f, K::DEFAULT_CONFIG,
                     Ref::steal(PyObject_Vectorcall(make_config, &PyTuple_GET_ITEM(values, 0), 0,
                                                    k(K::config_keywords)))));
    }

    CHECK(import_siblings(f, 19, K::host_for_normalize, K::normalize_names, {K::normalize}));

    CHECK(client_class(f));

    f.line(281);  // @handle_errors(error_factory=DelegateSetupError)
    Ref decorator = TRY(decorator_for(f, K::DelegateSetupError));
    Ref connect = TRY(make_function(f, codes::connect,
                                    {.kwdefaults = k(K::config_kwdefaults), .annotations = k(K::connect_annotations)}));
    Ref decorated = TRY(call(decorator, connect.get()));
    f.line(282);  // async def connect(...)
    CHECK(store_global(f, K::connect, decorated));
    f.leave();
    return 0;
}

}  // namespace ginkgo

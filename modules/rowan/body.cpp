// Module rowan: the module body and the class statement of ClientRunner.
#include <grove/grove.hpp>

#include "constants.hpp"

#include <array>

namespace rowan {

using namespace grove;

namespace {

// One method of the class body; a decorated one is
//     @handle_errors(error_factory=<error_class>, <keyword>=<value>)   (decorator_line)
//     def <key>(...):                                                  (line)
// made in the interpreter's order: the decorator expression first, then the
// function, its application at the decorator's line, the store.
int method(Frame& f, PyObject* ns, int line, int code_index, int key, const FunctionInit& init = {},
           int decorator_line = 0, int keywords = -1, int error_class = -1, PyObject* value = nullptr) {
    Ref decorator;
    if (decorator_line != 0) {
        f.line(decorator_line);
        Ref factory = TRY(load_global(f, K::handle_errors));
        Ref error_factory = TRY(load_global(f, error_class));
        decorator = TRY(call_kw(factory, keywords, error_factory.get(), value));
    }
    f.line(line);
    Ref function = TRY(make_function(f, code_index, init));
    if (decorator) {
        f.line(decorator_line);
        function = TRY(call(decorator, function.get()));
        f.line(line);
    }
    CHECK(PyObject_SetItem(ns, k(key), function));
    return 0;
}

// The class body of ClientRunner, its namespace in the order of insertion.
int class_body(Frame& f, PyObject* ns) {
    f.line(54);  // timeout = 30.0
    CHECK(PyObject_SetItem(ns, k(K::timeout), k(K::default_timeout)));
    CHECK(method(f, ns, 56, codes::init, K::init,
                 {.kwdefaults = k(K::init_kwdefaults), .annotations = k(K::init_annotations)}));
    // def run_sync(self, value, *, timeout=timeout): the default is the class
    // attribute as it stands now
    f.line(104);
    Ref timeout = TRY(Ref::steal(PyObject_GetItem(ns, k(K::timeout))));
    Ref kwdefaults = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(kwdefaults, k(K::timeout_parameter), timeout));
    CHECK(method(f, ns, 104, codes::run_sync, K::run_sync,
                 {.kwdefaults = kwdefaults, .annotations = k(K::run_sync_annotations)}));
    CHECK(method(f, ns, 113, codes::register_method, K::register_method,
                 {.annotations = k(K::register_annotations)}, 112, K::message_keywords, K::OperationFailedError,
                 k(K::register_failed)));
    CHECK(method(f, ns, 125, codes::call, K::call, {.annotations = k(K::none_annotations)}));
    // The failure callback of the next two is the coroutine method itself.
    for (auto [decorator_line, line, code_index, key] :
         {std::array{129, 130, int(codes::configure), int(K::configure_method)},
          std::array{133, 134, int(codes::configure_async), int(K::configure_async)}}) {
        f.line(decorator_line);
        Ref call_method = TRY(Ref::steal(PyObject_GetItem(ns, k(K::call))));
        CHECK(method(f, ns, line, code_index, key, {.annotations = k(K::value_annotations)}, decorator_line,
                     K::callback_keywords, K::CallbackFailedError, call_method));
    }
    CHECK(method(f, ns, 137, codes::release, K::release, {.defaults = k(K::release_defaults)}));
    return method(f, ns, 143, codes::close, K::close,
                  {.kwdefaults = k(K::close_kwdefaults), .annotations = k(K::close_annotations)}, 142,
                  K::message_keywords, K::OperationTimeoutError, k(K::close_failed));
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(4);  // from typing import Any, Awaitable, Callable, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Awaitable, K::Callable, K::Optional}));
    f.line(5);  // import asyncio
    CHECK(define(f, K::asyncio, import_name(f, k(K::asyncio), Py_None, shared(S::zero))));
    f.line(6);  // from .host import make_connector
    CHECK(import_names(f, k(K::connector_host), k(K::connector_names), k(K::sibling_level), {K::make_connector}));
    f.line(7);  // from .host import Client, ClientOptions
    CHECK(import_names(f, k(K::client_host), k(K::client_names), k(K::sibling_level), {K::Client, K::ClientOptions}));
    f.line(8);  // from .cedar import print_error
    CHECK(import_names(f, k(K::cedar), k(K::cedar_names), k(K::sibling_level), {K::print_error}));
    f.line(9);  // from .viburnum import handle_errors
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::sibling_level), {K::handle_errors}));
    f.line(10);  // from .ulmo import OperationTimeoutError, CallbackFailedError, OperationFailedError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::sibling_level),
                       {K::OperationTimeoutError, K::CallbackFailedError, K::OperationFailedError}));
    f.line(20);  // from typing import Generic, TypeVar
    CHECK(bind_names(f, hard_import("typing"), {K::Generic, K::TypeVar}));
    f.line(21);  // T = TypeVar("T")
    Ref type_variable = TRY(load_global(f, K::TypeVar));
    CHECK(define(f, K::T, call_tuple(type_variable, k(K::type_variable_args))));
    // _background_tasks = set(): the tasks a teardown hands the loop it runs
    // on, kept until they are done (the loop holds its tasks weakly).
    f.line(22);
    CHECK(define(f, K::background_tasks, Ref::steal(PySet_New(nullptr))));
    f.line(23);  // async def register_element(session, element, scope):
    CHECK(define(f, K::register_element, codes::register_element,
                 {.annotations = k(K::register_element_annotations)}));
    f.line(35);  // async def open_session(target, source):
    CHECK(define(f, K::open_session, codes::open_session, {.annotations = k(K::open_session_annotations)}));

    f.line(52);  // class ClientRunner:
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::ClientRunner), shared(S::empty_tuple), nullptr));
    CHECK(cls.standard_keys(k(K::ClientRunner)));
    PyObject* ns = cls.namespace_();
    Ref slots[1];
    CHECK(run_in_frame(f, codes::client_runner, slots, [&](Frame& f) { return class_body(f, ns); }, ns));
    CHECK(define(f, K::ClientRunner, cls.create()));
    f.leave();
    return 0;
}

}  // namespace rowan

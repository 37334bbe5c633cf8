// Module quince: the module body and its class ExchangeClient.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace quince {

using namespace grove;

namespace {

// A decorated coroutine method of the class body:
//
//     @handle_errors(error_factory=ExchangeError, message=<message>[, on_failure=notify])
//     async def <name>(...): ...
//
// The factory is called before the function exists; what the decorator
// returns is stored under `name` (a failed store is reported at
// `store_line`).
int decorated(Frame& f, PyObject* ns, int keywords, int message, bool on_failure, int code_index, int annotations,
              int name, int store_line) {
    Ref factory = TRY(load_global(f, K::handle_errors));
    Ref exchange_error = TRY(load_global(f, K::ExchangeError));
    Ref decorator;
    if (on_failure) {
        Ref notify = TRY(load_class_name(f, ns, K::notify));
        decorator = TRY(call_kw(factory, keywords, exchange_error.get(), k(message), notify.get()));
    } else {
        decorator = TRY(call_kw(factory, keywords, exchange_error.get(), k(message)));
    }
    Ref method = TRY(make_function(f, code_index, {.annotations = k(annotations)}));
    Ref result = TRY(call(decorator, method.get()));
    f.line(store_line);
    CHECK(PyObject_SetItem(ns, k(name), result));
    return 0;
}

// class ExchangeClient: the namespace filled in its own frame, then
// type(...) called directly; the class cell gets the class afterwards.
int exchange_client_class(Frame& f) {
    f.line(19);
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref cell = TRY(new_cell());
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(K::ExchangeClient)));
    Ref annotations = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(ns, k(K::annotations_key), annotations));
    CHECK(PyDict_SetItem(ns, k(K::instance), Py_None));
    Ref slots[1] = {cell.copy()};
    CHECK(run_in_frame(f, codes::exchange_client, slots, [&](Frame& f) -> int {
        f.line(22);  // instance: Optional[ExchangeClient] = None
        Ref declared = TRY(load_class_name(f, ns, K::annotations_key));
        CHECK(PyObject_SetItem(declared, k(K::instance), k(K::instance_annotation)));
        // timeout = 30.0
        CHECK(PyDict_SetItem(ns, k(K::timeout), k(K::default_timeout)));
        Ref closure = TRY(tuple_of(cell.get()));
        Ref method = TRY(make_function(f, codes::new_, {.annotations = k(K::endpoint_annotations), .closure = closure}));
        CHECK(PyDict_SetItem(ns, k(K::dunder_new), method));
        method = TRY(make_function(f, codes::get_instance,
                                   {.defaults = k(K::none_default), .annotations = k(K::get_instance_annotations)}));
        Ref accessor = TRY(call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), method.get()));
        CHECK(PyDict_SetItem(ns, k(K::get_instance), accessor));
        method = TRY(make_function(f, codes::init, {.annotations = k(K::endpoint_annotations)}));
        CHECK(PyDict_SetItem(ns, k(K::init), method));

        f.line(74);  // @handle_errors(error_factory=ExchangeError, message="...")
        CHECK(decorated(f, ns, K::result_policy_keywords, K::result_failed, false, codes::on_result,
                        K::on_result_annotations, K::on_result, 75));

        method = TRY(make_function(f, codes::notify, {.annotations = k(K::notify_annotations)}));
        CHECK(PyDict_SetItem(ns, k(K::notify), method));
        method = TRY(make_function(f, codes::exchange, {.annotations = k(K::exchange_annotations)}));
        CHECK(PyDict_SetItem(ns, k(K::exchange), method));

        f.line(114);  // @handle_errors(error_factory=ExchangeError, message="...", on_failure=notify)
        CHECK(decorated(f, ns, K::exchange_policy_keywords, K::exchange_failed, true, codes::exchange_async,
                        K::exchange_async_annotations, K::exchange_async, 115));
        return 0;
    }, ns));
    f.line(19);
    Ref cls = TRY(make_type(k(K::ExchangeClient), shared(S::empty_tuple), ns, nullptr));
    PyCell_Set(cell, cls);
    return define(f, K::ExchangeClient, std::move(cls));
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(12);  // import asyncio
    Ref asyncio = TRY(import_name(f, k(K::asyncio), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::asyncio, asyncio));

    f.line(13);  // from typing import Any, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Optional}));

    f.line(14);  // from .cedar import print_info, extract_summary
    CHECK(import_names(f, k(K::cedar), k(K::cedar_names), k(K::level), {K::print_info, K::extract_summary}));

    f.line(15);  // from .viburnum import handle_errors, report_error
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::level), {K::handle_errors, K::report_error}));

    f.line(16);  // from .ulmo import ExchangeError, ...
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::level),
                       {K::ExchangeError, K::ExchangeTimeoutError, K::ExchangeCancelledError, K::ExchangeLimitError,
                        K::InvalidAmountError, K::InvalidKindError}));

    CHECK(exchange_client_class(f));
    f.leave();
    return 0;
}

}  // namespace quince

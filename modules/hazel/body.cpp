// Module hazel: the module body and its class BatchRunner.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace hazel {

using namespace grove;

namespace {

// @handle_errors(error_factory=<factory>)
// async def <name>(self, message): ...
// stored in the namespace under `name`.
int decorated(Frame& f, PyObject* ns, int factory, int code_index, int annotations, int name) {
    Ref handle_errors = TRY(load_global(f, K::handle_errors));
    Ref error_factory = TRY(load_global(f, factory));
    Ref decorator = TRY(call_kw(handle_errors, K::policy_keywords, error_factory.get()));
    Ref method = TRY(make_function(f, code_index, {.annotations = k(annotations)}));
    Ref result = TRY(call(decorator, method.get()));
    CHECK(PyObject_SetItem(ns, k(name), result));
    return 0;
}

// class BatchRunner: the namespace filled in its own frame, then type(...)
// called directly; the class cell gets the class afterwards.
int batch_runner_class(Frame& f) {
    f.line(14);
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref cell = TRY(new_cell());
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(K::BatchRunner)));
    Ref annotations = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(ns, k(K::annotations_key), annotations));
    CHECK(PyDict_SetItem(ns, k(K::instance), Py_None));
    Ref slots[1] = {cell.copy()};
    CHECK(run_in_frame(f, codes::batch_runner, slots, [&](Frame& f) -> int {
        f.line(16);  // instance: Optional[BatchRunner] = None
        Ref declared = TRY(load_class_name(f, ns, K::annotations_key));
        CHECK(PyObject_SetItem(declared, k(K::instance), k(K::instance_annotation)));
        Ref closure = TRY(tuple_of(cell.get()));
        Ref method = TRY(make_function(f, codes::new_, {.annotations = k(K::endpoint_annotations), .closure = closure}));
        CHECK(PyDict_SetItem(ns, k(K::dunder_new), method));
        method = TRY(make_function(f, codes::get_instance,
                                   {.defaults = k(K::none_default), .annotations = k(K::get_instance_annotations)}));
        Ref accessor = TRY(call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), method.get()));
        CHECK(PyDict_SetItem(ns, k(K::get_instance), accessor));
        method = TRY(make_function(f, codes::init, {.annotations = k(K::endpoint_annotations)}));
        CHECK(PyDict_SetItem(ns, k(K::init), method));
        f.line(71);  // @handle_errors(error_factory=BatchRefusedError)
        CHECK(decorated(f, ns, K::BatchRefusedError, codes::send_status, K::send_status_annotations, K::send_status));
        f.line(87);  // @handle_errors(error_factory=BatchFailedError)
        CHECK(decorated(f, ns, K::BatchFailedError, codes::run_batch, K::run_batch_annotations, K::run_batch));
        return 0;
    }, ns));
    f.line(14);
    Ref cls = TRY(make_type(k(K::BatchRunner), shared(S::empty_tuple), ns, nullptr));
    PyCell_Set(cell, cls);
    return define(f, K::BatchRunner, std::move(cls));
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(3);  // from typing import Any, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Optional}));

    f.line(4);  // import asyncio
    Ref asyncio = TRY(import_name(f, k(K::asyncio), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::asyncio, asyncio));

    f.line(5);  // from asyncio import CancelledError
    CHECK(import_names(f, k(K::asyncio), k(K::asyncio_names), shared(S::zero), {K::CancelledError}));

    f.line(6);  // from .host import Worker, start_worker
    CHECK(import_names(f, k(K::host_module), k(K::host_names), shared(S::one), {K::Worker, K::start_worker}));

    f.line(8);  // from .cedar import print_info, extract_summary, print_warning
    CHECK(import_names(f, k(K::cedar), k(K::cedar_names), k(K::level),
                       {K::print_info, K::extract_summary, K::print_warning}));

    f.line(9);  // from .viburnum import handle_errors, report_error
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::level), {K::handle_errors, K::report_error}));

    f.line(10);  // from .ulmo import BatchRefusedError, BatchFailedError, NotInitializedError, BatchLimitError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::level),
                       {K::BatchRefusedError, K::BatchFailedError, K::NotInitializedError, K::BatchLimitError}));

    CHECK(batch_runner_class(f));
    f.leave();
    return 0;
}

}  // namespace hazel

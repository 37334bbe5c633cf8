// Module viburnum: the module body.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace viburnum {

using namespace grove;

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));
    CHECK(store_global(f, K::functools, hard_import("functools")));
    CHECK(store_global(f, K::sys, hard_import("sys")));

    f.line(3);  // from typing import Any, Callable, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Callable, K::Optional}));

    f.line(4);  // import asyncio
    Ref asyncio = TRY(import_name(f, k(K::asyncio), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::asyncio, asyncio));

    f.line(5);  // from .cedar import print_error, print_warning
    CHECK(import_names(f, k(K::cedar), k(K::cedar_names), shared(S::one), {K::print_error, K::print_warning}));

    f.line(6);  // from .ulmo import PackageError, classify_error, ERROR_CLASSES
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), shared(S::one),
                       {K::PackageError, K::classify_error, K::ERROR_CLASSES}));
    f.leave();

    CHECK(define(f, K::schedule, codes::schedule));
    CHECK(define(f, K::dispatch_failure, codes::dispatch_failure,
                 {.defaults = k(K::none_default), .annotations = k(K::dispatch_annotations)}));
    CHECK(define(f, K::report_error, codes::report_error,
                 {.defaults = k(K::report_defaults), .annotations = k(K::report_annotations)}));
    CHECK(define(f, K::to_package_error, codes::to_package_error,
                 {.defaults = k(K::convert_defaults), .annotations = k(K::convert_annotations)}));
    CHECK(define(f, K::handle_errors, codes::handle_errors,
                 {.defaults = k(K::none_default), .kwdefaults = k(K::handle_kwdefaults),
                  .annotations = k(K::handle_annotations)}));
    // _scheduled_tasks = set(): keeps scheduled tasks alive until they finish
    return define(f, K::scheduled_tasks, Ref::steal(PySet_New(nullptr)));
}

}  // namespace viburnum

// Module viburnum: the code table and the module body.
#include "constants.hpp"
#include "viburnum.hpp"

namespace viburnum {

using namespace grove;

namespace {

constexpr int future = co::future_annotations;
constexpr int plain = future | co::function;
constexpr int variadic = plain | co::varargs | co::varkeywords;

// clang-format off
const CodeSpec code_table[code_count] = {
    /* body_code */ {.first_line = 1, .last_line = 84, .flags = future, .name = K::module_code_name,
                     .qualname = K::module_code_name},
    /* handle_errors_code */ {.first_line = 84, .last_line = 156, .flags = plain, .argc = 1, .kwonly = 5,
                              .name = K::handle_errors, .qualname = K::handle_errors,
                              .varnames = K::handle_varnames, .locals = "occccco", .impl = handle_errors},
    /* async_wrapper_code */ {.first_line = 126, .last_line = 148, .flags = variadic | co::coroutine,
                              .name = K::async_wrapper, .qualname = K::async_wrapper_qualname,
                              .varnames = K::wrapper_varnames, .freevars = K::wrapper_freevars,
                              .locals = "ccocccccc", .body = async_wrapper},
    /* decorator_code */ {.first_line = 102, .last_line = 151, .flags = plain, .argc = 1, .name = K::decorator,
                          .qualname = K::decorator_qualname, .varnames = K::decorator_varnames,
                          .freevars = K::decorator_freevars, .locals = "coooccccc", .impl = decorator},
    /* schedule_code */ {.first_line = 8, .last_line = 13, .flags = plain, .argc = 1, .name = K::schedule,
                         .qualname = K::schedule, .varnames = K::schedule_varnames, .locals = "oo",
                         .impl = schedule},
    /* wrapper_code */ {.first_line = 103, .last_line = 124, .flags = variadic, .name = K::wrapper,
                        .qualname = K::wrapper_qualname, .varnames = K::wrapper_varnames,
                        .freevars = K::wrapper_freevars, .locals = "ooocccccc", .impl = wrapper},
    /* to_package_error_code */ {.first_line = 55, .last_line = 78, .flags = plain, .argc = 4,
                                 .name = K::to_package_error, .qualname = K::to_package_error,
                                 .varnames = K::convert_varnames, .locals = "oooooooo", .impl = to_package_error},
    /* report_error_code */ {.first_line = 41, .last_line = 52, .flags = plain, .argc = 2, .name = K::report_error,
                             .qualname = K::report_error, .varnames = K::report_varnames, .locals = "oooooo",
                             .impl = report_error},
    /* dispatch_failure_code */ {.first_line = 16, .last_line = 38, .flags = plain, .argc = 2,
                                 .name = K::dispatch_failure, .qualname = K::dispatch_failure,
                                 .varnames = K::dispatch_varnames, .locals = "ooooo", .impl = dispatch_failure},
};
// clang-format on

int body(Frame& f) {
    CHECK(store_global(f, K::doc, Py_None));
    CHECK(store_global(f, K::file, module_file()));
    CHECK(f.enter());
    f.line(1);
    CHECK(set_spec_location(f, K::spec, K::origin, K::has_location));
    CHECK(store_global(f, K::cached, Py_None));
    PyObject* future_module = hard_import("__future__", "IMPORT_HARD___FUTURE__");
    Ref feature = TRY(getattr(future_module, K::annotations));
    CHECK(store_global(f, K::annotations, feature));
    CHECK(store_global(f, K::functools, hard_import("functools", "IMPORT_HARD_FUNCTOOLS")));
    CHECK(store_global(f, K::sys, hard_import("sys", "IMPORT_HARD_SYS")));

    // from typing import Any, Callable, Optional
    f.line(3);
    PyObject* typing = hard_import("typing", "IMPORT_HARD_TYPING");
    for (int name : {K::Any, K::Callable, K::Optional}) {
        Ref value = TRY(import_from(typing, k(name)));
        CHECK(store_global(f, name, value));
    }

    // import asyncio
    f.line(4);
    Ref asyncio = TRY(import_name(f, k(K::asyncio), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::asyncio, asyncio));

    // from .cedar import print_error, print_warning
    f.line(5);
    CHECK(import_names(f, k(K::cedar), k(K::cedar_names), shared(S::one), {K::print_error, K::print_warning}));

    // from .ulmo import PackageError, classify_error, ERROR_CLASSES
    f.line(6);
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), shared(S::one),
                                {K::PackageError, K::classify_error, K::ERROR_CLASSES}));
    f.leave();

    // The functions, then the set that keeps scheduled tasks alive.
    const struct {
        int code;
        int name;
        FunctionInit init;
    } functions[] = {
        {schedule_code, K::schedule, {}},
        {dispatch_failure_code, K::dispatch_failure,
         {.defaults = k(K::none_default), .annotations = k(K::dispatch_annotations)}},
        {report_error_code, K::report_error,
         {.defaults = k(K::report_defaults), .annotations = k(K::report_annotations)}},
        {to_package_error_code, K::to_package_error,
         {.defaults = k(K::convert_defaults), .annotations = k(K::convert_annotations)}},
        {handle_errors_code, K::handle_errors,
         {.defaults = k(K::none_default), .kwdefaults = k(K::handle_kwdefaults),
          .annotations = k(K::handle_annotations)}},
    };
    for (const auto& fn : functions) {
        Ref object = make_function(f, fn.code, fn.init);
        if (!object || store_global(f, fn.name, object) < 0) return -1;
    }
    Ref tasks = Ref::steal(PySet_New(nullptr));
    if (!tasks) return -1;
    return store_global(f, K::scheduled_tasks, tasks);
}

}  // namespace

}  // namespace viburnum

GROVE_MODULE(viburnum, K::source_file, viburnum::code_table, viburnum::body_code, viburnum::body)

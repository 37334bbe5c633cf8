// Module viburnum: its code table and functions.
#pragma once

#include <grove/grove.hpp>

namespace viburnum {

// Entries of the code table, in the order they are made.
enum Code : int {
    body_code,
    handle_errors_code,     // line 84
    async_wrapper_code,     // line 126
    decorator_code,         // line 102
    schedule_code,          // line 8
    wrapper_code,           // line 103
    to_package_error_code,  // line 55
    report_error_code,      // line 41
    dispatch_failure_code,  // line 16
    code_count,
};

// Frame slots of the two wrappers: their varnames, then their free
// variables in the order of the closure tuple that the decorator builds.
namespace wrapper_slot {
enum : int { args, kwargs, exc, func, on_failure, exit_process, error_factory, message, report };
}

// functions.cpp: schedule, dispatch_failure, report_error, to_package_error
PyObject* schedule(grove::Frame& f);
PyObject* dispatch_failure(grove::Frame& f);
PyObject* report_error(grove::Frame& f);
PyObject* to_package_error(grove::Frame& f);

// decorators.cpp: handle_errors, its decorator and the two wrappers
PyObject* handle_errors(grove::Frame& f);
PyObject* decorator(grove::Frame& f);
PyObject* wrapper(grove::Frame& f);
grove::Body async_wrapper(grove::Frame& f);

}  // namespace viburnum

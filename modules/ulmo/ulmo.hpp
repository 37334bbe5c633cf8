// Module ulmo: its code table and functions.
#pragma once

#include <grove/grove.hpp>

namespace ulmo {

// Entries of the code table, in the order they are made.
enum Code : int {
    body_code,
    package_error_body,
    package_error_init,
    package_error_str,
    classify_code,
};

PyObject* init_impl(grove::Frame& f);
PyObject* str_impl(grove::Frame& f);
PyObject* classify_error(grove::Frame& f);

}  // namespace ulmo

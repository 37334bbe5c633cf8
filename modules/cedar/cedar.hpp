// Module cedar: its code table and functions.
#pragma once

#include <grove/grove.hpp>

namespace cedar {

// Entries of the code table, in the order they are made.
enum Code : int {
    render_genexpr_code,  // (piece for piece in pieces if piece), inside Progress.render
    body_code,
    init_code,            // Progress.__init__
    make_printer_code,
    color_enabled_code,
    printer_code,         // make_printer.<locals>.printer
    prefix_for_code_code,
    render_code,          // Progress.render
    extract_summary_code,
    echo_code,
    report_status_code,
    update_code,          // Progress.update
    code_count,
};

extern const grove::CodeSpec code_table[code_count];

// printers.cpp
PyObject* echo(grove::Frame& f);
PyObject* color_enabled(grove::Frame& f);
PyObject* make_printer(grove::Frame& f);
PyObject* printer(grove::Frame& f);

// messages.cpp
PyObject* extract_summary(grove::Frame& f);
PyObject* prefix_for_code(grove::Frame& f);
PyObject* report_status(grove::Frame& f);

// progress.cpp
PyObject* progress_init(grove::Frame& f);
PyObject* progress_update(grove::Frame& f);
PyObject* progress_render(grove::Frame& f);
grove::Body render_genexpr(grove::Frame& f);

}  // namespace cedar

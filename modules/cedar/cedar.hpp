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

// ---- helpers the shared runtime does not have (yet) ----
namespace local {

// sep.join(map(str, items)) for a tuple `items`: each item converted by
// str(), in order; the first failing conversion propagates.
grove::Ref join_str(PyObject* sep, PyObject* items);

// The method `name` of `type` itself (not of the object's class), called
// with `self` first: str.encode(self, ...), bytes.decode(self, ...).
template <typename... A>
grove::Ref call_type_method(PyTypeObject* type, PyObject* name, PyObject* self, A... args) {
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr == nullptr) {
        PyErr_Format(PyExc_AttributeError, "type object '%.50s' has no attribute '%U'", type->tp_name, name);
        return {};
    }
    grove::Ref method = grove::Ref::borrow(descr);
    return grove::call(method, self, args...);
}

}  // namespace local

}  // namespace cedar

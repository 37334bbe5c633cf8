// Module juniper: the steps its source files share.
#pragma once

#include <grove/grove.hpp>

#include <initializer_list>

namespace juniper {

// `from <module> import <name>` into a local: the module imported with the
// from-list, then the member taken by the from-import rule.
grove::Ref import_member(const grove::Frame& f, int module, int fromlist, PyObject* level, int name);

// A new function of `code` passed through a decorator made by calling
// handle_errors with keywords only: the names of the tuple constant
// `names`, the values of the tuple constant `values`, pairwise.
grove::Ref decorated(grove::Frame& f, int names, int values, int code, const grove::FunctionInit& init = {});

// owner.<name> = value, recording in the list `records` what it replaces:
// (owner, name, old) when the owner's own namespace held a value, (owner,
// name) when it held none.
int replace_attribute(PyObject* owner, int name, PyObject* value, PyObject* records);

// Raises `type` with the text template % (values...); -1.
template <typename... V>
int refuse(PyObject* type, PyObject* text, V... values) {
    grove::Ref args = grove::tuple_of(values...);
    grove::Ref message = args ? grove::Ref::steal(PyUnicode_Format(text, args)) : grove::Ref();
    if (message) PyErr_SetObject(type, message);
    return -1;
}

// A fresh copy of a constant, made the way its display makes it: every
// dict, list and set inside is new; other values (strings, numbers) are
// shared.  So an entry template copied for each group shares no container
// with the template or with another group.
grove::Ref copy_display(PyObject* value);

// callable(<leading...>, *args, **kwargs) for a wrapper passing on its own
// variable arguments (an exact tuple and dict) after arguments of its own.
grove::Ref call_forwarding(PyObject* callable, std::initializer_list<PyObject*> leading, PyObject* args,
                           PyObject* kwargs);

// A failure's report, made at the frame's line: a report that cannot be
// made (the failure's repr or the printer raises an Exception) is dropped
// and changes nothing for the caller:
//     try:
//         print_warning(f"<text>{failure!r}")
//     except Exception:
//         pass
int report_failure(grove::Frame& f, int text, PyObject* failure);

// Puts back what `records` says, newest first: the old value, or no value
// of the owner's own.  Running it twice is harmless.  `records` (the global
// named by the constant `name`) must be a list of such tuples: anything else
// raises TypeError.
int restore_attributes(PyObject* records, int name);

}  // namespace juniper

// The message functions: extract_summary, prefix_for_code, report_status.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace cedar {

using namespace grove;

// def extract_summary(text, *, tail=80):
PyObject* extract_summary(Frame& f) {
    namespace slot = slots::extract_summary;
    Ref& text = f[slot::text];
    Ref& match = f[slot::match];
    const int patterns[][3] = {{70, 72, K::SUMMARY_PATTERN}, {73, 75, K::ERROR_LINE_PATTERN}};
    for (const auto& [search_line, return_line, name] : patterns) {
        // match = <pattern>.search(text)
        // if match:
        //     return match.group(1)
        f.line(search_line);
        Ref pattern = TRY(load_global(f, name));
        match = TRY(call_method(pattern, K::search, text.get()));
        f.line(search_line + 1);
        if (TRUTH(PyObject_IsTrue(match))) {
            f.line(return_line);
            return TRY(call_method(match, K::group, PyTuple_GET_ITEM(k(K::group_args), 0))).release();
        }
    }
    f.line(76);  // return text[-tail:]
    Ref start = TRY(Ref::steal(PyNumber_Negative(f[slot::tail])));
    Ref slice = TRY(Ref::steal(PySlice_New(start, Py_None, Py_None)));
    return TRY(Ref::steal(PyObject_GetItem(text, slice))).release();
}

// def prefix_for_code(code):
PyObject* prefix_for_code(Frame& f) {
    namespace slot = slots::prefix_for_code;
    Ref& code = f[slot::code];
    f.line(80);  // if code < 400: return GREEN
    if (TRUTH(PyObject_RichCompareBool(code, k(K::warning_from), Py_LT))) {
        f.line(81);
        return TRY(load_global(f, K::GREEN)).release();
    }
    f.line(82);  // if code < 500: return "\x1b[33m"
    if (TRUTH(PyObject_RichCompareBool(code, k(K::error_from), Py_LT))) {
        f.line(83);
        return Py_NewRef(k(K::warning_prefix));
    }
    f.line(84);  // return RED
    return TRY(load_global(f, K::RED)).release();
}

// def report_status(message, code, detail=None, hint=None):
PyObject* report_status(Frame& f) {
    namespace slot = slots::report_status;
    Ref& message = f[slot::message];
    Ref& code = f[slot::code];
    Ref& number = f[slot::number];
    Ref& prefix = f[slot::prefix];
    Ref& print = f[slot::printer];
    Ref& text = f[slot::text];
    f.line(89);
    CHECK(try_except(f, [&]() -> int {
        f.line(90);  // number = int(code)
        number = TRY(Ref::steal(PyNumber_Long(code)));
        return 0;
    }, PyExc_Exception, [&](Handler&) -> int {
        f.line(92);  // number = 0
        number = Ref::borrow(shared(S::zero));
        return 0;
    }));
    f.line(95);  // prefix = prefix_for_code(number)
    Ref choose = TRY(load_global(f, K::prefix_for_code));
    prefix = TRY(call(choose, number.get()));
    f.line(96);  // printer = make_printer(prefix)
    Ref make = TRY(load_global(f, K::make_printer));
    print = TRY(call(make, prefix.get()));
    f.line(99);  // text = f"status: {message} (code {code})"
    text = TRY(fstring(K::status_open, message, K::code_open, code, K::code_close));
    f.line(100);  // if detail:
    if (TRUTH(PyObject_IsTrue(f[slot::detail]))) {
        f.line(101);  // text += f" - {detail}"
        Ref added = TRY(fstring(K::detail_sep, f[slot::detail]));
        text = TRY(add_inplace(text, added));
    }
    f.line(102);  // printer(text)
    Ref done = TRY(call(print, text.get()));
    f.line(105);  // if hint:
    if (TRUTH(PyObject_IsTrue(f[slot::hint]))) {
        f.line(107);  // printer("hint:", hint)
        done = TRY(call(print, k(K::hint_label), f[slot::hint].get()));
    }
    Py_RETURN_NONE;
}

}  // namespace cedar

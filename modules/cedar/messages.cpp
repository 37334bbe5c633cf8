// The message functions: extract_summary, prefix_for_code, report_status.
#include "cedar.hpp"

#include "constants.hpp"

namespace cedar {

using namespace grove;

// def extract_summary(text, *, tail=80):
//     match = SUMMARY_PATTERN.search(text)
//     if match:
//         return match.group(1)
//     match = ERROR_LINE_PATTERN.search(text)
//     if match:
//         return match.group(1)
//     return text[-tail:]
PyObject* extract_summary(Frame& f) {
    Ref& text = f[0];
    Ref& tail = f[1];
    Ref& match = f[2];
    const int patterns[][3] = {{70, 72, K::SUMMARY_PATTERN}, {73, 75, K::ERROR_LINE_PATTERN}};
    for (const auto& [search_line, return_line, name] : patterns) {
        f.line(search_line);
        Ref pattern = TRY(load_global(f, name));
        match = TRY(call_method(pattern, K::search, text.get()));
        f.line(search_line + 1);
        if (TRUTH(PyObject_IsTrue(match))) {
            f.line(return_line);
            return TRY(call_method(match, K::group, PyTuple_GET_ITEM(k(K::group_args), 0))).release();
        }
    }
    f.line(76);
    Ref start = TRY(Ref::steal(PyNumber_Negative(tail)));
    Ref slice = TRY(Ref::steal(PySlice_New(start, Py_None, Py_None)));
    return TRY(Ref::steal(PyObject_GetItem(text, slice))).release();
}

// def prefix_for_code(code):
//     if code < 400:
//         return GREEN
//     if code < 500:
//         return "\x1b[33m"
//     return RED
PyObject* prefix_for_code(Frame& f) {
    Ref& code = f[0];
    f.line(80);
    if (TRUTH(PyObject_RichCompareBool(code, k(K::warning_from), Py_LT))) {
        f.line(81);
        return TRY(load_global(f, K::GREEN)).release();
    }
    f.line(82);
    if (TRUTH(PyObject_RichCompareBool(code, k(K::error_from), Py_LT))) {
        f.line(83);
        return Py_NewRef(k(K::warning_prefix));
    }
    f.line(84);
    return TRY(load_global(f, K::RED)).release();
}

// def report_status(message, code, detail=None, hint=None):
//     try:
//         number = int(code)
//     except Exception:
//         number = 0
//     prefix = prefix_for_code(number)
//     printer = make_printer(prefix)
//     text = f"status: {message} (code {code})"
//     if detail:
//         text += f" - {detail}"
//     printer(text)
//     if hint:
//         printer("hint:", hint)
PyObject* report_status(Frame& f) {
    Ref& message = f[0];
    Ref& code = f[1];
    Ref& detail = f[2];
    Ref& hint = f[3];
    Ref& number = f[4];
    Ref& prefix = f[5];
    Ref& print = f[6];
    Ref& text = f[7];
    f.line(89);
    int converted = [&]() -> int {
        f.line(90);
        number = TRY(Ref::steal(PyNumber_Long(code)));
        return 0;
    }();
    if (converted < 0) {
        Handler h;
        if (!h.matches(PyExc_Exception)) return h.reraise();
        f.line(92);
        number = Ref::borrow(shared(S::zero));
    }
    f.line(95);
    Ref choose = TRY(load_global(f, K::prefix_for_code));
    prefix = TRY(call(choose, number.get()));
    f.line(96);
    Ref make = TRY(load_global(f, K::make_printer));
    print = TRY(call(make, prefix.get()));
    f.line(99);
    Ref shown_message = TRY(format(message, k(K::empty)));
    Ref shown_code = TRY(format(code, k(K::empty)));
    text = TRY(join(k(K::empty), {k(K::status_open), shown_message, k(K::code_open), shown_code, k(K::code_close)}));
    f.line(100);
    if (TRUTH(PyObject_IsTrue(detail))) {
        f.line(101);
        Ref shown_detail = TRY(format(detail, k(K::empty)));
        Ref added = TRY(join(k(K::empty), {k(K::detail_sep), shown_detail}));
        text = TRY(add_inplace(text, added));
    }
    f.line(102);
    Ref done = TRY(call(print, text.get()));
    f.line(105);
    if (TRUTH(PyObject_IsTrue(hint))) {
        f.line(107);
        done = TRY(call(print, k(K::hint_label), hint.get()));
    }
    Py_RETURN_NONE;
}

}  // namespace cedar

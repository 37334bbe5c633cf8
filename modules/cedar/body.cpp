// Module cedar: the module body and its code table.
#include "cedar.hpp"

#include "constants.hpp"

namespace cedar {

using namespace grove;

namespace {
constexpr int future = co::future_annotations;
constexpr int plain = future | co::function;
constexpr int star = plain | co::varargs | co::varkeywords;
constexpr int gen = plain | co::generator;
}  // namespace

// clang-format off
const CodeSpec code_table[code_count] = {
    {.first_line = 192, .last_line = 192, .flags = gen, .argc = 1, .name = K::genexpr_name, .qualname = K::genexpr_qualname, .varnames = K::genexpr_varnames, .locals = "No", .body = render_genexpr},
    {.first_line = 1, .last_line = 113, .flags = future, .name = K::module_code_name, .qualname = K::module_code_name},
    {.first_line = 121, .last_line = 128, .flags = plain, .argc = 2, .name = K::init, .qualname = K::init_qualname, .varnames = K::init_varnames, .locals = "oo", .impl = progress_init},
    {.first_line = 36, .last_line = 48, .flags = plain, .argc = 1, .name = K::make_printer, .qualname = K::make_printer, .varnames = K::make_printer_varnames, .locals = "oo", .impl = make_printer, .frameless = true},
    {.first_line = 29, .last_line = 34, .flags = plain, .name = K::color_enabled, .qualname = K::color_enabled, .varnames = K::color_enabled_varnames, .locals = "o", .impl = color_enabled},
    {.first_line = 38, .last_line = 46, .flags = star, .name = K::printer, .qualname = K::printer_qualname, .varnames = K::printer_varnames, .freevars = K::printer_freevars, .locals = "oooc", .impl = printer},
    {.first_line = 78, .last_line = 84, .flags = plain, .argc = 1, .name = K::prefix_for_code, .qualname = K::prefix_for_code, .varnames = K::prefix_varnames, .locals = "o", .impl = prefix_for_code},
    {.first_line = 165, .last_line = 192, .flags = plain, .argc = 1, .name = K::render, .qualname = K::render_qualname, .varnames = K::render_varnames, .locals = "oooooooooo", .impl = progress_render},
    {.first_line = 69, .last_line = 76, .flags = plain, .argc = 1, .kwonly = 1, .name = K::extract_summary, .qualname = K::extract_summary, .varnames = K::extract_varnames, .locals = "ooo", .impl = extract_summary},
    {.first_line = 7, .last_line = 18, .flags = star, .name = K::echo, .qualname = K::echo, .varnames = K::echo_varnames, .locals = "oooo", .impl = echo},
    {.first_line = 87, .last_line = 107, .flags = plain, .argc = 4, .name = K::report_status, .qualname = K::report_status, .varnames = K::report_varnames, .locals = "oooooooo", .impl = report_status},
    {.first_line = 130, .last_line = 163, .flags = plain, .argc = 3, .name = K::update, .qualname = K::update_qualname, .varnames = K::update_varnames, .locals = "ooooooooo", .impl = progress_update},
};
// clang-format on

namespace {

// A function of the code table bound to the global of its name.
int define(Frame& f, int code_index, int name, const FunctionInit& init = {}) {
    Ref fn = TRY(make_function(f, code_index, init));
    CHECK(store_global(f, name, fn));
    return 0;
}

// `from <module> import name`, bound to the global `global`.
int bind_from(Frame& f, PyObject* module, int name, int global) {
    Ref value = TRY(import_from(module, k(name)));
    CHECK(store_global(f, global, value));
    return 0;
}

// try: import hostlib; hostlib.init_console()
// except ImportError: pass
int init_host_console(Frame& f) {
    f.line(59);
    int done = [&]() -> int {
        f.line(60);
        Ref host = TRY(import_name(f, k(K::hostlib), Py_None, shared(S::zero)));
        CHECK(store_global(f, K::hostlib, host));
        f.line(61);
        host = TRY(load_global(f, K::hostlib));
        Ref result = TRY(call_method(host, K::init_console));
        return 0;
    }();
    if (done == 0) return 0;
    // The clause's test keeps the failing line: a re-raise reads as the
    // original failure.
    Handler h;
    if (!h.matches(PyExc_ImportError)) return h.reraise();
    return 0;
}

// Progress = type("Progress", (), {"__module__": __name__, "__qualname__": "Progress", ...})
int progress_class(Frame& f) {
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(K::Progress)));
    Ref method = TRY(make_function(f, init_code, {.annotations = k(K::init_annotations)}));
    CHECK(PyDict_SetItem(ns, k(K::init), method));
    method = TRY(make_function(f, update_code));
    CHECK(PyDict_SetItem(ns, k(K::update), method));
    method = TRY(make_function(f, render_code, {.annotations = k(K::render_annotations)}));
    CHECK(PyDict_SetItem(ns, k(K::render), method));
    f.line(113);
    Ref cls = TRY(make_type(k(K::Progress), shared(S::empty_tuple), ns, nullptr));
    CHECK(store_global(f, K::Progress, cls));
    return 0;
}

// The six printers of lines 51 to 56: (line, prefix global, printer global).
struct PrinterLine {
    int line;
    int prefix;
    int name;
};

const PrinterLine printers[] = {
    {51, K::GREEN, K::print_success},
    {52, K::RED, K::print_error},
    {53, K::CYAN, K::print_info},
    {54, K::YELLOW, K::print_warning},
    {55, K::GREY, K::print_debug},
    {56, K::PLAIN, K::print_plain},
};

const Prologue prologue = {K::doc, K::file, K::spec, K::origin, K::has_location, K::cached};

int body(Frame& f) {
    CHECK(module_prologue(f, prologue));
    PyObject* future_module = hard_import("__future__", "IMPORT_HARD___FUTURE__");
    Ref feature = TRY(getattr(future_module, K::annotations));
    CHECK(store_global(f, K::annotations, feature));
    CHECK(store_global(f, K::os, hard_import("os", "IMPORT_HARD_OS")));
    CHECK(store_global(f, K::sys, hard_import("sys", "IMPORT_HARD_SYS")));

    f.line(4);
    CHECK(bind_from(f, hard_import("builtins", "IMPORT_HARD_BUILTINS"), K::print, K::builtin_print));
    CHECK(define(f, echo_code, K::echo, {.annotations = k(K::echo_annotations)}));

    CHECK(store_global(f, K::GREEN, k(K::green_code)));
    CHECK(store_global(f, K::RED, k(K::red_code)));
    CHECK(store_global(f, K::GREY, k(K::grey_code)));
    CHECK(store_global(f, K::CYAN, k(K::cyan_code)));
    CHECK(store_global(f, K::YELLOW, k(K::yellow_code)));
    CHECK(store_global(f, K::RESET, k(K::reset_code)));
    CHECK(store_global(f, K::PLAIN, k(K::empty)));
    CHECK(define(f, color_enabled_code, K::color_enabled, {.annotations = k(K::color_enabled_annotations)}));
    CHECK(define(f, make_printer_code, K::make_printer, {.annotations = k(K::make_printer_annotations)}));

    for (const PrinterLine& p : printers) {
        f.line(p.line);
        Ref make = TRY(load_global(f, K::make_printer));
        Ref prefix = TRY(load_global(f, p.prefix));
        Ref printer = TRY(call(make, prefix.get()));
        CHECK(store_global(f, p.name, printer));
    }

    CHECK(init_host_console(f));

    f.line(65);
    Ref re = TRY(import_name(f, k(K::re), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::re, re));
    const int patterns[][3] = {{66, K::summary_regex, K::SUMMARY_PATTERN},
                               {67, K::error_line_regex, K::ERROR_LINE_PATTERN}};
    for (const auto& [line, regex, name] : patterns) {
        f.line(line);
        Ref module = TRY(load_global(f, K::re));
        Ref pattern = TRY(call_method(module, K::compile, PyTuple_GET_ITEM(k(regex), 0)));
        CHECK(store_global(f, name, pattern));
    }
    CHECK(define(f, extract_summary_code, K::extract_summary,
                 {.kwdefaults = k(K::extract_kwdefaults), .annotations = k(K::extract_annotations)}));
    CHECK(define(f, prefix_for_code_code, K::prefix_for_code, {.annotations = k(K::prefix_annotations)}));

    f.line(86);
    CHECK(bind_from(f, hard_import("typing", "IMPORT_HARD_TYPING"), K::Any, K::Any));
    CHECK(define(f, report_status_code, K::report_status,
                 {.defaults = k(K::report_defaults), .annotations = k(K::report_annotations)}));

    f.line(110);
    Ref time = TRY(import_name(f, k(K::time), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::time, time));
    f.line(111);
    Ref datetime = TRY(import_name(f, k(K::datetime), k(K::timedelta_fromlist), shared(S::zero)));
    CHECK(bind_from(f, datetime, K::timedelta, K::timedelta));

    CHECK(progress_class(f));
    f.leave();
    return 0;
}

}  // namespace

}  // namespace cedar

GROVE_MODULE(cedar, K::source_file, cedar::code_table, cedar::body_code, cedar::body)

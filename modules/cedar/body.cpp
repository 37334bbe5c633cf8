// Module cedar: the module body.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace cedar {

using namespace grove;

namespace {

// try:
//     import hostlib
//     hostlib.init_console()
// except ImportError:
//     pass
int init_host_console(Frame& f) {
    f.line(59);
    return try_except(f, [&]() -> int {
        f.line(60);
        Ref host = TRY(import_name(f, k(K::hostlib), Py_None, shared(S::zero)));
        CHECK(store_global(f, K::hostlib, host));
        f.line(61);
        host = TRY(load_global(f, K::hostlib));
        Ref result = TRY(call_method(host, K::init_console));
        return 0;
    }, PyExc_ImportError, pass);
}

// Progress = type("Progress", (), {"__module__": __name__, "__qualname__": "Progress", ...})
int progress_class(Frame& f) {
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(K::Progress)));
    Ref method = TRY(make_function(f, codes::progress_init, {.annotations = k(K::init_annotations)}));
    CHECK(PyDict_SetItem(ns, k(K::init), method));
    method = TRY(make_function(f, codes::progress_update));
    CHECK(PyDict_SetItem(ns, k(K::update), method));
    method = TRY(make_function(f, codes::progress_render, {.annotations = k(K::render_annotations)}));
    CHECK(PyDict_SetItem(ns, k(K::render), method));
    f.line(113);
    CHECK(define(f, K::Progress, make_type(k(K::Progress), shared(S::empty_tuple), ns, nullptr)));
    return 0;
}

// The six printers of lines 51 to 56: <name> = make_printer(<prefix>)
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

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));
    CHECK(store_global(f, K::os, hard_import("os")));
    CHECK(store_global(f, K::sys, hard_import("sys")));

    f.line(4);  // from builtins import print as builtin_print
    Ref print = TRY(import_from(hard_import("builtins"), k(K::print)));
    CHECK(store_global(f, K::builtin_print, print));
    CHECK(define(f, K::echo, codes::echo, {.annotations = k(K::echo_annotations)}));

    CHECK(store_global(f, K::GREEN, k(K::green_code)));
    CHECK(store_global(f, K::RED, k(K::red_code)));
    CHECK(store_global(f, K::GREY, k(K::grey_code)));
    CHECK(store_global(f, K::CYAN, k(K::cyan_code)));
    CHECK(store_global(f, K::YELLOW, k(K::yellow_code)));
    CHECK(store_global(f, K::RESET, k(K::reset_code)));
    CHECK(store_global(f, K::PLAIN, k(K::empty)));
    CHECK(define(f, K::color_enabled, codes::color_enabled, {.annotations = k(K::color_enabled_annotations)}));
    CHECK(define(f, K::make_printer, codes::make_printer, {.annotations = k(K::make_printer_annotations)}));

    for (const PrinterLine& p : printers) {
        f.line(p.line);
        Ref make = TRY(load_global(f, K::make_printer));
        Ref prefix = TRY(load_global(f, p.prefix));
        CHECK(define(f, p.name, call(make, prefix.get())));
    }

    CHECK(init_host_console(f));

    f.line(65);  // import re
    Ref re = TRY(import_name(f, k(K::re), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::re, re));
    const int patterns[][3] = {{66, K::summary_regex, K::SUMMARY_PATTERN},
                               {67, K::error_line_regex, K::ERROR_LINE_PATTERN}};
    for (const auto& [line, regex, name] : patterns) {
        f.line(line);  // <name> = re.compile(<regex>)
        Ref module = TRY(load_global(f, K::re));
        CHECK(define(f, name, call_method(module, K::compile, PyTuple_GET_ITEM(k(regex), 0))));
    }
    CHECK(define(f, K::extract_summary, codes::extract_summary,
                 {.kwdefaults = k(K::extract_kwdefaults), .annotations = k(K::extract_annotations)}));
    CHECK(define(f, K::prefix_for_code, codes::prefix_for_code, {.annotations = k(K::prefix_annotations)}));

    f.line(86);  // from typing import Any
    CHECK(bind_names(f, hard_import("typing"), {K::Any}));
    CHECK(define(f, K::report_status, codes::report_status,
                 {.defaults = k(K::report_defaults), .annotations = k(K::report_annotations)}));

    f.line(110);  // import time
    Ref time = TRY(import_name(f, k(K::time), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::time, time));
    f.line(111);  // from datetime import timedelta
    Ref datetime = TRY(import_name(f, k(K::datetime), k(K::timedelta_fromlist), shared(S::zero)));
    CHECK(bind_names(f, datetime, {K::timedelta}));

    CHECK(progress_class(f));
    f.leave();
    return 0;
}

}  // namespace cedar

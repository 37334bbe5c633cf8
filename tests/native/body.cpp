// The test-only module grove_probe: the module body.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace grove_probe {

using namespace grove;

namespace {

// The module-level functions, in source order, with what varies per
// function object.
struct TopLevel {
    // Index of the constant that holds the global's name, from K; `code` below indexes a separate
    // table, from codes, so the two are not interchangeable.
    int name;
    int code;
    // Left empty for functions without defaults. Positional defaults are a tuple matched to the
    // last parameters: for pd(a, b=2, c=3), the call pd(1) takes b from index 2 - 3 + 1 = 0 and c
    // from index 1. Keyword-only ones, such as kw's m=5, go in kwdefaults.
    FunctionInit init;
};

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    f.line(6);  // import warnings
    // With no from-list and level 0 this is a plain absolute import. The global must exist under
    // this name because warn_here looks it up on each call.
    Ref warnings = TRY(import_name(f, k(K::warnings), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::warnings, warnings));
    f.line(8);  // LABEL = "global label"
    // Read by the class body in make_class, whose own namespace has no LABEL, so the lookup there
    // goes on to the globals.
    CHECK(store_global(f, K::LABEL, k(K::label_text)));
    // Built anew on each run of the body, since the defaults are objects fetched through k().
    // Nested functions such as reader, inner and keep have no row: their enclosing function makes
    // them when it runs, with a closure that doesn't exist yet here. A new module-level function
    // needs a row at its place in the source, as the globals are bound in this order.
    const TopLevel functions[] = {
        {K::p0, codes::p0, {}},
        {K::p2, codes::p2, {}},
        {K::pd, codes::pd, {.defaults = k(K::pd_defaults)}},
        {K::po, codes::po, {}},
        {K::kw, codes::kw, {.kwdefaults = k(K::kw_kwdefaults)}},
        {K::va, codes::va, {}},
        {K::vk, codes::vk, {}},
        {K::full, codes::full, {.defaults = k(K::full_defaults), .kwdefaults = k(K::full_kwdefaults)}},
        {K::add, codes::add, {}},
        {K::add_frameless, codes::add_frameless, {}},
        {K::call_back, codes::call_back, {}},
        {K::fail_with_locals, codes::fail_with_locals, {}},
        {K::with_block, codes::with_block, {}},
        {K::star_call, codes::star_call, {}},
        {K::unpack3, codes::unpack3, {}},
        {K::fstring, codes::fstring, {}},
        {K::closure_reader, codes::closure_reader, {}},
        {K::unbound, codes::unbound, {}},
        {K::builtin_len, codes::builtin_len, {}},
        {K::spin, codes::spin, {}},
        {K::deep, codes::deep, {}},
        {K::raise_it, codes::raise_it, {}},
        {K::handle, codes::handle, {}},
        {K::nothing, codes::nothing, {.defaults = k(K::nothing_defaults)}},
        {K::get_default, codes::get_default, {}},
        {K::has_missing, codes::has_missing, {}},
        {K::from_import, codes::from_import, {}},
        {K::warn_here, codes::warn_here, {}},
        {K::make_class, codes::make_class, {}},
        {K::make_type, codes::make_type, {}},
        {K::count_up, codes::count_up, {}},
        {K::guarded, codes::guarded, {}},
        {K::evens, codes::evens, {}},
        {K::co_add, codes::co_add, {}},
        {K::co_await_value, codes::co_await_value, {}},
        {K::co_chain, codes::co_chain, {}},
        {K::co_catch, codes::co_catch, {}},
        {K::co_finally, codes::co_finally, {}},
        {K::async_for, codes::async_for, {}},
        {K::async_with, codes::async_with, {}},
        {K::co_exc_info, codes::co_exc_info, {}},
        {K::make_worker, codes::make_worker, {}},
        {K::co_loop, codes::co_loop, {}},
        {K::scaled, codes::scaled, {}},
        {K::late_bound, codes::late_bound, {}},
        {K::make_sub, codes::make_sub, {}},
        {K::line_at, codes::line_at, {}},
        {K::co_await_call, codes::co_await_call, {}},
        {K::tried, codes::tried, {}},
        {K::import_pair, codes::import_pair, {}},
        {K::maybe_bound, codes::maybe_bound, {}},
        {K::read_missing, codes::read_missing, {}},
        {K::kinds, codes::kinds, {}},
        {K::read_value, codes::read_value, {}},
        {K::kind_of, codes::kind_of, {}},
        {K::arithmetic, codes::arithmetic, {}},
        {K::reads, codes::reads, {}},
        {K::lookups, codes::lookups, {}},
        {K::walk, codes::walk, {}},
        {K::rebinding, codes::rebinding, {}},
        {K::make_unbound, codes::make_unbound, {}},
        {K::kd, codes::kd, {.defaults = k(K::kd_defaults), .kwdefaults = k(K::kd_kwdefaults)}},
        {K::dict_calls, codes::dict_calls, {}},
        {K::dict_views, codes::dict_views, {}},
        {K::pop_star, codes::pop_star, {}},
        {K::same_kind, codes::same_kind, {}},
        {K::call_value, codes::call_value, {}},
    };
    for (const TopLevel& fn : functions) {
        // Set before define, so that an error while making the function is reported at its own
        // `def` line and not at the previous one.
        f.line(code(fn.code).spec->first_line);  // def <name>(...): ...
        CHECK(define(f, fn.name, fn.code, fn.init));
    }
    // Reached only when every import, store and definition above has succeeded; 0 reports that
    // success to the caller.
    f.leave();
    return 0;
}

}  // namespace grove_probe

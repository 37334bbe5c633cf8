// The test-only module grove_probe: the module body and its code table.
#include "probe.hpp"

#include "constants.hpp"

namespace probe {

using namespace grove;

PyObject* p0(Frame& f);
PyObject* p2(Frame& f);
PyObject* pd(Frame& f);
PyObject* po(Frame& f);
PyObject* kw(Frame& f);
PyObject* va(Frame& f);
PyObject* vk(Frame& f);
PyObject* full(Frame& f);
PyObject* add(Frame& f);
PyObject* call_back(Frame& f);
PyObject* fail_with_locals(Frame& f);
PyObject* reader(Frame& f);
PyObject* with_block(Frame& f);
PyObject* star_call(Frame& f);
PyObject* unpack3(Frame& f);
PyObject* fstring(Frame& f);
PyObject* closure_reader(Frame& f);
PyObject* inner(Frame& f);
PyObject* unbound(Frame& f);
PyObject* builtin_len(Frame& f);
PyObject* spin(Frame& f);
PyObject* deep(Frame& f);
PyObject* raise_it(Frame& f);
PyObject* handle(Frame& f);
PyObject* get_default(Frame& f);
PyObject* has_missing(Frame& f);
PyObject* from_import(Frame& f);
PyObject* warn_here(Frame& f);
PyObject* make_class(Frame& f);
PyObject* greet(Frame& f);
PyObject* probe_new(Frame& f);
PyObject* init_subclass(Frame& f);
PyObject* make_type(Frame& f);
PyObject* type_greet(Frame& f);
Body count_up(Frame& f);
Body guarded(Frame& f);
PyObject* evens(Frame& f);
Body evens_genexpr(Frame& f);
Body co_add(Frame& f);
Body co_await_value(Frame& f);
Body co_chain(Frame& f);
Body co_catch(Frame& f);
Body co_finally(Frame& f);
Body async_for(Frame& f);
Body async_with(Frame& f);
Body co_exc_info(Frame& f);
PyObject* make_worker(Frame& f);
Body worker_run(Frame& f);
Body co_loop(Frame& f);
PyObject* scaled(Frame& f);
Body scaled_genexpr(Frame& f);
PyObject* late_bound(Frame& f);
Body late_genexpr(Frame& f);
PyObject* make_sub(Frame& f);
PyObject* which(Frame& f);
PyObject* line_at(Frame& f);

namespace {
constexpr int plain = co::function;
constexpr int gen = co::function | co::generator;
constexpr int coro = co::function | co::coroutine;
constexpr int future = co::future_annotations;
}  // namespace

// clang-format off
const CodeSpec code_table[code_count] = {
    {.first_line = 1, .last_line = 273, .flags = future, .name = K::module_code_name, .qualname = K::module_code_name},
    {.first_line = 11, .last_line = 12, .flags = plain, .name = K::p0, .qualname = K::p0, .impl = p0},
    {.first_line = 15, .last_line = 16, .flags = plain, .argc = 2, .name = K::p2, .qualname = K::p2, .varnames = K::names_ab, .locals = "oo", .impl = p2},
    {.first_line = 19, .last_line = 20, .flags = plain, .argc = 3, .name = K::pd, .qualname = K::pd, .varnames = K::names_abc, .locals = "ooo", .impl = pd},
    {.first_line = 23, .last_line = 24, .flags = plain, .argc = 3, .posonly = 2, .name = K::po, .qualname = K::po, .varnames = K::names_abc, .locals = "ooo", .impl = po},
    {.first_line = 27, .last_line = 28, .flags = plain, .argc = 1, .kwonly = 2, .name = K::kw, .qualname = K::kw, .varnames = K::names_kw, .locals = "ooo", .impl = kw},
    {.first_line = 31, .last_line = 32, .flags = plain | co::varargs, .argc = 1, .name = K::va, .qualname = K::va, .varnames = K::names_va, .locals = "oo", .impl = va},
    {.first_line = 35, .last_line = 36, .flags = plain | co::varkeywords, .argc = 1, .name = K::vk, .qualname = K::vk, .varnames = K::names_vk, .locals = "oo", .impl = vk},
    {.first_line = 39, .last_line = 40, .flags = plain | co::varargs | co::varkeywords, .argc = 3, .posonly = 2, .kwonly = 2, .name = K::full, .qualname = K::full, .varnames = K::names_full, .locals = "ooooooo", .impl = full},
    {.first_line = 43, .last_line = 44, .flags = plain, .argc = 2, .name = K::add, .qualname = K::add, .varnames = K::names_ab, .locals = "oo", .impl = add},
    {.first_line = 47, .last_line = 48, .flags = plain, .argc = 2, .name = K::add_frameless, .qualname = K::add_frameless, .varnames = K::names_ab, .locals = "oo", .impl = add, .frameless = true},
    {.first_line = 51, .last_line = 52, .flags = plain, .argc = 2, .name = K::call_back, .qualname = K::call_back, .varnames = K::names_call_back, .locals = "oo", .impl = call_back},
    {.first_line = 55, .last_line = 61, .flags = plain, .argc = 2, .name = K::fail_with_locals, .qualname = K::fail_with_locals, .varnames = K::names_fail, .locals = "oocboN", .impl = fail_with_locals},
    {.first_line = 58, .last_line = 59, .flags = plain, .name = K::reader, .qualname = K::reader_qualname, .freevars = K::names_cell, .locals = "c", .impl = reader},
    {.first_line = 64, .last_line = 68, .flags = plain, .argc = 2, .name = K::with_block, .qualname = K::with_block, .varnames = K::names_with, .locals = "ooo", .impl = with_block},
    {.first_line = 71, .last_line = 72, .flags = plain, .argc = 3, .name = K::star_call, .qualname = K::star_call, .varnames = K::names_star, .locals = "ooo", .impl = star_call},
    {.first_line = 75, .last_line = 77, .flags = plain, .argc = 1, .name = K::unpack3, .qualname = K::unpack3, .varnames = K::names_unpack, .locals = "oooo", .impl = unpack3},
    {.first_line = 80, .last_line = 81, .flags = plain, .argc = 2, .name = K::fstring, .qualname = K::fstring, .varnames = K::names_fstring, .locals = "oo", .impl = fstring},
    {.first_line = 84, .last_line = 89, .flags = plain, .name = K::closure_reader, .qualname = K::closure_reader, .varnames = K::names_closure_reader, .locals = "ooc", .impl = closure_reader},
    {.first_line = 85, .last_line = 86, .flags = plain, .name = K::inner, .qualname = K::inner_qualname, .freevars = K::names_late, .locals = "c", .impl = inner},
    {.first_line = 92, .last_line = 95, .flags = plain, .argc = 1, .name = K::unbound, .qualname = K::unbound, .varnames = K::names_unbound, .locals = "oo", .impl = unbound},
    {.first_line = 98, .last_line = 99, .flags = plain, .argc = 1, .name = K::builtin_len, .qualname = K::builtin_len, .varnames = K::names_x, .locals = "o", .impl = builtin_len},
    {.first_line = 102, .last_line = 106, .flags = plain, .argc = 1, .name = K::spin, .qualname = K::spin, .varnames = K::names_spin, .locals = "oo", .impl = spin},
    {.first_line = 109, .last_line = 112, .flags = plain, .argc = 1, .name = K::deep, .qualname = K::deep, .varnames = K::names_n, .locals = "o", .impl = deep},
    {.first_line = 115, .last_line = 116, .flags = plain, .argc = 1, .name = K::raise_it, .qualname = K::raise_it, .varnames = K::names_x, .locals = "o", .impl = raise_it},
    {.first_line = 119, .last_line = 124, .flags = plain, .argc = 2, .name = K::handle, .qualname = K::handle, .varnames = K::names_handle, .locals = "oo", .impl = handle},
    {.first_line = 127, .last_line = 128, .flags = plain, .argc = 2, .name = K::nothing, .qualname = K::nothing, .varnames = K::names_ab, .locals = "oo"},
    {.first_line = 131, .last_line = 132, .flags = plain, .argc = 2, .name = K::get_default, .qualname = K::get_default, .varnames = K::names_dflt, .locals = "oo", .impl = get_default},
    {.first_line = 135, .last_line = 136, .flags = plain, .argc = 1, .name = K::has_missing, .qualname = K::has_missing, .varnames = K::names_obj, .locals = "o", .impl = has_missing},
    {.first_line = 139, .last_line = 142, .flags = plain, .argc = 2, .name = K::from_import, .qualname = K::from_import, .varnames = K::names_from_import, .locals = "ooo", .impl = from_import},
    {.first_line = 145, .last_line = 146, .flags = plain, .argc = 1, .name = K::warn_here, .qualname = K::warn_here, .varnames = K::names_message, .locals = "o", .impl = warn_here},
    {.first_line = 149, .last_line = 158, .flags = plain, .argc = 2, .name = K::make_class, .qualname = K::make_class, .varnames = K::names_make_class, .locals = "ooo", .impl = make_class},
    {.first_line = 150, .last_line = 157, .flags = 0, .name = K::Probe, .qualname = K::probe_qualname, .varnames = K::class_cell_names, .locals = "c"},
    {.first_line = 152, .last_line = 153, .flags = plain, .argc = 1, .name = K::greet, .qualname = K::greet_qualname, .varnames = K::names_self, .freevars = K::class_cell_names, .locals = "oc", .impl = greet},
    {.first_line = 154, .last_line = 155, .flags = plain | co::varargs, .argc = 1, .name = K::new_, .qualname = K::new_qualname, .varnames = K::names_new, .freevars = K::class_cell_names, .locals = "ooc", .impl = probe_new},
    {.first_line = 156, .last_line = 157, .flags = plain | co::varkeywords, .argc = 1, .name = K::init_subclass, .qualname = K::init_subclass_qualname, .varnames = K::names_init_subclass, .locals = "oo", .impl = init_subclass},
    {.first_line = 161, .last_line = 164, .flags = plain, .argc = 1, .name = K::make_type, .qualname = K::make_type, .varnames = K::names_make_type, .locals = "co", .impl = make_type},
    {.first_line = 162, .last_line = 163, .flags = plain, .argc = 1, .name = K::greet, .qualname = K::type_greet_qualname, .varnames = K::names_self, .freevars = K::names_name, .locals = "oc", .impl = type_greet},
    {.first_line = 167, .last_line = 175, .flags = gen, .argc = 1, .name = K::count_up, .qualname = K::count_up, .varnames = K::names_count_up, .locals = "ooo", .body = count_up},
    {.first_line = 178, .last_line = 183, .flags = gen, .argc = 1, .name = K::guarded, .qualname = K::guarded, .varnames = K::names_log, .locals = "o", .body = guarded},
    {.first_line = 186, .last_line = 187, .flags = plain, .argc = 1, .name = K::evens, .qualname = K::evens, .varnames = K::names_seq, .locals = "o", .impl = evens},
    {.first_line = 187, .last_line = 187, .flags = gen, .argc = 1, .name = K::genexpr_name, .qualname = K::evens_genexpr_qualname, .varnames = K::names_genexpr, .locals = "No", .body = evens_genexpr},
    {.first_line = 190, .last_line = 191, .flags = coro, .argc = 2, .name = K::co_add, .qualname = K::co_add, .varnames = K::names_ab, .locals = "oo", .body = co_add},
    {.first_line = 194, .last_line = 195, .flags = coro, .argc = 1, .name = K::co_await_value, .qualname = K::co_await_value, .varnames = K::names_x2, .locals = "o", .body = co_await_value},
    {.first_line = 198, .last_line = 201, .flags = coro, .argc = 1, .name = K::co_chain, .qualname = K::co_chain, .varnames = K::names_n, .locals = "o", .body = co_chain},
    {.first_line = 204, .last_line = 208, .flags = coro, .argc = 1, .name = K::co_catch, .qualname = K::co_catch, .varnames = K::names_awaitable_e, .locals = "oo", .body = co_catch},
    {.first_line = 211, .last_line = 215, .flags = coro, .argc = 2, .name = K::co_finally, .qualname = K::co_finally, .varnames = K::names_awaitable_log, .locals = "oo", .body = co_finally},
    {.first_line = 218, .last_line = 222, .flags = coro, .argc = 1, .name = K::async_for, .qualname = K::async_for, .varnames = K::names_async_for, .locals = "ooo", .body = async_for},
    {.first_line = 225, .last_line = 229, .flags = coro, .argc = 2, .name = K::async_with, .qualname = K::async_with, .varnames = K::names_async_with, .locals = "ooo", .body = async_with},
    {.first_line = 232, .last_line = 237, .flags = coro, .argc = 2, .name = K::co_exc_info, .qualname = K::co_exc_info, .varnames = K::names_awaitable_probe, .locals = "oo", .body = co_exc_info},
    {.first_line = 240, .last_line = 244, .flags = plain, .argc = 1, .name = K::make_worker, .qualname = K::make_worker, .varnames = K::names_make_worker, .locals = "co", .impl = make_worker},
    {.first_line = 241, .last_line = 243, .flags = 0, .name = K::Worker, .qualname = K::worker_qualname, .freevars = K::names_tag, .locals = "c"},
    {.first_line = 242, .last_line = 243, .flags = coro, .argc = 2, .name = K::run, .qualname = K::run_qualname, .varnames = K::names_run, .freevars = K::names_tag, .locals = "ooc", .body = worker_run},
    {.first_line = 247, .last_line = 251, .flags = coro, .argc = 1, .name = K::co_loop, .qualname = K::co_loop, .varnames = K::names_co_loop, .locals = "ooo", .body = co_loop},
    {.first_line = 254, .last_line = 255, .flags = plain, .argc = 2, .name = K::scaled, .qualname = K::scaled, .varnames = K::names_scaled, .locals = "oc", .impl = scaled},
    {.first_line = 255, .last_line = 255, .flags = gen, .argc = 1, .name = K::genexpr_name, .qualname = K::scaled_genexpr_qualname, .varnames = K::names_genexpr, .freevars = K::names_factor, .locals = "Noc", .body = scaled_genexpr},
    {.first_line = 258, .last_line = 263, .flags = plain, .argc = 2, .name = K::late_bound, .qualname = K::late_bound, .varnames = K::names_late_bound, .locals = "oooc", .impl = late_bound},
    {.first_line = 259, .last_line = 259, .flags = gen, .argc = 1, .name = K::genexpr_name, .qualname = K::late_genexpr_qualname, .varnames = K::names_genexpr, .freevars = K::names_late, .locals = "Noc", .body = late_genexpr},
    {.first_line = 266, .last_line = 270, .flags = plain, .argc = 1, .name = K::make_sub, .qualname = K::make_sub, .varnames = K::names_make_sub, .locals = "oo", .impl = make_sub},
    {.first_line = 267, .last_line = 269, .flags = 0, .name = K::Sub, .qualname = K::sub_qualname, .varnames = K::class_cell_names, .locals = "c"},
    {.first_line = 268, .last_line = 269, .flags = plain, .argc = 1, .name = K::which, .qualname = K::which_qualname, .varnames = K::names_self, .freevars = K::class_cell_names, .locals = "oc", .impl = which},
    {.first_line = 273, .last_line = 274, .flags = plain, .argc = 1, .name = K::line_at, .qualname = K::line_at, .varnames = K::names_n, .locals = "o", .impl = line_at},
};
// clang-format on

namespace {

// The module-level functions, in source order, with what varies per
// function object.
struct TopLevel {
    int code;
    int name;
    FunctionInit init;
};

int body(Frame& f) {
    CHECK(module_prologue(f));
    f.line(6);
    Ref warnings = TRY(import_name(f, k(K::warnings), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::warnings, warnings));
    f.line(8);
    CHECK(store_global(f, K::LABEL, k(K::label_text)));
    const TopLevel functions[] = {
        {p0_code, K::p0, {}},
        {p2_code, K::p2, {}},
        {pd_code, K::pd, {.defaults = k(K::pd_defaults)}},
        {po_code, K::po, {}},
        {kw_code, K::kw, {.kwdefaults = k(K::kw_kwdefaults)}},
        {va_code, K::va, {}},
        {vk_code, K::vk, {}},
        {full_code, K::full, {.defaults = k(K::full_defaults), .kwdefaults = k(K::full_kwdefaults)}},
        {add_code, K::add, {}},
        {add_frameless_code, K::add_frameless, {}},
        {call_back_code, K::call_back, {}},
        {fail_with_locals_code, K::fail_with_locals, {}},
        {with_block_code, K::with_block, {}},
        {star_call_code, K::star_call, {}},
        {unpack3_code, K::unpack3, {}},
        {fstring_code, K::fstring, {}},
        {closure_reader_code, K::closure_reader, {}},
        {unbound_code, K::unbound, {}},
        {builtin_len_code, K::builtin_len, {}},
        {spin_code, K::spin, {}},
        {deep_code, K::deep, {}},
        {raise_it_code, K::raise_it, {}},
        {handle_code, K::handle, {}},
        {nothing_code, K::nothing, {.defaults = k(K::nothing_defaults)}},
        {get_default_code, K::get_default, {}},
        {has_missing_code, K::has_missing, {}},
        {from_import_code, K::from_import, {}},
        {warn_here_code, K::warn_here, {}},
        {make_class_code, K::make_class, {}},
        {make_type_code, K::make_type, {}},
        {count_up_code, K::count_up, {}},
        {guarded_code, K::guarded, {}},
        {evens_code, K::evens, {}},
        {co_add_code, K::co_add, {}},
        {co_await_value_code, K::co_await_value, {}},
        {co_chain_code, K::co_chain, {}},
        {co_catch_code, K::co_catch, {}},
        {co_finally_code, K::co_finally, {}},
        {async_for_code, K::async_for, {}},
        {async_with_code, K::async_with, {}},
        {co_exc_info_code, K::co_exc_info, {}},
        {make_worker_code, K::make_worker, {}},
        {co_loop_code, K::co_loop, {}},
        {scaled_code, K::scaled, {}},
        {late_bound_code, K::late_bound, {}},
        {make_sub_code, K::make_sub, {}},
        {line_at_code, K::line_at, {}},
    };
    for (const TopLevel& fn : functions) {
        f.line(code(fn.code).spec->first_line);
        Ref object = TRY(make_function(f, fn.code, fn.init));
        CHECK(store_global(f, fn.name, object));
    }
    f.leave();
    return 0;
}

}  // namespace

}  // namespace probe

GROVE_MODULE(grove_probe, K::source_file, probe::code_table, probe::body_code, probe::body)

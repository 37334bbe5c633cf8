// The test-only module grove_probe: its code table (one entry per function
// of probe.py, its Python twin).
#pragma once

#include <grove/grove.hpp>

namespace probe {

enum Code : int {
    body_code,
    p0_code, p2_code, pd_code, po_code, kw_code, va_code, vk_code, full_code,
    add_code, add_frameless_code, call_back_code,
    fail_with_locals_code, reader_code,
    with_block_code, star_call_code, unpack3_code, fstring_code,
    closure_reader_code, inner_code, unbound_code, builtin_len_code, spin_code, deep_code,
    raise_it_code, handle_code, nothing_code, get_default_code, has_missing_code, from_import_code,
    warn_here_code, make_class_code, probe_body_code, greet_code, new_code, init_subclass_code,
    make_type_code, type_greet_code,
    count_up_code, guarded_code, evens_code, evens_genexpr_code,
    co_add_code, co_await_value_code, co_chain_code, co_catch_code, co_finally_code,
    async_for_code, async_with_code, co_exc_info_code, make_worker_code, worker_body_code, worker_run_code,
    co_loop_code,
    scaled_code, scaled_genexpr_code, late_bound_code, late_genexpr_code, make_sub_code, sub_body_code, which_code,
    line_at_code,
    code_count,
};

extern const grove::CodeSpec code_table[code_count];

}  // namespace probe

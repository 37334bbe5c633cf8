// The wrappers around hostlib.start_session and hostlib.open_channel and
// the tokens installed with them: wrap_targets (with first_target_wrapper
// and second_target_wrapper), activate_wrapping and deactivate_wrapping.
#include "alder.hpp"

namespace alder {

using namespace grove;

namespace {

// <owner>[.<step>].<attribute> = <global saved>: a saved value put back
// (step < 0: on the owner itself).
int put_back(const Frame& f, PyObject* owner, int step, int attribute, int saved) {
    Ref value = load_global(f, saved);
    if (!value) return -1;
    Ref target = step < 0 ? Ref::borrow(owner) : getattr(owner, step);
    return target ? setattr(target, attribute, value) : -1;
}

// What one activate_wrapping call has put in place so far.
struct Installed {
    bool session_token = false;    // hostlib.session.auth.token
    bool config_token = false;     // hostlib.config.session_token
    bool restored[2] = {};         // each saved callable put back before wrapping again
    bool callables = false;        // the two wrappers, over `originals`
    Ref originals[2];              // what wrap_targets found
};

// Runs every step in turn, however the ones before it ended, as nested
// try/finally statements do: a step's failure replaces the one before it
// (which becomes its context).  0, or -1 with the last failure set.
template <typename Step, typename... Rest>
int run_all(Frame& f, Step&& step, Rest&&... rest) {
    if constexpr (sizeof...(Rest) == 0) {
        return step();
    } else {
        return try_finally(f, step, [&]() -> int { return run_all(f, rest...); });
    }
}

// After a failed activation: deactivation's stores for what the call
// installed, each site tried whatever became of the others, each saved
// value cleared as it is put back (one that cannot be put back stays saved,
// for the next activation to restore), then the flag cleared.  The failure
// that started it is the one being handled.
int undo_activation(Frame& f, Installed& installed) {
    namespace slot = slots::activate_wrapping;
    auto session_token = [&]() -> int {
        if (installed.session_token) {
            if (import_into(f, k(K::hostlib_session), k(K::session_names), shared(S::zero), {slot::session}) < 0 ||
                put_back(f, f[slot::session], K::auth, K::token, K::session_token_saved) < 0)
                return -1;
        }
        return store_global(f, K::session_token_saved, Py_None);
    };
    auto config_token = [&]() -> int {
        if (installed.config_token) {
            if (import_into(f, k(K::hostlib), k(K::config_names), shared(S::zero), {slot::config}) < 0 ||
                put_back(f, f[slot::config], -1, K::session_token, K::config_token_saved) < 0)
                return -1;
        }
        return store_global(f, K::config_token_saved, Py_None);
    };
    // hostlib.<attribute> = what wrap_targets found there; a saved callable
    // that this call did not touch stays saved.
    auto callable = [&](int i, int attribute, int saved) -> int {
        if (installed.callables) {
            Ref hostlib = load_global(f, K::hostlib);
            if (!hostlib || setattr(hostlib, attribute, installed.originals[i]) < 0) {
                Handler h;
                if (store_global(f, saved, installed.originals[i]) < 0) return -1;
                return h.reraise();
            }
        } else if (!installed.restored[i]) {
            return 0;
        }
        return store_global(f, saved, Py_None);
    };
    return run_all(f, session_token, config_token,
                   [&] { return callable(0, K::start_session, K::saved_start_session); },
                   [&] { return callable(1, K::open_channel, K::saved_open_channel); },
                   [&] { return store_global(f, K::wrapping_active, Py_False); });
}

// @functools.wraps(<cell's callable>) applied to a new function of
// `code_index` closing over `cell`: the decorator at `line`, the def below.
Ref wrapper(Frame& f, int line, int code_index, PyObject* cell, int cell_name) {
    f.line(line);
    Ref wraps = TRY(getattr(hard_import("functools"), K::wraps));
    Ref wrapped = TRY(load_cell(cell, cell_name, CellKind::own));
    Ref decorator = TRY(call(wraps, wrapped.get()));
    f.line(line + 1);
    Ref closure = TRY(tuple_of(cell));
    Ref function = TRY(make_function(f, code_index, {.closure = closure}));
    f.line(line);
    return TRY(call(decorator, function.get()));
}

}  // namespace

// def wrap_targets():
PyObject* wrap_targets(Frame& f) {
    namespace slot = slots::wrap_targets;
    Ref& first = f[slot::first];
    Ref& second = f[slot::second];
    first = TRY(new_cell());
    second = TRY(new_cell());
    f.line(274);  // first, second = hostlib.start_session, hostlib.open_channel
    Ref hostlib = TRY(load_global(f, K::hostlib));
    Ref start_session = TRY(getattr(hostlib, K::start_session));
    hostlib = TRY(load_global(f, K::hostlib));
    Ref open_channel = TRY(getattr(hostlib, K::open_channel));
    PyCell_Set(first, start_session);
    PyCell_Set(second, open_channel);
    // @functools.wraps(first)
    // def first_target_wrapper(*args, **kwargs): ...
    f[slot::first_target_wrapper] = TRY(wrapper(f, 276, codes::first_target_wrapper, first, K::first));
    // @functools.wraps(second)
    // def second_target_wrapper(*args, **kwargs): ...
    f[slot::second_target_wrapper] = TRY(wrapper(f, 293, codes::second_target_wrapper, second, K::second));
    f.line(300);  // hostlib.start_session, hostlib.open_channel = first_target_wrapper, second_target_wrapper
    hostlib = TRY(load_global(f, K::hostlib));
    CHECK(setattr(hostlib, K::start_session, f[slot::first_target_wrapper]));
    // The two go in together: when the second cannot, the first callable
    // goes back, so that a failed wrapping leaves hostlib as it found it.
    CHECK(try_except(f, [&]() -> int {
        Ref owner = TRY(load_global(f, K::hostlib));
        CHECK(setattr(owner, K::open_channel, f[slot::second_target_wrapper]));
        return 0;
    }, [&](Handler& h) -> int {
        Ref original = TRY(load_cell(first, K::first, CellKind::own));
        CHECK(setattr(hostlib, K::start_session, original));
        return h.reraise();
    }));
    f.line(302);  // return (first, second)
    Ref saved_first = TRY(load_cell(first, K::first, CellKind::own));
    Ref saved_second = TRY(load_cell(second, K::second, CellKind::own));
    return TRY(tuple_of(saved_first.get(), saved_second.get())).release();
}

// def first_target_wrapper(*args, **kwargs):
PyObject* first_target_wrapper(Frame& f) {
    namespace slot = slots::first_target_wrapper;
    PyObject* kwargs = f[slot::kwargs];
    Ref& settings = f[slot::settings];
    Ref& merged = f[slot::merged];
    Ref& added = f[slot::added];
    Ref& shown = f[slot::shown];
    f.line(278);  // from .host import before_first_call
    CHECK(import_into(f, k(K::host_calls), k(K::first_call_names), k(K::wrapper_level), {slot::before_first_call}));
    f.line(279);  // before_first_call()
    Ref called = TRY(call(f[slot::before_first_call]));
    f.line(280);  // settings = kwargs.get("settings")
    PyObject* given = PyDict_GetItemWithError(kwargs, k(K::settings));
    if (given == nullptr && PyErr_Occurred()) return f.fail();
    settings = Ref::borrow(given != nullptr ? given : Py_None);
    f.line(281);  // if settings is None: settings = {}
    if (settings.get() == Py_None) settings = TRY(Ref::steal(PyDict_New()));
    f.line(282);  // merged = merge_settings(settings)
    Ref merge = TRY(load_global(f, K::merge_settings));
    merged = TRY(call(merge, settings.get()));
    f.line(283);  // kwargs["settings"] = merged
    CHECK(PyDict_SetItem(kwargs, k(K::settings), merged));
    f.line(286);  // added = merged.keys() - settings.keys()
    Ref merged_keys = TRY(call_method(merged, K::keys));
    Ref given_keys = TRY(call_method(settings, K::keys));
    added = TRY(Ref::steal(PyNumber_Subtract(merged_keys, given_keys)));
    f.line(287);  // shown = {k: merged[k] for k in added}
    shown = TRY(Ref::steal(PyDict_New()));
    Ref keys = TRY(iterate(added));
    for (;;) {
        Ref key;
        if (!TRUTH(next(keys, key))) break;
        Ref value = TRY(Ref::steal(PyObject_GetItem(merged, key)));
        CHECK(PyDict_SetItem(shown, key, value));
        CHECK(f.tick());
    }
    f.line(290);  // print_info(f"settings added: {shown}")
    Ref print = TRY(load_global(f, K::print_info));
    Ref text = TRY(fstring(K::settings_added, shown));
    Ref printed = TRY(call(print, text.get()));
    f.line(291);  // return first(*args, **kwargs)
    Ref first = TRY(load_cell(f[slot::first], K::first, CellKind::free));
    return TRY(call_star_star(first, f[slot::args], kwargs)).release();
}

// def second_target_wrapper(*args, **kwargs):
PyObject* second_target_wrapper(Frame& f) {
    namespace slot = slots::second_target_wrapper;
    f.line(295);  // from .host import before_second_call, after_second_call
    CHECK(import_into(f, k(K::host_calls), k(K::second_call_names), k(K::wrapper_level),
                      {slot::before_second_call, slot::after_second_call}));
    f.line(296);  // before_second_call()
    Ref called = TRY(call(f[slot::before_second_call]));
    f.line(297);  // after_second_call()
    called = TRY(call(f[slot::after_second_call]));
    f.line(298);  // return second(*args, **kwargs)
    Ref second = TRY(load_cell(f[slot::second], K::second, CellKind::free));
    return TRY(call_star_star(second, f[slot::args], f[slot::kwargs])).release();
}

// def activate_wrapping(account, name, scope):
PyObject* activate_wrapping(Frame& f) {
    namespace slot = slots::activate_wrapping;
    Ref& record = f[slot::record];
    Ref& token = f[slot::token];
    f.line(307);  // if _wrapping_active:
    Ref active = TRY(load_global(f, K::wrapping_active));
    if (TRUTH(PyObject_IsTrue(active))) {
        f.line(308);  // print_info("grove wrapping is already active"); return
        Ref shown = TRY(inform(f, K::already_active));
        return Ref::none().release();
    }
    f.line(310);  // record = {"account": account, "name": name, "scope": scope}
    record = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(record, k(K::account_key), f[slot::account]));
    CHECK(PyDict_SetItem(record, k(K::name_key), f[slot::name]));
    CHECK(PyDict_SetItem(record, k(K::scope_key), f[slot::scope]));

    Installed installed;
    f.line(311);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(312);  // set_module_value()
        Ref renew = TRY(load_global(f, K::set_module_value));
        Ref renewed = TRY(call(renew));
        f.line(314);  // token = SealedRecord(record).seal()
        Ref cls = TRY(load_global(f, K::SealedRecord));
        Ref sealed = TRY(call(cls, record.get()));
        token = TRY(call_method(sealed, K::seal));
        f.line(316);  // from .host import install_token, install_token_alt
        CHECK(import_into(f, k(K::host_tokens), k(K::installer_names), k(K::tokens_level),
                          {slot::install_token, slot::install_token_alt}));

        f.line(317);  // if _session_token_saved:
        Ref saved = TRY(load_global(f, K::session_token_saved));
        if (TRUTH(PyObject_IsTrue(saved))) {
            f.line(318);  // from hostlib import session
            CHECK(import_into(f, k(K::hostlib_session), k(K::session_names), shared(S::zero), {slot::session}));
            f.line(319);  // session.auth.token = _session_token_saved
            CHECK(put_back(f, f[slot::session], K::auth, K::token, K::session_token_saved));
        }
        f.line(320);  // _session_token_saved = install_token_alt(token)
        Ref previous = TRY(call(f[slot::install_token_alt], token.get()));
        CHECK(store_global(f, K::session_token_saved, previous));
        installed.session_token = true;

        f.line(322);  // if _config_token_saved:
        saved = TRY(load_global(f, K::config_token_saved));
        if (TRUTH(PyObject_IsTrue(saved))) {
            f.line(323);  // from hostlib import config
            CHECK(import_into(f, k(K::hostlib), k(K::config_names), shared(S::zero), {slot::config}));
            f.line(324);  // config.session_token = _config_token_saved
            CHECK(put_back(f, f[slot::config], -1, K::session_token, K::config_token_saved));
        }
        f.line(325);  // _config_token_saved = install_token(token)
        previous = TRY(call(f[slot::install_token], token.get()));
        CHECK(store_global(f, K::config_token_saved, previous));
        installed.config_token = true;

        f.line(327);  // if _saved_start_session or _saved_open_channel:
        Ref first = TRY(load_global(f, K::saved_start_session));
        bool wrapped_before = TRUTH(PyObject_IsTrue(first));
        if (!wrapped_before) {
            Ref second = TRY(load_global(f, K::saved_open_channel));
            wrapped_before = TRUTH(PyObject_IsTrue(second));
        }
        if (wrapped_before) {
            f.line(328);  // hostlib.start_session, hostlib.open_channel = _saved_start_session, _saved_open_channel
            first = TRY(load_global(f, K::saved_start_session));
            Ref second = TRY(load_global(f, K::saved_open_channel));
            Ref hostlib = TRY(load_global(f, K::hostlib));
            CHECK(setattr(hostlib, K::start_session, first));
            installed.restored[0] = true;
            hostlib = TRY(load_global(f, K::hostlib));
            CHECK(setattr(hostlib, K::open_channel, second));
            installed.restored[1] = true;
        }
        f.line(329);  // _saved_start_session, _saved_open_channel = wrap_targets()
        Ref wrap = TRY(load_global(f, K::wrap_targets));
        Ref originals = TRY(call(wrap));
        Ref (&parts)[2] = installed.originals;
        CHECK(unpack(originals, parts, 2));
        installed.callables = true;
        CHECK(store_global(f, K::saved_start_session, parts[0]));
        CHECK(store_global(f, K::saved_open_channel, parts[1]));
        f.line(330);  // _wrapping_active = True
        CHECK(store_global(f, K::wrapping_active, Py_True));
        f.line(332);  // print_info("grove wrapping activated")
        Ref shown = TRY(inform(f, K::activated));
        return 0;
    }, [&](Handler& h) -> int {
        f.line(333);  // except BaseException: <undo what this call installed>; raise
        CHECK(undo_activation(f, installed));
        return h.reraise();
    }));
    return Ref::none().release();
}

// def deactivate_wrapping():
PyObject* deactivate_wrapping(Frame& f) {
    namespace slot = slots::deactivate_wrapping;
    Ref& session = f[slot::session];
    Ref& config = f[slot::config];
    f.line(337);  // if not _wrapping_active: return
    Ref active = TRY(load_global(f, K::wrapping_active));
    if (!TRUTH(PyObject_IsTrue(active))) return Ref::none().release();
    f.line(339);  // from hostlib import session
    CHECK(import_into(f, k(K::hostlib_session), k(K::session_names), shared(S::zero), {slot::session}));
    f.line(340);  // from hostlib import config
    CHECK(import_into(f, k(K::hostlib), k(K::config_names), shared(S::zero), {slot::config}));
    // The flag is true, so activation saved all four: each is put back, None included.
    f.line(344);  // session.auth.token = _session_token_saved
    CHECK(put_back(f, session, K::auth, K::token, K::session_token_saved));
    f.line(345);  // _session_token_saved = None
    CHECK(store_global(f, K::session_token_saved, Py_None));
    f.line(348);  // config.session_token = _config_token_saved
    CHECK(put_back(f, config, -1, K::session_token, K::config_token_saved));
    f.line(349);  // _config_token_saved = None
    CHECK(store_global(f, K::config_token_saved, Py_None));
    f.line(352);  // hostlib.start_session = _saved_start_session
    Ref hostlib = TRY(load_global(f, K::hostlib));
    CHECK(put_back(f, hostlib, -1, K::start_session, K::saved_start_session));
    f.line(353);  // _saved_start_session = None
    CHECK(store_global(f, K::saved_start_session, Py_None));
    f.line(355);  // hostlib.open_channel = _saved_open_channel
    hostlib = TRY(load_global(f, K::hostlib));
    CHECK(put_back(f, hostlib, -1, K::open_channel, K::saved_open_channel));
    f.line(356);  // _saved_open_channel = None
    CHECK(store_global(f, K::saved_open_channel, Py_None));
    f.line(358);  // _wrapping_active = False
    CHECK(store_global(f, K::wrapping_active, Py_False));
    f.line(359);  // print_info("grove wrapping deactivated")
    Ref shown = TRY(inform(f, K::deactivated));
    return Ref::none().release();
}

}  // namespace alder

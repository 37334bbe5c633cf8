// Set-up and tear-down: set_up (with the forwarder it installs as
// hostlib.register_entry) and tear_down.
#include "ilex.hpp"

namespace ilex {

using namespace grove;

namespace {

// print_info(<the text of the one-item tuple constant `message`>)
Ref inform(const Frame& f, int message) {
    Ref print = load_global(f, K::print_info);
    return print ? call_tuple(print, k(message)) : Ref();
}

// Each factory that install_replacements saved goes back to its place on
// `module`, and its saved global becomes None: tear-down's steps, at its
// lines when `at_lines` (else at the caller's line).
int put_back_saved(Frame& f, PyObject* module, bool at_lines) {
    const struct {
        int test, store, saved, attribute;
        bool on_registry;
    } places[] = {
        {162, 163, K::saved_make, K::make, false},
        {165, 166, K::saved_make_pair, K::make_pair, false},
        {168, 169, K::saved_registry_make, K::make, true},
    };
    for (const auto& p : places) {
        if (at_lines) f.line(p.test);  // if _saved_<name> is not None:
        Ref saved = TRY(load_global(f, p.saved));
        if (saved.get() == Py_None) continue;
        if (at_lines) f.line(p.store);  // <place> = _saved_<name>; _saved_<name> = None
        saved = TRY(load_global(f, p.saved));
        Ref owner = p.on_registry ? TRY(getattr(module, K::Registry)) : Ref::borrow(module);
        CHECK(setattr(owner, p.attribute, saved));
        CHECK(store_global(f, p.saved, Py_None));
    }
    return 0;
}

// The three globals named by `names` bound to the three values of `values`.
int bind_three(Frame& f, PyObject* values, std::initializer_list<int> names) {
    Ref parts[3];
    CHECK(unpack(values, parts, 3));
    int i = 0;
    for (int name : names) CHECK(store_global(f, name, parts[i++]));
    return 0;
}

}  // namespace

// def set_up(name, endpoint, mode, amount, limit):
PyObject* set_up(Frame& f) {
    namespace slot = slots::set_up;
    Ref& settings = f[slot::settings];
    Ref& extended = f[slot::extended];
    extended = TRY(new_cell());
    f.line(129);  // if _set_up:
    Ref done = TRY(load_global(f, K::set_up_done));
    if (TRUTH(PyObject_IsTrue(done))) {
        f.line(130);  // print_info("ilex is already set up"); return None
        Ref shown = TRY(inform(f, K::already_set_up));
        return Ref::none().release();
    }
    // settings = {"name": name, "endpoint": endpoint, "mode": mode}
    settings = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(settings, k(K::name_key), f[slot::name]));
    CHECK(PyDict_SetItem(settings, k(K::endpoint), f[slot::endpoint]));
    CHECK(PyDict_SetItem(settings, k(K::mode_key), f[slot::mode]));
    // value, amount, limit = ExchangeClient.get_instance(endpoint).exchange(settings, amount, limit, "hostlib")
    f.line(135);
    Ref client_class = TRY(load_global(f, K::ExchangeClient));
    Ref get_instance = TRY(getattr(client_class, K::get_instance));
    Ref client = TRY(call(get_instance, f[slot::endpoint].get()));
    Ref exchange = TRY(getattr(client, K::exchange));
    Ref exchanged = TRY(call(exchange, settings.get(), f[slot::amount].get(), f[slot::limit].get(), k(K::hostlib)));
    f.line(134);
    Ref parts[3];
    CHECK(unpack(exchanged, parts, 3));
    f[slot::value] = std::move(parts[0]);
    f[slot::amount] = std::move(parts[1]);
    f[slot::limit] = std::move(parts[2]);
    // extended = {**settings, "value": value, "amount": amount, "limit": limit}
    Ref all = TRY(Ref::steal(PyDict_Copy(settings)));
    CHECK(PyDict_SetItem(all, k(K::value_key), f[slot::value]));
    CHECK(PyDict_SetItem(all, k(K::amount_key), f[slot::amount]));
    CHECK(PyDict_SetItem(all, k(K::limit_key), f[slot::limit]));
    PyCell_Set(extended, all);

    f.line(142);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(143);  // _server = make_server(extended)
        Ref make_server = TRY(load_global(f, K::make_server));
        Ref server = TRY(call(make_server, all.get()));
        CHECK(store_global(f, K::server, server));
        f.line(144);  // install_replacements(extended)
        Ref install = TRY(load_global(f, K::install_replacements));
        Ref installed = TRY(call(install, all.get()));
        f.line(146);  // hostlib.register_entry = lambda key, target, **kwargs: add_entry(key, target, extended, **kwargs)
        Ref closure = TRY(tuple_of(extended.get()));
        Ref forwarder = TRY(make_function(f, codes::forwarder, {.closure = closure}));
        Ref hostlib = TRY(load_global(f, K::hostlib));
        CHECK(setattr(hostlib, K::register_entry, forwarder));
        return 0;
    }, [&](Handler& h) -> int {
        // except BaseException: what install_replacements replaced goes back, as
        // tear-down does, and the serving object and the slots start afresh; raise
        f.line(147);
        Ref hostlib = TRY(load_global(f, K::hostlib));
        CHECK(put_back_saved(f, hostlib, false));
        CHECK(store_global(f, K::server, Py_None));
        CHECK(bind_three(f, k(K::installed_reset),
                         {K::installed_make, K::installed_make_pair, K::installed_registry_make}));
        return h.reraise();
    }));
    f.line(148);  // _set_up = True
    CHECK(store_global(f, K::set_up_done, Py_True));
    f.line(149);  // print_info(f"ilex set up (amount {amount}, limit {limit})")
    Ref print = TRY(load_global(f, K::print_info));
    Ref text = TRY(fstring(K::set_up_report, f[slot::amount], K::limit_report, f[slot::limit], K::report_end));
    Ref shown = TRY(call(print, text.get()));
    f.line(150);  // return settings
    return settings.copy().release();
}

//     hostlib.register_entry = lambda key, target, **kwargs: add_entry(key, target, extended, **kwargs)
PyObject* forwarder(Frame& f) {
    namespace slot = slots::forwarder;
    f.line(146);
    Ref add = TRY(load_global(f, K::add_entry));
    Ref extended = TRY(load_cell(f[slot::extended], K::extended, CellKind::free));
    Ref args = TRY(tuple_of(f[slot::key].get(), f[slot::target].get(), extended.get()));
    return TRY(call_star_star(add, args, f[slot::kwargs])).release();
}

// def tear_down():
PyObject* tear_down(Frame& f) {
    namespace slot = slots::tear_down;
    Ref& hostlib = f[slot::hostlib];
    f.line(154);  // if not _set_up: return
    Ref done = TRY(load_global(f, K::set_up_done));
    if (!TRUTH(PyObject_IsTrue(done))) return Ref::none().release();
    f.line(160);  // import hostlib
    hostlib = TRY(import_name(f, k(K::hostlib_module), Py_None, shared(S::zero)));
    CHECK(put_back_saved(f, hostlib, true));
    f.line(172);  // _installed_make, _installed_make_pair, _installed_registry_make = (None, None, None)
    CHECK(bind_three(f, k(K::installed_reset), {K::installed_make, K::installed_make_pair, K::installed_registry_make}));
    f.line(173);  // _round, _display_names, _server = (0, {}, None)
    PyObject* reset = k(K::state_reset);
    Ref names = TRY(Ref::steal(PyDict_Copy(PyTuple_GET_ITEM(reset, 1))));
    Ref fresh = TRY(tuple_of(PyTuple_GET_ITEM(reset, 0), names.get(), PyTuple_GET_ITEM(reset, 2)));
    CHECK(bind_three(f, fresh, {K::round, K::display_names, K::server}));
    f.line(174);  // _set_up = False
    CHECK(store_global(f, K::set_up_done, Py_False));
    f.line(176);  // print_info("ilex torn down")
    Ref shown = TRY(inform(f, K::torn_down));
    return Ref::none().release();
}

}  // namespace ilex

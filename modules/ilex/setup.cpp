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

// The three sites install_replacements replaces, with their saved and
// installed globals and the lines of tear-down's steps for them.
struct Site {
    int test, store;
    int attribute, saved, installed;
    bool on_registry;
};
constexpr Site sites[] = {
    {162, 163, K::make, K::saved_make, K::installed_make, false},
    {165, 166, K::make_pair, K::saved_make_pair, K::installed_make_pair, false},
    {168, 169, K::make, K::saved_registry_make, K::installed_registry_make, true},
};

// Tear-down's steps: each factory that install_replacements saved goes back
// to its place on `module`, and its saved global becomes None.
int put_back_saved(Frame& f, PyObject* module) {
    for (const Site& s : sites) {
        f.line(s.test);  // if _saved_<name> is not None:
        Ref saved = TRY(load_global(f, s.saved));
        if (saved.get() == Py_None) continue;
        f.line(s.store);  // <place> = _saved_<name>; _saved_<name> = None
        saved = TRY(load_global(f, s.saved));
        Ref owner = s.on_registry ? TRY(getattr(module, K::Registry)) : Ref::borrow(module);
        CHECK(setattr(owner, s.attribute, saved));
        CHECK(store_global(f, s.saved, Py_None));
    }
    return 0;
}

// What a set-up may change before it is done, as it was when it began.
struct Before {
    Ref server, saved[3], installed[3];

    int take(const Frame& f) {
        server = own_global(f, K::server);
        if (!server) return -1;
        for (int i = 0; i < 3; ++i) {
            saved[i] = own_global(f, sites[i].saved);
            installed[i] = own_global(f, sites[i].installed);
            if (!saved[i] || !installed[i]) return -1;
        }
        return 0;
    }
};

// After a failed set-up: each site that this call's install replaced (its
// installed global is new and the site holds it) gets its saved factory
// back, and its saved and installed globals go back to what they were; a
// site whose factory cannot be put back keeps them, so that its
// replacement still falls back to the host's own and a later set-up and
// tear-down put that back.  Then the serving object is what it was.  Only
// the exception of a put-back is dropped (the set-up's own failure is the
// one that propagates); 0, or -1 when a global cannot be stored.
int undo_set_up(const Frame& f, const Before& before) {
    for (int i = 0; i < 3; ++i) {
        const Site& s = sites[i];
        Ref installed = own_global(f, s.installed);
        if (!installed) return -1;
        if (installed.get() != Py_None && installed.get() != before.installed[i].get()) {
            Ref hostlib = load_global(f, K::hostlib);
            Ref owner = !hostlib ? Ref() : s.on_registry ? getattr(hostlib, K::Registry) : hostlib.copy();
            Ref found = owner ? getattr_default(owner, s.attribute, Py_None) : Ref();
            Ref saved = found ? own_global(f, s.saved) : Ref();
            bool back = saved && (found.get() != installed.get() || setattr(owner, s.attribute, saved) == 0);
            if (!back) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
                PyErr_Clear();
                continue;  // the site keeps its globals
            }
        }
        if (store_global(f, s.saved, before.saved[i]) < 0 || store_global(f, s.installed, before.installed[i]) < 0)
            return -1;
    }
    return store_global(f, K::server, before.server);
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

    Before before;
    CHECK(before.take(f));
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
        // except BaseException: what this call replaced goes back; raise
        f.line(147);
        CHECK(undo_set_up(f, before));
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
    CHECK(put_back_saved(f, hostlib));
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

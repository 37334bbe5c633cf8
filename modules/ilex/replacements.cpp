// The replacements of hostlib's factories: install_replacements, which saves
// and replaces them, and served_make and served_pair, which serve a call
// through the application's server or fall back to the saved factory.
#include "ilex.hpp"

namespace ilex {

using namespace grove;

namespace {

// The lines and frame slots of one replacement; served_make and served_pair
// run the same steps.
struct Replacement {
    int test, alias, merge, lookup, name, attempt, call, report, report_name, inform;
    int arg, kwargs, merged, display_name, exc, endpoint, settings;
    int message;
};

constexpr Replacement make_steps = {
    72, 73, 76, 77, 79, 80, 81, 85, 86, 88,
    slots::served_make::arg, slots::served_make::kwargs, slots::served_make::merged,
    slots::served_make::display_name, slots::served_make::exc, slots::served_make::endpoint,
    slots::served_make::settings, K::make_failed,
};

constexpr Replacement pair_steps = {
    97, 98, 101, 102, 104, 105, 106, 108, 109, 111,
    slots::served_pair::arg, slots::served_pair::kwargs, slots::served_pair::merged,
    slots::served_pair::display_name, slots::served_pair::exc, slots::served_pair::endpoint,
    slots::served_pair::settings, K::make_pair_failed,
};

// The steps of a replacement: the call served through the application's
// server; failing with an Exception, the failure reported (the peer is told
// the exception's type name only) and `fallback()` returned.  `companion`
// is served_pair's second argument (null for served_make).
template <typename Fallback>
PyObject* serve_or_fall_back(Frame& f, const Replacement& s, PyObject* companion, Fallback&& fallback) {
    Ref& arg = f[s.arg];
    Ref& merged = f[s.merged];
    Ref& display_name = f[s.display_name];
    f.line(s.test);  // if arg.startswith("@"):
    Ref aliased = TRY(call_method_tuple(arg, K::startswith, k(K::alias_marker)));
    if (TRUTH(PyObject_IsTrue(aliased))) {
        f.line(s.alias);  // arg = arg[1:]
        arg = TRY(Ref::steal(PyObject_GetItem(arg, k(K::alias_name))));
    }
    f.line(s.merge);  // merged = {**kwargs, **settings}
    merged = TRY(Ref::steal(PyDict_New()));
    CHECK(merge_display(merged, f[s.kwargs]));
    Ref settings = TRY(load_cell(f[s.settings], K::settings, CellKind::free));
    CHECK(merge_display(merged, settings));
    f.line(s.lookup);  // display_name = _display_names.get(arg)
    Ref names = TRY(load_global(f, K::display_names));
    display_name = TRY(call_method(names, K::get, arg.get()));
    if (display_name.get() != Py_None) {
        f.line(s.name);  // merged["display_name"] = display_name
        CHECK(PyObject_SetItem(merged, k(K::display_name_key), display_name));
    }
    Ref result;
    f.line(s.attempt);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(s.call);  // return ServingAdapter(_server).serve(arg[, companion], **merged)
        Ref args = TRY(companion != nullptr ? tuple_of(arg.get(), companion) : tuple_of(arg.get()));
        result = TRY(serve(f, args, merged));
        return 0;
    }, PyExc_Exception, [&](Handler& h) -> int {
        h.bind(f[s.exc]);  // except Exception as exc:
        // HostSession.get_instance(endpoint).send("warning", "ilex", type(exc).__name__)
        f.line(s.report);
        Ref session_class = TRY(load_global(f, K::HostSession));
        Ref get_instance = TRY(getattr(session_class, K::get_instance));
        Ref endpoint = TRY(load_cell(f[s.endpoint], K::endpoint, CellKind::free));
        Ref session = TRY(call(get_instance, endpoint.get()));
        Ref send = TRY(getattr(session, K::send));
        f.line(s.report_name);
        Ref kind = TRY(type_name(h.exception()));
        f.line(s.report);
        Ref sent = TRY(call(send, k(K::report_kind), k(K::report_topic), kind.get()));
        f.line(s.inform);  // print_error(f"<make>: could not serve {arg}; falling back to the host's own")
        Ref print_error = TRY(load_global(f, K::print_error));
        Ref text = TRY(fstring(s.message, arg, K::falling_back));
        Ref printed = TRY(call(print_error, text.get()));
        result = TRY(fallback());
        return 0;
    }));
    return result.release();
}

// The saved factory in global `saved` called with the caller's own
// arguments: (*args, **kwargs).
Ref call_saved(const Frame& f, int saved, Ref args, PyObject* kwargs) {
    Ref original = args ? load_global(f, saved) : Ref();
    return original ? call_star_star(original, args, kwargs) : Ref();
}

// The factory found at a site, unless it is the replacement an earlier
// install put there (installed again without a tear-down): that stands for
// the host's own factory, which the earlier install saved, so that a
// fallback never calls a replacement.
int host_factory(const Frame& f, Ref& found, int installed, int saved) {
    if (found.get() == Py_None) return 0;
    Ref ours = own_global(f, installed);
    if (!ours) return -1;
    if (found.get() != ours.get()) return 0;
    found = own_global(f, saved);
    return found ? 0 : -1;
}

}  // namespace

// def install_replacements(settings):
PyObject* install_replacements(Frame& f) {
    namespace slot = slots::install_replacements;
    Ref& settings = f[slot::settings];
    Ref& make = f[slot::make];
    Ref& make_pair = f[slot::make_pair];
    Ref& registry_make = f[slot::registry_make];
    Ref& endpoint = f[slot::endpoint];
    settings = TRY(new_cell(settings));
    make_pair = TRY(new_cell());
    registry_make = TRY(new_cell());
    endpoint = TRY(new_cell());
    f.line(57);  // make = getattr(hostlib, "make", None)
    Ref hostlib = TRY(load_global(f, K::hostlib));
    make = TRY(getattr_default(hostlib, K::make, Py_None));
    CHECK(host_factory(f, make, K::installed_make, K::saved_make));
    f.line(58);  // make_pair = getattr(hostlib, "make_pair", None)
    hostlib = TRY(load_global(f, K::hostlib));
    Ref pair = TRY(getattr_default(hostlib, K::make_pair, Py_None));
    CHECK(host_factory(f, pair, K::installed_make_pair, K::saved_make_pair));
    PyCell_Set(make_pair, pair);
    f.line(59);  // registry_make = getattr(hostlib.Registry, "make", None)
    hostlib = TRY(load_global(f, K::hostlib));
    Ref registry = TRY(getattr(hostlib, K::Registry));
    Ref registered = TRY(getattr_default(registry, K::make, Py_None));
    CHECK(host_factory(f, registered, K::installed_registry_make, K::saved_registry_make));
    PyCell_Set(registry_make, registered);
    // _saved_make, _saved_make_pair, _saved_registry_make = make, make_pair, registry_make
    CHECK(store_global(f, K::saved_make, make));
    CHECK(store_global(f, K::saved_make_pair, pair));
    CHECK(store_global(f, K::saved_registry_make, registered));
    f.line(66);  // endpoint = settings.get("endpoint")
    Ref given = TRY(load_cell(settings, K::settings, CellKind::own));
    Ref found = TRY(call_method_tuple(given, K::get, k(K::endpoint_lookup)));
    PyCell_Set(endpoint, found);

    f.line(68);  // if make:
    if (TRUTH(PyObject_IsTrue(make))) {
        f.line(69);  // def served_make(arg, **kwargs): ...
        Ref closure = TRY(tuple_of(endpoint.get(), settings.get()));
        f[slot::served_make] = TRY(make_function(f, codes::served_make,
                                                 {.annotations = k(K::served_annotations), .closure = closure}));
        CHECK(store_global(f, K::installed_make, f[slot::served_make]));
        f.line(91);  // hostlib.make = served_make
        hostlib = TRY(load_global(f, K::hostlib));
        CHECK(setattr(hostlib, K::make, f[slot::served_make]));
    }
    f.line(93);  // if make_pair or registry_make:
    if (!TRUTH(PyObject_IsTrue(pair)) && !TRUTH(PyObject_IsTrue(registered))) return Ref::none().release();
    // Each site gets a served_pair of its own, whose cells name that site's
    // saved factory only, so that its fallback is the one it replaced.
    Ref absent = TRY(new_cell(Py_None));
    f.line(119);  // if make_pair:
    if (TRUTH(PyObject_IsTrue(pair))) {
        f.line(94);  // def served_pair(arg, companion, **kwargs): ... (over make_pair alone)
        Ref closure = TRY(tuple_of(make_pair.get(), absent.get(), endpoint.get(), settings.get()));
        f[slot::served_pair] = TRY(make_function(f, codes::served_pair,
                                                 {.annotations = k(K::served_annotations), .closure = closure}));
        f.line(119);  // _installed_make_pair = served_pair
        CHECK(store_global(f, K::installed_make_pair, f[slot::served_pair]));
        f.line(121);  // hostlib.make_pair = served_pair
        hostlib = TRY(load_global(f, K::hostlib));
        CHECK(setattr(hostlib, K::make_pair, f[slot::served_pair]));
    }
    f.line(122);  // if registry_make:
    if (TRUTH(PyObject_IsTrue(registered))) {
        f.line(94);  // def served_pair(arg, companion, **kwargs): ... (over registry_make alone)
        Ref closure = TRY(tuple_of(absent.get(), registry_make.get(), endpoint.get(), settings.get()));
        f[slot::served_pair] = TRY(make_function(f, codes::served_pair,
                                                 {.annotations = k(K::served_annotations), .closure = closure}));
        f.line(122);  // _installed_registry_make = served_pair
        CHECK(store_global(f, K::installed_registry_make, f[slot::served_pair]));
        f.line(124);  // hostlib.Registry.make = served_pair
        hostlib = TRY(load_global(f, K::hostlib));
        registry = TRY(getattr(hostlib, K::Registry));
        CHECK(setattr(registry, K::make, f[slot::served_pair]));
    }
    return Ref::none().release();
}

// def served_make(arg, **kwargs):
PyObject* served_make(Frame& f) {
    namespace slot = slots::served_make;
    return serve_or_fall_back(f, make_steps, nullptr, [&]() -> Ref {
        f.line(89);  // return _saved_make(arg, **kwargs)
        return call_saved(f, K::saved_make, tuple_of(f[slot::arg].get()), f[slot::kwargs]);
    });
}

// def served_pair(arg, companion, **kwargs):
PyObject* served_pair(Frame& f) {
    namespace slot = slots::served_pair;
    PyObject* companion = f[slot::companion];
    return serve_or_fall_back(f, pair_steps, companion, [&]() -> Ref {
        f.line(112);  // if make_pair: return _saved_make_pair(arg, companion, **kwargs)
        Ref pair = TRY(load_cell(f[slot::make_pair], K::make_pair_cell, CellKind::free));
        if (TRUTH(PyObject_IsTrue(pair))) {
            f.line(113);
            return call_saved(f, K::saved_make_pair, tuple_of(f[slot::arg].get(), companion), f[slot::kwargs]);
        }
        f.line(114);  // if registry_make: return _saved_registry_make(arg, companion, **kwargs)
        Ref registered = TRY(load_cell(f[slot::registry_make], K::registry_make_cell, CellKind::free));
        if (TRUTH(PyObject_IsTrue(registered))) {
            f.line(115);
            return call_saved(f, K::saved_registry_make, tuple_of(f[slot::arg].get(), companion), f[slot::kwargs]);
        }
        f.line(117);  // raise RuntimeError("no host callable to fall back to")
        Ref error = TRY(call(PyExc_RuntimeError, k(K::no_fallback)));
        raise(error);
        return f.fail();
    });
}

}  // namespace ilex

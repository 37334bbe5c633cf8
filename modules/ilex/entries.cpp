// Entries registered with the host: add_entry, the entry's builder and the
// two forwarders that the host calls.
#include "ilex.hpp"

namespace ilex {

using namespace grove;

namespace {

// lambda **kwargs: build(**kwargs), at `line`.
PyObject* forward(Frame& f, int line) {
    namespace slot = slots::forward_factory;
    f.line(line);
    Ref build = TRY(load_cell(f[slot::build], K::build, CellKind::free));
    return TRY(call_star_star(build, shared(S::empty_tuple), f[slot::kwargs])).release();
}

}  // namespace

// def add_entry(key, target, settings, **options):
PyObject* add_entry(Frame& f) {
    namespace slot = slots::add_entry;
    Ref& key = f[slot::key];
    Ref& settings = f[slot::settings];
    Ref& options = f[slot::options];
    Ref& display_name = f[slot::display_name];
    Ref& build = f[slot::build];
    Ref& registered = f[slot::registered];
    PyObject* target = f[slot::target];
    key = TRY(new_cell(key));
    settings = TRY(new_cell(settings));
    options = TRY(new_cell(options));
    build = TRY(new_cell());
    f.line(31);  // display_name = (f"{target.__module__}.{target.__qualname__}" if callable(target) else target)
    PyObject* callable = TRY(builtin_only(f, K::callable));
    Ref is_callable = TRY(call(callable, target));
    if (TRUTH(PyObject_IsTrue(is_callable))) {
        f.line(32);
        Ref module = TRY(getattr(target, K::dunder_module));
        Ref shown = TRY(fstring(module));
        Ref qualname = TRY(getattr(target, K::dunder_qualname));
        display_name = TRY(fstring(shown, K::dot, qualname));
    } else {
        display_name = Ref::borrow(target);
    }
    f.line(36);  // def build(**kwargs): ...
    Ref closure = TRY(tuple_of(key.get(), options.get(), settings.get()));
    Ref builder = TRY(make_function(f, codes::build, {.closure = closure}));
    PyCell_Set(build, builder);
    f.line(42);  // key in entries
    Ref entries = TRY(load_global(f, K::entries));
    Ref key_value = TRY(load_cell(key, K::key, CellKind::own));
    CHECK(PySequence_Contains(entries, key_value));
    f.line(44);  // registered = register(key=key, factory=lambda ..., pair_factory=lambda ..., options=options)
    closure = TRY(tuple_of(build.get()));
    Ref factory = TRY(make_function(f, codes::forward_factory, {.closure = closure}));
    Ref pair_factory = TRY(make_function(f, codes::forward_pair_factory, {.closure = closure}));
    Ref register_ = TRY(load_global(f, K::register_call));
    Ref given = TRY(load_cell(options, K::options, CellKind::own));
    registered = TRY(call_kw(register_, K::register_keywords, key_value.get(), factory.get(), pair_factory.get(),
                             given.get()));
    f.line(50);  // entries[registered.key] = registered
    entries = TRY(load_global(f, K::entries));
    Ref registered_key = TRY(getattr(registered, K::key_attribute));
    CHECK(PyObject_SetItem(entries, registered_key, registered));
    f.line(54);  // _display_names[key] = display_name
    Ref names = TRY(load_global(f, K::display_names));
    CHECK(PyObject_SetItem(names, key_value, display_name));
    return Ref::none().release();
}

// def build(**kwargs):
PyObject* build(Frame& f) {
    namespace slot = slots::build;
    Ref& kwargs = f[slot::kwargs];
    f.line(38);  // kwargs = {**options, **settings, **kwargs}
    Ref merged = TRY(Ref::steal(PyDict_New()));
    Ref options = TRY(load_cell(f[slot::options], K::options, CellKind::free));
    CHECK(merge_display(merged, options));
    Ref settings = TRY(load_cell(f[slot::settings], K::settings, CellKind::free));
    CHECK(merge_display(merged, settings));
    CHECK(merge_display(merged, kwargs));
    kwargs = std::move(merged);
    f.line(39);  // kwargs["display_name"] = _display_names[key]
    Ref names = TRY(load_global(f, K::display_names));
    Ref key = TRY(load_cell(f[slot::key], K::key, CellKind::free));
    Ref name = TRY(Ref::steal(PyObject_GetItem(names, key)));
    CHECK(PyObject_SetItem(kwargs, k(K::display_name_key), name));
    f.line(40);  // return ServingAdapter(_server).serve(key, **kwargs)
    key = TRY(load_cell(f[slot::key], K::key, CellKind::free));
    Ref args = TRY(tuple_of(key.get()));
    return TRY(serve(f, args, kwargs)).release();
}

//         factory=lambda **kwargs: build(**kwargs),
PyObject* forward_factory(Frame& f) { return forward(f, 46); }

//         pair_factory=lambda **kwargs: build(**kwargs),
PyObject* forward_pair_factory(Frame& f) { return forward(f, 47); }

}  // namespace ilex

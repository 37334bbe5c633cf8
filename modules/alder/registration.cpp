// Registration under qualified names and the advance of a state object:
// register_qualified, resolve_registered_name, fetch_triple, advance_state.
#include "alder.hpp"

namespace alder {

using namespace grove;

namespace {

// f"{x.__module__}.{x.__name__}", with x read by `read()` for each part.
template <typename Read>
Ref qualified_name(Read&& read) {
    Ref owner = read();
    Ref module = owner ? getattr(owner, K::dunder_module) : Ref();
    Ref shown = module ? fstring(module) : Ref();
    if (!shown) return {};
    owner = read();
    Ref name = owner ? getattr(owner, K::dunder_name) : Ref();
    return name ? fstring(shown, K::dot, name) : Ref();
}

// callable(x), the builtin.
Ref is_callable(const Frame& f, PyObject* x) {
    PyObject* callable = builtin_only(f, K::callable);
    return callable != nullptr ? call(callable, x) : Ref();
}

// `name in <global>`: 1, 0 or -1.
int in_global(const Frame& f, int global, PyObject* name) {
    Ref container = load_global(f, global);
    return container ? PySequence_Contains(container, name) : -1;
}

}  // namespace

// def register_qualified(name, target, registry):
PyObject* register_qualified(Frame& f) {
    namespace slot = slots::register_qualified;
    PyObject* target = f[slot::target];
    f.line(125);  // if not callable(target):
    Ref callable = TRY(is_callable(f, target));
    if (!TRUTH(PyObject_IsTrue(callable))) {
        f.line(126);  // raise TypeError("expected a callable to register", target)
        Ref error = TRY(call(PyExc_TypeError, k(K::not_callable), target));
        raise(error);
        return f.fail();
    }
    f.line(127);  // qualified = f"{target.__module__}.{target.__name__}"
    f[slot::qualified] = TRY(qualified_name([&] { return Ref::borrow(target); }));
    f.line(128);  // issue_sealed(name, qualified, registry)
    Ref issued = TRY(call_global(f, K::issue_sealed, f[slot::name].get(), f[slot::qualified].get(),
                                 f[slot::registry].get()));
    return Ref::none().release();
}

// def resolve_registered_name(name, registry={}):
PyObject* resolve_registered_name(Frame& f) {
    namespace slot = slots::resolve_registered_name;
    Ref& name = f[slot::name];
    Ref& entry = f[slot::entry];
    Ref& target = f[slot::target];
    Ref& derived = f[slot::derived];
    f.line(132);  // if name in RESERVED_NAMES: return name
    if (TRUTH(in_global(f, K::RESERVED_NAMES, name))) return name.copy().release();

    f.line(135);  // if name in catalog:
    if (TRUTH(in_global(f, K::catalog, name))) {
        f.line(136);  // entry = catalog[name]
        Ref catalog = TRY(load_global(f, K::catalog));
        entry = TRY(Ref::steal(PyObject_GetItem(catalog, name)));
        f.line(137);  // if callable(entry.target):
        Ref entry_target = TRY(getattr(entry, K::target));
        Ref callable = TRY(is_callable(f, entry_target));
        if (TRUTH(PyObject_IsTrue(callable))) {
            f.line(138);  // target = f"{entry.target.__module__}.{entry.target.__name__}"
            target = TRY(qualified_name([&] { return getattr(entry, K::target); }));
        } else {
            f.line(140);  // target = entry.target
            target = TRY(getattr(entry, K::target));
        }
        f.line(141);  // derived = name if name.endswith(":sealed") else name + ":sealed"
        Ref ends = TRY(call_method_tuple(name, K::endswith, k(K::sealed_suffix_test)));
        derived = TRUTH(PyObject_IsTrue(ends)) ? name.copy() : TRY(add(name, k(K::sealed_suffix)));
        f.line(142);  // if derived not in RESERVED_NAMES:
        if (!TRUTH(in_global(f, K::RESERVED_NAMES, derived))) {
            f.line(143);  // issue_sealed(derived, target, registry)
            Ref issued = TRY(call_global(f, K::issue_sealed, derived.get(), target.get(), f[slot::registry].get()));
        }
        return derived.copy().release();
    }

    f.line(146);  // if name in variants.names: return name
    Ref variants = TRY(load_global(f, K::variants));
    Ref names = TRY(getattr(variants, K::names));
    CHECK(PySequence_Contains(names, name));
    return name.copy().release();
}

// def fetch_triple(record, depth):
PyObject* fetch_triple(Frame& f) {
    namespace slot = slots::fetch_triple;
    PyObject* record = f[slot::record];
    // first, second, third = naming.for_name(record["name"]).resolve(record, level=1, state=depth,
    //                                                              origin="hostlib")
    f.line(152);
    Ref naming = TRY(load_global(f, K::naming));
    Ref for_name = TRY(getattr(naming, K::for_name));
    Ref name = TRY(Ref::steal(PyObject_GetItem(record, k(K::name_key))));
    Ref resolver = TRY(call(for_name, name.get()));
    Ref resolve = TRY(getattr(resolver, K::resolve_method));
    Ref found = TRY(call_kw(resolve, K::resolve_keywords, record, shared(S::one), f[slot::depth].get(), k(K::hostlib)));
    Ref parts[3];
    CHECK(unpack(found, parts, 3));
    f[slot::first] = std::move(parts[0]);
    f[slot::second] = std::move(parts[1]);
    f[slot::third] = std::move(parts[2]);
    f.line(153);  // return (first, second, third)
    return TRY(tuple_of(f[slot::first].get(), f[slot::second].get(), f[slot::third].get())).release();
}

// def advance_state(state, token):
PyObject* advance_state(Frame& f) {
    namespace slot = slots::advance_state;
    PyObject* state = f[slot::state];
    Ref& record = f[slot::record];
    Ref& previous = f[slot::previous];
    f.line(160);  // record = SealedRecord.unseal(token)
    Ref cls = TRY(load_global(f, K::SealedRecord));
    record = TRY(call_method(cls, K::unseal, f[slot::token].get()));
    f.line(161);  // previous = state.history.get("previous", state.pending)
    Ref history = TRY(getattr(state, K::history));
    Ref get = TRY(getattr(history, K::get));
    Ref pending = TRY(getattr(state, K::pending));
    previous = TRY(call(get, k(K::previous_key), pending.get()));
    f.line(162);  // state.history.update({"previous": previous})
    history = TRY(getattr(state, K::history));
    Ref update = TRY(getattr(history, K::update));
    Ref change = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(change, k(K::previous_key), previous));
    Ref updated = TRY(call(update, change.get()));
    f.line(163);  // state.pending = 1
    CHECK(setattr(state, K::pending, shared(S::one)));
    f.line(164);  // first, second, third = fetch_triple(record, state.depth + 1)
    Ref fetch = TRY(load_global(f, K::fetch_triple));
    Ref depth = TRY(getattr(state, K::depth));
    Ref next_depth = TRY(add(depth, shared(S::one)));
    Ref found = TRY(call(fetch, record.get(), next_depth.get()));
    Ref parts[3];
    CHECK(unpack(found, parts, 3));
    f[slot::first] = std::move(parts[0]);
    f[slot::second] = std::move(parts[1]);
    f[slot::third] = std::move(parts[2]);
    f.line(165);  // state.depth = third - 1
    Ref reached = TRY(subtract(f[slot::third], shared(S::one)));
    CHECK(setattr(state, K::depth, reached));
    f.line(166);  // record["resolved"] = first
    CHECK(PyObject_SetItem(record, k(K::resolved_key), f[slot::first]));
    f.line(167);  // state.name = resolve_registered_name(state.name, record)
    Ref resolve = TRY(load_global(f, K::resolve_registered_name));
    Ref name = TRY(getattr(state, K::state_name));
    Ref resolved = TRY(call(resolve, name.get(), record.get()));
    CHECK(setattr(state, K::state_name, resolved));
    return Ref::none().release();
}

}  // namespace alder

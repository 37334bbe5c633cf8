// The functions of grove_probe; each mirrors its twin in probe.py line by line.
#include "constants.hpp"
#include "probe.hpp"

namespace probe {

using namespace grove;

namespace {

// The tuple of the frame's first n slots (the bound parameters).
PyObject* slots_tuple(Frame& f, std::initializer_list<int> order) {
    Ref t = TRY(Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(order.size()))));
    Py_ssize_t i = 0;
    for (int slot : order) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(f[slot].get()));
    return t.release();
}


}  // namespace

PyObject* p0(Frame& f) {
    f.line(12);
    return Py_NewRef(shared(S::empty_tuple));
}

PyObject* p2(Frame& f) {
    f.line(16);
    return slots_tuple(f, {0, 1});
}

PyObject* pd(Frame& f) {
    f.line(20);
    return slots_tuple(f, {0, 1, 2});
}

PyObject* po(Frame& f) {
    f.line(24);
    return slots_tuple(f, {0, 1, 2});
}

PyObject* kw(Frame& f) {
    f.line(28);
    return slots_tuple(f, {0, 1, 2});
}

PyObject* va(Frame& f) {
    f.line(32);
    return slots_tuple(f, {0, 1});
}

PyObject* vk(Frame& f) {
    f.line(36);
    return slots_tuple(f, {0, 1});
}

// full(a, b=2, /, c=3, *args, k, m=9, **kw): slots a b c k m args kw
PyObject* full(Frame& f) {
    f.line(40);
    return slots_tuple(f, {0, 1, 2, 5, 3, 4, 6});
}

PyObject* add(Frame& f) {
    f.line(44);
    return TRY(add(f[0], f[1])).release();
}

PyObject* call_back(Frame& f) {
    f.line(52);
    return TRY(call(f[0], f[1].get())).release();
}

// def fail_with_locals(a, b): cell = a; flag = bool(b); def reader(); raise ValueError(a)
PyObject* fail_with_locals(Frame& f) {
    Ref& a = f[0];
    Ref& b = f[1];
    Ref& cell = f[2];
    Ref& flag = f[3];
    Ref& reader_fn = f[4];
    cell = TRY(new_cell());
    f.line(56);
    PyCell_Set(cell, a);
    f.line(57);
    flag = Ref::boolean(TRUTH(PyObject_IsTrue(b)));
    f.line(58);
    Ref closure = TRY(tuple_of(cell.get()));
    reader_fn = TRY(make_function(f, reader_code, {.closure = closure}));
    f.line(60);
    Ref exc = TRY(call(PyExc_ValueError, a.get()));
    raise(exc);
    return f.fail();
}

PyObject* reader(Frame& f) {
    f.line(59);
    return TRY(load_cell(f[0], K::cell_name, CellKind::free)).release();
}

// with manager as value: if fail: raise ValueError(value)
PyObject* with_block(Frame& f) {
    Ref& manager = f[0];
    Ref& fail = f[1];
    Ref& value = f[2];
    f.line(65);
    CHECK(with_statement(f, manager, [&]() -> int {
        f.line(66);
        if (TRUTH(PyObject_IsTrue(fail))) {
            f.line(67);
            Ref exc = TRY(call(PyExc_ValueError, value.get()));
            raise(exc);
            return f.fail();
        }
        return 0;
    }, &value));
    f.line(68);
    return Py_NewRef(value.get());
}

// return fn(*args, x=1, **kwargs)
PyObject* star_call(Frame& f) {
    f.line(72);
    Ref args = TRY(star_tuple(f[0], f[1], k(K::star_error)));
    Ref kwargs = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(kwargs, k(K::x_keyword), shared(S::one)));
    CHECK(merge_keywords(f[0], kwargs, f[2], k(K::duplicate_keyword_error), k(K::mapping_error)));
    return TRY(call_ex(f[0], args, kwargs)).release();
}

PyObject* unpack3(Frame& f) {
    f.line(76);
    Ref values[3];
    CHECK(unpack(f[0], values, 3));
    f[1] = std::move(values[0]);
    f[2] = std::move(values[1]);
    f[3] = std::move(values[2]);
    f.line(77);
    return TRY(tuple_of(f[3].get(), f[2].get(), f[1].get())).release();
}

// return f"<{x}|{y:>5}|{x!r}|{y!s:>3}|{x!a}>"
PyObject* fstring(Frame& f) {
    f.line(81);
    PyObject* x = f[0];
    PyObject* y = f[1];
    return TRY(grove::fstring(K::fstring_open, x, K::fstring_bar, with_spec(y, K::right5), K::fstring_bar, as_repr(x),
                              K::fstring_bar, as_str(y, K::right3), K::fstring_bar, as_ascii(x), K::fstring_close))
        .release();
}

// def inner(): return late; first = inner(); late = 1
PyObject* closure_reader(Frame& f) {
    Ref& inner_fn = f[0];
    Ref& first = f[1];
    Ref& late = f[2];
    late = TRY(new_cell());
    f.line(85);
    Ref closure = TRY(tuple_of(late.get()));
    inner_fn = TRY(make_function(f, inner_code, {.closure = closure}));
    f.line(87);
    first = TRY(call(inner_fn));
    f.line(88);
    PyCell_Set(late, shared(S::one));
    f.line(89);
    return Py_NewRef(first.get());
}

PyObject* inner(Frame& f) {
    f.line(86);
    return TRY(load_cell(f[0], K::late, CellKind::free)).release();
}

PyObject* unbound(Frame& f) {
    f.line(93);
    if (TRUTH(PyObject_IsTrue(f[0]))) {
        f.line(94);
        f[1] = Ref::borrow(shared(S::one));
    }
    f.line(95);
    if (!f[1]) {
        unbound_local(K::v);
        return f.fail();
    }
    return Py_NewRef(f[1].get());
}

PyObject* builtin_len(Frame& f) {
    f.line(99);
    return TRY(call(builtin_only(f, K::len), f[0].get())).release();
}

// n = 0; while not stop: n += 1
PyObject* spin(Frame& f) {
    Ref& stop = f[0];
    Ref& n = f[1];
    f.line(103);
    n = Ref::borrow(shared(S::zero));
    for (;;) {
        f.line(104);
        if (TRUTH(PyObject_IsTrue(stop))) break;
        f.line(105);
        n = TRY(add_inplace(n, shared(S::one)));
        f.line(104);
        CHECK(f.tick());
    }
    f.line(106);
    return Py_NewRef(n.get());
}

PyObject* deep(Frame& f) {
    f.line(110);
    int zero = TRUTH(equal(f[0], shared(S::zero)));
    if (zero) {
        f.line(111);
        return Py_NewRef(shared(S::zero));
    }
    f.line(112);
    Ref self = TRY(load_global(f, K::deep));
    Ref smaller = TRY(subtract(f[0], shared(S::one)));
    Ref below = TRY(call(self, smaller.get()));
    return TRY(add(below, shared(S::one))).release();
}

PyObject* raise_it(Frame& f) {
    f.line(116);
    raise(f[0]);
    return f.fail();
}

// try: fn() except ValueError: inside(); raise KeyError("in handler")
PyObject* handle(Frame& f) {
    f.line(120);
    int ok = [&]() -> int {
        f.line(121);
        Ref r = TRY(call(f[0]));
        return 0;
    }();
    if (ok == 0) Py_RETURN_NONE;
    f.line(122);
    Handler h;
    if (!h.matches(PyExc_ValueError)) return h.reraise();
    f.line(123);
    Ref r = TRY(call(f[1]));
    f.line(124);
    Ref exc = TRY(call(PyExc_KeyError, k(K::in_handler)));
    raise(exc);
    return f.fail();
}

PyObject* get_default(Frame& f) {
    f.line(132);
    return TRY(getattr_default(f[0], K::missing, f[1])).release();
}

PyObject* has_missing(Frame& f) {
    f.line(136);
    return Py_NewRef(TRUTH(hasattr(f[0], K::missing)) ? Py_True : Py_False);
}

// from <module> import <name>, with both names given at run time
PyObject* from_import(Frame& f) {
    f.line(141);
    Ref fromlist = TRY(tuple_of(f[1].get()));
    Ref module = TRY(import_name(f, f[0], fromlist, shared(S::zero)));
    return TRY(import_from(module, f[1])).release();
}

PyObject* warn_here(Frame& f) {
    f.line(146);
    Ref warnings = TRY(load_global(f, K::warnings));
    Ref warn = TRY(getattr(warnings, K::warn));
    Ref done = TRY(call_kw(warn, K::stacklevel_kw, f[0].get(), shared(S::one)));
    Py_RETURN_NONE;
}

// class Probe(*bases, **keywords): label = LABEL; greet; __new__; __init_subclass__
PyObject* make_class(Frame& f) {
    f.line(150);
    Ref bases = TRY(Ref::steal(PySequence_Tuple(f[0])));
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    CHECK(merge_display(keywords, f[1]));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Probe), bases, keywords));
    Ref cell = TRY(new_cell());
    Ref slots[1] = {cell.copy()};
    CHECK(run_in_frame(f, probe_body_code, slots, [&](Frame& f) -> int {
        PyObject* ns = cls.namespace_();
        f.line(150);
        CHECK(cls.standard_keys(k(K::probe_qualname)));
        f.line(151);
        Ref label = TRY(load_class_name(f, ns, K::LABEL));
        CHECK(PyObject_SetItem(ns, k(K::label), label));
        f.line(152);
        Ref closure = TRY(tuple_of(cell.get()));
        Ref method = TRY(make_function(f, greet_code, {.closure = closure}));
        CHECK(PyObject_SetItem(ns, k(K::greet), method));
        f.line(154);
        method = TRY(make_function(f, new_code, {.closure = closure}));
        CHECK(PyObject_SetItem(ns, k(K::new_), method));
        f.line(156);
        method = TRY(make_function(f, init_subclass_code));
        CHECK(PyObject_SetItem(ns, k(K::init_subclass), method));
        CHECK(cls.store_classcell(cell));
        return 0;
    }, cls.namespace_()));
    f.line(150);
    f[2] = TRY(cls.create(cell));
    f.line(158);
    return Py_NewRef(f[2].get());
}

PyObject* greet(Frame& f) {
    f.line(153);
    Ref cls = TRY(load_cell(f[1], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, f[0]));
    Ref inherited = TRY(call_method(base, K::greet));
    return TRY(tuple_of(k(K::probe_text), inherited.get())).release();
}

PyObject* probe_new(Frame& f) {
    f.line(155);
    Ref cls = TRY(load_cell(f[2], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, f[0]));
    return TRY(call_method(base, K::new_, f[0].get())).release();
}

PyObject* init_subclass(Frame& f) {
    f.line(157);
    CHECK(setattr(f[0], K::subclassed, Py_True));
    Py_RETURN_NONE;
}

// def greet(self): return name; return type(name, (), {"greet": greet})
PyObject* make_type(Frame& f) {
    f[0] = TRY(new_cell(f[0]));
    f.line(162);
    Ref closure = TRY(tuple_of(f[0].get()));
    f[1] = TRY(make_function(f, type_greet_code, {.closure = closure}));
    f.line(164);
    Ref name = TRY(load_cell(f[0], K::name_name, CellKind::own));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(ns, k(K::greet), f[1]));
    return TRY(make_type(name, shared(S::empty_tuple), ns, nullptr)).release();
}

PyObject* type_greet(Frame& f) {
    f.line(163);
    return TRY(load_cell(f[1], K::name_name, CellKind::free)).release();
}

// class Sub(base): def which(self): ...
PyObject* make_sub(Frame& f) {
    f.line(267);
    Ref bases = TRY(tuple_of(f[0].get()));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Sub), bases, nullptr));
    Ref cell = TRY(new_cell());
    Ref slots[1] = {cell.copy()};
    CHECK(run_in_frame(f, sub_body_code, slots, [&](Frame& f) -> int {
        f.line(267);
        CHECK(cls.standard_keys(k(K::sub_qualname)));
        f.line(268);
        Ref closure = TRY(tuple_of(cell.get()));
        Ref method = TRY(make_function(f, which_code, {.closure = closure}));
        CHECK(PyObject_SetItem(cls.namespace_(), k(K::which), method));
        CHECK(cls.store_classcell(cell));
        return 0;
    }, cls.namespace_()));
    f.line(267);
    f[1] = TRY(cls.create(cell));
    f.line(270);
    return Py_NewRef(f[1].get());
}

// return super(__class__) if self is None else super(__class__, self)
PyObject* which(Frame& f) {
    f.line(269);
    Ref cls = TRY(load_cell(f[1], K::class_cell_name, CellKind::free));
    return TRY(super_of_or_class(f, cls, f[0])).release();
}

// A function whose one step runs at the line it is given.
PyObject* line_at(Frame& f) {
    long n = PyLong_AsLong(f[0]);
    if (n == -1 && PyErr_Occurred()) return f.fail();
    f.line(static_cast<int>(n));
    return Py_NewRef(f[0].get());
}

}  // namespace probe

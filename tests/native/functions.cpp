// The functions of grove_probe; each mirrors its twin in probe.py line by line.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace grove_probe {

using namespace grove;

namespace {

// A tuple of the frame's slots, in the given order.
PyObject* slots_tuple(Frame& f, std::initializer_list<int> order) {
    Ref t = TRY(Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(order.size()))));
    Py_ssize_t i = 0;
    for (int slot : order) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(f[slot].get()));
    return t.release();
}

}  // namespace

// def p0():
PyObject* p0(Frame& f) {
    f.line(12);
    return Py_NewRef(shared(S::empty_tuple));
}

// def p2(a, b):
PyObject* p2(Frame& f) {
    namespace slot = slots::p2;
    f.line(16);
    return slots_tuple(f, {slot::a, slot::b});
}

// def pd(a, b=2, c=3):
PyObject* pd(Frame& f) {
    namespace slot = slots::pd;
    f.line(20);
    return slots_tuple(f, {slot::a, slot::b, slot::c});
}

// def po(a, b, /, c):
PyObject* po(Frame& f) {
    namespace slot = slots::po;
    f.line(24);
    return slots_tuple(f, {slot::a, slot::b, slot::c});
}

// def kw(a, *, k, m=5):
PyObject* kw(Frame& f) {
    namespace slot = slots::kw;
    f.line(28);
    return slots_tuple(f, {slot::a, slot::k, slot::m});
}

// def va(a, *args):
PyObject* va(Frame& f) {
    namespace slot = slots::va;
    f.line(32);
    return slots_tuple(f, {slot::a, slot::args});
}

// def vk(a, **kw):
PyObject* vk(Frame& f) {
    namespace slot = slots::vk;
    f.line(36);
    return slots_tuple(f, {slot::a, slot::kw});
}

// def full(a, b=2, /, c=3, *args, k, m=9, **kw):
PyObject* full(Frame& f) {
    namespace slot = slots::full;
    f.line(40);  // return (a, b, c, args, k, m, kw)
    return slots_tuple(f, {slot::a, slot::b, slot::c, slot::args, slot::k, slot::m, slot::kw});
}

// def add(a, b):
PyObject* add(Frame& f) {
    namespace slot = slots::add;
    f.line(44);
    return TRY(add(f[slot::a], f[slot::b])).release();
}

// def call_back(fn, x):
PyObject* call_back(Frame& f) {
    namespace slot = slots::call_back;
    f.line(52);
    return TRY(call(f[slot::fn], f[slot::x].get())).release();
}

// def fail_with_locals(a, b):
PyObject* fail_with_locals(Frame& f) {
    namespace slot = slots::fail_with_locals;
    Ref& a = f[slot::a];
    Ref& cell = f[slot::cell];
    cell = TRY(new_cell());
    f.line(56);  // cell = a
    PyCell_Set(cell, a);
    f.line(57);  // flag = bool(b)
    f[slot::flag] = Ref::boolean(TRUTH(PyObject_IsTrue(f[slot::b])));
    f.line(58);  // def reader(): return cell
    Ref closure = TRY(tuple_of(cell.get()));
    f[slot::reader] = TRY(make_function(f, codes::reader, {.closure = closure}));
    f.line(60);  // raise ValueError(a)
    Ref exc = TRY(call(PyExc_ValueError, a.get()));
    raise(exc);
    return f.fail();
}

//     def reader():
PyObject* reader(Frame& f) {
    namespace slot = slots::reader;
    f.line(59);
    return TRY(load_cell(f[slot::cell], K::cell_name, CellKind::free)).release();
}

// def with_block(manager, fail):
PyObject* with_block(Frame& f) {
    namespace slot = slots::with_block;
    Ref& value = f[slot::value];
    f.line(65);  // with manager as value:
    CHECK(with_statement(f, f[slot::manager], [&]() -> int {
        f.line(66);  // if fail:
        if (TRUTH(PyObject_IsTrue(f[slot::fail]))) {
            f.line(67);  // raise ValueError(value)
            Ref exc = TRY(call(PyExc_ValueError, value.get()));
            raise(exc);
            return f.fail();
        }
        return 0;
    }, &value));
    f.line(68);  // return value
    return Py_NewRef(value.get());
}

// def star_call(fn, args, kwargs):
PyObject* star_call(Frame& f) {
    namespace slot = slots::star_call;
    f.line(72);  // return fn(*args, x=1, **kwargs)
    Ref args = TRY(star_tuple(f[slot::fn], f[slot::args], k(K::star_error)));
    Ref kwargs = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(kwargs, k(K::x_keyword), shared(S::one)));
    CHECK(merge_keywords(f[slot::fn], kwargs, f[slot::kwargs], k(K::duplicate_keyword_error), k(K::mapping_error)));
    return TRY(call_ex(f[slot::fn], args, kwargs)).release();
}

// def unpack3(v):
PyObject* unpack3(Frame& f) {
    namespace slot = slots::unpack3;
    f.line(76);  // a, b, c = v
    Ref values[3];
    CHECK(unpack(f[slot::v], values, 3));
    f[slot::a] = std::move(values[0]);
    f[slot::b] = std::move(values[1]);
    f[slot::c] = std::move(values[2]);
    f.line(77);  // return (c, b, a)
    return TRY(tuple_of(f[slot::c].get(), f[slot::b].get(), f[slot::a].get())).release();
}

// def fstring(x, y):
PyObject* fstring_(Frame& f) {
    namespace slot = slots::fstring;
    PyObject* x = f[slot::x];
    PyObject* y = f[slot::y];
    f.line(81);  // return f"<{x}|{y:>5}|{x!r}|{y!s:>3}|{x!a}>"
    return TRY(fstring(K::fstring_open, x, K::fstring_bar, with_spec(y, K::right5), K::fstring_bar, as_repr(x),
                       K::fstring_bar, as_str(y, K::right3), K::fstring_bar, as_ascii(x), K::fstring_close))
        .release();
}

// def closure_reader():
PyObject* closure_reader(Frame& f) {
    namespace slot = slots::closure_reader;
    Ref& late = f[slot::late];
    late = TRY(new_cell());
    f.line(85);  // def inner(): return late
    Ref closure = TRY(tuple_of(late.get()));
    f[slot::inner] = TRY(make_function(f, codes::inner, {.closure = closure}));
    f.line(87);  // first = inner()
    f[slot::first] = TRY(call(f[slot::inner]));
    f.line(88);  // late = 1
    PyCell_Set(late, shared(S::one));
    f.line(89);  // return first
    return Py_NewRef(f[slot::first].get());
}

//     def inner():
PyObject* inner(Frame& f) {
    namespace slot = slots::inner;
    f.line(86);
    return TRY(load_cell(f[slot::late], K::late, CellKind::free)).release();
}

// def unbound(flag):
PyObject* unbound(Frame& f) {
    namespace slot = slots::unbound;
    f.line(93);  // if flag:
    if (TRUTH(PyObject_IsTrue(f[slot::flag]))) {
        f.line(94);  // v = 1
        f[slot::v] = Ref::borrow(shared(S::one));
    }
    f.line(95);  // return v
    if (!f[slot::v]) {
        unbound_local(K::v);
        return f.fail();
    }
    return Py_NewRef(f[slot::v].get());
}

// def builtin_len(x):
PyObject* builtin_len(Frame& f) {
    namespace slot = slots::builtin_len;
    f.line(99);  // return len(x)
    PyObject* len = TRY(builtin_only(f, K::len));
    return TRY(call(len, f[slot::x].get())).release();
}

// def spin(stop):
PyObject* spin(Frame& f) {
    namespace slot = slots::spin;
    Ref& n = f[slot::n];
    f.line(103);  // n = 0
    n = Ref::borrow(shared(S::zero));
    for (;;) {
        f.line(104);  // while not stop:
        if (TRUTH(PyObject_IsTrue(f[slot::stop]))) break;
        f.line(105);  // n += 1
        n = TRY(add_inplace(n, shared(S::one)));
        f.line(104);
        CHECK(f.tick());
    }
    f.line(106);  // return n
    return Py_NewRef(n.get());
}

// def deep(n):
PyObject* deep(Frame& f) {
    namespace slot = slots::deep;
    f.line(110);  // if n == 0: return 0
    if (TRUTH(equal(f[slot::n], shared(S::zero)))) {
        f.line(111);
        return Py_NewRef(shared(S::zero));
    }
    f.line(112);  // return deep(n - 1) + 1
    Ref self = TRY(load_global(f, K::deep));
    Ref smaller = TRY(subtract(f[slot::n], shared(S::one)));
    Ref below = TRY(call(self, smaller.get()));
    return TRY(add(below, shared(S::one))).release();
}

// def raise_it(x):
PyObject* raise_it(Frame& f) {
    namespace slot = slots::raise_it;
    f.line(116);
    raise(f[slot::x]);
    return f.fail();
}

// def handle(fn, inside):
PyObject* handle(Frame& f) {
    namespace slot = slots::handle;
    f.line(120);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(121);  // fn()
        Ref r = TRY(call(f[slot::fn]));
        return 0;
    }, [&](Handler& h) -> int {
        f.line(122);  // except ValueError:
        if (!h.matches(PyExc_ValueError)) return h.reraise();
        f.line(123);  // inside()
        Ref r = TRY(call(f[slot::inside]));
        f.line(124);  // raise KeyError("in handler")
        Ref exc = TRY(call(PyExc_KeyError, k(K::in_handler)));
        raise(exc);
        return f.fail();
    }));
    Py_RETURN_NONE;
}

// def get_default(obj, dflt):
PyObject* get_default(Frame& f) {
    namespace slot = slots::get_default;
    f.line(132);  // return getattr(obj, "missing", dflt)
    return TRY(getattr_default(f[slot::obj], K::missing, f[slot::dflt])).release();
}

// def has_missing(obj):
PyObject* has_missing(Frame& f) {
    namespace slot = slots::has_missing;
    f.line(136);  // return hasattr(obj, "missing")
    return Py_NewRef(TRUTH(hasattr(f[slot::obj], K::missing)) ? Py_True : Py_False);
}

// def from_import(module, name):
PyObject* from_import(Frame& f) {
    namespace slot = slots::from_import;
    f.line(141);  // from <module> import <name>, both given at run time
    Ref fromlist = TRY(tuple_of(f[slot::name].get()));
    Ref module = TRY(import_name(f, f[slot::module], fromlist, shared(S::zero)));
    return TRY(import_from(module, f[slot::name])).release();
}

// def warn_here(message):
PyObject* warn_here(Frame& f) {
    namespace slot = slots::warn_here;
    f.line(146);  // warnings.warn(message, stacklevel=1)
    Ref warnings = TRY(load_global(f, K::warnings));
    Ref warn = TRY(getattr(warnings, K::warn));
    Ref done = TRY(call_kw(warn, K::stacklevel_kw, f[slot::message].get(), shared(S::one)));
    Py_RETURN_NONE;
}

// def make_class(bases, keywords):
PyObject* make_class_(Frame& f) {
    namespace slot = slots::make_class;
    f.line(150);  // class Probe(*bases, **keywords):
    Ref bases = TRY(Ref::steal(PySequence_Tuple(f[slot::bases])));
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    CHECK(merge_display(keywords, f[slot::keywords]));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Probe), bases, keywords));
    Ref cell = TRY(new_cell());
    CHECK(class_body(f, cls, codes::probe_class, {cell.get()}, [&](Frame& f) -> int {
        PyObject* ns = cls.namespace_();
        f.line(150);
        CHECK(cls.standard_keys(k(K::probe_qualname)));
        f.line(151);  // label = LABEL
        Ref label = TRY(load_class_name(f, ns, K::LABEL));
        CHECK(PyObject_SetItem(ns, k(K::label), label));
        f.line(152);  // def greet(self): ...
        Ref closure = TRY(tuple_of(cell.get()));
        Ref method = TRY(make_function(f, codes::probe_greet, {.closure = closure}));
        CHECK(PyObject_SetItem(ns, k(K::greet), method));
        f.line(154);  // def __new__(cls, *args): ...
        method = TRY(make_function(f, codes::probe_new, {.closure = closure}));
        CHECK(PyObject_SetItem(ns, k(K::new_), method));
        f.line(156);  // def __init_subclass__(cls, **kw): ...
        method = TRY(make_function(f, codes::probe_init_subclass));
        CHECK(PyObject_SetItem(ns, k(K::init_subclass), method));
        CHECK(cls.store_classcell(cell));
        return 0;
    }));
    f.line(150);
    f[slot::Probe] = TRY(cls.create(cell));
    f.line(158);  // return Probe
    return Py_NewRef(f[slot::Probe].get());
}

//         def greet(self):
PyObject* probe_greet(Frame& f) {
    namespace slot = slots::probe_greet;
    f.line(153);  // return ("probe", super().greet())
    Ref cls = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, f[slot::self]));
    Ref inherited = TRY(call_method(base, K::greet));
    return TRY(tuple_of(k(K::probe_text), inherited.get())).release();
}

//         def __new__(cls, *args):
PyObject* probe_new(Frame& f) {
    namespace slot = slots::probe_new;
    f.line(155);  // return super().__new__(cls)
    Ref cls = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, f[slot::cls]));
    return TRY(call_method(base, K::new_, f[slot::cls].get())).release();
}

//         def __init_subclass__(cls, **kw):
PyObject* probe_init_subclass(Frame& f) {
    namespace slot = slots::probe_init_subclass;
    f.line(157);  // cls.subclassed = True
    CHECK(setattr(f[slot::cls], K::subclassed, Py_True));
    Py_RETURN_NONE;
}

// def make_type(name):
PyObject* make_type_(Frame& f) {
    namespace slot = slots::make_type;
    f[slot::name] = TRY(new_cell(f[slot::name]));
    f.line(162);  // def greet(self): return name
    Ref closure = TRY(tuple_of(f[slot::name].get()));
    f[slot::greet] = TRY(make_function(f, codes::type_greet, {.closure = closure}));
    f.line(164);  // return type(name, (), {"greet": greet})
    Ref name = TRY(load_cell(f[slot::name], K::name_name, CellKind::own));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(ns, k(K::greet), f[slot::greet]));
    return TRY(make_type(name, shared(S::empty_tuple), ns, nullptr)).release();
}

//     def greet(self):
PyObject* type_greet(Frame& f) {
    namespace slot = slots::type_greet;
    f.line(163);
    return TRY(load_cell(f[slot::name], K::name_name, CellKind::free)).release();
}

// def make_sub(base):
PyObject* make_sub(Frame& f) {
    namespace slot = slots::make_sub;
    f.line(267);  // class Sub(base):
    Ref bases = TRY(tuple_of(f[slot::base].get()));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Sub), bases, nullptr));
    Ref cell = TRY(new_cell());
    CHECK(class_body(f, cls, codes::sub_class, {cell.get()}, [&](Frame& f) -> int {
        f.line(267);
        CHECK(cls.standard_keys(k(K::sub_qualname)));
        f.line(268);  // def which(self): ...
        Ref closure = TRY(tuple_of(cell.get()));
        Ref method = TRY(make_function(f, codes::sub_which, {.closure = closure}));
        CHECK(PyObject_SetItem(cls.namespace_(), k(K::which), method));
        CHECK(cls.store_classcell(cell));
        return 0;
    }));
    f.line(267);
    f[slot::Sub] = TRY(cls.create(cell));
    f.line(270);  // return Sub
    return Py_NewRef(f[slot::Sub].get());
}

//         def which(self):
PyObject* sub_which(Frame& f) {
    namespace slot = slots::sub_which;
    f.line(269);  // return super(__class__) if self is None else super(__class__, self)
    Ref cls = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    return TRY(super_of_or_class(f, cls, f[slot::self])).release();
}

// def line_at(n):   (its one step runs at line n)
PyObject* line_at(Frame& f) {
    namespace slot = slots::line_at;
    long n = PyLong_AsLong(f[slot::n]);
    if (n == -1 && PyErr_Occurred()) return f.fail();
    f.line(static_cast<int>(n));
    return Py_NewRef(f[slot::n].get());
}

// def tried(action, final):
PyObject* tried(Frame& f) {
    namespace slot = slots::tried;
    f.line(282);
    CHECK(try_finally(f, [&]() -> int {
        f.line(283);  // action()
        Ref done = TRY(call(f[slot::action]));
        return 0;
    }, [&]() -> int {
        f.line(285);  // final()
        Ref done = TRY(call(f[slot::final]));
        return 0;
    }));
    f.line(286);
    return Py_NewRef(k(K::done_text));
}

// def import_pair():
PyObject* import_pair(Frame& f) {
    namespace slot = slots::import_pair;
    f.line(290);  // from json import loads, dumps
    CHECK(import_into(f, k(K::json), k(K::json_names), shared(S::zero), {slot::loads, slot::dumps}));
    f.line(291);
    return TRY(tuple_of(f[slot::loads].get(), f[slot::dumps].get())).release();
}

// def maybe_bound(flag):
PyObject* maybe_bound(Frame& f) {
    namespace slot = slots::maybe_bound;
    f.line(295);
    if (TRUTH(PyObject_IsTrue(f[slot::flag]))) {
        f.line(296);
        f[slot::value] = Ref::borrow(k(K::bound_text));
    }
    f.line(297);  // return value
    return TRY(load_local(f, slot::value)).release();
}

// def read_missing(obj):
PyObject* read_missing(Frame& f) {
    namespace slot = slots::read_missing;
    f.line(301);  // return obj.missing
    return TRY(getattr(f[slot::obj], K::missing)).release();
}

// def kinds(obj, cls):
PyObject* kinds(Frame& f) {
    namespace slot = slots::kinds;
    PyObject* obj = f[slot::obj];
    f.line(305);  // return (isinstance(obj, list), isinstance(obj, tuple), ..., isinstance(obj, bytes),
    auto truth = [](bool b) { return b ? Py_True : Py_False; };
    PyObject* list = truth(TRUTH(isinstance_list(obj)));
    PyObject* tuple = truth(TRUTH(isinstance_tuple(obj)));
    PyObject* dict = truth(TRUTH(isinstance_dict(obj)));
    PyObject* str = truth(TRUTH(isinstance_str(obj)));
    PyObject* bytes = truth(TRUTH(isinstance_bytes(obj)));
    f.line(306);  //         isinstance(obj, cls))
    PyObject* of_cls = truth(TRUTH(isinstance(obj, f[slot::cls])));
    f.line(305);
    return TRY(tuple_of(list, tuple, dict, str, bytes, of_cls)).release();
}

// def read_value(obj):
PyObject* read_value(Frame& f) {
    namespace slot = slots::read_value;
    f.line(310);  // return obj.value
    return TRY(getattr(f[slot::obj], K::value)).release();
}

// def kind_of(obj):
PyObject* kind_of(Frame& f) {
    f.line(314);  // return type(obj).__name__
    return TRY(type_name(f[slots::kind_of::obj])).release();
}

// def arithmetic(a, b):
PyObject* arithmetic(Frame& f) {
    namespace slot = slots::arithmetic;
    PyObject* a = f[slot::a];
    PyObject* b = f[slot::b];
    f.line(318);  // return (a + b, a - b, True if a < b else False, ... True if a >= b else False)
    Ref sum = TRY(grove::add(a, b));
    Ref difference = TRY(subtract(a, b));
    PyObject* order[6];
    int i = 0;
    for (int op : {Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE}) order[i++] = TRUTH(compare(a, b, op)) ? Py_True : Py_False;
    return TRY(tuple_of(sum.get(), difference.get(), order[0], order[1], order[2], order[3], order[4], order[5]))
        .release();
}

// def reads(obj, key):
PyObject* reads(Frame& f) {
    namespace slot = slots::reads;
    f.line(322);  // return (obj[key], str(key))
    Ref item = TRY(subscript(f[slot::obj], f[slot::key]));
    Ref text = TRY(str(f[slot::key]));
    return TRY(tuple_of(item.get(), text.get())).release();
}

// def lookups(obj, key, fallback):
PyObject* lookups(Frame& f) {
    namespace slot = slots::lookups;
    f.line(326);  // return (obj.get(key), obj.get(key, fallback))
    Ref plain = TRY(mapping_get(f[slot::obj], f[slot::key]));
    Ref or_fallback = TRY(mapping_get(f[slot::obj], f[slot::key], f[slot::fallback]));
    return TRY(tuple_of(plain.get(), or_fallback.get())).release();
}

// def walk(items, other):
PyObject* walk(Frame& f) {
    namespace slot = slots::walk;
    Ref& seen = f[slot::seen];
    f.line(330);  // seen = []
    seen = TRY(Ref::steal(PyList_New(0)));
    f.line(331);  // for item in items:
    ForEach it;
    CHECK(it.start(f[slot::items]));
    for (;;) {
        f.line(331);
        if (!TRUTH(it.next(f[slot::item]))) break;
        f.line(332);  // seen.append(str(item))
        Ref text = TRY(str(f[slot::item]));
        CHECK(PyList_Append(seen, text));
        f.line(331);
        CHECK(f.tick());
    }
    f.line(333);  // for a, b in zip(items, other):
    Zip<2> rows;
    CHECK(rows.start({f[slot::items], f[slot::other]}));
    for (;;) {
        f.line(333);
        Ref row[2];
        if (!TRUTH(rows.next(row))) break;
        f[slot::a] = std::move(row[0]);
        f[slot::b] = std::move(row[1]);
        f.line(334);  // seen.append((str(a), b))
        Ref text = TRY(str(f[slot::a]));
        Ref pair = TRY(tuple_of(text.get(), f[slot::b].get()));
        CHECK(PyList_Append(seen, pair));
        f.line(333);
        CHECK(f.tick());
    }
    f.line(335);  // return seen
    return seen.copy().release();
}

// def rebinding(look):
PyObject* rebinding(Frame& f) {
    namespace slot = slots::rebinding;
    Ref& later = f[slot::later];
    later = TRY(new_cell());
    f.line(339);  // step = 1
    f[slot::step] = Ref::borrow(shared(S::one));
    f.line(340);  // first = look()
    f[slot::first] = TRY(call(f[slot::look]));
    f.line(341);  // later = [step]
    Ref list = TRY(Ref::steal(PyList_New(0)));
    CHECK(PyList_Append(list, f[slot::step]));
    CHECK(PyCell_Set(later, list));
    f.line(342);  // def keep(): return later
    Ref closure = TRY(tuple_of(later.get()));
    f[slot::keep] = TRY(make_function(f, codes::keep, {.closure = closure}));
    f.line(344);  // step = 2
    f[slot::step] = TRY(Ref::steal(PyLong_FromLong(2)));
    f.line(345);  // return first, look(), keep
    Ref second = TRY(call(f[slot::look]));
    return TRY(tuple_of(f[slot::first].get(), second.get(), f[slot::keep].get())).release();
}

//     def keep():
PyObject* keep(Frame& f) {
    namespace slot = slots::keep;
    f.line(343);  // return later
    return TRY(load_cell(f[slot::later], K::later_name, CellKind::free)).release();
}

// def make_unbound(base):
PyObject* make_unbound(Frame& f) {
    namespace slot = slots::make_unbound;
    f.line(349);  // class Unbound(base):
    Ref bases = TRY(tuple_of(f[slot::base].get()));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Unbound), bases, nullptr));
    Ref cell = TRY(new_cell());
    CHECK(class_body(f, cls, codes::unbound_class, {cell.get()}, [&](Frame& f) -> int {
        f.line(349);
        CHECK(cls.standard_keys(k(K::unbound_qualname)));
        f.line(350);  // def __init__(self, value): ...
        Ref closure = TRY(tuple_of(cell.get()));
        Ref method = TRY(make_function(f, codes::unbound_init, {.closure = closure}));
        CHECK(PyObject_SetItem(cls.namespace_(), k(K::init_name), method));
        CHECK(cls.store_classcell(cell));
        return 0;
    }));
    f.line(349);
    f[slot::Unbound] = TRY(cls.create(cell));
    f.line(353);  // return Unbound
    return Py_NewRef(f[slot::Unbound].get());
}

//         def __init__(self, value):
PyObject* unbound_init(Frame& f) {
    namespace slot = slots::unbound_init;
    f.line(351);  // super().__init__()
    Ref done = TRY(call_super(f, f[slot::dunder_class], K::class_cell_name, f[slot::self], K::init_name));
    f.line(352);  // self.value = value
    CHECK(setattr(f[slot::self], K::value, f[slot::value]));
    Py_RETURN_NONE;
}

// def kd(a, b=2, *, k=4):
PyObject* kd(Frame& f) {
    namespace slot = slots::kd;
    f.line(357);  // return (a, b, k)
    return slots_tuple(f, {slot::a, slot::b, slot::k});
}

// def dict_calls(d, key, value):
PyObject* dict_calls(Frame& f) {
    namespace slot = slots::dict_calls;
    PyObject* d = f[slot::d];
    PyObject* key = f[slot::key];
    PyObject* value = f[slot::value];
    // return (d.get(key), d.get(key, value), d.setdefault(key, value), d.setdefault(key), d.pop(key),
    //         d.pop(key, value))
    f.line(361);
    Ref got = TRY(call_method(d, K::get, key));
    Ref got_or = TRY(call_method(d, K::get, key, value));
    Ref set = TRY(call_method(d, K::setdefault, key, value));
    Ref set_none = TRY(call_method(d, K::setdefault, key));
    Ref popped = TRY(call_method(d, K::pop, key));
    Ref popped_or = TRY(call_method(d, K::pop, key, value));
    return TRY(tuple_of(got.get(), got_or.get(), set.get(), set_none.get(), popped.get(), popped_or.get())).release();
}

// def dict_views(d):
PyObject* dict_views(Frame& f) {
    namespace slot = slots::dict_views;
    PyObject* d = f[slot::d];
    f.line(365);  // return (list(d.keys()), list(d.items()), list(d.values()), d.copy(), d.clear(), d)
    Ref keys = TRY(list_of_keys(d, K::keys));
    Ref items = TRY(call_method(d, K::items));
    items = TRY(Ref::steal(PySequence_List(items)));
    Ref values = TRY(call_method(d, K::values));
    values = TRY(Ref::steal(PySequence_List(values)));
    Ref copied = TRY(call_method(d, K::copy));
    Ref cleared = TRY(call_method(d, K::clear));
    return TRY(tuple_of(keys.get(), items.get(), values.get(), copied.get(), cleared.get(), d)).release();
}

// def pop_star(d, args):
PyObject* pop_star(Frame& f) {
    namespace slot = slots::pop_star;
    f.line(369);  // return d.pop(*args)
    Ref args = TRY(Ref::steal(PySequence_Tuple(f[slot::args])));
    return TRY(call_method_tuple(f[slot::d], K::pop, args)).release();
}

// def same_kind(kind):
PyObject* same_kind(Frame& f) {
    namespace slot = slots::same_kind;
    f.line(373);  // return (kind == "invoke", kind != "invoke", "invoke" == kind), each tested for truth
    PyObject* equal_to = TRUTH(equal(f[slot::kind], k(K::invoke))) ? Py_True : Py_False;
    PyObject* unequal_to = TRUTH(compare(f[slot::kind], k(K::invoke), Py_NE)) ? Py_True : Py_False;
    PyObject* equal_from = TRUTH(equal(k(K::invoke), f[slot::kind])) ? Py_True : Py_False;
    return TRY(tuple_of(equal_to, unequal_to, equal_from)).release();
}

// def call_value(obj):
PyObject* call_value(Frame& f) {
    namespace slot = slots::call_value;
    f.line(377);  // return obj.value()
    return TRY(call_method(f[slot::obj], K::value)).release();
}

}  // namespace grove_probe

// The nested walkers: prepare() and restore() around the serialiser,
// tokenize_floats() and untokenize_floats() around the typed tree, and the
// comprehensions they are made of.
#include "yew.hpp"

namespace yew {

Ref map_list(Frame& f, int fn, PyObject* iterable) {
    ForEach it;
    CHECK(it.start(iterable));
    Ref result = TRY(Ref::steal(PyList_New(0)));
    for (;;) {
        Ref item;
        if (!TRUTH(it.next(item))) break;
        Ref function = TRY(load_global(f, fn));
        Ref converted = TRY(call(function, item.get()));
        CHECK(PyList_Append(result, converted));
        CHECK(f.tick());
    }
    return result;
}

Ref map_items(Frame& f, int fn, PyObject* mapping) {
    ItemsIterator it;
    CHECK(it.start_items(mapping));
    Ref result = TRY(Ref::steal(PyDict_New()));
    for (;;) {
        Ref key, element;
        if (!TRUTH(it.next(key, element))) break;
        Ref function = TRY(load_global(f, fn));
        Ref converted = TRY(call(function, element.get()));
        CHECK(PyDict_SetItem(result, key, converted));
        CHECK(f.tick());
    }
    return result;
}

Ref map_tuple(Frame& f, int genexpr, PyObject* value) {
    Ref it = TRY(iterate(value));
    Ref items = TRY(make_genexpr(f, genexpr, it));
    return TRY(Ref::steal(PySequence_Tuple(items)));
}

namespace {

PyObject* type_object(PyTypeObject& type) noexcept { return reinterpret_cast<PyObject*>(&type); }

}  // namespace

// def prepare(value):
PyObject* prepare(Frame& f) {
    namespace slot = slots::prepare;
    PyObject* value = f[slot::value];
    f.line(54);  // if isinstance(value, hosttypes.DateTime):
    if (TRUTH(is_instance_of(f, value, K::hosttypes, K::DateTime))) {
        f.line(55);  // return to_tagged(value)
        Ref fn = TRY(load_global(f, K::to_tagged));
        return TRY(call(fn, value)).release();
    }
    f.line(57);  // if isinstance(value, list):
    if (TRUTH(isinstance_list(value))) {
        f.line(58);  // return [prepare(item) for item in value]
        return TRY(map_list(f, K::prepare, value)).release();
    }
    f.line(60);  // if isinstance(value, tuple):
    if (TRUTH(isinstance_tuple(value))) {
        f.line(61);  // return tuple(prepare(item) for item in value)
        return TRY(map_tuple(f, codes::prepare_genexpr, value)).release();
    }
    f.line(63);  // if isinstance(value, dict):
    if (TRUTH(isinstance_dict(value))) {
        f.line(64);  // return {key: prepare(element) for key, element in value.items()}
        return TRY(map_items(f, K::prepare, value)).release();
    }
    f.line(67);  // if isinstance(value, hosttypes.Duration):
    if (TRUTH(is_instance_of(f, value, K::hosttypes, K::Duration))) {
        f.line(68);  // return value.total_seconds()
        return TRY(call_method(value, K::total_seconds)).release();
    }
    return Py_NewRef(value);
}

//         return tuple(prepare(item) for item in value)
Body prepare_genexpr(Frame& f) {
    namespace slot = slots::prepare_genexpr;
    return map_genexpr<K::prepare, 61, slot::dot0, slot::item>(f);
}

// def restore(value):
PyObject* restore(Frame& f) {
    namespace slot = slots::restore;
    Ref& value = f[slot::value];
    f.line(74);  // value = from_tagged(value)
    {
        Ref fn = TRY(load_global(f, K::from_tagged));
        value = TRY(call(fn, value.get()));
    }
    f.line(76);  // if isinstance(value, list):
    if (TRUTH(isinstance_list(value))) {
        f.line(77);  // return [restore(item) for item in value]
        return TRY(map_list(f, K::restore, value)).release();
    }
    f.line(79);  // if isinstance(value, tuple):
    if (TRUTH(isinstance_tuple(value))) {
        f.line(80);  // return tuple(restore(item) for item in value)
        return TRY(map_tuple(f, codes::restore_genexpr, value)).release();
    }
    f.line(82);  // if (not isinstance(value, dict)
    if (!TRUTH(isinstance_dict(value))) return value.copy().release();
    f.line(83);  //         or isinstance(value, hosttypes.DateTime)): return value
    if (TRUTH(is_instance_of(f, value, K::hosttypes, K::DateTime))) return value.copy().release();
    f.line(85);  // return {key: restore(element) for key, element in value.items()}
    return TRY(map_items(f, K::restore, value)).release();
}

//         return tuple(restore(item) for item in value)
Body restore_genexpr(Frame& f) {
    namespace slot = slots::restore_genexpr;
    return map_genexpr<K::restore, 80, slot::dot0, slot::item>(f);
}

// def tokenize_floats(value: Any) -> Any:
PyObject* tokenize_floats(Frame& f) {
    namespace slot = slots::tokenize_floats;
    PyObject* value = f[slot::value];
    f.line(132);  // if isinstance(value, dict):
    if (TRUTH(isinstance_dict(value))) {
        f.line(133);  // return {key: tokenize_floats(element) for key, element in value.items()}
        return TRY(map_items(f, K::tokenize_floats, value)).release();
    }
    f.line(135);  // if isinstance(value, list):
    if (TRUTH(isinstance_list(value))) {
        f.line(136);  // return [tokenize_floats(element) for element in value]
        return TRY(map_list(f, K::tokenize_floats, value)).release();
    }
    f.line(138);  // if isinstance(value, tuple):
    if (TRUTH(isinstance_tuple(value))) {
        f.line(139);  // return tuple(tokenize_floats(element) for element in value)
        return TRY(map_tuple(f, codes::tokenize_genexpr, value)).release();
    }
    f.line(142);  // if isinstance(value, (float, hosttypes.Decimal)):
    bool float_like;
    {
        Ref decimal = TRY(global_attribute(f, K::hosttypes, {K::Decimal}));
        Ref types = TRY(tuple_of(type_object(PyFloat_Type), decimal.get()));
        float_like = TRUTH(isinstance(value, types));
    }
    if (!float_like) return Py_NewRef(value);
    f.line(143);  // if math.isnan(value): return "NaN"
    Ref math = TRY(load_global(f, K::math));
    Ref test = TRY(call_method(math, K::isnan, value));
    if (TRUTH(PyObject_IsTrue(test))) return Py_NewRef(k(K::nan_marker));
    f.line(145);  // if math.isinf(value):
    math = TRY(load_global(f, K::math));
    test = TRY(call_method(math, K::isinf, value));
    if (TRUTH(PyObject_IsTrue(test))) {
        f.line(146);  // return "Infinity" if value > 0 else "-Infinity"
        bool positive = TRUTH(PyObject_RichCompareBool(value, shared(S::zero), Py_GT));
        return Py_NewRef(k(positive ? K::infinity_marker : K::negative_infinity_marker));
    }
    f.line(148);  // return float(value)
    return TRY(Ref::steal(PyNumber_Float(value))).release();
}

//         return tuple(tokenize_floats(element) for element in value)
Body tokenize_genexpr(Frame& f) {
    namespace slot = slots::tokenize_genexpr;
    return map_genexpr<K::tokenize_floats, 139, slot::dot0, slot::element>(f);
}

// def untokenize_floats(value):
PyObject* untokenize_floats(Frame& f) {
    namespace slot = slots::untokenize_floats;
    PyObject* value = f[slot::value];
    f.line(160);  // if isinstance(value, list):
    if (TRUTH(isinstance_list(value))) {
        f.line(161);  // return [untokenize_floats(element) for element in value]
        return TRY(map_list(f, K::untokenize_floats, value)).release();
    }
    f.line(162);  // if isinstance(value, tuple):
    if (TRUTH(isinstance_tuple(value))) {
        f.line(163);  // return tuple(untokenize_floats(element) for element in value)
        return TRY(map_tuple(f, codes::untokenize_genexpr, value)).release();
    }
    f.line(164);  // if isinstance(value, dict):
    if (TRUTH(isinstance_dict(value))) {
        f.line(165);  // return {key: untokenize_floats(element) for key, element in value.items()}
        return TRY(map_items(f, K::untokenize_floats, value)).release();
    }
    f.line(168);  // if isinstance(value, str):
    if (TRUTH(isinstance_str(value))) {
        // if value == "NaN": return float("nan"), and the same for the two infinities
        const struct {
            int line, marker, restored;
        } markers[] = {{169, K::nan_marker, K::nan},
                       {171, K::infinity_marker, K::infinity},
                       {173, K::negative_infinity_marker, K::negative_infinity}};
        for (const auto& m : markers) {
            f.line(m.line);
            if (TRUTH(equal(value, k(m.marker)))) return Py_NewRef(k(m.restored));
        }
    }
    return Py_NewRef(value);
}

//         return tuple(untokenize_floats(element) for element in value)
Body untokenize_genexpr(Frame& f) {
    namespace slot = slots::untokenize_genexpr;
    return map_genexpr<K::untokenize_floats, 163, slot::dot0, slot::element>(f);
}

}  // namespace yew

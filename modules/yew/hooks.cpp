// The value hooks: a DateTime as a tagged dictionary and back, and the
// serialiser's two hooks for what it cannot carry itself.
#include "yew.hpp"

namespace yew {

namespace {

// value.to_bytes(style="iso", encoding="utf-8")
Ref datetime_bytes(PyObject* value) {
    PyObject* values = k(K::to_bytes_values);
    return call_method_kw(value, K::to_bytes, K::to_bytes_keywords, PyTuple_GET_ITEM(values, 0),
                          PyTuple_GET_ITEM(values, 1));
}

}  // namespace

// def to_tagged(value: Any) -> Any:
PyObject* to_tagged(Frame& f) {
    namespace slot = slots::to_tagged;
    PyObject* value = f[slot::value];
    f.line(21);  // if isinstance(value, hosttypes.DateTime):
    if (!TRUTH(is_instance_of(f, value, K::hosttypes, K::DateTime))) return Py_NewRef(value);
    f.line(25);  // "timezone": str(value.timezone),
    Ref zone = TRY(getattr(value, K::timezone));
    Ref zone_text = TRY(str(zone));
    f.line(26);  // "precision": value.precision,
    Ref precision = TRY(getattr(value, K::precision));
    f.line(27);  // "text": value.to_bytes(style="iso", encoding="utf-8"),
    Ref text = TRY(datetime_bytes(value));
    f.line(22);  // return {"__datetime__": True, ...}
    Ref tagged = TRY(Ref::steal(_PyDict_NewPresized(4)));
    CHECK(PyDict_SetItem(tagged, k(K::datetime_tag), Py_True));
    CHECK(PyDict_SetItem(tagged, k(K::timezone), zone_text));
    CHECK(PyDict_SetItem(tagged, k(K::precision), precision));
    CHECK(PyDict_SetItem(tagged, k(K::text), text));
    return tagged.release();
}

// def from_tagged(value):
PyObject* from_tagged(Frame& f) {
    namespace slot = slots::from_tagged;
    PyObject* value = f[slot::value];
    Ref& obj = f[slot::obj];
    f.line(32);  // if isinstance(value, dict) and value.get("__datetime__"):
    if (!TRUTH(isinstance_dict(value))) return Py_NewRef(value);
    Ref tagged = TRY(mapping_get(value, PyTuple_GET_ITEM(k(K::datetime_tag_args), 0)));
    if (!TRUTH(PyObject_IsTrue(tagged))) return Py_NewRef(value);
    f.line(33);  // obj = hosttypes.parse(value["text"], tz=hosttypes.timezone(value["timezone"]))
    {
        Ref parse = TRY(global_attribute(f, K::hosttypes, {K::parse}));
        Ref text = TRY(subscript(value, k(K::text)));
        Ref timezone = TRY(global_attribute(f, K::hosttypes, {K::timezone}));
        Ref name = TRY(subscript(value, k(K::timezone)));
        Ref zone = TRY(call(timezone, name.get()));
        obj = TRY(call_kw(parse, K::tz_keyword, text.get(), zone.get()));
    }
    f.line(34);  // obj = obj.with_precision(value["precision"], **{"strict": False})
    {
        Ref method = TRY(getattr(obj, K::with_precision));
        Ref precision = TRY(subscript(value, k(K::precision)));
        obj = TRY(call_with_options(method, K::with_precision_options, precision.get()));
    }
    f.line(35);  // if not obj.calendar.valid or not obj.timezone.loaded:
    Ref calendar = TRY(getattr(obj, K::calendar));
    Ref valid = TRY(getattr(calendar, K::valid));
    bool complete = TRUTH(PyObject_IsTrue(valid));
    if (complete) {
        Ref zone = TRY(getattr(obj, K::timezone));
        Ref loaded = TRY(getattr(zone, K::loaded));
        complete = TRUTH(PyObject_IsTrue(loaded));
    }
    if (!complete) {
        f.line(36);  // obj = obj.normalize()
        obj = TRY(call_method(obj, K::normalize));
    }
    return obj.copy().release();
}

// def pack_default(value):
PyObject* pack_default(Frame& f) {
    namespace slot = slots::pack_default;
    PyObject* value = f[slot::value];
    f.line(42);  // if isinstance(value, hosttypes.DateTime):
    if (TRUTH(is_instance_of(f, value, K::hosttypes, K::DateTime))) {
        f.line(43);  // return msgpack.ExtType(0, value.to_bytes(style="iso", encoding="utf-8"))
        Ref ext_type = TRY(global_attribute(f, K::msgpack, {K::ExtType}));
        Ref payload = TRY(datetime_bytes(value));
        return TRY(call(ext_type, shared(S::zero), payload.get())).release();
    }
    f.line(44);  // if isinstance(value, hosttypes.Duration):
    if (TRUTH(is_instance_of(f, value, K::hosttypes, K::Duration))) {
        f.line(45);  // return value.total_seconds()
        return TRY(call_method(value, K::total_seconds)).release();
    }
    f.line(46);  // raise TypeError(type(value))
    Ref error = TRY(call(PyExc_TypeError, reinterpret_cast<PyObject*>(Py_TYPE(value))));
    raise(error);
    return f.fail();
}

// def unpack_ext(code, data):
PyObject* unpack_ext(Frame& f) {
    namespace slot = slots::unpack_ext;
    PyObject* code = f[slot::code];
    PyObject* data = f[slot::data];
    f.line(49);  // if code == 0:
    if (TRUTH(equal(code, shared(S::zero)))) {
        f.line(50);  // return hosttypes.parse(data, tz=hosttypes.UTC)
        Ref parse = TRY(global_attribute(f, K::hosttypes, {K::parse}));
        Ref utc = TRY(global_attribute(f, K::hosttypes, {K::UTC}));
        return TRY(call_kw(parse, K::tz_keyword, data, utc.get())).release();
    }
    f.line(51);  // return msgpack.ExtType(code, data)
    Ref ext_type = TRY(global_attribute(f, K::msgpack, {K::ExtType}));
    return TRY(call(ext_type, code, data)).release();
}

}  // namespace yew

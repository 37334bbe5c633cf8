// PackageError's methods and classify_error.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace ulmo {

using namespace grove;

// def __init__(self, code, category, detail, message, cause=None):
PyObject* package_error_init(Frame& f) {
    namespace slot = slots::package_error_init;
    Ref& self = f[slot::self];
    f.line(66);  // super().__init__("package error")
    Ref cls = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, self));
    Ref done = TRY(call_method(base, K::init, PyTuple_GET_ITEM(k(K::base_args), 0)));
    f.line(67);
    CHECK(setattr(self, K::code, f[slot::code]));
    f.line(68);
    CHECK(setattr(self, K::category, f[slot::category]));
    f.line(69);
    CHECK(setattr(self, K::detail, f[slot::detail]));
    f.line(70);
    CHECK(setattr(self, K::pending, Py_True));
    f.line(71);
    CHECK(setattr(self, K::message, f[slot::message]));
    f.line(72);
    CHECK(setattr(self, K::cause, f[slot::cause]));
    Py_RETURN_NONE;
}

// def __str__(self):
PyObject* package_error_str(Frame& f) {
    namespace slot = slots::package_error_str;
    f.line(76);  // return super().__str__()
    Ref cls = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, f[slot::self]));
    return TRY(call_method(base, K::str_method)).release();
}

// def classify_error(obj):
PyObject* classify_error(Frame& f) {
    namespace slot = slots::classify_error;
    Ref& obj = f[slot::obj];
    Ref& key = f[slot::key];
    Ref& first = f[slot::first];
    Ref& second = f[slot::second];
    Ref& third = f[slot::third];
    Ref& text = f[slot::text];
    f.line(466);  // for key, (first, second, third) in ERROR_TABLE.items():
    Ref table = TRY(load_global(f, K::ERROR_TABLE));
    Ref items = TRY(call_method(table, K::items));
    ItemsIterator it;
    CHECK(it.start(items));
    for (;;) {
        f.line(466);
        Ref rest;
        if (!TRUTH(it.next(key, rest))) break;
        Ref parts[3];
        CHECK(unpack(rest, parts, 3));
        first = std::move(parts[0]);
        second = std::move(parts[1]);
        third = std::move(parts[2]);
        f.line(467);  // if not isinstance(obj, key): continue
        if (!TRUTH(isinstance(obj, key))) {
            f.line(466);
            CHECK(f.tick());
            continue;
        }
        f.line(468);  // text = str(obj)
        text = TRY(str(obj));
        f.line(469);  // if text:
        if (TRUTH(PyObject_IsTrue(text))) {
            f.line(470);  // third = f"{third} ({text})"
            third = TRY(fstring(third, K::detail_sep, text, K::detail_end));
        }
        return TRY(tuple_of(first.get(), second.get(), third.get())).release();
    }
    f.line(474);  // first, second, third = ERROR_TABLE[GroveError]
    table = TRY(load_global(f, K::ERROR_TABLE));
    Ref root = TRY(load_global(f, K::GroveError));
    Ref entry = TRY(Ref::steal(PyObject_GetItem(table, root)));
    Ref parts[3];
    CHECK(unpack(entry, parts, 3));
    first = std::move(parts[0]);
    second = std::move(parts[1]);
    third = std::move(parts[2]);
    f.line(475);  // return (first, second, f"{third} ({str(obj)})")
    Ref shown_third = TRY(fstring(third));  // formatted before str(obj) runs
    Ref obj_text = TRY(str(obj));
    Ref detail = TRY(fstring(shown_third, K::detail_sep, obj_text, K::detail_end));
    return TRY(tuple_of(first.get(), second.get(), detail.get())).release();
}

}  // namespace ulmo

// PackageError's methods and classify_error.
#include "constants.hpp"
#include "ulmo.hpp"

namespace ulmo {

using namespace grove;

// def __init__(self, code, category, detail, message, cause=None):
PyObject* init_impl(Frame& f) {
    Ref& self = f[0];
    Ref& class_cell = f[6];
    f.line(66);
    Ref cls = TRY(load_cell(class_cell, K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, self));
    Ref done = TRY(call_method(base, K::init, PyTuple_GET_ITEM(k(K::base_args), 0)));
    f.line(67);
    CHECK(setattr(self, K::code, f[1]));
    f.line(68);
    CHECK(setattr(self, K::category, f[2]));
    f.line(69);
    CHECK(setattr(self, K::detail, f[3]));
    f.line(70);
    CHECK(setattr(self, K::pending, Py_True));
    f.line(71);
    CHECK(setattr(self, K::message, f[4]));
    f.line(72);
    CHECK(setattr(self, K::cause, f[5]));
    Py_RETURN_NONE;
}

// def __str__(self): return super().__str__()
PyObject* str_impl(Frame& f) {
    f.line(76);
    Ref cls = TRY(load_cell(f[1], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of(f, cls, f[0]));
    return TRY(call_method(base, K::str_method)).release();
}

// def classify_error(obj):
//     for key, (first, second, third) in ERROR_TABLE.items():
//         if not isinstance(obj, key): continue
//         text = str(obj)
//         if text: third = f"{third} ({text})"
//         return (first, second, third)
//     first, second, third = ERROR_TABLE[GroveError]
//     return (first, second, f"{third} ({str(obj)})")
PyObject* classify_error(Frame& f) {
    Ref& obj = f[0];
    Ref& key = f[1];
    Ref& first = f[2];
    Ref& second = f[3];
    Ref& third = f[4];
    Ref& text = f[5];
    f.line(466);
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
        f.line(467);
        if (!TRUTH(isinstance(obj, key))) {
            f.line(466);
            CHECK(f.tick());
            continue;
        }
        f.line(468);
        text = TRY(str(obj));
        f.line(469);
        if (TRUTH(PyObject_IsTrue(text))) {
            f.line(470);
            Ref shown_third = TRY(format(third, k(K::empty)));
            Ref shown_text = TRY(format(text, k(K::empty)));
            third = TRY(join(k(K::empty), {shown_third, k(K::detail_sep), shown_text, k(K::detail_end)}));
        }
        return TRY(tuple_of(first.get(), second.get(), third.get())).release();
    }
    f.line(474);
    table = TRY(load_global(f, K::ERROR_TABLE));
    Ref root = TRY(load_global(f, K::GroveError));
    Ref entry = TRY(Ref::steal(PyObject_GetItem(table, root)));
    Ref parts[3];
    CHECK(unpack(entry, parts, 3));
    first = std::move(parts[0]);
    second = std::move(parts[1]);
    third = std::move(parts[2]);
    f.line(475);
    Ref shown_third = TRY(format(third, k(K::empty)));
    Ref obj_text = TRY(str(obj));
    Ref shown_text = TRY(format(obj_text, k(K::empty)));
    Ref detail = TRY(join(k(K::empty), {shown_third, k(K::detail_sep), shown_text, k(K::detail_end)}));
    return TRY(tuple_of(first.get(), second.get(), detail.get())).release();
}

}  // namespace ulmo

// SlotUser's methods: set-up on a pool, making an object for the next slot,
// and disabling every object made.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace poplar {

using namespace grove;

// def __init__(self, pool):
PyObject* user_init(Frame& f) {
    namespace slot = slots::user_init;
    Ref& self = f[slot::self];
    Ref& pool = f[slot::pool];
    f.line(168);
    CHECK(setattr(self, K::pool, pool));
    f.line(169);
    CHECK(setattr(pool, K::attached, self));
    f.line(170);  // self.made = weakref.WeakSet()
    Ref weakref = TRY(load_global(f, K::weakref));
    Ref made = TRY(call_method(weakref, K::WeakSet));
    CHECK(setattr(self, K::made, made));
    Py_RETURN_NONE;
}

// def make(self, name, options=None, **extra):
PyObject* make(Frame& f) {
    namespace slot = slots::make;
    Ref& self = f[slot::self];
    Ref& obj = f[slot::obj];
    f.line(175);  // group, slot, total = self.pool.select()
    Ref pool = TRY(getattr(self, K::pool));
    Ref selected = TRY(call_method(pool, K::select));
    CHECK(unpack(selected, &f[slot::group], 3));

    f.line(176);  // obj = make_slot_object(group=group, slot=slot, total=total, name=name, options=options, **extra)
    Ref factory = TRY(load_global(f, K::make_slot_object));
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    const struct {
        int keyword;
        int local;
    } fixed[] = {{K::group_keyword, slot::group}, {K::slot_keyword, slot::slot},
                 {K::total_keyword, slot::total}, {K::name_keyword, slot::name},
                 {K::options_keyword, slot::options}};
    for (const auto& given : fixed) CHECK(PyDict_SetItem(keywords, k(given.keyword), f[given.local]));
    CHECK(merge_keywords(factory, keywords, f[slot::extra], shared(S::duplicate_keyword_error),
                         shared(S::mapping_error)));
    obj = TRY(call_ex(factory, shared(S::empty_tuple), keywords));

    f.line(184);  // self.made.add(obj)
    Ref made = TRY(getattr(self, K::made));
    Ref added = TRY(call_method(made, K::add, obj.get()));
    return Py_NewRef(obj.get());
}

// def disable(self):
PyObject* disable(Frame& f) {
    namespace slot = slots::disable;
    Ref& self = f[slot::self];
    Ref& x = f[slot::x];
    f.line(196);  // for x in list(self.made):
    Ref made = TRY(getattr(self, K::made));
    Ref listed = TRY(Ref::steal(PySequence_List(made)));
    Ref it = TRY(iterate(listed));
    while (TRUTH(next(it, x))) {
        f.line(197);  // x.__dict__.clear()
        Ref contents = TRY(Ref::steal(PyObject_GetAttr(x, shared(S::dunder_dict))));
        Ref cleared = TRY(call_method(contents, K::clear));
        f.line(199);  // try: x.disabled = True / except AttributeError: pass
        CHECK(try_except(f, [&]() -> int {
            f.line(200);
            CHECK(setattr(x, K::disabled, Py_True));
            return 0;
        }, PyExc_AttributeError, pass));
        f.line(196);
        CHECK(f.tick());
    }
    f.line(205);  // self.made.clear()
    made = TRY(getattr(self, K::made));
    Ref cleared = TRY(call_method(made, K::clear));
    Py_RETURN_NONE;
}

}  // namespace poplar

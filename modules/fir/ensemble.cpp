// Ensemble's methods: set-up, the three operations forwarded to every
// element, and the two class-method constructors.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace fir {

using namespace grove;

namespace {

PyObject* range_type() noexcept { return reinterpret_cast<PyObject*>(&PyRange_Type); }
PyObject* zip_type() noexcept { return reinterpret_cast<PyObject*>(&PyZip_Type); }

// A fresh copy of dictionary i of the tuple constant `results`.
Ref result_copy(int results, Py_ssize_t i) { return Ref::steal(PyDict_Copy(PyTuple_GET_ITEM(k(results), i))); }

// len(o) == len(other), as a bool object.
Ref same_length(PyObject* o, PyObject* other) {
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) return {};
    Py_ssize_t m = PyObject_Size(other);
    if (m < 0) return {};
    return Ref::boolean(n == m);
}

// self.<attribute> = {id_: self.elements[index].<attribute> for index, id_ in enumerate(self.ids)}
int element_attribute_map(Frame& f, PyObject* self, int attribute) {
    Ref ids = TRY(getattr(self, K::ids));
    Ref it = TRY(iterate(ids));
    Ref map = TRY(Ref::steal(PyDict_New()));
    Ref id;
    for (Py_ssize_t index = 0; TRUTH(next(it, id)); ++index) {
        Ref elements = TRY(getattr(self, K::elements));
        Ref position = TRY(Ref::steal(PyLong_FromSsize_t(index)));
        Ref element = TRY(Ref::steal(PyObject_GetItem(elements, position)));
        Ref value = TRY(getattr(element, attribute));
        CHECK(PyDict_SetItem(map, id, value));
        CHECK(f.tick());
    }
    CHECK(setattr(self, attribute, map));
    return 0;
}

// self.<attribute> = set()
int new_set(Frame& f, PyObject* self, int attribute) {
    Ref empty = TRY(Ref::steal(PySet_New(nullptr)));
    CHECK(setattr(self, attribute, empty));
    return 0;
}

}  // namespace

// def __init__(self, arg, **kwargs):
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    f.line(39);  // super().__init__()
    Ref cls = TRY(load_cell(f[slot::dunder_class], K::class_cell_name, CellKind::free));
    Ref base = TRY(super_of_or_class(f, cls, self));
    Ref done = TRY(call_method(base, K::init));
    // count = kwargs.pop("count", 1)
    f[slot::count] = TRY(Ref::steal(_PyDict_Pop(f[slot::kwargs], k(K::count_keyword), shared(S::one))));

    f.line(42);  // self.elements = [hostlib.make(arg) for _ in range(count)]
    {
        Ref counts = TRY(call(range_type(), f[slot::count].get()));
        Ref it = TRY(iterate(counts));
        Ref elements = TRY(Ref::steal(PyList_New(0)));
        Ref unused;
        while (TRUTH(next(it, unused))) {
            Ref hostlib = TRY(load_global(f, K::hostlib));
            Ref element = TRY(call_method(hostlib, K::make, f[slot::arg].get()));
            CHECK(PyList_Append(elements, element));
            CHECK(f.tick());
        }
        CHECK(setattr(self, K::elements, elements));
    }

    f.line(44);  // self.ids = [str(i) for i in range(len(self.elements))]
    {
        Ref elements = TRY(getattr(self, K::elements));
        Py_ssize_t n = PyObject_Size(elements);
        CHECK(n);
        Ref ids = TRY(Ref::steal(PyList_New(0)));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref id = TRY(Ref::steal(PyUnicode_FromFormat("%zd", i)));
            CHECK(PyList_Append(ids, id));
            CHECK(f.tick());
        }
        CHECK(setattr(self, K::ids, ids));
    }

    f.line(45);  // self.index_of = {id_: index for index, id_ in enumerate(self.ids)}
    {
        Ref ids = TRY(getattr(self, K::ids));
        Ref it = TRY(iterate(ids));
        Ref index_of = TRY(Ref::steal(PyDict_New()));
        Ref id;
        for (Py_ssize_t index = 0; TRUTH(next(it, id)); ++index) {
            Ref position = TRY(Ref::steal(PyLong_FromSsize_t(index)));
            CHECK(PyDict_SetItem(index_of, id, position));
            CHECK(f.tick());
        }
        CHECK(setattr(self, K::index_of, index_of));
    }

    f.line(47);  // self.initial_ids = self.ids.copy()
    Ref ids = TRY(getattr(self, K::ids));
    Ref initial = TRY(call_method(ids, K::copy));
    CHECK(setattr(self, K::initial_ids, initial));

    f.line(49);
    CHECK(element_attribute_map(f, self, K::accepts));
    f.line(50);
    CHECK(element_attribute_map(f, self, K::produces));
    f.line(51);
    CHECK(new_set(f, self, K::finished_ids));
    f.line(52);
    CHECK(new_set(f, self, K::halted_ids));
    Py_RETURN_NONE;
}

// def start(self, key=None, options=None):
PyObject* start(Frame& f) {
    namespace slot = slots::start;
    Ref& self = f[slot::self];
    Ref& outputs = f[slot::outputs];
    Ref& details = f[slot::details];
    f.line(55);  // outputs, details = {}, {}
    outputs = TRY(result_copy(K::start_results, 0));
    details = TRY(result_copy(K::start_results, 1));
    f.line(56);
    CHECK(new_set(f, self, K::finished_ids));
    f.line(57);
    CHECK(new_set(f, self, K::halted_ids));

    f.line(59);  // for id_, element in zip(self.ids, self.elements):
    Ref ids = TRY(getattr(self, K::ids));
    Ref elements = TRY(getattr(self, K::elements));
    Ref pairs = TRY(call(zip_type(), ids.get(), elements.get()));
    Ref it = TRY(iterate(pairs));
    Ref pair;
    while (TRUTH(next(it, pair))) {
        CHECK(unpack(pair, &f[slot::id_], 2));
        f.line(60);  // output, detail = element.start(key=key, options=options)
        Ref result = TRY(call_method_kw(f[slot::element], K::start, K::start_keywords, f[slot::key].get(),
                                        f[slot::options].get()));
        CHECK(unpack(result, &f[slot::output], 2));
        f.line(61);
        CHECK(PyDict_SetItem(outputs, f[slot::id_], f[slot::output]));
        f.line(62);
        CHECK(PyDict_SetItem(details, f[slot::id_], f[slot::detail]));
        f.line(59);
        CHECK(f.tick());
    }
    return TRY(tuple_of(outputs.get(), details.get())).release();
}

// def advance(self, inputs):
PyObject* advance(Frame& f) {
    namespace slot = slots::advance;
    Ref& self = f[slot::self];
    Ref& id = f[slot::id_];
    f.line(67);  // outputs, scores, finished, halted, details = {}, {}, {}, {}, {}
    f[slot::outputs] = TRY(result_copy(K::advance_results, 0));
    f[slot::scores] = TRY(result_copy(K::advance_results, 1));
    f[slot::finished] = TRY(result_copy(K::advance_results, 2));
    f[slot::halted] = TRY(result_copy(K::advance_results, 3));
    f[slot::details] = TRY(result_copy(K::advance_results, 4));

    f.line(69);  // if not isinstance(inputs, dict):
    if (!TRUTH(isinstance(f[slot::inputs], reinterpret_cast<PyObject*>(&PyDict_Type)))) {
        f.line(70);
        Ref error = TRY(call(PyExc_ValueError, k(K::advance_message)));
        raise(error);
        return f.fail();
    }

    f.line(72);  // for id_, value in inputs.items():
    Ref items = TRY(call_method(f[slot::inputs], K::items));
    ItemsIterator it;
    CHECK(it.start(items));
    while (TRUTH(it.next(id, f[slot::value]))) {
        f.line(73);  // index = self.index_of[id_]
        Ref index_of = TRY(getattr(self, K::index_of));
        f[slot::index] = TRY(Ref::steal(PyObject_GetItem(index_of, id)));
        f.line(74);  // output, score, is_finished, is_halted, detail = self.elements[index].advance(value)
        Ref elements = TRY(getattr(self, K::elements));
        Ref element = TRY(Ref::steal(PyObject_GetItem(elements, f[slot::index])));
        Ref result = TRY(call_method(element, K::advance, f[slot::value].get()));
        CHECK(unpack(result, &f[slot::output], 5));
        f.line(76);
        CHECK(PyDict_SetItem(f[slot::outputs], id, f[slot::output]));
        f.line(77);
        CHECK(PyDict_SetItem(f[slot::scores], id, f[slot::score]));
        f.line(78);
        CHECK(PyDict_SetItem(f[slot::finished], id, f[slot::is_finished]));
        f.line(79);
        CHECK(PyDict_SetItem(f[slot::halted], id, f[slot::is_halted]));
        f.line(80);
        CHECK(PyDict_SetItem(f[slot::details], id, f[slot::detail]));
        f.line(82);
        if (TRUTH(PyObject_IsTrue(f[slot::is_finished]))) {
            f.line(83);  // self.finished_ids.add(id_)
            Ref finished = TRY(getattr(self, K::finished_ids));
            Ref added = TRY(call_method(finished, K::add, id.get()));
        }
        f.line(84);
        if (TRUTH(PyObject_IsTrue(f[slot::is_halted]))) {
            f.line(85);  // self.halted_ids.add(id_)
            Ref halted = TRY(getattr(self, K::halted_ids));
            Ref added = TRY(call_method(halted, K::add, id.get()));
        }
        f.line(72);
        CHECK(f.tick());
    }

    // An identifier in both sets is one finished element: the union, not the
    // sum of the two sizes, is compared with the element count.
    f.line(87);  // finished["all"] = len(self.finished_ids | self.halted_ids) == len(self.elements)
    {
        Ref finished = TRY(getattr(self, K::finished_ids));
        Ref halted = TRY(getattr(self, K::halted_ids));
        Ref either = TRY(Ref::steal(PyNumber_Or(finished, halted)));
        Ref elements = TRY(getattr(self, K::elements));
        Ref all = TRY(same_length(either, elements));
        CHECK(PyDict_SetItem(f[slot::finished], k(K::all_key), all));
    }
    f.line(88);  // halted["all"] = len(self.halted_ids) == len(self.elements)
    {
        Ref halted = TRY(getattr(self, K::halted_ids));
        Ref elements = TRY(getattr(self, K::elements));
        Ref all = TRY(same_length(halted, elements));
        CHECK(PyDict_SetItem(f[slot::halted], k(K::all_key), all));
    }
    return TRY(Ref::steal(PyTuple_Pack(5, f[slot::outputs].get(), f[slot::scores].get(), f[slot::finished].get(),
                                       f[slot::halted].get(), f[slot::details].get())))
        .release();
}

// def close(self):
PyObject* close(Frame& f) {
    namespace slot = slots::close;
    Ref& self = f[slot::self];
    f.line(93);  // for element in self.elements:
    Ref elements = TRY(getattr(self, K::elements));
    Ref it = TRY(iterate(elements));
    while (TRUTH(next(it, f[slot::element]))) {
        f.line(94);  // element.close()
        Ref closed = TRY(call_method(f[slot::element], K::close));
        f.line(93);
        CHECK(f.tick());
    }
    // self.<container>.clear(), one container a line
    const int containers[] = {K::elements, K::accepts, K::produces, K::ids, K::index_of, K::finished_ids,
                              K::halted_ids};
    int line = 95;
    for (int attribute : containers) {
        f.line(line++);
        Ref container = TRY(getattr(self, attribute));
        Ref cleared = TRY(call_method(container, K::clear));
    }
    Py_RETURN_NONE;
}

// @classmethod
// def make(cls, arg, **kwargs):
PyObject* make(Frame& f) {
    namespace slot = slots::make;
    f.line(105);  // return cls(arg, **kwargs)
    Ref args = TRY(tuple_of(f[slot::arg].get()));
    return TRY(call_star_star(f[slot::cls], args, f[slot::kwargs])).release();
}

// @classmethod
// def make_many(cls, arg, number, **kwargs):
PyObject* make_many(Frame& f) {
    namespace slot = slots::make_many;
    f.line(109);  // return cls(arg, count=number, **kwargs)
    Ref args = TRY(tuple_of(f[slot::arg].get()));
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(keywords, k(K::count_keyword), f[slot::number]));
    CHECK(merge_keywords(f[slot::cls], keywords, f[slot::kwargs], shared(S::duplicate_keyword_error),
                         shared(S::mapping_error)));
    return TRY(call_ex(f[slot::cls], args, keywords)).release();
}

}  // namespace fir

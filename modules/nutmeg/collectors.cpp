// The collectors that turn a batch of requests into the payload sent for
// it: values, two or four columns keyed by the text of each key, and the
// keys' texts.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace nutmeg {

using namespace grove;

namespace {

// item.get(*<tuple constant>), for a tuple of one or two arguments.
Ref get_with(PyObject* item, int args) {
    PyObject* a = k(args);
    PyObject* dflt = PyTuple_GET_SIZE(a) == 1 ? nullptr : PyTuple_GET_ITEM(a, 1);
    return mapping_get(item, PyTuple_GET_ITEM(a, 0), dflt);
}

// value if isinstance(value, (list, tuple)) else [value] * count
Ref broadcast(PyObject* value, Py_ssize_t count) {
    int sequence = isinstance(value, k(K::sequence_types));
    if (sequence < 0) return {};
    if (sequence) return Ref::borrow(value);
    Ref repeated = Ref::steal(PyList_New(count));
    if (!repeated) return {};
    // no periodic check: [value] * count
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(repeated.get(), i, Py_NewRef(value));
    return repeated;
}

// The source lines and frame slots of one column collector: `columns`
// value columns, each read from an item (item[key], or item.get(*args)),
// spread over the keys of a batched item and stored under str(key).
struct ColumnsSpec {
    int columns;
    int dicts_line, loop_line, keys_line;
    int column_lines[4];
    bool column_get[4];     // item.get(*<constant>) rather than item[<constant>]
    int column_keys[4];     // the constant: an entry's key, or get's arguments
    int flag_line, count_line;
    int broadcast_lines[4];
    int zip_line, text_line;
    int store_lines[4];
    int single_text_line;
    int single_store_lines[4];
    int result_line;
    int tag;
    int result_keys[4];
    // slots
    int items, item, keys, count, key, text;
    int dicts[4], values[4], lists[4], pieces[4];
};

// The shared body of collect_two_columns, collect_four_columns and
// collect_four_fields (made for each ColumnsSpec, so that its lines and slots are
// constants):
//
//     <dicts> = {}, {}, ...
//     for item in items:
//         keys = item["keys"]
//         <value i> = item[...] / item.get(...)
//         if item["batched"]:
//             count = len(keys)
//             <list i> = <value i> if isinstance(<value i>, (list, tuple)) else [<value i>] * count
//             for key, <piece i>... in zip(keys, <list i>...):
//                 text = str(key)
//                 <dict i>[text] = <piece i>
//         else:
//             text = str(keys)
//             <dict i>[text] = <value i>
//     return {"kind": <tag>, <result key i>: <dict i>, ...}
template <const ColumnsSpec& s>
PyObject* collect_columns(Frame& f) {
    constexpr int n = s.columns;
    f.line(s.dicts_line);
    for (int i = 0; i < n; ++i) f[s.dicts[i]] = TRY(Ref::steal(PyDict_New()));
    f.line(s.loop_line);
    ForEach it;
    CHECK(it.start(f[s.items]));
    for (;;) {
        f.line(s.loop_line);
        if (!TRUTH(it.next(f[s.item]))) break;
        PyObject* item = f[s.item];
        f.line(s.keys_line);
        f[s.keys] = TRY(subscript(item, k(K::keys)));
        for (int i = 0; i < n; ++i) {
            f.line(s.column_lines[i]);
            f[s.values[i]] = s.column_get[i] ? TRY(get_with(item, s.column_keys[i]))
                                             : TRY(subscript(item, k(s.column_keys[i])));
        }
        f.line(s.flag_line);
        Ref flag = TRY(subscript(item, k(K::batched)));
        if (TRUTH(PyObject_IsTrue(flag))) {
            f.line(s.count_line);
            Py_ssize_t count = PyObject_Size(f[s.keys]);
            if (count < 0) return f.fail();
            f[s.count] = TRY(Ref::steal(PyLong_FromSsize_t(count)));
            for (int i = 0; i < n; ++i) {
                f.line(s.broadcast_lines[i]);
                f[s.lists[i]] = TRY(broadcast(f[s.values[i]], count));
            }
            f.line(s.zip_line);
            Zip<n + 1> rows;
            if constexpr (n == 2)
                CHECK(rows.start({f[s.keys], f[s.lists[0]], f[s.lists[1]]}));
            else
                CHECK(rows.start({f[s.keys], f[s.lists[0]], f[s.lists[1]], f[s.lists[2]], f[s.lists[3]]}));
            for (;;) {
                f.line(s.zip_line);
                Ref unpacked[n + 1];
                if (!TRUTH(rows.next(unpacked))) break;
                f[s.key] = std::move(unpacked[0]);
                for (int i = 0; i < n; ++i) f[s.pieces[i]] = std::move(unpacked[i + 1]);
                f.line(s.text_line);
                f[s.text] = TRY(str(f[s.key]));
                for (int i = 0; i < n; ++i) {
                    f.line(s.store_lines[i]);
                    CHECK(PyDict_SetItem(f[s.dicts[i]], f[s.text], f[s.pieces[i]]));
                }
                f.line(s.zip_line);
                CHECK(f.tick());
            }
        } else {
            f.line(s.single_text_line);
            f[s.text] = TRY(str(f[s.keys]));
            for (int i = 0; i < n; ++i) {
                f.line(s.single_store_lines[i]);
                CHECK(PyDict_SetItem(f[s.dicts[i]], f[s.text], f[s.values[i]]));
            }
        }
        f.line(s.loop_line);
        CHECK(f.tick());
    }
    f.line(s.result_line);
    Ref result = TRY(Ref::steal(_PyDict_NewPresized(n + 1)));
    CHECK(PyDict_SetItem(result, k(K::kind), k(s.tag)));
    for (int i = 0; i < n; ++i) CHECK(PyDict_SetItem(result, k(s.result_keys[i]), f[s.dicts[i]]));
    return result.release();
}

}  // namespace

// def collect_values_by_key(self, items):
//     values = {}
//     for item in items:
//         if item["batched"]:
//             for key, value in zip(item["keys"], item["value"]):
//                 values[str(key)] = value
//         else:
//             values[str(item["keys"])] = item["value"]
//     return {"kind": "values", "value": values}
PyObject* collect_values_by_key(Frame& f) {
    namespace slot = slots::collect_values_by_key;
    Ref& values = f[slot::values];
    Ref& item = f[slot::item];
    f.line(122);
    values = TRY(Ref::steal(PyDict_New()));
    f.line(123);
    ForEach it;
    CHECK(it.start(f[slot::items]));
    for (;;) {
        f.line(123);
        if (!TRUTH(it.next(item))) break;
        f.line(124);
        Ref flag = TRY(subscript(item, k(K::batched)));
        if (TRUTH(PyObject_IsTrue(flag))) {
            f.line(125);
            Ref keys = TRY(subscript(item, k(K::keys)));
            Ref column = TRY(subscript(item, k(K::value)));
            Zip<2> rows;
            CHECK(rows.start({keys, column}));
            keys.reset();
            column.reset();
            for (;;) {
                f.line(125);
                Ref pair[2];
                if (!TRUTH(rows.next(pair))) break;
                f[slot::key] = std::move(pair[0]);
                f[slot::value] = std::move(pair[1]);
                f.line(126);
                Ref text = TRY(str(f[slot::key]));
                CHECK(PyDict_SetItem(values, text, f[slot::value]));
                f.line(125);
                CHECK(f.tick());
            }
        } else {
            f.line(128);
            Ref value = TRY(subscript(item, k(K::value)));
            Ref keys = TRY(subscript(item, k(K::keys)));
            Ref text = TRY(str(keys));
            CHECK(PyDict_SetItem(values, text, value));
        }
        f.line(123);
        CHECK(f.tick());
    }
    f.line(129);
    Ref result = TRY(Ref::steal(_PyDict_NewPresized(2)));
    CHECK(PyDict_SetItem(result, k(K::kind), k(K::values_kind)));
    CHECK(PyDict_SetItem(result, k(K::value), values));
    return result.release();
}

// collect_two_columns: first = item.get("first"), second = item.get("second")
namespace collect_two_columns_spec {
namespace slot = slots::collect_two_columns;
constexpr ColumnsSpec spec = {
    .columns = 2, .dicts_line = 132, .loop_line = 133, .keys_line = 134,
    .column_lines = {135, 136}, .column_get = {true, true}, .column_keys = {K::first_args, K::second_args},
    .flag_line = 137, .count_line = 138, .broadcast_lines = {139, 140},
    .zip_line = 141, .text_line = 142, .store_lines = {143, 144},
    .single_text_line = 146, .single_store_lines = {147, 148},
    .result_line = 149, .tag = K::columns_kind, .result_keys = {K::first, K::second},
    .items = slot::items, .item = slot::item, .keys = slot::keys, .count = slot::count, .key = slot::key,
    .text = slot::text,
    .dicts = {slot::firsts, slot::seconds}, .values = {slot::first, slot::second},
    .lists = {slot::first_list, slot::second_list}, .pieces = {slot::first_value, slot::second_value},
};
}  // namespace collect_two_columns_spec

// def collect_two_columns(self, items):
PyObject* collect_two_columns(Frame& f) { return collect_columns<collect_two_columns_spec::spec>(f); }

// collect_four_columns: name = item.get("name", ""), amount = item["amount"], unit = item.get("unit"),
// note = item.get("note")
namespace collect_four_columns_spec {
namespace slot = slots::collect_four_columns;
constexpr ColumnsSpec spec = {
    .columns = 4, .dicts_line = 152, .loop_line = 153, .keys_line = 154,
    .column_lines = {155, 156, 157, 158}, .column_get = {true, false, true, true},
    .column_keys = {K::name_args, K::amount, K::unit_args, K::note_args},
    .flag_line = 159, .count_line = 160, .broadcast_lines = {161, 162, 163, 164},
    .zip_line = 165, .text_line = 166, .store_lines = {167, 168, 169, 170},
    .single_text_line = 172, .single_store_lines = {173, 174, 175, 176},
    .result_line = 177, .tag = K::table_kind, .result_keys = {K::name, K::amount, K::unit, K::note},
    .items = slot::items, .item = slot::item, .keys = slot::keys, .count = slot::count, .key = slot::key,
    .text = slot::text,
    .dicts = {slot::names, slot::amounts, slot::units, slot::notes},
    .values = {slot::name, slot::amount, slot::unit, slot::note},
    .lists = {slot::name_list, slot::amount_list, slot::unit_list, slot::note_list},
    .pieces = {slot::name_value, slot::amount_value, slot::unit_value, slot::note_value},
};
}  // namespace collect_four_columns_spec

// def collect_four_columns(self, items):
PyObject* collect_four_columns(Frame& f) { return collect_columns<collect_four_columns_spec::spec>(f); }

// collect_four_fields: name = item["name"], amount = item["amount"], label = item["label"],
// note = item.get("note")
namespace collect_four_fields_spec {
namespace slot = slots::collect_four_fields;
constexpr ColumnsSpec spec = {
    .columns = 4, .dicts_line = 186, .loop_line = 187, .keys_line = 188,
    .column_lines = {189, 190, 191, 192}, .column_get = {false, false, false, true},
    .column_keys = {K::name, K::amount, K::label_field, K::note_args},
    .flag_line = 193, .count_line = 194, .broadcast_lines = {195, 196, 197, 198},
    .zip_line = 199, .text_line = 200, .store_lines = {201, 202, 203, 204},
    .single_text_line = 206, .single_store_lines = {207, 208, 209, 210},
    .result_line = 211, .tag = K::fields_kind, .result_keys = {K::name, K::amount, K::label_field, K::note},
    .items = slot::items, .item = slot::item, .keys = slot::keys, .count = slot::count, .key = slot::key,
    .text = slot::text,
    .dicts = {slot::names, slot::amounts, slot::labels, slot::notes},
    .values = {slot::name, slot::amount, slot::label, slot::note},
    .lists = {slot::name_list, slot::amount_list, slot::label_list, slot::note_list},
    .pieces = {slot::name_value, slot::amount_value, slot::label_value, slot::note_value},
};
}  // namespace collect_four_fields_spec

// def collect_four_fields(self, items):
PyObject* collect_four_fields(Frame& f) { return collect_columns<collect_four_fields_spec::spec>(f); }

// def collect_entry_texts(self, entries):
//     texts = []
//     for entry in entries:
//         if entry["batched"]:
//             texts.extend(str(text) for text in entry["keys"])
//         else:
//             texts.append(str(entry["keys"]))
//     return {"kind": "close", "texts": texts}
PyObject* collect_entry_texts(Frame& f) {
    namespace slot = slots::collect_entry_texts;
    Ref& texts = f[slot::texts];
    Ref& entry = f[slot::entry];
    f.line(220);
    texts = TRY(Ref::steal(PyList_New(0)));
    f.line(221);
    Ref it = TRY(iterate(f[slot::entries]));
    for (;;) {
        f.line(221);
        if (!TRUTH(next(it, entry))) break;
        f.line(222);
        Ref flag = TRY(subscript(entry, k(K::batched)));
        bool batched = TRUTH(PyObject_IsTrue(flag));
        f.line(batched ? 223 : 225);
        Ref value = TRY(subscript(entry, k(K::keys)));
        if (batched) {
            Ref values = TRY(iterate(value));
            Ref shown = TRY(make_genexpr(f, codes::entry_texts_genexpr, values));
            Ref extended = TRY(Ref::steal(_PyList_Extend(reinterpret_cast<PyListObject*>(texts.get()), shown)));
        } else {
            Ref text = TRY(str(value));
            CHECK(PyList_Append(texts, text));
        }
        f.line(221);
        CHECK(f.tick());
    }
    Ref result = TRY(Ref::steal(_PyDict_NewPresized(2)));
    CHECK(PyDict_SetItem(result, k(K::kind), k(K::close_kind)));
    CHECK(PyDict_SetItem(result, k(K::texts), texts));
    return result.release();
}

// (str(text) for text in entry["keys"])
Body entry_texts_genexpr(Frame& f) {
    namespace slot = slots::entry_texts_genexpr;
    for (;;) {
        f.line(223);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::text] = std::move(item);
        Ref shown = CO_TRY(str(f[slot::text]));
        Ref sent = co_yield std::move(shown);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

}  // namespace nutmeg

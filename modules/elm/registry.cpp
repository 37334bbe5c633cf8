// EntryRegistry: its state, the fan-out queries over its entries, the two
// property getters and close(), which takes entries out.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace elm {

using namespace grove;

namespace {

// self.<table> (the tables are read afresh at every use).
Ref table(PyObject* self, int name) { return getattr(self, name); }

// self.entries[name]
Ref entry_named(PyObject* self, PyObject* name) {
    Ref entries = table(self, K::entries);
    return entries ? Ref::steal(PyObject_GetItem(entries, name)) : Ref();
}

// A new dict of the given keys and values, in that order.
Ref record(std::initializer_list<int> keys, std::initializer_list<PyObject*> values) {
    Ref result = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(keys.size())));
    if (!result) return {};
    auto value = values.begin();
    for (int key : keys)
        if (PyDict_SetItem(result, k(key), *value++) < 0) return {};
    return result;
}

// self.entries.pop(name, None); self._configs.pop(name, None);
// self._metadata.pop(name, None): the name taken out of the three tables
// (the entry table's pop is the caller's, which keeps the entry).
int forget(Frame& f, PyObject* self, PyObject* name, std::initializer_list<int> tables) {
    for (int name_of_table : tables) {
        Ref held = TRY(table(self, name_of_table));
        Ref gone = TRY(call_method(held, K::pop, name, Py_None));
    }
    return 0;
}

}  // namespace

// def __init__(self):
PyObject* registry_init(Frame& f) {
    namespace slot = slots::registry_init;
    Ref& self = f[slot::self];
    {
        f.line(37);  // self.logger = getLogger("grove.elm")
        Ref get_logger = TRY(load_global(f, K::getLogger));
        Ref logger = TRY(call_tuple(get_logger, k(K::logger_name)));
        CHECK(setattr(self, K::logger, logger));
    }
    for (auto [line, name] : {std::pair{38, K::entries}, std::pair{39, K::configs}, std::pair{40, K::metadata_table}}) {
        f.line(line);  // self.<table> = {}
        Ref empty = TRY(Ref::steal(PyDict_New()));
        CHECK(setattr(self, name, empty));
    }
    Py_RETURN_NONE;
}

// def __exit__(self, exc_type, exc_value, traceback):
//     self.close()
PyObject* registry_exit(Frame& f) {
    f.line(43);
    Ref done = TRY(call_method(f[slots::registry_exit::self], K::close));
    Py_RETURN_NONE;
}

// def query(self, requests):
PyObject* query(Frame& f) {
    namespace slot = slots::query;
    Ref& self = f[slot::self];
    Ref& result = f[slot::result];
    f.line(46);  // result = {}
    result = TRY(Ref::steal(PyDict_New()));
    f.line(47);  // for name, value in requests.items():
    Ref items = TRY(call_method(f[slot::requests], K::items));
    ItemsIterator it;
    CHECK(it.start(items));
    for (;;) {
        f.line(47);
        if (!TRUTH(it.next(f[slot::name], f[slot::value]))) break;
        f.line(48);  // entry = self.entries[name]
        f[slot::entry] = TRY(entry_named(self, f[slot::name]));
        f.line(49);  // status, count, size, owner, updated = entry.query(value)
        Ref answer = TRY(call_method(f[slot::entry], K::query, f[slot::value].get()));
        CHECK(unpack(answer, &f[slot::status], 5));
        f.line(50);  // result[name] = {"status": status, "count": count, ...}
        Ref fields = TRY(record({K::field_status, K::field_count, K::field_size, K::field_owner, K::field_updated},
                                {f[slot::status], f[slot::count], f[slot::size], f[slot::owner], f[slot::updated]}));
        CHECK(PyDict_SetItem(result, f[slot::name], fields));
        f.line(47);
        CHECK(f.tick());
    }
    f.line(57);  // return result
    return result.copy().release();
}

// def configure(self, values, options=None):
PyObject* configure(Frame& f) {
    namespace slot = slots::configure;
    Ref& self = f[slot::self];
    Ref& options = f[slot::options];
    Ref& result = f[slot::result];
    Ref& requests = f[slot::requests];
    f.line(60);  // result = {}
    result = TRY(Ref::steal(PyDict_New()));
    f.line(61);  // options = options or {}
    if (!TRUTH(PyObject_IsTrue(options))) options = TRY(Ref::steal(PyDict_New()));
    // requests = {name: {"value": value, "options": options.get(name, {})} for name, value in values.items()}:
    // every option is looked up before the first entry is called.
    f.line(69);
    Ref items = TRY(call_method(f[slot::values], K::items));
    requests = TRY(Ref::steal(PyDict_New()));
    {
        ItemsIterator it;
        CHECK(it.start(items));
        for (;;) {
            f.line(69);
            Ref name, value;
            if (!TRUTH(it.next(name, value))) break;
            f.line(67);
            Ref nothing = TRY(Ref::steal(PyDict_New()));
            Ref chosen = TRY(call_method(options, K::get, name.get(), nothing.get()));
            Ref request = TRY(record({K::value_key, K::options_key}, {value, chosen}));
            f.line(62);
            CHECK(PyDict_SetItem(requests, name, request));
            f.line(69);
            CHECK(f.tick());
        }
    }
    f.line(72);  // for name, request in requests.items():
    items = TRY(call_method(requests, K::items));
    ItemsIterator it;
    CHECK(it.start(items));
    for (;;) {
        f.line(72);
        if (!TRUTH(it.next(f[slot::name], f[slot::request]))) break;
        f.line(73);  // entry = self.entries[name]
        f[slot::entry] = TRY(entry_named(self, f[slot::name]));
        f.line(74);  // first, second = entry.configure(value=request["value"], options=request["options"])
        Ref value = TRY(Ref::steal(PyObject_GetItem(f[slot::request], k(K::value_key))));
        Ref chosen = TRY(Ref::steal(PyObject_GetItem(f[slot::request], k(K::options_key))));
        Ref answer = TRY(call_method_kw(f[slot::entry], K::configure, K::configure_keywords, value.get(), chosen.get()));
        CHECK(unpack(answer, &f[slot::first], 2));
        f.line(75);  // result[name] = {"status": first, "updated": second}
        Ref fields = TRY(record({K::field_status, K::field_updated}, {f[slot::first], f[slot::second]}));
        CHECK(PyDict_SetItem(result, f[slot::name], fields));
        f.line(72);
        CHECK(f.tick());
    }
    f.line(80);  // return result
    return result.copy().release();
}

// @property
// def config(self):
//     return self._configs
PyObject* config_getter(Frame& f) {
    f.line(84);
    return TRY(table(f[slots::config_getter::self], K::configs)).release();
}

// @property
// def metadata(self):
//     return self._metadata
PyObject* metadata_getter(Frame& f) {
    f.line(88);
    return TRY(table(f[slots::metadata_getter::self], K::metadata_table)).release();
}

// def close(self, names=None):
//
// Every entry is taken out of the entry table before its close() runs, and
// leaves the other two tables once its close() has returned: an entry whose
// close() fails stays in those two, and the entries after it in all three.
PyObject* close(Frame& f) {
    namespace slot = slots::close;
    Ref& self = f[slot::self];
    Ref& names = f[slot::names];
    Ref& entry = f[slot::entry];
    f.line(92);  // if isinstance(names, str):
    if (TRUTH(isinstance(names, reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
        f.line(93);  // names = [names]
        Ref listed = TRY(Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(listed.get(), 0, Py_NewRef(names.get()));
        names = std::move(listed);
    }
    if (names.get() != Py_None) {
        f.line(96);  // for name in names:
        Ref it = TRY(iterate(names));
        for (;;) {
            f.line(96);
            if (!TRUTH(next(it, f[slot::name]))) break;
            {
                f.line(97);  // entry = self.entries.pop(name, None)
                Ref entries = TRY(table(self, K::entries));
                entry = TRY(call_method(entries, K::pop, f[slot::name].get(), Py_None));
            }
            if (entry.get() != Py_None) {  // if entry is not None:
                f.line(99);  // entry.close()
                Ref done = TRY(call_method(entry, K::close));
            }
            f.line(100);  // self._configs.pop(name, None)
            CHECK(forget(f, self, f[slot::name], {K::configs}));
            f.line(101);  // self._metadata.pop(name, None)
            CHECK(forget(f, self, f[slot::name], {K::metadata_table}));
            f.line(96);
            CHECK(f.tick());
        }
        Py_RETURN_NONE;
    }
    // An entry that another entry's close() took out (close("b")) is not
    // closed again, and one registered by a close() is closed in a later
    // round: the walk goes on until the entry table is empty.
    for (;;) {
        f.line(104);  // while self.entries:
        Ref entries = TRY(table(self, K::entries));
        if (!TRUTH(PyObject_IsTrue(entries))) break;
        Ref round = TRY(Ref::steal(PySequence_List(entries)));  // for name in list(self.entries):
        Ref it = TRY(iterate(round));
        for (;;) {
            f.line(104);
            if (!TRUTH(next(it, f[slot::name]))) break;
            entries = TRY(table(self, K::entries));
            if (TRUTH(PySequence_Contains(entries, f[slot::name]))) {  // if name in self.entries:
                entry = TRY(call_method(entries, K::pop, f[slot::name].get()));  // entry = self.entries.pop(name)
                f.line(105);  // entry.close(), then the name leaves the other two tables
                Ref done = TRY(call_method(entry, K::close));
                CHECK(forget(f, self, f[slot::name], {K::configs, K::metadata_table}));
            }
            f.line(104);
            CHECK(f.tick());
        }
        CHECK(f.tick());
    }
    for (auto [line, name] : {std::pair{106, K::entries}, std::pair{107, K::configs}, std::pair{108, K::metadata_table}}) {
        f.line(line);  // self.<table>.clear()
        Ref held = TRY(table(self, name));
        Ref done = TRY(call_method(held, K::clear));
    }
    Py_RETURN_NONE;
}

}  // namespace elm

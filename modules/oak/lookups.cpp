// SourceLookup's set-up and the two lookup routes.
#include <grove/grove.hpp>

#include "constants.hpp"

#include <initializer_list>
#include <utility>

namespace oak {

using namespace grove;

namespace {

// callee(*args, <name>=<value>, ..., **mapping): the explicit keywords in a
// new dict, the mapping merged into it by the interpreter's rule (with this
// module's texts for a repeated keyword and a value that is no mapping).
Ref call_merged(PyObject* callee, PyObject* args, std::initializer_list<std::pair<int, PyObject*>> keywords,
                PyObject* mapping) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return {};
    for (const auto& [name, value] : keywords) {
        if (PyDict_SetItem(kwargs, k(name), value) < 0) return {};
    }
    if (merge_keywords(callee, kwargs, mapping, k(K::duplicate_keyword_error), k(K::mapping_error)) < 0) return {};
    return call_ex(callee, args, kwargs);
}

// entry = self.source.fetch(scope=self.scope, key=key, **request)
// entry = entry.get(str(key))
// The two statements of both routes, at the lines they give; `entry` holds
// the source's answer while its entry is read.
int fetch_entry(Frame& f, int call_line, int entry_line, PyObject* self, PyObject* key, PyObject* request,
                Ref& entry) {
    f.line(call_line);
    Ref source = TRY(getattr(self, K::source));
    Ref fetch = TRY(getattr(source, K::fetch));
    f.line(call_line + 1);
    Ref scope = TRY(getattr(self, K::scope));
    f.line(call_line);
    entry = TRY(call_merged(fetch, shared(S::empty_tuple), {{K::scope, scope.get()}, {K::key, key}}, request));
    f.line(entry_line);
    Ref get = TRY(getattr(entry, K::get));
    Ref text = TRY(str(key));
    entry = TRY(call(get, text.get()));
    return 0;
}

// {"mode": <mode>, "provider": provider, "section": section, <fifth>: ..., <sixth>: ...}
Ref request_of(int mode, PyObject* provider, PyObject* section, int fifth, PyObject* fifth_value, int sixth,
               PyObject* sixth_value) {
    return dict_display({{k(K::mode), k(mode)},
                         {k(K::provider), provider},
                         {k(K::section), section},
                         {k(fifth), fifth_value},
                         {k(sixth), sixth_value}});
}

}  // namespace

// def __init__(self, source: SourceObject, scope, key: int, section: str = None, selected=None, **options):
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    Ref& source = f[slot::source];
    Ref& key = f[slot::key];
    f.line(12);  // self.source = source
    CHECK(setattr(self, K::source, source));
    f.line(13);  // kind = source.kind
    f[slot::kind] = TRY(getattr(source, K::kind));
    f.line(14);  // self.kind = kind
    CHECK(setattr(self, K::kind, f[slot::kind]));
    f.line(15);  // self.scope = scope
    CHECK(setattr(self, K::scope, f[slot::scope]));
    f.line(16);  // key = str(key)
    key = TRY(str(key));
    f.line(17);  // self.key = key
    CHECK(setattr(self, K::key, key));
    f.line(18);  // self.identity = (self.kind, self.scope, self.key)
    {
        Ref kind = TRY(getattr(self, K::kind));
        Ref scope = TRY(getattr(self, K::scope));
        Ref own_key = TRY(getattr(self, K::key));
        Ref identity = TRY(tuple_of(kind.get(), scope.get(), own_key.get()));
        CHECK(setattr(self, K::identity, identity));
    }
    f.line(19);  // self.option = selected
    CHECK(setattr(self, K::option, f[slot::selected]));

    f.line(21);  // found, primary, secondary = self.lookup(key, "hostlib", section, option=selected, **options)
    {
        Ref lookup = TRY(getattr(self, K::lookup));
        Ref args = TRY(tuple_of(key.get(), k(K::hostlib), f[slot::section].get()));
        Ref found = TRY(call_merged(lookup, args, {{K::option, f[slot::selected]}}, f[slot::options]));
        Ref values[3];
        CHECK(unpack(found, values, 3));
        f[slot::found] = std::move(values[0]);
        f[slot::primary] = std::move(values[1]);
        f[slot::secondary] = std::move(values[2]);
    }

    f.line(24);  // if found != key:
    Ref differs = TRY(Ref::steal(PyObject_RichCompare(f[slot::found], key, Py_NE)));
    if (TRUTH(PyObject_IsTrue(differs))) {
        f.line(25);  // raise ValueError(f"Lookup key mismatch: expected '{key}', got '{found}'")
        Ref message = TRY(fstring(K::mismatch_open, key, K::mismatch_middle, f[slot::found], K::mismatch_close));
        Ref error = TRY(call(PyExc_ValueError, message.get()));
        raise(error);
        return f.fail();
    }

    f.line(28);  // self.primary = primary
    CHECK(setattr(self, K::primary, f[slot::primary]));
    f.line(29);  // self.secondary = secondary
    CHECK(setattr(self, K::secondary, f[slot::secondary]));
    f.line(30);  // self.primary_name = primary.name
    Ref name = TRY(getattr(f[slot::primary], K::name));
    CHECK(setattr(self, K::primary_name, name));
    f.line(31);  // self.secondary_name = secondary.name
    name = TRY(getattr(f[slot::secondary], K::name));
    CHECK(setattr(self, K::secondary_name, name));
    f.line(32);  // self.refused = False
    CHECK(setattr(self, K::refused, Py_False));
    Py_RETURN_NONE;
}

// def lookup_direct(self, key, provider, section, timeout, fallback=None, **options):
PyObject* lookup_direct(Frame& f) {
    namespace slot = slots::lookup_direct;
    Ref& entry = f[slot::entry];
    // request = {"mode": "direct", "provider": provider, "section": section,
    //            "timeout": timeout, "fallback": fallback}
    f[slot::request] = TRY(request_of(K::direct, f[slot::provider], f[slot::section], K::timeout, f[slot::timeout],
                                      K::fallback, f[slot::fallback]));
    CHECK(fetch_entry(f, 42, 47, f[slot::self], f[slot::key], f[slot::request], entry));
    f.line(48);  // primary = entry.get("primary", {})
    Ref empty = TRY(Ref::steal(PyDict_New()));
    f[slot::primary] = TRY(call_method(entry, K::get, k(K::primary), empty.get()));
    f.line(49);  // primary = normalize(primary)
    Ref normalize = TRY(load_global(f, K::normalize));
    f[slot::primary] = TRY(call(normalize, f[slot::primary].get()));
    f.line(50);  // secondary = entry.get("secondary", {})
    empty = TRY(Ref::steal(PyDict_New()));
    f[slot::secondary] = TRY(call_method(entry, K::get, k(K::secondary), empty.get()));
    f.line(51);  // secondary = normalize(secondary)
    normalize = TRY(load_global(f, K::normalize));
    f[slot::secondary] = TRY(call(normalize, f[slot::secondary].get()));
    f.line(52);  // return (key, primary, secondary)
    return TRY(tuple_of(f[slot::key].get(), f[slot::primary].get(), f[slot::secondary].get())).release();
}

// def lookup_selected(self, key, provider, section, option=None, timeout=None, **options):
PyObject* lookup_selected(Frame& f) {
    namespace slot = slots::lookup_selected;
    Ref& entry = f[slot::entry];
    Ref& primary = f[slot::primary];
    Ref& secondary = f[slot::secondary];
    // request = {"mode": "selected", "provider": provider, "section": section,
    //            "option": option, "timeout": timeout}
    f[slot::request] = TRY(request_of(K::selected, f[slot::provider], f[slot::section], K::option, f[slot::option],
                                      K::timeout, f[slot::timeout]));
    CHECK(fetch_entry(f, 62, 67, f[slot::self], f[slot::key], f[slot::request], entry));
    f.line(68);  // primary = entry.get("main")
    primary = TRY(call_method(entry, K::get, k(K::main)));
    if (primary.get() != Py_None) {
        f.line(70);  // primary = normalize(primary)
        Ref normalize = TRY(load_global(f, K::normalize));
        primary = TRY(call(normalize, primary.get()));
    }
    f.line(71);  // secondary = entry.get("backup")
    secondary = TRY(call_method(entry, K::get, k(K::backup)));
    if (secondary.get() != Py_None) {
        f.line(74);  // secondary = normalize(secondary)
        Ref normalize = TRY(load_global(f, K::normalize));
        secondary = TRY(call(normalize, secondary.get()));
    }
    f.line(75);  // return (key, primary, secondary)
    return TRY(tuple_of(f[slot::key].get(), primary.get(), secondary.get())).release();
}

// def lookup(self, key, provider, section, option, default=None, limit=None, **options):
PyObject* lookup(Frame& f) {
    namespace slot = slots::lookup;
    Ref& self = f[slot::self];
    Ref args = TRY(tuple_of(f[slot::key].get(), f[slot::provider].get(), f[slot::section].get()));
    if (f[slot::option].get() != Py_None) {
        f.line(80);  // return self.lookup_selected(key, provider, section, option=option, timeout=limit, **options)
        Ref route = TRY(getattr(self, K::lookup_selected));
        return TRY(call_merged(route, args, {{K::option, f[slot::option]}, {K::timeout, f[slot::limit]}},
                               f[slot::options]))
            .release();
    }
    f.line(82);  // return self.lookup_direct(key, provider, section, fallback=default, timeout=limit, **options)
    Ref route = TRY(getattr(self, K::lookup_direct));
    return TRY(call_merged(route, args, {{K::fallback, f[slot::default_]}, {K::timeout, f[slot::limit]}},
                           f[slot::options]))
        .release();
}

}  // namespace oak

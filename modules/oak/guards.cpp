// SourceLookup's three guarded operations on the source object: each guard
// refuses while the flag is set, else calls the source and shapes the answer.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace oak {

using namespace grove;

namespace {

// if self.refused:
//     raise <error>("The source refused further lookups; ...")
// 1 when the guard lets the operation go on; the failure when it refuses.
int let_through(Frame& f, PyObject* self, int test_line, int error) {
    f.line(test_line);
    Ref refused = TRY(getattr(self, K::refused));
    if (!TRUTH(PyObject_IsTrue(refused))) return 1;
    f.line(test_line + 1);
    Ref error_class = TRY(load_global(f, error));
    Ref exc = TRY(call(error_class, k(K::refused_message)));
    raise(exc);
    return f.fail();
}

// self.source.fetch: read at the call's line.
Ref source_fetch(Frame& f, PyObject* self, int line) {
    f.line(line);
    Ref source = TRY(getattr(self, K::source));
    return TRY(getattr(source, K::fetch));
}

// self.scope and self.key: each read at its own line.
int scope_and_key(Frame& f, PyObject* self, int scope_line, Ref& scope, Ref& key) {
    f.line(scope_line);
    scope = TRY(getattr(self, K::scope));
    f.line(scope_line + 1);
    key = TRY(getattr(self, K::key));
    return 0;
}

// return answer.get(str(self.key))
Ref entry_for_key(Frame& f, PyObject* self, PyObject* answer, int line) {
    f.line(line);
    Ref get = TRY(getattr(answer, K::get));
    Ref key = TRY(getattr(self, K::key));
    Ref text = TRY(str(key));
    return TRY(call(get, text.get()));
}

// found.get(<key>, {})
Ref get_or_empty(Frame& f, PyObject* found, int line, int key) {
    f.line(line);
    Ref empty = TRY(Ref::steal(PyDict_New()));
    return TRY(call_method(found, K::get, k(key), empty.get()));
}

}  // namespace

// def read_record(self, query):
PyObject* read_record(Frame& f) {
    namespace slot = slots::read_record;
    Ref& self = f[slot::self];
    CHECK(let_through(f, self, 128, K::LookupFailedError));
    f.line(133);  // answer = self.fetch_record(query)
    f[slot::answer] = TRY(call_method(self, K::fetch_record, f[slot::query].get()));
    f.line(134);  // return self.shape_record(answer)
    return TRY(call_method(self, K::shape_record, f[slot::answer].get())).release();
}

// def fetch_record(self, query):
PyObject* fetch_record(Frame& f) {
    namespace slot = slots::fetch_record;
    Ref& self = f[slot::self];
    // answer = self.source.fetch(scope=self.scope, key=self.key, caller="read_record", request=query)
    Ref fetch = TRY(source_fetch(f, self, 138));
    Ref scope, key;
    CHECK(scope_and_key(f, self, 139, scope, key));
    f.line(138);
    f[slot::answer] = TRY(call_kw(fetch, K::record_keywords, scope.get(), key.get(), k(K::read_record),
                                  f[slot::query].get()));
    return TRY(entry_for_key(f, self, f[slot::answer], 143)).release();
}

// def shape_record(self, found):
PyObject* shape_record(Frame& f) {
    namespace slot = slots::shape_record;
    Ref& found = f[slot::found];
    f.line(149);  // if not found:
    if (!TRUTH(PyObject_IsTrue(found))) {
        f.line(150);  // return self.fallback_record()
        return TRY(call_method(f[slot::self], K::fallback_record)).release();
    }
    f[slot::value] = TRY(get_or_empty(f, found, 152, K::value));
    f[slot::mode] = TRY(get_or_empty(f, found, 153, K::mode_key));
    f[slot::enabled] = TRY(get_or_empty(f, found, 154, K::enabled));
    f[slot::strict] = TRY(get_or_empty(f, found, 155, K::strict));
    f[slot::options] = TRY(get_or_empty(f, found, 156, K::options));
    f.line(157);  // return (value, mode, enabled, strict, options)
    return TRY(tuple_of(f[slot::value].get(), f[slot::mode].get(), f[slot::enabled].get(), f[slot::strict].get(),
                        f[slot::options].get()))
        .release();
}

// def read_pair(self, name, default=None):
PyObject* read_pair(Frame& f) {
    namespace slot = slots::read_pair;
    Ref& self = f[slot::self];
    CHECK(let_through(f, self, 162, K::LookupRefusedError));
    f.line(167);  // answer = self.fetch_pair(name=name, default=default)
    Ref fetch_pair = TRY(getattr(self, K::fetch_pair));
    f[slot::answer] = TRY(call_kw(fetch_pair, K::pair_keywords, f[slot::name].get(), f[slot::default_].get()));
    f.line(168);  // return self.shape_pair(answer)
    return TRY(call_method(self, K::shape_pair, f[slot::answer].get())).release();
}

// def fetch_pair(self, name, default=None):
PyObject* fetch_pair(Frame& f) {
    namespace slot = slots::fetch_pair;
    Ref& self = f[slot::self];
    // answer = self.source.fetch(scope=self.scope, key=self.key, caller="read_pair", name=name, default=default)
    Ref fetch = TRY(source_fetch(f, self, 172));
    Ref scope, key;
    CHECK(scope_and_key(f, self, 173, scope, key));
    f.line(172);
    f[slot::answer] = TRY(call_kw(fetch, K::pair_source_keywords, scope.get(), key.get(), k(K::read_pair),
                                  f[slot::name].get(), f[slot::default_].get()));
    return TRY(entry_for_key(f, self, f[slot::answer], 177)).release();
}

// def shape_pair(self, found):
PyObject* shape_pair(Frame& f) {
    namespace slot = slots::shape_pair;
    Ref& found = f[slot::found];
    f.line(183);  // if not found:
    if (!TRUTH(PyObject_IsTrue(found))) {
        f.line(184);  // return self.fallback_pair()
        return TRY(call_method(f[slot::self], K::fallback_pair)).release();
    }
    f[slot::value] = TRY(get_or_empty(f, found, 186, K::value));
    f[slot::options] = TRY(get_or_empty(f, found, 187, K::options));
    f.line(188);  // return (value, options)
    return TRY(tuple_of(f[slot::value].get(), f[slot::options].get())).release();
}

// def refresh(self):
PyObject* refresh(Frame& f) {
    namespace slot = slots::refresh;
    Ref& self = f[slot::self];
    CHECK(let_through(f, self, 192, K::SourceConfigError));
    // self.source.fetch(scope=self.scope, key=self.key, caller="refresh")
    Ref fetch = TRY(source_fetch(f, self, 197));
    Ref scope, key;
    CHECK(scope_and_key(f, self, 198, scope, key));
    f.line(197);
    Ref done = TRY(call_kw(fetch, K::refresh_keywords, scope.get(), key.get(), k(K::refresh)));
    Py_RETURN_NONE;
}

}  // namespace oak

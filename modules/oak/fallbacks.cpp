// SourceLookup's fallback results and the methods that set the flag.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace oak {

using namespace grove;

namespace {

// hosttypes.<function>(option, mode=hosttypes.<mode>), the global read
// afresh for each attribute.
Ref option_call(Frame& f, int function, PyObject* option, int mode) {
    Ref types = TRY(load_global(f, K::hosttypes));
    Ref callee = TRY(getattr(types, function));
    types = TRY(load_global(f, K::hosttypes));
    Ref value = TRY(getattr(types, mode));
    return TRY(call_kw(callee, K::mode_keyword, option, value.get()));
}

// self.refused = True
// from .host import notify_fallback
// notify_fallback()
// at the lines of the flag, the import and the call.
int refuse_and_notify(Frame& f, PyObject* self, Ref& notify, int flag_line, int import_line, int call_line) {
    f.line(flag_line);
    CHECK(setattr(self, K::refused, Py_True));
    f.line(import_line);
    Ref host = TRY(import_name(f, k(K::host_notify), k(K::notify_names), k(K::relative)));
    notify = TRY(import_from(host, k(K::notify_fallback)));
    f.line(call_line);
    Ref done = TRY(call(notify));
    return 0;
}

}  // namespace

// def empty_pair(self):
PyObject* empty_pair(Frame& f) {
    namespace slot = slots::empty_pair;
    f.line(86);  // return (self.primary.copy(), {})
    Ref primary = TRY(getattr(f[slot::self], K::primary));
    Ref value = TRY(call_method(primary, K::copy));
    Ref extra = TRY(Ref::steal(PyDict_New()));
    return TRY(tuple_of(value.get(), extra.get())).release();
}

// def empty_record(self):
PyObject* empty_record(Frame& f) {
    namespace slot = slots::empty_record;
    Ref& self = f[slot::self];
    Ref& option = f[slot::option];
    f.line(92);  // value = self.primary.copy()
    Ref primary = TRY(getattr(self, K::primary));
    f[slot::value] = TRY(call_method(primary, K::copy));
    f.line(93);  // if self.option is None:
    Ref current = TRY(getattr(self, K::option));
    if (current.get() == Py_None) {
        f.line(94);  // mode = "default"
        f[slot::mode] = Ref::borrow(k(K::default_mode));
        f.line(95);  // enabled = True
        f[slot::enabled] = Ref::borrow(Py_True);
        f.line(96);  // strict = False
        f[slot::strict] = Ref::borrow(Py_False);
    } else {
        f.line(100);  // option = self.option
        option = TRY(getattr(self, K::option));
        f.line(102);  // mode = hosttypes.resolve_option(option, mode=hosttypes.DEFAULT)
        f[slot::mode] = TRY(option_call(f, K::resolve_option, option, K::DEFAULT));
        f.line(103);  // enabled = hosttypes.option_enabled(option, mode=hosttypes.STRICT)
        f[slot::enabled] = TRY(option_call(f, K::option_enabled, option, K::STRICT));
        f.line(104);  // strict = hosttypes.resolve_option(option, mode=hosttypes.STRICT)
        f[slot::strict] = TRY(option_call(f, K::resolve_option, option, K::STRICT));
    }
    f.line(106);  // return (value, mode, enabled, strict, {})
    Ref extra = TRY(Ref::steal(PyDict_New()));
    return TRY(tuple_of(f[slot::value].get(), f[slot::mode].get(), f[slot::enabled].get(), f[slot::strict].get(),
                        extra.get()))
        .release();
}

// def fallback_pair(self):
PyObject* fallback_pair(Frame& f) {
    namespace slot = slots::fallback_pair;
    CHECK(refuse_and_notify(f, f[slot::self], f[slot::notify_fallback], 111, 113, 114));
    f.line(116);  // return self.empty_pair()
    return TRY(call_method(f[slot::self], K::empty_pair)).release();
}

// def fallback_record(self):
PyObject* fallback_record(Frame& f) {
    namespace slot = slots::fallback_record;
    CHECK(refuse_and_notify(f, f[slot::self], f[slot::notify_fallback], 120, 121, 122));
    f.line(123);  // return self.empty_record()
    return TRY(call_method(f[slot::self], K::empty_record)).release();
}

}  // namespace oak

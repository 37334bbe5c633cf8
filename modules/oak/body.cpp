// Module oak: the module body and the class statement of SourceLookup.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace oak {

using namespace grove;

namespace {

// One def of the class body: decorated (decorator_line not 0) by
//     @handle_errors(error_factory=<error_factory>[, report=True])
// or plain.
struct Method {
    int decorator_line;
    int line;
    int error_factory;
    bool report;
    int code;
    int key;
    int defaults;  // constant, or -1
};

const Method methods[] = {
    {9, 10, K::SourceUnavailableError, true, codes::init, K::init, K::two_none_defaults},
    {0, 34, -1, false, codes::lookup_direct, K::lookup_direct, K::none_default},
    {0, 54, -1, false, codes::lookup_selected, K::lookup_selected, K::two_none_defaults},
    {0, 77, -1, false, codes::lookup, K::lookup, K::lookup_defaults},
    {0, 85, -1, false, codes::empty_pair, K::empty_pair, -1},
    {0, 91, -1, false, codes::empty_record, K::empty_record, -1},
    {0, 110, -1, false, codes::fallback_pair, K::fallback_pair, -1},
    {0, 119, -1, false, codes::fallback_record, K::fallback_record, -1},
    {126, 127, K::LookupFailedError, true, codes::read_record, K::read_record, -1},
    {136, 137, K::LookupFailedError, true, codes::fetch_record, K::fetch_record, -1},
    {146, 147, K::LookupFailedError, false, codes::shape_record, K::shape_record, -1},
    {160, 161, K::LookupRefusedError, true, codes::read_pair, K::read_pair, K::none_default},
    {170, 171, K::LookupRefusedError, true, codes::fetch_pair, K::fetch_pair, K::none_default},
    {180, 181, K::LookupRefusedError, false, codes::shape_pair, K::shape_pair, -1},
    {190, 191, K::SourceConfigError, true, codes::refresh, K::refresh, -1},
};

// __init__'s annotations, evaluated as the function is made:
// {"source": SourceObject, "key": int, "section": str}, where int and str
// are the namespace's own when it holds them, else the builtins'.
Ref init_annotations(Frame& f, PyObject* ns) {
    Ref annotations = TRY(Ref::steal(PyDict_New()));
    Ref source = TRY(load_class_name(f, ns, K::SourceObject));
    CHECK(PyDict_SetItem(annotations, k(K::source), source));
    Ref int_type = TRY(load_class_builtin(f, ns, K::int_name));
    CHECK(PyDict_SetItem(annotations, k(K::key), int_type));
    Ref str_type = TRY(load_class_builtin(f, ns, K::str_name));
    CHECK(PyDict_SetItem(annotations, k(K::section), str_type));
    return annotations;
}

int define_method(Frame& f, PyObject* ns, const Method& m) {
    // @handle_errors(error_factory=<error_factory>[, report=True])
    ClassDecorator decorator;
    if (m.decorator_line != 0) {
        decorator = m.report ? ClassDecorator::call(K::handle_errors, K::reporting_keywords, m.error_factory, Py_True)
                             : ClassDecorator::call(K::handle_errors, K::factory_keyword, m.error_factory);
    }
    FunctionInit init = {.defaults = m.defaults < 0 ? nullptr : k(m.defaults)};
    if (m.code != codes::init) return class_function(f, ns, m.key, m.decorator_line, m.line, decorator, m.code, init);
    // __init__'s annotations are evaluated after its decorator, as it is made.
    return class_def(f, ns, m.key, m.decorator_line, m.line, [&] { return decorator.evaluate(f, ns); },
                     [&]() -> Ref {
                         Ref annotations = TRY(init_annotations(f, ns));
                         init.annotations = annotations;
                         return make_function(f, m.code, init);
                     });
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));

    f.line(1);  // import hostlib
    CHECK(define(f, K::hostlib, import_name(f, k(K::hostlib_module), Py_None, shared(S::zero))));
    f.line(2);  // import hosttypes
    CHECK(define(f, K::hosttypes, import_name(f, k(K::hosttypes_module), Py_None, shared(S::zero))));
    f.line(3);  // from .host import SourceObject
    CHECK(import_names(f, k(K::host_source), k(K::source_names), shared(S::one), {K::SourceObject}));
    f.line(4);  // from .host import normalize
    CHECK(import_names(f, k(K::host_normalize), k(K::normalize_names), k(K::relative), {K::normalize}));
    f.line(5);  // from .viburnum import handle_errors, report_error
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::relative), {K::handle_errors, K::report_error}));
    f.line(6);  // from .ulmo import SourceUnavailableError, LookupFailedError, LookupRefusedError, SourceConfigError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::relative),
                       {K::SourceUnavailableError, K::LookupFailedError, K::LookupRefusedError,
                        K::SourceConfigError}));

    f.line(8);  // class SourceLookup(hostlib.ServiceBase):
    Ref host = TRY(load_global(f, K::hostlib));
    Ref base = TRY(getattr(host, K::ServiceBase));
    Ref bases = TRY(tuple_of(base.get()));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::SourceLookup), bases, nullptr));
    CHECK(cls.standard_keys(k(K::SourceLookup)));
    PyObject* ns = cls.namespace_();
    Ref slots[1];
    CHECK(run_in_frame(f, codes::source_lookup, slots, [&](Frame& f) -> int {
        for (const Method& m : methods) CHECK(define_method(f, ns, m));
        return 0;
    }, ns));
    CHECK(define(f, K::SourceLookup, cls.create()));
    f.leave();
    return 0;
}

}  // namespace oak

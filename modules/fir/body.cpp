// Module fir: the module body.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace fir {

using namespace grove;

namespace {

// class Ensemble: its namespace filled in the module frame, then type()
// called directly; __init__ closes over the class cell, which gets the
// class once type() has made it.
int ensemble_class(Frame& f) {
    f.line(4);
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref cell = TRY(new_cell());
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(K::Ensemble)));

    Ref closure = TRY(tuple_of(cell.get()));
    Ref method = TRY(make_function(f, codes::init, {.closure = closure}));
    CHECK(PyDict_SetItem(ns, k(K::init), method));
    method = TRY(make_function(f, codes::start, {.defaults = k(K::start_defaults)}));
    CHECK(PyDict_SetItem(ns, k(K::start), method));
    method = TRY(make_function(f, codes::advance));
    CHECK(PyDict_SetItem(ns, k(K::advance), method));
    method = TRY(make_function(f, codes::close));
    CHECK(PyDict_SetItem(ns, k(K::close), method));
    PyObject* classmethod = TRY(builtin_only(f, K::classmethod));
    method = TRY(make_function(f, codes::make));
    method = TRY(call(classmethod, method.get()));
    CHECK(PyDict_SetItem(ns, k(K::make), method));
    method = TRY(make_function(f, codes::make_many));
    method = TRY(call(classmethod, method.get()));
    CHECK(PyDict_SetItem(ns, k(K::make_many), method));

    Ref cls = TRY(make_type(k(K::Ensemble), shared(S::empty_tuple), ns, keywords));
    PyCell_Set(cell, cls);
    return define(f, K::Ensemble, std::move(cls));
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(2);  // import hostlib
    Ref hostlib = TRY(import_name(f, k(K::hostlib_module), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::hostlib, hostlib));

    CHECK(ensemble_class(f));
    f.leave();
    return 0;
}

}  // namespace fir

// Module maple: the module body and class RequestClient, made by calling
// type directly.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace maple {

using namespace grove;

namespace {

// RequestClient = type("RequestClient", (), {"__module__": __name__,
//     "__qualname__": "RequestClient", <the five methods>})
int request_client_class(Frame& f) {
    f.line(6);
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(K::RequestClient)));
    // __init__'s default settings: one dict, made here, which every instance
    // set up without settings shares.
    Ref settings = TRY(Ref::steal(PyDict_New()));
    Ref defaults = TRY(tuple_of(settings.get()));
    Ref method = TRY(make_function(f, codes::init, {.defaults = defaults, .annotations = k(K::init_annotations)}));
    CHECK(PyDict_SetItem(ns, k(K::init), method));
    method = TRY(make_function(f, codes::ensure_started));
    CHECK(PyDict_SetItem(ns, k(K::ensure_started), method));
    method = TRY(make_function(f, codes::send_request, {.annotations = k(K::send_request_annotations)}));
    CHECK(PyDict_SetItem(ns, k(K::send_request), method));
    method = TRY(make_function(f, codes::quote, {.defaults = k(K::quote_defaults)}));
    CHECK(PyDict_SetItem(ns, k(K::quote), method));
    method = TRY(make_function(f, codes::price_range, {.defaults = k(K::price_range_defaults)}));
    CHECK(PyDict_SetItem(ns, k(K::price_range), method));
    return define(f, K::RequestClient, make_type(k(K::RequestClient), shared(S::empty_tuple), ns, nullptr));
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));
    f.line(3);  // from .host import normalize
    CHECK(import_names(f, k(K::host_normalize), k(K::normalize_names), k(K::relative), {K::normalize}));
    f.line(4);  // from .host import ServiceClient
    CHECK(import_names(f, k(K::host_client), k(K::client_names), k(K::relative_2), {K::ServiceClient}));
    CHECK(request_client_class(f));
    f.leave();
    return 0;
}

}  // namespace maple

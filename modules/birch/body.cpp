// Module birch: the module body.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace birch {

using namespace grove;

namespace {

// try:                               <- try_line
//     <import>                       <- try_line + 1
//     <flag>: bool = True            <- try_line + 2
// except ImportError:                <- try_line + 3
//     <flag> = False                 <- try_line + 4
template <typename Import>
int optional_module(Frame& f, int try_line, int flag, Import&& import) {
    f.line(try_line);
    return try_except(f, [&]() -> int {
        f.line(try_line + 1);
        CHECK(import());
        f.line(try_line + 2);
        CHECK(store_global(f, flag, Py_True));
        Ref annotations = TRY(load_global(f, K::annotations_key));
        CHECK(PyObject_SetItem(annotations, k(flag), k(K::flag_annotation)));
        return 0;
    }, PyExc_ImportError, [&](Handler&) -> int {
        f.line(try_line + 4);
        CHECK(store_global(f, flag, Py_False));
        return 0;
    });
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    Ref annotations = TRY(Ref::steal(PyDict_New()));
    CHECK(store_global(f, K::annotations_key, annotations));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(11);  // import threading
    Ref threading = TRY(import_name(f, k(K::threading), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::threading, threading));
    f.line(12);  // from typing import Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Optional}));

    // import hostmetrics
    CHECK(optional_module(f, 14, K::HAS_METRICS, [&]() -> int {
        Ref module = TRY(import_name(f, k(K::hostmetrics), Py_None, shared(S::zero)));
        return store_global(f, K::hostmetrics, module);
    }));
    // from hosttracing import Tracer
    CHECK(optional_module(f, 20, K::HAS_TRACING, [&]() -> int {
        return import_names(f, k(K::hosttracing), k(K::hosttracing_names), shared(S::zero), {K::Tracer});
    }));

    f.line(26);  // from .cedar import print_info
    CHECK(import_names(f, k(K::cedar), k(K::cedar_names), shared(S::one), {K::print_info}));
    f.line(27);  // from .spruce import HostSession
    CHECK(import_names(f, k(K::spruce), k(K::spruce_names), shared(S::one), {K::HostSession}));

    // _initialized = False
    CHECK(store_global(f, K::initialized, Py_False));
    // _outcome = True: what initialize() returns when the flag is set
    // without a run (a host that skips the set-up)
    CHECK(store_global(f, K::outcome, Py_True));
    f.line(31);  // _lock = threading.Lock()
    threading = TRY(load_global(f, K::threading));
    Ref lock = TRY(call_method(threading, K::Lock));
    CHECK(store_global(f, K::lock, lock));
    f.leave();

    CHECK(define(f, K::initialize, codes::initialize,
                 {.kwdefaults = k(K::initialize_kwdefaults), .annotations = k(K::initialize_annotations)}));
    // __all__ = ["initialize"]
    Ref exported = TRY(Ref::steal(PyList_New(0)));
    CHECK(PyList_Append(exported, k(K::initialize)));
    CHECK(store_global(f, K::all, exported));
    return 0;
}

}  // namespace birch

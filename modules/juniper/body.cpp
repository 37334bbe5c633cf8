// Module juniper: the module body.
#include "juniper.hpp"

#include "constants.hpp"

namespace juniper {

using namespace grove;

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));
    f.line(2);  // from typing import Any, Callable, Dict, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Callable, K::Dict, K::Optional}));
    f.line(3);  // import copy as _copy
    Ref copy = TRY(import_name(f, k(K::copy_import), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::copy_module, copy));
    f.line(4);  // import asyncio
    Ref asyncio = TRY(import_name(f, k(K::asyncio), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::asyncio, asyncio));
    f.line(5);  // from .settings import WORKER_COUNT
    CHECK(import_names(f, k(K::settings_module), k(K::settings_fromlist), shared(S::one), {K::WORKER_COUNT}));
    f.line(8);  // from .cedar import print_info, print_warning
    CHECK(import_names(f, k(K::cedar), k(K::cedar_fromlist), k(K::level), {K::print_info, K::print_warning}));
    f.line(9);  // from .viburnum import handle_errors
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_fromlist), k(K::level), {K::handle_errors}));
    f.line(10);  // from .ulmo import GroveError, classify_error, PackageError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_fromlist), k(K::level),
                       {K::GroveError, K::classify_error, K::PackageError}));
    f.leave();

    // The flags and saved values, as install() and restore() leave them.
    const std::pair<int, PyObject*> state[] = {
        {K::installed, Py_False},         {K::plugin_saved, Py_None},   {K::worker_saved, Py_None},
        {K::loader_saved, Py_None},       {K::plugin_hooks_installed, Py_False},
        {K::worker_hooks_installed, Py_False}, {K::loader_hooks_installed, Py_False},
        {K::plugin_replaced, Py_None},    {K::worker_replaced, Py_None}, {K::loader_replaced, Py_None},
    };
    for (const auto& [name, value] : state) CHECK(store_global(f, name, value));
    // _install_lock = threading.RLock(); _pending_tasks = set()
    CHECK(define(f, K::install_lock, call_method(hard_import("threading"), K::RLock)));
    CHECK(define(f, K::pending_tasks, Ref::steal(PySet_New(nullptr))));

    CHECK(define(f, K::install_plugin_hooks, codes::install_plugin_hooks));
    CHECK(define(f, K::install_worker_hooks, codes::install_worker_hooks));
    CHECK(define(f, K::install_loader_hooks, codes::install_loader_hooks,
                 {.annotations = k(K::install_annotations)}));
    CHECK(define(f, K::install, codes::install, {.annotations = k(K::install_annotations)}));
    return define(f, K::restore, codes::restore);
}

}  // namespace juniper

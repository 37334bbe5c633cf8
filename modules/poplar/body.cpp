// Module poplar: the module body.
#include <grove/grove.hpp>

#include "constants.hpp"

#include <span>

namespace poplar {

using namespace grove;

namespace {

// A method that its class body decorates with handle_errors(...):
//
//     @handle_errors(error_factory=<factory>[, report=True])   <- line - 1
//     def <key>(...):                                           <- line
struct Decorated {
    int line;
    int key;
    int code;
    int factory;  // global: the error_factory value
    bool report;
    int defaults;
    int annotations;
};

const Decorated pool_methods[] = {
    {28, K::init, codes::pool_init, K::PoolError, false, -1, K::pool_init_annotations},
    {61, K::distribute, codes::distribute, K::PoolError, false, -1, K::none_annotations},
    {83, K::select, codes::select, K::PoolError, false, -1, K::select_annotations},
    {111, K::close, codes::close, K::PoolReleaseError, false, K::close_defaults, K::close_annotations},
};

const Decorated user_methods[] = {
    {167, K::init, codes::user_init, K::PoolError, false, -1, K::user_init_annotations},
    {174, K::make, codes::make, K::PoolError, true, K::make_defaults, K::make_annotations},
};

PyObject* constant_or_null(int index) { return index < 0 ? nullptr : k(index); }

// The class body, in its own frame: each method made, decorated and stored.
int decorate_methods(Frame& f, PyObject* ns, std::span<const Decorated> methods) {
    for (const Decorated& m : methods) {
        f.line(m.line - 1);  // @handle_errors(error_factory=..., report=True)
        Ref handle_errors = TRY(load_global(f, K::handle_errors));
        Ref factory = TRY(load_global(f, m.factory));
        Ref decorator = m.report ? TRY(call_kw(handle_errors, K::make_keywords, factory.get(), Py_True))
                                 : TRY(call_kw(handle_errors, K::factory_keywords, factory.get()));
        Ref function = TRY(make_function(f, m.code, {.defaults = constant_or_null(m.defaults),
                                                     .annotations = k(m.annotations)}));
        Ref method = TRY(call(decorator, function.get()));
        f.line(m.line);
        CHECK(PyObject_SetItem(ns, k(m.key), method));
    }
    return 0;
}

// class <name>: the namespace begun with __module__ and __qualname__, the
// decorated methods stored by the class body's frame, the undecorated ones
// after it, then type() called directly at the class line.
template <typename Undecorated>
int slot_class(Frame& f, int line, int name, int body_code, std::span<const Decorated> methods,
               Undecorated&& undecorated) {
    f.line(line);
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, k(K::module_key), module_name));
    CHECK(PyDict_SetItem(ns, k(K::qualname_key), k(name)));
    Ref slots[1] = {ns.copy()};
    CHECK(run_in_frame(f, body_code, slots, [&](Frame& f) { return decorate_methods(f, ns, methods); }, ns));
    CHECK(undecorated(ns.get()));
    return define(f, name, make_type(k(name), shared(S::empty_tuple), ns, keywords));
}

int store_method(Frame& f, PyObject* ns, int key, int code, const FunctionInit& init = {}) {
    Ref method = TRY(make_function(f, code, init));
    CHECK(PyDict_SetItem(ns, k(key), method));
    return 0;
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(3);  // from typing import Any, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Optional}));

    f.line(5);  // from .host import make_group
    CHECK(import_names(f, k(K::group_module), k(K::group_names), shared(S::one), {K::make_group}));
    f.line(6);  // from .host import make_slot_object
    CHECK(import_names(f, k(K::slot_object_module), k(K::slot_object_names), shared(S::one), {K::make_slot_object}));

    int line = 7;  // import atexit / import threading / import weakref
    for (int name : {K::atexit, K::threading, K::weakref}) {
        f.line(line++);
        Ref module = TRY(import_name(f, k(name), Py_None, shared(S::zero)));
        CHECK(store_global(f, name, module));
    }

    f.line(11);  // from .viburnum import handle_errors
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::sibling_level), {K::handle_errors}));
    f.line(12);  // from .ulmo import PoolError, PoolReleaseError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::sibling_level), {K::PoolError, K::PoolReleaseError}));

    // class SlotPool:
    CHECK(slot_class(f, 17, K::SlotPool, codes::pool_body, pool_methods,
                     [&](PyObject* ns) -> int {
                         CHECK(store_method(f, ns, K::enter, codes::pool_enter));
                         return store_method(f, ns, K::exit, codes::pool_exit, {.annotations = k(K::exit_annotations)});
                     }));

    f.line(157);  // atexit.register(_release_current), keeping no reference of its own
    Ref atexit = TRY(load_global(f, K::atexit));
    Ref release_current = TRY(make_function(f, codes::release_current));
    Ref registered = TRY(call_method(atexit, K::register_name, release_current.get()));

    // class SlotUser:
    CHECK(slot_class(f, 163, K::SlotUser, codes::user_body, user_methods,
                     [&](PyObject* ns) -> int {
                         return store_method(f, ns, K::disable, codes::disable,
                                             {.annotations = k(K::none_annotations)});
                     }));
    f.leave();
    return 0;
}

}  // namespace poplar

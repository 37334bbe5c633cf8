// Module elm: the module body, its probes and the class statement.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace elm {

using namespace grove;

namespace {

// HAS_WATCHERS = importlib.util.find_spec(<name>) is not None, with a
// ModuleNotFoundError counting as False.  Other exceptions fail the import.
int probe(Frame& f, int line, int argument) {
    return try_except(f, [&]() -> int {
        f.line(line);
        Ref importlib = TRY(load_global(f, K::importlib));
        Ref util = TRY(getattr(importlib, K::util));
        Ref spec = TRY(call_method_tuple(util, K::find_spec, k(argument)));
        CHECK(store_global(f, K::HAS_WATCHERS, spec.get() != Py_None ? Py_True : Py_False));
        return 0;
    }, PyExc_ModuleNotFoundError, [&](Handler&) -> int {
        return store_global(f, K::HAS_WATCHERS, Py_False);
    });
}

// @handle_errors(error_factory=RegistryError) at `line`, applied to a new
// function of code table entry `code_index`.
Ref decorated(Frame& f, int line, int code_index, int annotations) {
    f.line(line);
    Ref factory = TRY(load_global(f, K::handle_errors));
    Ref error_class = TRY(load_global(f, K::RegistryError));
    Ref decorator = TRY(call_kw(factory, K::decorator_keywords, error_class.get()));
    Ref function = TRY(make_function(f, code_index, {.annotations = k(annotations)}));
    return TRY(call(decorator, function.get()));
}

// property(<getter>)
Ref property(Frame& f, int code_index) {
    Ref getter = TRY(make_function(f, code_index));
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter));
}

// class EntryRegistry: its namespace gets the module and qualified-name
// keys and four methods; then, in the class body's frame, the two
// properties, close and the two decorated fills.
int registry_class(Frame& f) {
    f.line(35);
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyDict_SetItem(ns, shared(S::dunder_module), module_name));
    CHECK(PyDict_SetItem(ns, shared(S::dunder_qualname), k(K::EntryRegistry)));
    const struct {
        int name;
        int code;
        FunctionInit init;
    } plain[] = {
        {K::init, codes::registry_init, {}},
        {K::exit, codes::registry_exit, {}},
        {K::query, codes::query, {.annotations = k(K::query_annotations)}},
        {K::configure, codes::configure, {.defaults = k(K::none_default), .annotations = k(K::configure_annotations)}},
    };
    for (const auto& method : plain) {
        Ref function = TRY(make_function(f, method.code, method.init));
        CHECK(PyDict_SetItem(ns, k(method.name), function));
    }
    CHECK(run_in_frame(f, codes::registry_class, nullptr, [&](Frame& f) -> int {
        f.line(82);  // @property
        Ref config = TRY(property(f, codes::config_getter));
        f.line(83);  // def config(self):
        CHECK(PyDict_SetItem(ns, k(K::config), config));
        f.line(86);  // @property
        Ref metadata = TRY(property(f, codes::metadata_getter));
        f.line(87);  // def metadata(self):
        CHECK(PyDict_SetItem(ns, k(K::metadata), metadata));
        f.line(90);  // def close(self, names=None):
        Ref close = TRY(make_function(f, codes::close,
                                      {.defaults = k(K::none_default), .annotations = k(K::close_annotations)}));
        CHECK(PyDict_SetItem(ns, k(K::close), close));
        Ref create = TRY(decorated(f, 110, codes::create, K::create_annotations));
        f.line(111);  // def create(self, entries, **options):
        CHECK(PyDict_SetItem(ns, k(K::create), create));
        Ref create_pair = TRY(decorated(f, 188, codes::create_pair, K::create_pair_annotations));
        f.line(189);  // def create_pair(self, entries, companions, **options):
        CHECK(PyDict_SetItem(ns, k(K::create_pair), create_pair));
        return 0;
    }, ns));
    f.line(35);
    return define(f, K::EntryRegistry, make_type(k(K::EntryRegistry), shared(S::empty_tuple), ns, keywords));
}

// `from .<module> import <name>` at the level of the sibling imports.
int import_sibling(Frame& f, int line, int module, int fromlist, PyObject* level, int name) {
    f.line(line);
    return import_names(f, k(module), k(fromlist), level, {name});
}

}  // namespace

int body(Frame& f) {
    // __cached__ is bound before line 1, then again by the prologue.
    if (store_global(f, K::cached, Py_None) < 0) return -1;
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));
    CHECK(store_global(f, K::functools, hard_import("functools")));

    f.line(4);  // from typing import Any, Dict, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Dict, K::Optional}));
    f.line(5);  // from logging import getLogger
    CHECK(import_names(f, k(K::logging), k(K::logging_names), shared(S::zero), {K::getLogger}));
    f.line(6);  // import importlib.util
    CHECK(define(f, K::importlib, import_name(f, k(K::importlib_util), Py_None, shared(S::zero))));
    f.line(7);  // import hostlib
    CHECK(define(f, K::hostlib, import_name(f, k(K::hostlib_module), Py_None, shared(S::zero))));
    {
        f.line(8);  // from hostlib import errors as host_errors
        Ref hostlib = TRY(import_name(f, k(K::hostlib_module), k(K::hostlib_names), shared(S::zero)));
        CHECK(define(f, K::host_errors, import_from(hostlib, k(K::errors))));
    }
    CHECK(import_sibling(f, 9, K::host_for_provider, K::provider_names, shared(S::one), K::SecondaryProvider));
    CHECK(import_sibling(f, 10, K::host_for_summary, K::summary_names, k(K::sibling_level), K::summarize));
    CHECK(import_sibling(f, 11, K::viburnum, K::viburnum_names, k(K::sibling_level), K::handle_errors));
    CHECK(import_sibling(f, 12, K::ulmo, K::ulmo_names, k(K::sibling_level), K::RegistryError));

    f.line(14);  // try: HAS_WATCHERS = importlib.util.find_spec("hostlib") is not None
    CHECK(probe(f, 16, K::hostlib_probe));
    f.line(20);  // if HAS_WATCHERS:
    Ref available = TRY(load_global(f, K::HAS_WATCHERS));
    if (TRUTH(PyObject_IsTrue(available))) {
        f.line(21);  // try: HAS_WATCHERS = importlib.util.find_spec("hostlib.watchers") is not None
        CHECK(probe(f, 22, K::watchers_probe));
    }

    f.line(29);  // def create_with_options(value, options):
    CHECK(define(f, K::create_with_options, codes::create_with_options, {.annotations = k(K::forward_annotations)}));

    CHECK(registry_class(f));
    f.leave();
    return 0;
}

}  // namespace elm

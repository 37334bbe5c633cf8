// Module dogwood: the module body and its five class statements.
#include <grove/grove.hpp>

#include "constants.hpp"

#include <span>

namespace dogwood {

using namespace grove;

namespace {

// A function of a class namespace: the key it is stored under, its code
// and the constants its function object gets (-1: none).
struct Method {
    int key;
    int code_index;
    int annotations = -1;
    int kwdefaults = -1;
    int defaults = -1;
};

PyObject* constant_or_null(int index) { return index < 0 ? nullptr : k(index); }

int store_methods(const Frame& f, PyObject* ns, std::span<const Method> methods) {
    for (const Method& m : methods) {
        Ref function = make_function(f, m.code_index,
                                     {.defaults = constant_or_null(m.defaults),
                                      .kwdefaults = constant_or_null(m.kwdefaults),
                                      .annotations = constant_or_null(m.annotations)});
        if (!function || PyDict_SetItem(ns, k(m.key), function) < 0) return -1;
    }
    return 0;
}

// @property over a new function of `code_index`, stored under `key`.
int store_property(const Frame& f, PyObject* ns, int key, int code_index, int annotations) {
    Ref getter = make_function(f, code_index, {.annotations = k(annotations)});
    if (!getter) return -1;
    Ref property = call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get());
    return property ? PyDict_SetItem(ns, k(key), property) : -1;
}

// A namespace for a class made by calling type(): the module's name and
// the class's qualified name first.
Ref class_namespace(const Frame& f, int name) {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return {};
    Ref module_name = load_global(f, K::dunder_name);
    if (!module_name || PyDict_SetItem(ns, shared(S::dunder_module), module_name) < 0 ||
        PyDict_SetItem(ns, shared(S::dunder_qualname), k(name)) < 0)
        return {};
    return ns;
}

// The class body's frame, entered only for the steps of the body that
// carry its lines.
template <typename Steps>
int in_class_frame(Frame& f, int code_index, PyObject* ns, Steps&& steps) {
    Ref slots[1] = {Ref::borrow(ns)};
    return run_in_frame(f, code_index, slots, steps, ns);
}

// @runtime_checkable
// class AsyncHandle(Protocol):
//     async def invoke(self, *args, **kwargs) -> None: ...
//     async def finish(self) -> Any: ...
//     @property
//     def is_closed(self) -> bool: ...
int async_handle_class(Frame& f) {
    f.line(34);
    Ref protocol = TRY(load_global(f, K::Protocol));
    Ref bases = TRY(tuple_of(protocol.get()));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::AsyncHandle), bases, nullptr));
    f.line(33);
    Ref decorator = TRY(load_global(f, K::runtime_checkable));
    CHECK(cls.standard_keys(k(K::AsyncHandle)));
    PyObject* ns = cls.namespace_();
    CHECK(in_class_frame(f, codes::async_handle, ns, [&](Frame& f) -> int {
        f.line(35);
        Ref invoke = TRY(make_function(f, codes::handle_invoke, {.annotations = k(K::none_annotations)}));
        CHECK(PyObject_SetItem(ns, k(K::invoke), invoke));
        f.line(36);
        Ref finish = TRY(make_function(f, codes::handle_finish, {.annotations = k(K::any_annotations)}));
        CHECK(PyObject_SetItem(ns, k(K::finish), finish));
        f.line(37);  // @property, as the namespace holds it or else the builtin
        Ref property = TRY(load_class_builtin(f, ns, K::property));
        Ref getter = TRY(make_function(f, codes::handle_is_closed, {.annotations = k(K::bool_annotations)}));
        Ref is_closed = TRY(call(property, getter.get()));
        CHECK(PyObject_SetItem(ns, k(K::is_closed), is_closed));
        return 0;
    }));
    f.line(34);
    Ref created = TRY(cls.create());
    f.line(33);
    return define(f, K::AsyncHandle, call(decorator, created.get()));
}

// class FirstKindAdapter: / class SecondKindAdapter:
struct Adapter {
    int line, name, body_code, property_line;
    Method before[3];  // __init__, invoke, finish
    int is_closed_code;
    Method after;  // __getattr__
};

const Adapter adapters[] = {
    {41, K::FirstKindAdapter, codes::first_kind, 53,
     {{K::init, codes::first_init, K::first_init_annotations},
      {K::invoke, codes::first_invoke},
      {K::finish, codes::first_finish}},
     codes::first_is_closed, {K::getattr, codes::first_getattr}},
    {61, K::SecondKindAdapter, codes::second_kind, 73,
     {{K::init, codes::second_init, K::second_init_annotations},
      {K::invoke, codes::second_invoke},
      {K::finish, codes::second_finish}},
     codes::second_is_closed, {K::getattr, codes::second_getattr}},
};

int adapter_class(Frame& f, const Adapter& a) {
    f.line(a.line);
    Ref ns = TRY(class_namespace(f, a.name));
    CHECK(store_methods(f, ns, a.before));
    CHECK(in_class_frame(f, a.body_code, ns, [&](Frame& f) -> int {
        f.line(a.property_line);
        CHECK(store_property(f, ns, K::is_closed, a.is_closed_code, K::bool_annotations));
        return 0;
    }));
    CHECK(store_methods(f, ns, {&a.after, 1}));
    f.line(a.line);
    return define(f, a.name, make_type(k(a.name), shared(S::empty_tuple), ns, nullptr));
}

// The annotated fields of BackoffPolicy: name = default, then
// __annotations__[name] = annotation.
struct Field {
    int line, name, value, annotation;
};

const Field policy_fields[] = {
    {113, K::max_attempts, K::max_attempts_default, K::int_annotation},
    {114, K::base_delay, K::base_delay_default, K::float_annotation},
    {115, K::max_delay, K::max_delay_default, K::float_annotation},
    {116, K::jitter, K::jitter_default, K::float_annotation},
    {117, K::timeout, -1, K::timeout_annotation},  // = None
};

// @record_class
// class BackoffPolicy:
int backoff_policy_class(Frame& f) {
    f.line(110);
    Ref decorator = TRY(load_global(f, K::record_class));
    Ref ns = TRY(class_namespace(f, K::BackoffPolicy));
    Ref annotations = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(ns, k(K::annotations_key), annotations));
    annotations.reset();
    CHECK(in_class_frame(f, codes::backoff_policy, ns, [&](Frame& f) -> int {
        for (const Field& field : policy_fields) {
            f.line(field.line);
            CHECK(PyDict_SetItem(ns, k(field.name), field.value < 0 ? Py_None : k(field.value)));
            Ref fields = TRY(load_class_name(f, ns, K::annotations_key));
            CHECK(PyObject_SetItem(fields, k(field.name), k(field.annotation)));
        }
        const Method methods[] = {
            {K::jittered_delay, codes::jittered_delay, K::delay_annotations},
            {K::capped_delay, codes::capped_delay, K::delay_annotations},
        };
        f.line(122);
        CHECK(store_methods(f, ns, methods));
        f.line(138);
        CHECK(store_property(f, ns, K::delay_schedule, codes::delay_schedule, K::float_annotations));
        return 0;
    }));
    f.line(111);
    Ref cls = TRY(make_type(k(K::BackoffPolicy), shared(S::empty_tuple), ns, nullptr));
    f.line(110);
    return define(f, K::BackoffPolicy, call(decorator, cls.get()));
}

// class HandleSession:
int handle_session_class(Frame& f) {
    f.line(156);
    Ref ns = TRY(class_namespace(f, K::HandleSession));
    const Method init = {K::init, codes::session_init, K::session_init_annotations, K::session_kwdefaults};
    CHECK(store_methods(f, ns, {&init, 1}));
    CHECK(in_class_frame(f, codes::handle_session, ns, [&](Frame& f) -> int {
        f.line(201);
        CHECK(store_property(f, ns, K::is_closed, codes::session_is_closed, K::bool_annotations));
        return 0;
    }));
    const Method methods[] = {
        {K::open_if_absent, codes::open_if_absent, K::none_annotations},
        {K::close, codes::close, K::none_annotations},
        {K::report_event, codes::report_event, K::report_annotations, K::report_kwdefaults, K::report_defaults},
        {K::run_in_handle, codes::run_in_handle, K::run_in_handle_annotations},
        {K::invoke, codes::invoke, K::invoke_annotations},
        {K::finish, codes::finish, K::finish_annotations, K::finish_kwdefaults},
        {K::call_with_retry, codes::call_with_retry, K::call_with_retry_annotations},
        {K::ensure_handle, codes::ensure_handle, K::none_annotations},
        {K::open_handle, codes::open_handle, K::open_annotations, K::open_kwdefaults},
        {K::handle_failure, codes::handle_failure, K::failure_annotations},
    };
    CHECK(store_methods(f, ns, methods));
    f.line(156);
    return define(f, K::HandleSession, make_type(k(K::HandleSession), shared(S::empty_tuple), ns, nullptr));
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    int line = 22;  // import asyncio / import random
    for (int name : {K::asyncio, K::random}) {
        f.line(line++);
        Ref module = TRY(import_name(f, k(name), Py_None, shared(S::zero)));
        CHECK(store_global(f, name, module));
    }
    f.line(24);  // from dataclasses import dataclass
    CHECK(import_names(f, k(K::dataclasses), k(K::dataclasses_names), shared(S::zero), {K::dataclass}));
    f.line(25);  // from typing import Any, Awaitable, Callable, Optional, TypeVar, Protocol, runtime_checkable
    CHECK(bind_names(f, hard_import("typing"),
                     {K::Any, K::Awaitable, K::Callable, K::Optional, K::TypeVar, K::Protocol, K::runtime_checkable}));
    CHECK(store_global(f, K::sys, hard_import("sys")));
    f.line(27);  // from .host import open_reporter
    CHECK(import_names(f, k(K::reporter_module), k(K::reporter_names), shared(S::one), {K::open_reporter}));
    f.line(28);  // from .settings import RETRY_SETTINGS
    CHECK(import_names(f, k(K::settings_module), k(K::settings_names), shared(S::one), {K::RETRY_SETTINGS}));

    f.line(30);  // T = TypeVar("T")
    Ref type_var = TRY(load_global(f, K::TypeVar));
    CHECK(define(f, K::T, call(type_var, PyTuple_GET_ITEM(k(K::result_variable), 0))));
    f.line(31);  // H = TypeVar("H", bound="AsyncHandle")
    type_var = TRY(load_global(f, K::TypeVar));
    PyObject* handle_variable = k(K::handle_variable);
    CHECK(define(f, K::H, call_kw(type_var, K::bound_keyword, PyTuple_GET_ITEM(handle_variable, 0),
                                  PyTuple_GET_ITEM(handle_variable, 1))));

    CHECK(async_handle_class(f));
    for (const Adapter& a : adapters) CHECK(adapter_class(f, a));
    f.line(82);
    CHECK(define(f, K::adapt_handle, codes::adapt_handle, {.annotations = k(K::adapt_annotations)}));
    f.line(104);
    CHECK(define(f, K::record_class, codes::record_class));
    CHECK(backoff_policy_class(f));
    CHECK(handle_session_class(f));
    f.leave();
    return 0;
}

}  // namespace dogwood

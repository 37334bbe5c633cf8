// Module alder: the module body, the class statement of SealedRecord and
// the steps the source files share.
#include "alder.hpp"

namespace alder {

using namespace grove;

Ref inform(const Frame& f, int message) {
    Ref print = load_global(f, K::print_info);
    return print ? call_tuple(print, k(message)) : Ref();
}

namespace {

// class SealedRecord(dict): its body, in a frame of its own, stores
// __slots__ and the four methods; unseal goes through the namespace's own
// classmethod when it has one, else the builtin.
int sealed_record_class(Frame& f) {
    f.line(47);
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::SealedRecord), k(K::record_bases), nullptr));
    CHECK(cls.standard_keys(k(K::SealedRecord)));
    PyObject* ns = cls.namespace_();
    CHECK(class_body(f, cls, codes::sealed_record, {}, [&](Frame& f) -> int {
        f.line(48);  // __slots__ = ()
        CHECK(PyObject_SetItem(ns, k(K::dunder_slots), shared(S::empty_tuple)));
        const struct {
            int line, code, name, annotations;
        } methods[] = {
            {51, codes::masked_text, K::masked_text, -1},
            {57, codes::as_dict, K::as_dict, K::as_dict_annotations},
            {61, codes::seal, K::seal, K::str_return},
        };
        for (const auto& m : methods) {
            f.line(m.line);
            Ref method = TRY(make_function(f, m.code, {.annotations = m.annotations < 0 ? nullptr : k(m.annotations)}));
            CHECK(PyObject_SetItem(ns, k(m.name), method));
        }
        f.line(65);  // @classmethod
        Ref decorator = TRY(load_class_builtin(f, ns, K::classmethod));
        f.line(66);  // def unseal(cls, token):
        Ref unseal = TRY(make_function(f, codes::unseal, {.annotations = k(K::unseal_annotations)}));
        f.line(65);
        unseal = TRY(call(decorator, unseal.get()));
        f.line(66);
        CHECK(PyObject_SetItem(ns, k(K::unseal), unseal));
        return 0;
    }));
    return define(f, K::SealedRecord, cls.create());
}

// (None, {}): the defaults of make_full_status and issue_sealed, made with
// each function object, so that every call omitting the dictionary gets
// that same one.
Ref none_and_dict() {
    Ref dict = Ref::steal(PyDict_New());
    return dict ? tuple_of(Py_None, dict.get()) : Ref();
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(define(f, K::dunder_annotations, Ref::steal(PyDict_New())));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(2);  // import json, base64, secrets, itertools, hmac, hashlib
    for (int name : {K::json, K::base64, K::secrets, K::itertools, K::hmac, K::hashlib})
        CHECK(define(f, name, import_name(f, k(name), Py_None, shared(S::zero))));
    f.line(3);  // from typing import Any, Dict, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Dict, K::Optional}));
    f.line(4);  // import hostlib
    CHECK(define(f, K::hostlib, import_name(f, k(K::hostlib), Py_None, shared(S::zero))));

    struct FromImport {
        int line, module, fromlist;
        PyObject* level;
        int name;
    };
    const FromImport imports[] = {
        {5, K::hostlib_catalog, K::catalog_names, shared(S::zero), K::catalog},
        {6, K::hostlib_known_names, K::known_names_names, shared(S::zero), K::known_names},
        {7, K::hostlib_variants, K::variants_names, shared(S::zero), K::variants},
        {8, K::host_reserved, K::reserved_names, shared(S::one), K::RESERVED_NAMES},
        {9, K::host_context, K::context_names, shared(S::one), K::SEAL_CONTEXT},
        {10, K::host_naming, K::naming_names, shared(S::one), K::naming},
        {11, K::cedar, K::cedar_names, k(K::wrapper_level), K::print_info},
    };
    for (const FromImport& i : imports) {
        f.line(i.line);  // from <module> import <name>
        CHECK(import_names(f, k(i.module), k(i.fromlist), i.level, {i.name}));
    }
    // The wrapping state, bound without a line of its own.
    for (int name : {K::saved_start_session, K::saved_open_channel, K::session_token_saved, K::config_token_saved})
        CHECK(store_global(f, name, Py_None));
    CHECK(store_global(f, K::wrapping_active, Py_False));

    f.line(20);  // _seal_key: Optional[bytes] = None
    CHECK(store_global(f, K::seal_key, Py_None));
    Ref annotations = TRY(load_global(f, K::dunder_annotations));
    CHECK(PyObject_SetItem(annotations, k(K::seal_key), k(K::seal_key_annotation)));

    f.line(22);
    CHECK(define(f, K::set_module_value, codes::set_module_value,
                 {.defaults = k(K::none_default), .annotations = k(K::set_module_value_annotations)}));
    f.line(27);
    CHECK(define(f, K::xor_bytes, codes::xor_bytes, {.annotations = k(K::xor_bytes_annotations)}));
    f.line(31);
    CHECK(define(f, K::encode_sealed, codes::encode_sealed, {.annotations = k(K::encode_annotations)}));
    f.line(39);
    CHECK(define(f, K::decode_sealed, codes::decode_sealed, {.annotations = k(K::decode_annotations)}));

    CHECK(sealed_record_class(f));

    f.line(70);
    CHECK(define(f, K::make_status, codes::make_status));
    f.line(84);
    Ref defaults = TRY(none_and_dict());
    CHECK(define(f, K::make_full_status, codes::make_full_status,
                 {.defaults = defaults, .annotations = k(K::make_full_status_annotations)}));
    f.line(97);
    CHECK(define(f, K::check_sealed, codes::check_sealed, {.annotations = k(K::check_sealed_annotations)}));
    f.line(116);
    defaults = TRY(none_and_dict());
    CHECK(define(f, K::issue_sealed, codes::issue_sealed,
                 {.defaults = defaults, .annotations = k(K::issue_sealed_annotations)}));
    f.line(122);
    CHECK(define(f, K::register_qualified, codes::register_qualified,
                 {.annotations = k(K::register_qualified_annotations)}));
    f.line(130);
    Ref registry = TRY(Ref::steal(PyDict_New()));
    defaults = TRY(tuple_of(registry.get()));
    CHECK(define(f, K::resolve_registered_name, codes::resolve_registered_name,
                 {.defaults = defaults, .annotations = k(K::resolve_annotations)}));
    f.line(151);
    CHECK(define(f, K::fetch_triple, codes::fetch_triple));
    f.line(158);
    CHECK(define(f, K::advance_state, codes::advance_state, {.annotations = k(K::advance_state_annotations)}));

    f.line(171);  // import os, functools, re, copy, pathlib, importlib.util as util, importlib.metadata as metadata
    CHECK(store_global(f, K::os, hard_import("os")));
    CHECK(store_global(f, K::functools, hard_import("functools")));
    for (int name : {K::re, K::copy, K::pathlib})
        CHECK(define(f, name, import_name(f, k(name), Py_None, shared(S::zero))));
    Ref importlib = TRY(import_name(f, k(K::importlib_util), Py_None, shared(S::zero)));
    CHECK(define(f, K::util, import_from(importlib, k(K::util_name))));
    CHECK(store_global(f, K::metadata, hard_import("importlib.metadata")));
    f.line(172);  // import hostlib
    CHECK(define(f, K::variant, import_name(f, k(K::variant), Py_None, shared(S::zero))));
    f.leave();

    // After the module frame: nothing here fails but for want of memory.
    if (define(f, K::KNOWN_VARIANTS, Ref::steal(PySet_New(k(K::known_variants)))) < 0) return -1;
    const struct {
        int name, code, annotations;
    } functions[] = {
        {K::optional_module_present, codes::optional_module_present, K::bool_return},
        {K::detect_variant_name, codes::detect_variant_name, K::str_return},
        {K::mentions_variant, codes::mentions_variant, K::mentions_annotations},
        {K::gather_settings, codes::gather_settings, K::gather_annotations},
        {K::merge_settings, codes::merge_settings, K::merge_annotations},
        {K::wrap_targets, codes::wrap_targets, K::wrap_targets_annotations},
        {K::activate_wrapping, codes::activate_wrapping, K::activate_annotations},
        {K::deactivate_wrapping, codes::deactivate_wrapping, -1},
    };
    for (const auto& fn : functions) {
        FunctionInit init = {.annotations = fn.annotations < 0 ? nullptr : k(fn.annotations)};
        if (fn.name == K::merge_settings) init.defaults = k(K::none_default);
        if (define(f, fn.name, fn.code, init) < 0) return -1;
    }
    return 0;
}

}  // namespace alder

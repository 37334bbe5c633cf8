// Module yew: the module body and the class RowFormat.
#include "yew.hpp"

namespace yew {

namespace {

// @dataclass
// class RowFormat:
//     head: str = "chunk"
//     separator: str = "\x1f"
// Its body fills the namespace in a frame of its own; the class is made by
// calling type() directly, then decorated.
int row_format_class(Frame& f) {
    f.line(12);  // @dataclass
    Ref decorator = TRY(load_global(f, K::dataclass));
    f.line(13);  // class RowFormat:
    Ref ns = TRY(Ref::steal(PyDict_New()));
    CHECK(run_in_frame(f, codes::row_format, nullptr, [&](Frame& f) -> int {
        f.line(13);  // __module__ = __name__; __qualname__ = "RowFormat"; __annotations__ = {}
        Ref module_name = TRY(load_global(f, K::dunder_name));
        CHECK(PyDict_SetItem(ns, shared(S::dunder_module), module_name));
        CHECK(PyDict_SetItem(ns, shared(S::dunder_qualname), k(K::RowFormat)));
        Ref annotations = TRY(Ref::steal(PyDict_New()));
        CHECK(PyDict_SetItem(ns, k(K::annotations_key), annotations));
        const struct {
            int line, name, value;
        } fields[] = {{16, K::head, K::head_default}, {17, K::separator_name, K::separator_default}};
        for (const auto& field : fields) {
            f.line(field.line);  // <name>: str = <value>
            CHECK(PyDict_SetItem(ns, k(field.name), k(field.value)));
            annotations = TRY(load_class_name(f, ns, K::annotations_key));
            CHECK(PyObject_SetItem(annotations, k(field.name), k(K::str_annotation)));
        }
        return 0;
    }, ns));
    Ref cls = TRY(make_type(k(K::RowFormat), shared(S::empty_tuple), ns, nullptr));
    f.line(12);
    Ref decorated = TRY(call(decorator, cls.get()));
    f.line(13);
    return define(f, K::RowFormat, std::move(decorated));
}

// The module's functions in source order: def line, global, code, and the
// mapping whose copy is its annotations or keyword defaults.
struct Function {
    int line;
    int name;
    int code_index;
    FunctionInit init;
};

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(4);  // import base64, msgpack
    for (int name : {K::base64, K::msgpack})
        CHECK(define(f, name, import_name(f, k(name), Py_None, shared(S::zero))));
    f.line(5);  // import hosttypes
    CHECK(define(f, K::hosttypes, import_name(f, k(K::hosttypes_module), Py_None, shared(S::zero))));
    f.line(6);  // import lz4.frame
    CHECK(define(f, K::lz4, import_name(f, k(K::lz4_frame_module), Py_None, shared(S::zero))));
    f.line(7);  // from hosttypes import nodes
    CHECK(import_names(f, k(K::hosttypes_nodes_module), k(K::nodes_names), shared(S::zero), {K::nodes}));
    f.line(8);  // from typing import Any, Callable, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Callable, K::Optional}));
    f.line(9);  // from dataclasses import dataclass
    CHECK(import_names(f, k(K::dataclasses), k(K::dataclass_names), shared(S::zero), {K::dataclass}));
    f.line(10);  // import math
    CHECK(define(f, K::math, import_name(f, k(K::math), Py_None, shared(S::zero))));

    CHECK(row_format_class(f));

    const Function functions[] = {
        {20, K::to_tagged, codes::to_tagged, {.annotations = k(K::to_tagged_annotations)}},
        {31, K::from_tagged, codes::from_tagged, {}},
        {41, K::pack_default, codes::pack_default, {}},
        {48, K::unpack_ext, codes::unpack_ext, {}},
        {53, K::prepare, codes::prepare, {}},
        {73, K::restore, codes::restore, {}},
        {90, K::pack, codes::pack, {.annotations = k(K::pack_annotations)}},
        {93, K::unpack, codes::unpack, {.annotations = k(K::unpack_annotations)}},
        {99, K::chunk_rows, codes::chunk_rows, {.annotations = k(K::chunk_rows_annotations)}},
        {122, K::tokenize_floats, codes::tokenize_floats, {.annotations = k(K::tokenize_annotations)}},
        {154, K::untokenize_floats, codes::untokenize_floats, {}},
        {181, K::encode_tree, codes::encode_tree, {}},
        {210, K::decode_tree, codes::decode_tree, {}},
        {259, K::tree_to_plain, codes::tree_to_plain, {}},
        {262, K::plain_to_tree, codes::plain_to_tree, {}},
        {268, K::guarded, codes::guarded, {.kwdefaults = k(K::guarded_kwdefaults)}},
    };
    for (const Function& fn : functions) {
        f.line(fn.line);
        CHECK(define(f, fn.name, fn.code_index, fn.init));
    }
    f.leave();
    return 0;
}

}  // namespace yew

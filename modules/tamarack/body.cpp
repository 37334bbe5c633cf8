// Module tamarack: the module body and the class statement of
// MessageChannel.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace tamarack {

using namespace grove;

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(4);  // import json
    CHECK(define(f, K::json, import_name(f, k(K::json), Py_None, shared(S::zero))));
    f.line(5);  // from typing import Any, Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Optional}));
    f.line(6);  // from .host import Channel
    CHECK(import_names(f, k(K::host_module), k(K::host_names), shared(S::one), {K::Channel}));
    f.line(7);  // from .yew import chunk_rows, pack, unpack
    CHECK(import_names(f, k(K::yew_module), k(K::yew_names), shared(S::one), {K::chunk_rows, K::pack, K::unpack}));
    // SEPARATOR = "\x1f"; BYTES_SEPARATOR = b"\x1f"
    CHECK(store_global(f, K::SEPARATOR, k(K::separator_text)));
    CHECK(store_global(f, K::BYTES_SEPARATOR, k(K::separator_bytes)));

    f.line(13);  // class MessageChannel(Channel):
    Ref base = TRY(load_global(f, K::Channel));
    Ref bases = TRY(tuple_of(base.get()));
    base.reset();
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::MessageChannel), bases, nullptr));
    CHECK(cls.standard_keys(k(K::MessageChannel)));
    PyObject* ns = cls.namespace_();
    Ref slots[1] = {Ref::borrow(ns)};
    CHECK(run_in_frame(f, codes::message_channel, slots, [&](Frame& f) -> int {
        const struct {
            int line, key, code_index, annotations;
        } methods[] = {{17, K::send, codes::send, K::send_annotations},
                       {30, K::receive, codes::receive, K::receive_annotations}};
        for (const auto& m : methods) {
            f.line(m.line);  // async def <name>(...): ...
            Ref method = TRY(make_function(f, m.code_index, {.annotations = k(m.annotations)}));
            CHECK(PyObject_SetItem(ns, k(m.key), method));
        }
        return 0;
    }, ns));
    f.line(13);
    CHECK(define(f, K::MessageChannel, cls.create()));
    f.leave();
    return 0;
}

}  // namespace tamarack

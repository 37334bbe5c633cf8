// pack() and unpack(), the transport encoding of a nested value, and
// chunk_rows(), which cuts a packed text into separated rows.
#include "yew.hpp"

namespace yew {

namespace {

// lz4.frame.decompress(data), bounded: the data comes from a peer, so the
// output may not exceed max_unpacked bytes, and refusing takes no more
// memory than that.
//     decompressor = frame.LZ4FrameDecompressor()
//     restored = decompressor.decompress(data, max_length=max_unpacked + 1)
//     if len(restored) > max_unpacked: raise ValueError(...)
//     if not decompressor.eof: raise ValueError(...)
Ref decompress_bounded(PyObject* frame, PyObject* data) {
    Py_ssize_t most = PyLong_AsSsize_t(k(K::max_unpacked));
    Ref decompressor = call_method(frame, K::LZ4FrameDecompressor);
    if (!decompressor) return {};
    Ref limit = Ref::steal(PyLong_FromSsize_t(most + 1));
    if (!limit) return {};
    Ref restored = call_method_kw(decompressor, K::decompress, K::max_length_keyword, data, limit.get());
    if (!restored) return {};
    Py_ssize_t size = PyObject_Size(restored);
    if (size < 0) return {};
    if (size > most) {
        Ref message = fstring(K::too_large_text, k(K::max_unpacked), K::bytes_text);
        if (message) PyErr_SetObject(PyExc_ValueError, message);
        return {};
    }
    Ref eof = getattr(decompressor, K::eof);
    if (!eof) return {};
    int complete = PyObject_IsTrue(eof);
    if (complete < 0) return {};
    if (!complete) {
        PyErr_SetObject(PyExc_ValueError, k(K::incomplete_text));
        return {};
    }
    return restored;
}

}  // namespace

// def pack(value: Any) -> str:
PyObject* pack(Frame& f) {
    namespace slot = slots::pack;
    f.line(91);  // return base64.b64encode(lz4.frame.compress(msgpack.packb(prepare(value),
                 //     use_bin_type=True, default=pack_default))).decode("ascii")
    Ref encode = TRY(global_attribute(f, K::base64, {K::b64encode}));
    Ref compress = TRY(global_attribute(f, K::lz4, {K::frame, K::compress}));
    Ref packb = TRY(global_attribute(f, K::msgpack, {K::packb}));
    Ref prepare = TRY(load_global(f, K::prepare));
    Ref walked = TRY(call(prepare, f[slot::value].get()));
    Ref hook = TRY(load_global(f, K::pack_default));
    Ref serialised = TRY(call_kw(packb, K::packb_keywords, walked.get(), Py_True, hook.get()));
    walked.reset();
    Ref transformed = TRY(call(compress, serialised.get()));
    serialised.reset();
    Ref encoded = TRY(call(encode, transformed.get()));
    transformed.reset();
    return TRY(call_method(encoded, K::decode, PyTuple_GET_ITEM(k(K::ascii_args), 0))).release();
}

// def unpack(data: str | bytes) -> Any:
PyObject* unpack(Frame& f) {
    namespace slot = slots::unpack;
    Ref& data = f[slot::data];
    f.line(95);  // if isinstance(data, str):
    if (TRUTH(isinstance_str(data))) {
        f.line(96);  // data = data.encode("ascii")
        data = TRY(call_method(data, K::encode, PyTuple_GET_ITEM(k(K::ascii_args), 0)));
    }
    f.line(97);  // return restore(msgpack.unpackb(<bounded lz4.frame.decompress>(base64.b64decode(data)),
                 //     raw=False, strict_map_key=False, ext_hook=unpack_ext))
    Ref restore = TRY(load_global(f, K::restore));
    Ref unpackb = TRY(global_attribute(f, K::msgpack, {K::unpackb}));
    Ref frame = TRY(global_attribute(f, K::lz4, {K::frame}));
    Ref decoded;
    {
        Ref base64 = TRY(load_global(f, K::base64));
        decoded = TRY(call_method(base64, K::b64decode, data.get()));
    }
    Ref restored = TRY(decompress_bounded(frame, decoded));
    decoded.reset();
    Ref hook = TRY(load_global(f, K::unpack_ext));
    Ref deserialised = TRY(call_kw(unpackb, K::unpackb_keywords, restored.get(), Py_False, Py_False, hook.get()));
    restored.reset();
    return TRY(call(restore, deserialised.get())).release();
}

// def chunk_rows(sequence: str, label: str, head: Optional[str]) -> list[str]:
PyObject* chunk_rows(Frame& f) {
    namespace slot = slots::chunk_rows;
    PyObject* sequence = f[slot::sequence];
    PyObject* label = f[slot::label];
    Ref& size = f[slot::size];
    Ref& count = f[slot::count];
    Ref& head_text = f[slot::head_text];
    size = Ref::borrow(k(K::row_size));  // size = 1024
    f.line(113);  // count = (len(sequence) + size - 1) // size
    {
        Py_ssize_t length = PyObject_Size(sequence);
        if (length < 0) return f.fail();
        Ref total = TRY(Ref::steal(PyLong_FromSsize_t(length)));
        total = TRY(add(total, size));
        total = TRY(subtract(total, shared(S::one)));
        count = TRY(Ref::steal(PyNumber_FloorDivide(total, size)));
    }
    f.line(114);  // head_text = "chunk" if head is None else str(head)
    head_text = f[slot::head].get() == Py_None ? Ref::borrow(k(K::default_head)) : TRY(str(f[slot::head]));
    // A separator inside the head or the label would shift the fields of
    // every row, so the rows could not be read back.
    f.line(115);  // if "\x1f" in head_text or "\x1f" in format(label, ""): raise ValueError(...)
    bool inside = TRUTH(PySequence_Contains(head_text, k(K::separator)));
    if (!inside) {
        Ref label_text = TRY(format(label, k(K::empty)));
        inside = TRUTH(PySequence_Contains(label_text, k(K::separator)));
    }
    if (inside) {
        PyErr_SetObject(PyExc_ValueError, k(K::separator_in_row_text));
        return f.fail();
    }
    f.line(116);  // return [f"{head_text}\x1f{i}\x1f{count}\x1f{label}\x1f{sequence[i * size:(i + 1) * size]}"
                  //         for i in range(count)]
    Py_ssize_t rows = PyLong_AsSsize_t(count);
    if (rows < 0 && PyErr_Occurred()) return f.fail();
    Ref result = TRY(Ref::steal(PyList_New(0)));
    for (Py_ssize_t n = 0; n < rows; ++n) {
        Ref i = TRY(Ref::steal(PyLong_FromSsize_t(n)));
        Ref fields = TRY(fstring(head_text, K::separator, i, K::separator, count, K::separator, label, K::separator));
        Ref start = TRY(Ref::steal(PyNumber_Multiply(i, size)));
        Ref next_index = TRY(add(i, shared(S::one)));
        Ref stop = TRY(Ref::steal(PyNumber_Multiply(next_index, size)));
        Ref bounds = TRY(Ref::steal(PySlice_New(start, stop, nullptr)));
        Ref piece = TRY(Ref::steal(PyObject_GetItem(sequence, bounds)));
        Ref row = TRY(fstring(fields, piece));
        CHECK(PyList_Append(result, row));
        CHECK(f.tick());
    }
    return result.release();
}

}  // namespace yew

// pack() and unpack(), the transport encoding of a nested value, and
// chunk_rows(), which cuts a packed text into separated rows.
#include <algorithm>
#include <cstdint>

#include "yew.hpp"

namespace yew {

namespace {

// unpack() reads what a peer sent, so what a text may cost is bounded:
// its length (max_packed: a copy is made of a str, and base64 decodes it),
// the decompressed bytes (max_unpacked) and the memory that unpackb and
// restore would take for the values (max_built, estimated from the data
// before anything is built).  With a str of max_packed characters held as
// bytes (85 MiB), unpack takes at most about 85 + 64 + 72 MiB while it
// decompresses (the text's bytes, the compressed and the decompressed
// bytes) and 85 + 72 + 80 MiB while it builds.

Ref refused(int message) {
    PyErr_SetObject(PyExc_ValueError, k(message));
    return {};
}

// The length of a packed text (str or bytes-like): refused past max_packed
// before it is copied or decoded.  What is neither is left to base64.
int check_packed_length(PyObject* data) {
    Py_ssize_t length = 0;
    if (PyUnicode_Check(data)) {
        length = PyUnicode_GET_LENGTH(data);
    } else if (PyObject_CheckBuffer(data)) {
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return -1;
        length = view.len;
        PyBuffer_Release(&view);
    }
    if (length <= PyLong_AsSsize_t(k(K::max_packed))) return 0;
    refused(K::too_long_text);
    return -1;
}

// lz4.frame.decompress(data), bounded: the output may not exceed
// max_unpacked bytes, and refusing takes no more memory than that.  The
// input goes in and the output comes out in pieces of at most a MiB (the
// output gathered in a bytearray): in one call the library would hold the
// output twice, and keep a copy of the input it has not used yet.
//     decompressor = frame.LZ4FrameDecompressor()
//     for part in <data in pieces, or data whole when small or no bytes>:
//         restored += decompressor.decompress(part, max_length=<a piece, one byte past the bound at most>)
//         while not decompressor.eof and not decompressor.needs_input:   # more output waits
//             restored += decompressor.decompress(b"", max_length=...)
//         if decompressor.eof: return restored
//     raise ValueError(...)   # the frame ends early
// (each time the output passes max_unpacked: raise ValueError(...))
Ref decompress_bounded(Frame& f, PyObject* frame, PyObject* data) {
    constexpr Py_ssize_t piece_size = 1 << 20;
    const Py_ssize_t most = PyLong_AsSsize_t(k(K::max_unpacked));
    Ref decompressor = call_method(frame, K::LZ4FrameDecompressor);
    if (!decompressor) return {};
    Ref restored;  // the first piece as it came, then a bytearray of them all
    Py_ssize_t size = 0;
    // One call with `input`, its output added: its length, or -1.
    auto take = [&](PyObject* input) -> Py_ssize_t {
        Ref limit = Ref::steal(PyLong_FromSsize_t(std::min(piece_size, most + 1 - size)));
        if (!limit) return -1;
        Ref piece = call_method_kw(decompressor, K::decompress, K::max_length_keyword, input, limit.get());
        if (!piece) return -1;
        Py_ssize_t length = PyObject_Size(piece);
        if (length < 0) return -1;
        if (!restored) {
            restored = std::move(piece);
        } else if (length > 0) {
            if (!PyByteArray_CheckExact(restored.get())) {
                restored = Ref::steal(PyByteArray_FromObject(restored));
                if (!restored) return -1;
            }
            if (!Ref::steal(PySequence_InPlaceConcat(restored, piece))) return -1;
        }
        size += length;
        if (size > most) {
            Ref message = fstring(K::too_large_text, k(K::max_unpacked), K::bytes_text);
            if (message) PyErr_SetObject(PyExc_ValueError, message);
            return -1;
        }
        return length;
    };
    // decompressor.<flag>, as a truth: 1, 0, or -1 on failure.
    auto flag = [&](int name) {
        Ref value = getattr(decompressor, name);
        return value ? PyObject_IsTrue(value) : -1;
    };
    const Py_ssize_t total = PyBytes_CheckExact(data) ? PyBytes_GET_SIZE(data) : 0;
    Ref view;
    if (total > piece_size) {
        view = Ref::steal(PyMemoryView_FromObject(data));
        if (!view) return {};
    }
    for (Py_ssize_t offset = 0;;) {
        Ref part = view ? Ref::steal(PySequence_GetSlice(view, offset, offset + piece_size)) : Ref::borrow(data);
        if (!part) return {};
        offset = view ? offset + piece_size : total;
        if (take(part) < 0) return {};
        for (;;) {
            int ended = flag(K::eof);
            if (ended < 0) return {};
            if (ended) return restored;
            int waiting = flag(K::needs_input);
            if (waiting < 0) return {};
            if (waiting) break;
            if (f.tick() < 0) return {};
            Py_ssize_t length = take(k(K::empty_bytes));
            if (length < 0) return {};
            if (length == 0) break;  // no headway without more input
        }
        if (offset >= total) return refused(K::incomplete_text);
        if (f.tick() < 0) return {};
    }
}

// What unpackb and then restore build of a msgpack value, in bytes of
// memory, bounded from above by kind (measured for CPython 3.11): the
// object, its place in the list or dict that holds it, and restore's copy
// of each list and dict.  Ints from 0 to 127, None and the booleans are
// shared objects and cost only their place.
namespace weight {
constexpr std::uint64_t element = 24;     // an array's slot, in the list and in the copy
constexpr std::uint64_t array = 160;      // the list and its copy
constexpr std::uint64_t map = 480;        // the dict with its first table, and the copy
constexpr std::uint64_t pair = 160;       // an entry, in tables grown by insertion, twice
constexpr std::uint64_t number = 48;      // any other int, or a float
constexpr std::uint64_t text = 80;        // a str, beside its encoded length
constexpr std::uint64_t binary = 48;      // a bytes, beside its length
constexpr std::uint64_t extension = 256;  // what the extension hook makes, beside the data's length
}  // namespace weight

// Whether the value at the start of `data` stays within `most` bytes by
// those weights, read from its headers alone.  A container is counted at
// its header, for the length it announces (unpackb makes room for that
// many at once).  Data that ends early or holds no value of the format is
// left to unpackb, which refuses it having built no more than was counted;
// bytes after the value are never built.
bool within_build_bound(const unsigned char* p, const unsigned char* end, std::uint64_t most) {
    std::uint64_t spent = 0;
    std::uint64_t pending = 1;  // values still to read
    // A big-endian length (or number) of `width` bytes.
    auto length = [&](int width, std::uint64_t& n) {
        if (end - p < width) return false;
        n = 0;
        for (int i = 0; i < width; ++i) n = n << 8 | *p++;  // no periodic check: a length's bytes
        return true;
    };
    auto skip = [&](std::uint64_t n) {
        if (static_cast<std::uint64_t>(end - p) < n) return false;
        p += n;
        return true;
    };
    while (pending > 0 && p < end) {  // no periodic check: a scan of bytes that runs no code
        --pending;
        const unsigned lead = *p++;
        std::uint64_t n = 0;
        int width = 0;  // of the length that follows the lead byte
        enum { none, number, text, binary, extension, array, map } kind = none;
        if (lead <= 0x7f || lead == 0xc0 || lead == 0xc2 || lead == 0xc3) {
            kind = none;  // a small int, nil, false, true
        } else if (lead >= 0xe0) {
            kind = number;  // a negative fixint
        } else if (lead <= 0x8f) {
            kind = map, n = lead & 0x0f;
        } else if (lead <= 0x9f) {
            kind = array, n = lead & 0x0f;
        } else if (lead <= 0xbf) {
            kind = text, n = lead & 0x1f;
        } else if (lead >= 0xc4 && lead <= 0xc6) {
            kind = binary, width = 1 << (lead - 0xc4);
        } else if (lead >= 0xc7 && lead <= 0xc9) {
            kind = extension, width = 1 << (lead - 0xc7);
        } else if (lead >= 0xca && lead <= 0xd3) {
            // float 32 and 64, then unsigned and signed ints of 1 to 8 bytes
            static constexpr int sizes[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
            kind = number, n = sizes[lead - 0xca];
        } else if (lead >= 0xd4 && lead <= 0xd8) {
            kind = extension, n = std::uint64_t{1} << (lead - 0xd4);
        } else if (lead >= 0xd9 && lead <= 0xdb) {
            kind = text, width = 1 << (lead - 0xd9);
        } else if (lead == 0xdc || lead == 0xdd) {
            kind = array, width = lead == 0xdc ? 2 : 4;
        } else if (lead == 0xde || lead == 0xdf) {
            kind = map, width = lead == 0xde ? 2 : 4;
        } else {
            return true;  // 0xc1, which the format never uses
        }
        if (width > 0 && !length(width, n)) return true;
        switch (kind) {
        case none: break;
        case number: spent += weight::number; break;
        case array: spent += weight::array + weight::element * n, pending += n; break;
        case map: spent += weight::map + weight::pair * n, pending += 2 * n; break;
        case text: spent += weight::text + n; break;
        case binary: spent += weight::binary + n; break;
        case extension: spent += weight::extension + n, n += 1; break;  // the type byte, then the data
        }
        if (spent > most) return false;
        if (kind != array && kind != map && !skip(n)) return true;
    }
    return true;
}

// Refuses decompressed data whose values would take more than max_built
// bytes of memory once built.
int check_build_cost(PyObject* restored) {
    Py_buffer view;
    if (PyObject_GetBuffer(restored, &view, PyBUF_SIMPLE) < 0) return -1;
    const auto* start = static_cast<const unsigned char*>(view.buf);
    bool within = within_build_bound(start, start + view.len, PyLong_AsUnsignedLongLong(k(K::max_built)));
    PyBuffer_Release(&view);
    if (within) return 0;
    refused(K::too_costly_text);
    return -1;
}

// format(value, "") as an exact str: a str subclass that the format gives
// is copied, so that checking and joining it runs no code of its own.
Ref formatted_text(PyObject* value) {
    Ref text = format(value, k(K::empty));
    if (!text) return {};
    return Ref::steal(PyUnicode_FromObject(text));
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
    bool text = TRUTH(isinstance_str(data));
    if (text) {
        f.line(96);  // data = data.encode("ascii")   (refused first when too long)
        CHECK(check_packed_length(data));
        data = TRY(call_method(data, K::encode, PyTuple_GET_ITEM(k(K::ascii_args), 0)));
    }
    f.line(97);  // return restore(msgpack.unpackb(<bounded lz4.frame.decompress>(base64.b64decode(data)),
                 //     raw=False, strict_map_key=False, ext_hook=unpack_ext))
                 // (the values' cost refused before unpackb builds them)
    if (!text) CHECK(check_packed_length(data));
    Ref restore = TRY(load_global(f, K::restore));
    Ref unpackb = TRY(global_attribute(f, K::msgpack, {K::unpackb}));
    Ref frame = TRY(global_attribute(f, K::lz4, {K::frame}));
    Ref decoded;
    {
        Ref base64 = TRY(load_global(f, K::base64));
        decoded = TRY(call_method(base64, K::b64decode, data.get()));
    }
    Ref restored = TRY(decompress_bounded(f, frame, decoded));
    decoded.reset();
    CHECK(check_build_cost(restored));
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
    // every row, so the rows could not be read back.  Each is formatted
    // once, and that text is both checked and written into every row.
    f.line(115);  // if "\x1f" in format(head_text, "") or "\x1f" in format(label, ""): raise ValueError(...)
    Ref head_field = TRY(formatted_text(head_text));
    Ref label_field = TRY(formatted_text(label));
    if (TRUTH(PyUnicode_Contains(head_field, k(K::separator))) ||
        TRUTH(PyUnicode_Contains(label_field, k(K::separator)))) {
        PyErr_SetObject(PyExc_ValueError, k(K::separator_in_row_text));
        return f.fail();
    }
    f.line(116);  // return [f"{head_text}\x1f{i}\x1f{count}\x1f{label}\x1f{sequence[i * size:(i + 1) * size]}"
                  //         for i in range(count)]   (head and label as formatted at 115)
    Py_ssize_t rows = PyLong_AsSsize_t(count);
    if (rows < 0 && PyErr_Occurred()) return f.fail();
    Ref result = TRY(Ref::steal(PyList_New(0)));
    for (Py_ssize_t n = 0; n < rows; ++n) {
        Ref i = TRY(Ref::steal(PyLong_FromSsize_t(n)));
        Ref fields =
            TRY(fstring(head_field, K::separator, i, K::separator, count, K::separator, label_field, K::separator));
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

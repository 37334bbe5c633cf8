// Sealed tokens: the module key (set_module_value), xor_bytes, encode_sealed
// and decode_sealed, the methods of SealedRecord and the record makers.
//
// A token is base64(r || d || s): r a fresh nonce, s the JSON body
// scrambled with a keystream, d the digest of r || s.  Both keys come from
// the module key _seal_key, which never leaves the process: the keystream
// is HMAC(ke, r || i) for block i = 0, 1, ... with ke = HMAC(key,
// "seal-enc"), and d = HMAC(km, r || s) with km = HMAC(key, "seal-mac").
// Opening checks d before it unscrambles or parses anything.
#include "alder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace alder {

using namespace grove;

namespace {

// secrets.token_bytes(32): the nonce of a token and a fresh module key.
Ref random_bytes(const Frame& f) {
    Ref source = load_global(f, K::secrets);
    if (!source) return {};
    return call_method_tuple(source, K::token_bytes, k(K::random_length));
}

// The keys of one seal or open, derived from the module key.
class SealKeys {
public:
    // Reads the module key (made as set_module_value makes it while it is
    // still None; a str counts as its UTF-8 bytes) and derives ke and km.
    int derive(const Frame& f) {
        Ref key = load_global(f, K::seal_key);
        if (!key) return -1;
        if (key.get() == Py_None) {
            key = random_bytes(f);
            if (!key || store_global(f, K::seal_key, key) < 0) return -1;
        }
        if (PyUnicode_Check(key)) key = Ref::steal(PyUnicode_AsUTF8String(key));
        if (!key) return -1;
        Ref hmac = load_global(f, K::hmac);
        if (!hmac) return -1;
        digest_ = getattr(hmac, K::digest);
        Ref hashlib = digest_ ? load_global(f, K::hashlib) : Ref();
        algorithm_ = hashlib ? getattr(hashlib, K::sha256) : Ref();
        if (!algorithm_) return -1;
        encryption_ = mac(key, k(K::encryption_label));
        mac_ = encryption_ ? mac(key, k(K::mac_label)) : Ref();
        return mac_ ? 0 : -1;
    }

    // The keystream for a body of len(body) bytes under nonce r.
    Ref stream(PyObject* r, PyObject* body) {
        Py_ssize_t length = PyObject_Size(body);
        if (length < 0) return {};
        Ref stream = Ref::steal(PyBytes_FromStringAndSize(nullptr, length));
        if (!stream) return {};
        char* out = PyBytes_AS_STRING(stream.get());
        uint64_t block = 0;
        for (Py_ssize_t done = 0; done < length; ++block) {  // no periodic check: a digest's blocks
            if (block > 0xFFFFFFFFu) {
                PyErr_SetString(PyExc_OverflowError, "sealed value too long");
                return {};
            }
            const char counter[4] = {static_cast<char>(block >> 24), static_cast<char>(block >> 16),
                                     static_cast<char>(block >> 8), static_cast<char>(block)};
            Ref suffix = Ref::steal(PyBytes_FromStringAndSize(counter, 4));
            Ref message = suffix ? add(r, suffix) : Ref();
            Ref piece = message ? mac(encryption_, message) : Ref();
            if (!piece) return {};
            if (!PyBytes_Check(piece.get()) || PyBytes_GET_SIZE(piece.get()) == 0) {
                PyErr_SetString(PyExc_TypeError, "a keystream block must be non-empty bytes");
                return {};
            }
            Py_ssize_t n = std::min(PyBytes_GET_SIZE(piece.get()), length - done);
            std::memcpy(out + done, PyBytes_AS_STRING(piece.get()), static_cast<size_t>(n));
            done += n;
        }
        return stream;
    }

    // hmac.new(km, r + s, hashlib.sha256).digest()
    Ref tag(const Frame& f, PyObject* r, PyObject* s) {
        Ref hmac = load_global(f, K::hmac);
        Ref signed_part = hmac ? add(r, s) : Ref();
        Ref keyed = signed_part ? call_method(hmac, K::new_digest, mac_.get(), signed_part.get(), algorithm_.get())
                                : Ref();
        return keyed ? call_method(keyed, K::digest) : Ref();
    }

private:
    // hmac.digest(key, message, hashlib.sha256)
    Ref mac(PyObject* key, PyObject* message) { return call(digest_, key, message, algorithm_.get()); }

    Ref digest_, algorithm_, encryption_, mac_;
};

// a ^ b, with the interpreter's fast path for small ints (bytes' items).
Ref exclusive_or(PyObject* a, PyObject* b) {
    long x, y;
    if (detail::small_int(a, &x) && detail::small_int(b, &y)) return Ref::steal(PyLong_FromLong(x ^ y));
    return Ref::steal(PyNumber_Xor(a, b));
}

// xor_bytes(data, key) through its global.
Ref scramble(const Frame& f, PyObject* data, PyObject* stream) {
    Ref xor_bytes = load_global(f, K::xor_bytes);
    return xor_bytes ? call(xor_bytes, data, stream) : Ref();
}

// SealedRecord(value) through its global.
Ref make_record(const Frame& f, PyObject* value) {
    Ref cls = load_global(f, K::SealedRecord);
    return cls ? call(cls, value) : Ref();
}

// The text form's view of a record: the value of every key that names a
// secret is the mask, in the record itself and in the dicts, lists and
// tuples it holds, at any depth.  A key names a secret when it is a str
// holding one of the markers in any letter case; a key of the record
// itself that is no str is tested as before (`marker in key`).  A
// container that holds no secret is shown as it is; one that does is shown
// as a plain copy, the same copy wherever it recurs (so a container that
// holds itself shows as {...} or [...], as repr has it).
class Masking {
public:
    explicit Masking(Frame& f) : f_(f) {}

    // `original` is shown as `shown` (the record as its masked dict).
    int seen(PyObject* original, PyObject* shown) {
        if (!memo_ && !(memo_ = Ref::steal(PyDict_New()))) return -1;
        Ref id = Ref::steal(PyLong_FromVoidPtr(original));
        Ref entry = id ? tuple_of(original, shown) : Ref();  // the original kept: its id stays its own
        return entry ? PyDict_SetItem(memo_, id, entry) : -1;
    }

    // 1 when `key` names a secret, 0 when not, -1 on failure.
    int is_secret(PyObject* key, bool top) {
        if (!PyUnicode_Check(key)) {
            if (!top) return 0;
            int found = PySequence_Contains(key, k(K::secret_marker));
            return found != 0 ? found : PySequence_Contains(key, k(K::token_marker));
        }
        // str.casefold(key): a str subclass's own methods are not asked.
        Ref folded = call_method(reinterpret_cast<PyObject*>(&PyUnicode_Type), K::casefold, key);
        if (!folded) return -1;
        int found = PyUnicode_Contains(folded, k(K::secret_marker));
        return found != 0 ? found : PyUnicode_Contains(folded, k(K::token_marker));
    }

    // What the text form shows for `value`.
    Ref masked(PyObject* value) {
        bool is_dict = PyDict_Check(value), is_list = PyList_Check(value);
        if (!is_dict && !is_list && !PyTuple_Check(value)) return Ref::borrow(value);
        Ref shown;
        if (int found = shown_before(value, shown); found != 0) return found > 0 ? std::move(shown) : Ref();
        if (Py_EnterRecursiveCall(" while getting the repr of an object")) return {};
        shown = is_dict ? masked_dict(value) : masked_sequence(value, is_list);
        Py_LeaveRecursiveCall();
        return shown;
    }

private:
    // 1 with what `original` was shown as, 0 when it was not met yet, -1 on
    // failure.
    int shown_before(PyObject* original, Ref& shown) {
        if (!memo_) return 0;
        Ref id = Ref::steal(PyLong_FromVoidPtr(original));
        if (!id) return -1;
        PyObject* entry = PyDict_GetItemWithError(memo_, id);
        if (entry == nullptr) return PyErr_Occurred() ? -1 : 0;
        shown = Ref::borrow(PyTuple_GET_ITEM(entry, 1));
        return 1;
    }

    Ref masked_dict(PyObject* dict) {
        Ref copy = Ref::steal(PyDict_New());
        if (!copy || seen(dict, copy) < 0) return {};
        Ref items = Ref::steal(PyDict_Items(dict));  // a snapshot, as for a sequence
        if (!items) return {};
        bool changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            PyObject* item = PyTuple_GET_ITEM(pair, 1);
            int secret = is_secret(key, false);
            if (secret < 0) return {};
            Ref shown = secret ? Ref::borrow(k(K::mask)) : masked(item);
            if (!shown || PyDict_SetItem(copy, key, shown) < 0 || f_.tick() < 0) return {};
            changed = changed || shown.get() != item;
        }
        return done(dict, changed, std::move(copy));
    }

    Ref masked_sequence(PyObject* sequence, bool is_list) {
        // A list's copy is known before its items (it may hold itself); a
        // tuple's is made from them.
        Ref copy;
        if (is_list && (!(copy = Ref::steal(PyList_New(0))) || seen(sequence, copy) < 0)) return {};
        Ref items = snapshot(sequence, is_list);
        if (!items) return {};
        bool changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            Ref shown = masked(item);
            if (!shown || f_.tick() < 0) return {};
            changed = changed || shown.get() != item;
            PyList_SET_ITEM(items.get(), i, shown.release());
            Py_DECREF(item);
        }
        if (is_list) {
            if (changed && PyList_SetSlice(copy, 0, 0, items) < 0) return {};
            return done(sequence, changed, std::move(copy));
        }
        // A tuple met again inside itself (through a list or dict) was
        // finished there: that copy stands.
        Ref again;
        if (int found = shown_before(sequence, again); found != 0) return found > 0 ? std::move(again) : Ref();
        if (changed && !(copy = Ref::steal(PyList_AsTuple(items)))) return {};
        return done(sequence, changed, changed ? std::move(copy) : Ref());
    }

    // The items of a list or tuple as a new list, read from its storage: a
    // snapshot (hashing a key may run code), and no subclass's __iter__ is
    // asked.
    static Ref snapshot(PyObject* sequence, bool is_list) {
        if (is_list) return Ref::steal(PyList_GetSlice(sequence, 0, PY_SSIZE_T_MAX));
        Py_ssize_t n = PyTuple_GET_SIZE(sequence);
        Ref items = Ref::steal(PyList_New(n));
        if (!items) return {};
        // no periodic check: a copy of the tuple's items
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(items.get(), i, Py_NewRef(PyTuple_GET_ITEM(sequence, i)));
        return items;
    }

    // The container shown as its copy when anything in it changed, else as
    // itself (then nothing was handed its copy: a container that reaches
    // its own copy has changed).
    Ref done(PyObject* original, bool changed, Ref copy) {
        Ref shown = changed ? std::move(copy) : Ref::borrow(original);
        if (seen(original, shown) < 0) return {};
        return shown;
    }

    Frame& f_;
    Ref memo_;  // id(original) -> (original, shown)
};

}  // namespace

// def set_module_value(v=None):
PyObject* set_module_value(Frame& f) {
    namespace slot = slots::set_module_value;
    f.line(24);  // _seal_key = v if v else secrets.token_bytes(32)
    Ref value = TRUTH(PyObject_IsTrue(f[slot::v])) ? f[slot::v].copy() : TRY(random_bytes(f));
    CHECK(store_global(f, K::seal_key, value));
    return Ref::none().release();
}

// def xor_bytes(data, key):
PyObject* xor_bytes(Frame& f) {
    namespace slot = slots::xor_bytes;
    f.line(28);  // return bytes(a ^ b for a, b in zip(data, itertools.cycle(key)))
    Ref itertools = TRY(load_global(f, K::itertools));
    Ref cycled = TRY(call_method(itertools, K::cycle, f[slot::key].get()));
    Ref zipped = TRY(call(reinterpret_cast<PyObject*>(&PyZip_Type), f[slot::data].get(), cycled.get()));
    Ref pairs = TRY(Ref::steal(PyObject_GetIter(zipped)));
    Ref bytes = TRY(make_genexpr(f, codes::xor_bytes_genexpr, pairs));
    return TRY(call(reinterpret_cast<PyObject*>(&PyBytes_Type), bytes.get())).release();
}

// (a ^ b for a, b in ...)
Body xor_bytes_genexpr(Frame& f) {
    namespace slot = slots::xor_bytes_genexpr;
    for (;;) {
        f.line(28);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        Ref pair[2];
        CO_CHECK(unpack(item, pair, 2));
        f[slot::a] = std::move(pair[0]);
        f[slot::b] = std::move(pair[1]);
        Ref mixed = CO_TRY(exclusive_or(f[slot::a], f[slot::b]));
        Ref sent = co_yield std::move(mixed);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// def encode_sealed(value):
PyObject* encode_sealed(Frame& f) {
    namespace slot = slots::encode_sealed;
    Ref& r = f[slot::r];
    Ref& body = f[slot::body];
    Ref& s = f[slot::s];
    Ref& d = f[slot::d];
    f.line(32);  // r = secrets.token_bytes(32)
    r = TRY(random_bytes(f));
    f.line(33);  // body = json.dumps(value, separators=(",", ":")).encode("utf-8")
    Ref json = TRY(load_global(f, K::json));
    Ref dumps = TRY(getattr(json, K::dumps));
    Ref args = TRY(tuple_of(f[slot::value].get()));
    Ref text = TRY(call_ex(dumps, args, k(K::dumps_options)));
    body = TRY(call_method_tuple(text, K::encode, k(K::utf_8)));
    f.line(34);  // s = xor_bytes(body, <keystream under ke and r>)
    SealKeys keys;
    CHECK(keys.derive(f));
    Ref stream = TRY(keys.stream(r, body));
    s = TRY(scramble(f, body, stream));
    f.line(35);  // d = hmac.new(km, r + s, hashlib.sha256).digest()
    d = TRY(keys.tag(f, r, s));
    f.line(36);  // return base64.urlsafe_b64encode(r + d + s).decode("ascii")
    Ref base64 = TRY(load_global(f, K::base64));
    Ref head = TRY(add(r, d));
    Ref sealed = TRY(add(head, s));
    Ref encoded = TRY(call_method(base64, K::urlsafe_b64encode, sealed.get()));
    return TRY(call_method_tuple(encoded, K::decode, k(K::ascii))).release();
}

// def decode_sealed(text):
PyObject* decode_sealed(Frame& f) {
    namespace slot = slots::decode_sealed;
    Ref& raw = f[slot::raw];
    Ref& r = f[slot::r];
    Ref& d = f[slot::d];
    Ref& s = f[slot::s];
    f.line(40);  // raw = base64.urlsafe_b64decode(text)
    Ref base64 = TRY(load_global(f, K::base64));
    raw = TRY(call_method(base64, K::urlsafe_b64decode, f[slot::text].get()));
    f.line(41);  // r, d, s = raw[:32], raw[32:64], raw[64:]
    Ref parts[3];
    int cuts[3] = {K::nonce_part, K::digest_part, K::body_part};
    for (int i = 0; i < 3; ++i) parts[i] = TRY(Ref::steal(PyObject_GetItem(raw, k(cuts[i]))));
    r = std::move(parts[0]);
    d = std::move(parts[1]);
    s = std::move(parts[2]);
    f.line(42);  // if not hmac.compare_digest(hmac.new(km, r + s, hashlib.sha256).digest(), d):
    SealKeys keys;
    CHECK(keys.derive(f));
    Ref expected = TRY(keys.tag(f, r, s));
    Ref hmac = TRY(load_global(f, K::hmac));
    Ref same = TRY(call_method(hmac, K::compare_digest, expected.get(), d.get()));
    if (!TRUTH(PyObject_IsTrue(same))) {
        f.line(43);  // raise ValueError("sealed value failed its digest check")
        Ref error = TRY(call(PyExc_ValueError, k(K::digest_mismatch)));
        raise(error);
        return f.fail();
    }
    f.line(44);  // return json.loads(xor_bytes(s, <keystream under ke and r>))
    Ref json = TRY(load_global(f, K::json));
    Ref loads = TRY(getattr(json, K::loads));
    Ref stream = TRY(keys.stream(r, s));
    Ref body = TRY(scramble(f, s, stream));
    return TRY(call(loads, body.get())).release();
}

// def masked_text(self):
PyObject* masked_text(Frame& f) {
    namespace slot = slots::masked_text;
    Ref& m = f[slot::m];
    f.line(52);  // m = {k: ("***" if is_secret(k) else masked(v)) for k, v in self.items()}
    m = TRY(Ref::steal(PyDict_New()));
    Masking masking(f);
    CHECK(masking.seen(f[slot::self], m));
    Ref items = TRY(call_method(f[slot::self], K::items));
    Ref it = TRY(iterate(items));
    for (;;) {
        Ref item;
        if (!TRUTH(next(it, item))) break;
        Ref pair[2];
        CHECK(unpack(item, pair, 2));
        bool secret = TRUTH(masking.is_secret(pair[0], true));
        Ref value = secret ? Ref::borrow(k(K::mask)) : TRY(masking.masked(pair[1]));
        CHECK(PyDict_SetItem(m, pair[0], value));
        CHECK(f.tick());
    }
    f.line(54);  // return f"SealedRecord({m})"
    return TRY(fstring(K::text_prefix, m, K::text_suffix)).release();
}

// def as_dict(self):
PyObject* as_dict(Frame& f) {
    f.line(58);  // return dict(self)
    return TRY(call(reinterpret_cast<PyObject*>(&PyDict_Type), f[slots::as_dict::self].get())).release();
}

// def seal(self):
PyObject* seal(Frame& f) {
    f.line(63);  // return encode_sealed(self)
    Ref encode = TRY(load_global(f, K::encode_sealed));
    return TRY(call(encode, f[slots::seal::self].get())).release();
}

// @classmethod
// def unseal(cls, token):
PyObject* unseal(Frame& f) {
    namespace slot = slots::unseal;
    f.line(68);  // return cls(decode_sealed(token))
    Ref decode = TRY(load_global(f, K::decode_sealed));
    Ref value = TRY(call(decode, f[slot::token].get()));
    return TRY(call(f[slot::cls], value.get())).release();
}

// def make_status(state, code, message, detail):
PyObject* make_status(Frame& f) {
    f.line(71);  // return SealedRecord(state)
    return TRY(make_record(f, f[slots::make_status::state])).release();
}

// def make_full_status(code, message=None, state={}):
PyObject* make_full_status(Frame& f) {
    f.line(85);  // return SealedRecord(state)
    return TRY(make_record(f, f[slots::make_full_status::state])).release();
}

// def check_sealed(token, expected):
PyObject* check_sealed(Frame& f) {
    namespace slot = slots::check_sealed;
    Ref& matches = f[slot::matches];
    f.line(98);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(99);  // matches = decode_sealed(token) == expected
        Ref decode = TRY(load_global(f, K::decode_sealed));
        Ref value = TRY(call(decode, f[slot::token].get()));
        matches = TRY(Ref::steal(PyObject_RichCompare(value, f[slot::expected], Py_EQ)));
        return 0;
    }, PyExc_ValueError, [&](Handler&) -> int {
        f.line(101);  // matches = False
        matches = Ref::boolean(false);
        return 0;
    }));
    f.line(102);  // if not matches:
    if (!TRUTH(PyObject_IsTrue(matches))) {
        f.line(103);  // raise ValueError("sealed value does not match")
        Ref error = TRY(call(PyExc_ValueError, k(K::no_match)));
        raise(error);
        return f.fail();
    }
    return Ref::none().release();
}

// def issue_sealed(name, target=None, registry={}):
PyObject* issue_sealed(Frame& f) {
    namespace slot = slots::issue_sealed;
    Ref& token = f[slot::token];
    f.line(117);  // token = SealedRecord({"name": name, "target": target}).seal()
    Ref fields = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(fields, k(K::name_key), f[slot::name]));
    CHECK(PyDict_SetItem(fields, k(K::target_key), f[slot::target]));
    Ref record = TRY(make_record(f, fields));
    token = TRY(call_method(record, K::seal));
    f.line(118);  // registry[name] = token
    CHECK(PyObject_SetItem(f[slot::registry], f[slot::name], token));
    f.line(119);  // return token
    return token.copy().release();
}

}  // namespace alder

// The constants tables: the module's own and the runtime's shared one, found in
// the image's data resource, checked against their CRC, unscrambled and
// unmarshalled once per process.
#include <grove/constants.hpp>
#include <grove/module.hpp>
#include <grove/ref.hpp>
#include <grove/resource.hpp>

#include <marshal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef GROVE_CONSTANTS_KEY
#error "GROVE_CONSTANTS_KEY must be defined by the build"
#endif

namespace grove {

namespace detail {
PyObject** shared_constants = nullptr;
}  // namespace detail

namespace {

constexpr char kTag[] = "\0grove-tag\0";
constexpr Py_ssize_t kTagSize = sizeof kTag - 1;

// FNV-1a over `s`, continuing from `h`.
uint64_t fnv1a64(uint64_t h, const char* s) {
    for (; *s; ++s) {
        h ^= static_cast<unsigned char>(*s);
        h *= 0x100000001B3ull;
    }
    return h;
}

// Reverses the packer's scramble into `out`: XOR with a xorshift64* stream
// seeded from "<key setting>:<table name>", one word of it per 8 bytes
// (byte i of the word in byte i of the 8, low byte first).
void unscramble(const unsigned char* data, size_t size, const char* name, unsigned char* out) {
    uint64_t state = fnv1a64(fnv1a64(fnv1a64(0xCBF29CE484222325ull, GROVE_CONSTANTS_KEY), ":"), name);
    if (state == 0) state = 1;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes of a word, low byte first");
    for (size_t i = 0; i < size; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        uint64_t word = state * 0x2545F4914F6CDD1Dull;
        if (size - i >= 8) {
            uint64_t chunk;
            memcpy(&chunk, data + i, 8);
            chunk ^= word;
            memcpy(out + i, &chunk, 8);
        } else {
            for (size_t j = 0; i + j < size; ++j) out[i + j] = static_cast<unsigned char>(data[i + j] ^ (word >> (8 * j)));
        }
    }
}

[[noreturn]] void corrupted() {
    fputs("Error, corrupted constants object\n", stderr);
    fflush(stderr);
    abort();
}

bool is_tag(PyObject* v) {
    if (!PyTuple_CheckExact(v) || PyTuple_GET_SIZE(v) < 2) return false;
    PyObject* head = PyTuple_GET_ITEM(v, 0);
    return PyBytes_CheckExact(head) && PyBytes_GET_SIZE(head) == kTagSize &&
           memcmp(PyBytes_AS_STRING(head), kTag, kTagSize) == 0;
}

Ref decode(PyObject* v, PyObject* builtins);

// Rebuilds a container only when something inside it changed.
Ref decode_items(PyObject* v, PyObject* builtins) {
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        bool is_tuple = PyTuple_CheckExact(v);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        Ref out = Ref::steal(is_tuple ? PyTuple_New(n) : PyList_New(n));
        if (!out) return {};
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = decode(PySequence_Fast_GET_ITEM(v, i), builtins);
            if (!item) return {};
            if (is_tuple) PyTuple_SET_ITEM(out.get(), i, item.release());
            else PyList_SET_ITEM(out.get(), i, item.release());
        }
        return out;
    }
    if (PyDict_CheckExact(v)) {
        Ref out = Ref::steal(PyDict_New());
        if (!out) return {};
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(v, &pos, &key, &value)) {
            Ref k2 = decode(key, builtins);
            if (!k2) return {};
            Ref v2 = decode(value, builtins);
            if (!v2 || PyDict_SetItem(out, k2, v2) < 0) return {};
        }
        return out;
    }
    if (PyAnySet_CheckExact(v)) {
        Ref out = Ref::steal(PySet_New(nullptr));
        if (!out) return {};
        Ref it = Ref::steal(PyObject_GetIter(v));
        if (!it) return {};
        while (Ref item = Ref::steal(PyIter_Next(it))) {
            Ref d = decode(item, builtins);
            if (!d || PySet_Add(out, d) < 0) return {};
        }
        if (PyErr_Occurred()) return {};
        if (PyFrozenSet_CheckExact(v)) return Ref::steal(PyFrozenSet_New(out));
        return out;
    }
    return Ref::borrow(v);
}

Ref decode(PyObject* v, PyObject* builtins) {
    if (is_tag(v)) {
        const char* kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(v, 1));
        if (kind == nullptr) return {};
        if (strcmp(kind, "builtin") == 0 && PyTuple_GET_SIZE(v) == 3) {
            PyObject* name = PyTuple_GET_ITEM(v, 2);
            PyObject* found = PyDict_GetItemWithError(builtins, name);
            if (found == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "no builtin %R", name);
            return Ref::borrow(found);
        }
        if (strcmp(kind, "slice") == 0 && PyTuple_GET_SIZE(v) == 5) {
            Ref parts[3];
            for (int i = 0; i < 3; ++i) {
                parts[i] = decode(PyTuple_GET_ITEM(v, 2 + i), builtins);
                if (!parts[i]) return {};
            }
            return Ref::steal(PySlice_New(parts[0], parts[1], parts[2]));
        }
        PyErr_SetString(PyExc_SystemError, "unknown tagged constant");
        return {};
    }
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v) || PyDict_CheckExact(v) || PyAnySet_CheckExact(v)) {
        return decode_items(v, builtins);
    }
    return Ref::borrow(v);
}

// Verifies, unscrambles and unmarshals one table into a new array of
// owned references.  Only the entries the packer marked hold tagged
// values to rebuild; interned strings keep attribute and keyword lookups
// on their pointer-compare paths.
PyObject** load_table(const res::Blob& blob, const unsigned char* data, size_t size, PyObject* builtins) {
    if (res::crc32(data, size) != blob.crc) corrupted();
    auto* plain = static_cast<unsigned char*>(PyMem_Malloc(size != 0 ? size : 1));
    if (plain == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    unscramble(data, size, blob.name, plain);
    Ref values = Ref::steal(
        PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(plain), static_cast<Py_ssize_t>(size)));
    PyMem_Free(plain);
    if (!values) return nullptr;
    if (!PyTuple_CheckExact(values) || PyTuple_GET_SIZE(values.get()) != blob.count) corrupted();
    auto** table = static_cast<PyObject**>(PyMem_Malloc((static_cast<size_t>(blob.count) + 1) * sizeof(PyObject*)));
    if (table == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    table[blob.count] = nullptr;
    for (int i = 0; i < blob.count; ++i) {
        PyObject* v = Py_NewRef(PyTuple_GET_ITEM(values.get(), i));
        if (PyUnicode_CheckExact(v)) PyUnicode_InternInPlace(&v);
        table[i] = v;
    }
    for (int t = 0; t < blob.ntagged; ++t) {
        int i = blob.tagged[t];
        Ref v = decode(table[i], builtins);
        if (!v) {
            for (int j = 0; j < blob.count; ++j) Py_DECREF(table[j]);
            PyMem_Free(table);
            return nullptr;
        }
        Py_SETREF(table[i], v.release());
    }
    return table;
}

}  // namespace

int load_constants(ModuleState& module) {
    if (module.constants != nullptr) return 0;
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed; not through sys.modules

    if (detail::shared_constants == nullptr) {
        const res::Blob& shared_blob = grove_shared_constants_blob;
        PyObject** shared = load_table(shared_blob, shared_blob.data, shared_blob.size, builtins);
        if (shared == nullptr) return -1;
        detail::shared_constants = shared;
    }

    const ModuleDef& def = *module.def;
    const unsigned char* data = nullptr;
    size_t size = 0;
    res::Image image = res::image_of(&module, def.resources);
    if (!res::find(image, res::kDataType, res::kConstantsId, &data, &size) || size != def.constants->size) {
        corrupted();
    }
    PyObject** table = load_table(*def.constants, data, size, builtins);
    if (table == nullptr) return -1;
    module.constants = table;
    return 0;
}

}  // namespace grove

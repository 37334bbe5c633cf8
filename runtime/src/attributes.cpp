// Attribute reads of objects other than modules, with the interpreter's
// shortcut for an instance's own attribute: for each name constant the type
// (by its version tag) whose instances keep that name in their inline
// values, and the name's place there.
#include "internal.hpp"

#define Py_BUILD_CORE 1
#undef HAVE_STD_ATOMIC
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE

#include <grove/ops.hpp>
#include <grove/resource.hpp>

namespace grove {

namespace {

struct InstanceSlot {
    unsigned int version;  // 0: nothing cached
    Py_ssize_t index;
};

InstanceSlot* instance_slots = nullptr;

InstanceSlot* slot_of(int name) {
    if (instance_slots == nullptr) {
        size_t n = static_cast<size_t>(grove_module_constants_blob.count);
        instance_slots = static_cast<InstanceSlot*>(PyMem_Calloc(n, sizeof(InstanceSlot)));
    }
    return instance_slots != nullptr ? &instance_slots[name] : nullptr;
}

// Whether instances of `type` find `name` only among their own values, and
// where: the type reads attributes generically, keeps instance values
// inline against its shared keys, and neither it nor a base defines the
// name.
void learn(PyTypeObject* type, PyObject* name, InstanceSlot* slot) {
    if (type->tp_getattro != PyObject_GenericGetAttr || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) ||
        !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !PyUnicode_CheckExact(name) ||
        !PyUnicode_CHECK_INTERNED(name))
        return;
    if (_PyType_Lookup(type, name) != nullptr || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return;
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (keys == nullptr || !DK_IS_UNICODE(keys)) return;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        if (entries[i].me_key == name) {
            *slot = {type->tp_version_tag, i};
            return;
        }
    }
}

}  // namespace

namespace detail {

Ref object_attribute(PyObject* o, int name) {
    PyTypeObject* type = Py_TYPE(o);
    InstanceSlot* slot = slot_of(name);
    if (slot != nullptr && slot->version == type->tp_version_tag && slot->version != 0) {
        PyDictValues* values = *_PyObject_ValuesPointer(o);
        if (values != nullptr) {
            PyObject* v = values->values[slot->index];
            if (v != nullptr) return Ref::borrow(v);
        }
    }
    Ref v = Ref::steal(PyObject_GetAttr(o, k(name)));
    if (v && slot != nullptr && slot->version != type->tp_version_tag) learn(type, k(name), slot);
    return v;
}

}  // namespace detail

}  // namespace grove

// Attribute reads of objects other than modules, with the interpreter's
// shortcut for an instance's own attribute: for each name constant the two
// types (by their version tags) last read under that name, whether their
// instances keep it in their inline values, and its place there.  Two, so
// that code forwarding a name (self.closed reading client.closed) keeps
// both.
#include "internal.hpp"

#define Py_BUILD_CORE 1
#undef HAVE_STD_ATOMIC
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE

#include <grove/module.hpp>
#include <grove/ops.hpp>
#include <grove/resource.hpp>

namespace grove {

namespace detail {

struct InstanceSlot {
    unsigned int version;  // the type's version tag; 0: nothing remembered
    Py_ssize_t index;      // the name's place among the instance values; -1: not an instance's own
};

// One per constant of a module (ModuleState::name_slots).
struct NameSlots {
    InstanceSlot last, before;
};

}  // namespace detail

namespace {

using detail::InstanceSlot;
using detail::NameSlots;

NameSlots* slots_of(ModuleState& state, int name) {
    if (state.name_slots == nullptr) {
        size_t n = static_cast<size_t>(state.def->constants->count);
        state.name_slots = static_cast<NameSlots*>(PyMem_Calloc(n, sizeof(NameSlots)));
    }
    return state.name_slots != nullptr ? &state.name_slots[name] : nullptr;
}

// Where instances of `type` keep `name`, if they keep it among their own
// values: the type reads attributes generically, keeps instance values
// inline against its shared keys, and neither it nor a base defines the
// name.  When the type rules that out, that is remembered too (until the
// type changes); a name not among the shared keys yet is looked for again
// next time.
void learn(PyTypeObject* type, PyObject* name, NameSlots* slots) {
    unsigned int version = type->tp_version_tag;
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || version == 0) return;
    Py_ssize_t index = -1;
    bool generic = type->tp_getattro == PyObject_GenericGetAttr && (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
                   (type->tp_flags & Py_TPFLAGS_HEAPTYPE) && PyUnicode_CheckExact(name) &&
                   PyUnicode_CHECK_INTERNED(name);
    PyDictKeysObject* keys = generic ? reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys : nullptr;
    if (keys != nullptr && DK_IS_UNICODE(keys) && _PyType_Lookup(type, name) == nullptr) {
        PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
        for (Py_ssize_t i = 0; i < keys->dk_nentries && index < 0; ++i) {
            if (entries[i].me_key == name) index = i;
        }
        if (index < 0) return;
    }
    if (slots->last.version != version) slots->before = slots->last;
    slots->last = {version, index};
}

}  // namespace

namespace detail {

Ref object_attribute(PyObject* o, int name, ModuleState& state) {
    PyTypeObject* type = Py_TYPE(o);
    PyObject* key = state.constants[name];
    NameSlots* slots = slots_of(state, name);
    if (slots != nullptr && type->tp_version_tag != 0) {
        const InstanceSlot* slot = slots->last.version == type->tp_version_tag     ? &slots->last
                                   : slots->before.version == type->tp_version_tag ? &slots->before
                                                                                  : nullptr;
        if (slot != nullptr) {
            if (slot->index >= 0) {
                PyDictValues* values = *_PyObject_ValuesPointer(o);
                PyObject* v = values != nullptr ? values->values[slot->index] : nullptr;
                if (v != nullptr) return Ref::borrow(v);
            }
            return Ref::steal(PyObject_GetAttr(o, key));
        }
    }
    Ref v = Ref::steal(PyObject_GetAttr(o, key));
    if (v && slots != nullptr) learn(type, key, slots);
    return v;
}

}  // namespace detail

}  // namespace grove

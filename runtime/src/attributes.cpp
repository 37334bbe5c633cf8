// Attribute reads and method calls on objects other than modules, with the
// interpreter's shortcuts for instances of classes that read attributes
// generically: for each name constant the two types (by their version
// tags) last read under that name, and what their instances' reads of it
// come to.  Two, so that code forwarding a name (self.closed reading
// client.closed) keeps both.
//
// A version tag names one type in one state: any change to the type or to
// a base (an attribute added, removed or replaced, __bases__, __getattr__)
// takes the tag away, and a later lookup gives it a new one, never one
// given before.  So what is remembered against a tag holds while the type
// keeps it; the type's own attribute is borrowed on that ground, as the
// interpreter's caches borrow it.
#include "internal.hpp"

#define Py_BUILD_CORE 1
#undef HAVE_STD_ATOMIC
#include <internal/pycore_dict.h>
#include <internal/pycore_object.h>
#undef Py_BUILD_CORE

#include <grove/module.hpp>
#include <grove/ops.hpp>
#include <grove/resource.hpp>

#include <cassert>
#include <cstddef>

namespace grove {

namespace detail {

// The place inline_values() reads is the interpreter's.
static_assert(offsetof(PyDictValues, values) == 0, "instance values layout");

}  // namespace detail

namespace {

using detail::InstanceSlot;
using detail::NameSlots;
using detail::Reading;

NameSlots* slots_of(ModuleState& state, int name) {
    if (state.name_slots == nullptr) {
        size_t n = static_cast<size_t>(state.def->constants->count);
        state.name_slots = static_cast<NameSlots*>(PyMem_Calloc(n, sizeof(NameSlots)));
    }
    return state.name_slots != nullptr ? &state.name_slots[name] : nullptr;
}

// The slot remembered for `type`, if any.
InstanceSlot* slot_for(NameSlots* slots, PyTypeObject* type) {
    unsigned int version = type->tp_version_tag;
    if (slots == nullptr || version == 0) return nullptr;
    if (slots->last.version == version) return &slots->last;
    if (slots->before.version == version) return &slots->before;
    return nullptr;
}

// The larger real dictionaries are not searched for the name's place.
constexpr Py_ssize_t kHintedEntries = 64;

Py_ssize_t place_among(PyDictKeysObject* keys, PyObject* name) {
    if (!DK_IS_UNICODE(keys)) return -1;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (entries[i].me_key == name) return i;
    return -1;
}

PyDictKeysObject* shared_keys(PyTypeObject* type) {
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
}

// The instance's own value of the name: 1 with it in `out` (borrowed), 0
// when the instance has none, -1 when that takes the interpreter's lookup
// (a real dictionary not holding the name where it last did).
[[gnu::always_inline]] inline int own_value(PyObject* o, PyTypeObject* type, PyObject* name, InstanceSlot& s,
                                            PyObject** out) {
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) [[unlikely]]
        return 0;  // (without_attributes: no instance dictionary at all)
    assert(reinterpret_cast<void*>(detail::inline_values(o)) == *_PyObject_ValuesPointer(o));
    PyDictValues* values = *_PyObject_ValuesPointer(o);
    if (values != nullptr && s.index >= 0) [[likely]] {
        *out = values->values[s.index];
        return *out != nullptr ? 1 : 0;
    }
    PyDictKeysObject* keys = shared_keys(type);
    if (values != nullptr && keys != nullptr) {
        if (s.index < 0 && keys->dk_nentries != s.entries) {
            s.index = place_among(keys, name);
            s.entries = keys->dk_nentries;
        }
        *out = s.index >= 0 ? values->values[s.index] : nullptr;
        return *out != nullptr ? 1 : 0;
    }
    PyObject* dict = *_PyObject_ManagedDictPointer(o);
    if (dict == nullptr) return values != nullptr ? -1 : 0;
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    PyDictKeysObject* dk = mp->ma_keys;
    if (s.hint >= 0 && DK_IS_UNICODE(dk) && s.hint < dk->dk_nentries) {
        PyDictUnicodeEntry* entry = DK_UNICODE_ENTRIES(dk) + s.hint;
        if (entry->me_key == name) {
            PyObject* v = mp->ma_values != nullptr ? mp->ma_values->values[s.hint] : entry->me_value;
            if (v != nullptr) {
                *out = v;
                return 1;
            }
        }
    }
    return -1;
}

// After the interpreter's lookup found the name: where the instance's real
// dictionary holds it, for the next read.
void learn_hint(PyObject* o, PyObject* name, InstanceSlot& s) {
    if (*_PyObject_ValuesPointer(o) != nullptr) return;
    PyObject* dict = *_PyObject_ManagedDictPointer(o);
    if (dict == nullptr) return;
    PyDictKeysObject* dk = reinterpret_cast<PyDictObject*>(dict)->ma_keys;
    if (dk->dk_nentries <= kHintedEntries) s.hint = place_among(dk, name);
}

// Whether instances of `type` have no attributes of their own: it reads
// attributes generically and has no instance dictionary.
bool without_attributes(PyTypeObject* type) {
    return type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0 &&
           !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

// A type's attribute that the read may give out as it is (bound, for a
// function), unchanged while the type keeps its tag: a function, or a value
// of a builtin type that is no descriptor (builtin types do not change).
bool fixed_type_value(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (t->tp_descr_set != nullptr) return false;
    if (t->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) return true;
    return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && t->tp_descr_get == nullptr;
}

// Learns what reads of `name` come to for instances of `type`: the type
// reads attributes generically and keeps its instances' attributes in a
// managed dictionary, and neither it nor a base defines the name (own), or
// it defines it as a function or a plain builtin value (type).  Anything
// else keeps the interpreter's lookup (generic).  Null when the type has no
// tag to remember it by.
InstanceSlot* learn(PyTypeObject* type, PyObject* name, NameSlots* slots) {
    unsigned int version = type->tp_version_tag;
    if (slots == nullptr || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || version == 0) return nullptr;
    InstanceSlot s;
    s.version = version;
    bool generic = type->tp_getattro == PyObject_GenericGetAttr && (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
                   (type->tp_flags & Py_TPFLAGS_HEAPTYPE) && PyUnicode_CheckExact(name) &&
                   PyUnicode_CHECK_INTERNED(name);
    if (generic) {
        PyObject* attribute = _PyType_Lookup(type, name);
        if (attribute == nullptr) {
            s.reading = Reading::own;
        } else if (fixed_type_value(attribute)) {
            s.reading = Reading::type;
            s.value = attribute;
        }
        if (type->tp_version_tag != version) return nullptr;
        if (PyDictKeysObject* keys = shared_keys(type)) {
            s.index = place_among(keys, name);
            s.entries = keys->dk_nentries;
            // (the keys live as long as the type's tag: the type gives
            // them up only after it is marked changed.)
            s.entries_now = &keys->dk_nentries;
            s.method = s.reading == Reading::type && (Py_TYPE(attribute)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR);
        }
    } else if (without_attributes(type) && PyUnicode_CheckExact(name)) {
        // Instances without attributes of their own (a str, a list): a
        // function of the type is the method.
        PyObject* attribute = _PyType_Lookup(type, name);
        if (type->tp_version_tag != version) return nullptr;
        if (attribute != nullptr && (Py_TYPE(attribute)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            s.reading = Reading::type;
            s.value = attribute;
        }
    }
    if (slots->last.version != version) slots->before = slots->last;
    slots->last = s;
    return &slots->last;
}

// The type's attribute as the instance reads it.
Ref type_value(PyObject* o, PyTypeObject* type, PyObject* attribute) {
    if (descrgetfunc get = Py_TYPE(attribute)->tp_descr_get)
        return Ref::steal(get(attribute, o, reinterpret_cast<PyObject*>(type)));
    return Ref::borrow(attribute);
}

}  // namespace

namespace detail {

Ref object_attribute(PyObject* o, int name, ModuleState& state) {
    PyTypeObject* type = Py_TYPE(o);
    PyObject* key = state.constants[name];
    // Only instances of classes with a managed __dict__ have readings to
    // remember.
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return Ref::steal(PyObject_GetAttr(o, key));
    NameSlots* slots = slots_of(state, name);
    InstanceSlot* slot = slot_for(slots, type);
    if (slot == nullptr) slot = learn(type, key, slots);
    if (slot == nullptr || slot->reading == Reading::generic) return Ref::steal(PyObject_GetAttr(o, key));
    PyObject* v = nullptr;
    int own = own_value(o, type, key, *slot, &v);
    if (own > 0) return Ref::borrow(v);
    if (own == 0 && slot->reading == Reading::type) return type_value(o, type, slot->value);
    Ref found = Ref::steal(PyObject_GetAttr(o, key));
    // (the lookup may have run code that changed the type: the slot then
    // belongs to no type, or to another one.)
    if (found && own < 0 && slot->reading == Reading::own && slot->version == type->tp_version_tag)
        learn_hint(o, key, *slot);
    return found;
}

int object_has_attribute(PyObject* o, int name, ModuleState& state) {
    PyTypeObject* type = Py_TYPE(o);
    PyObject* key = state.constants[name];
    NameSlots* slots = slots_of(state, name);
    InstanceSlot* slot = slot_for(slots, type);
    if (slot == nullptr) slot = learn(type, key, slots);
    if (slot != nullptr && slot->reading != Reading::generic) {
        PyObject* v = nullptr;
        int own = own_value(o, type, key, *slot, &v);
        if (own > 0 || (own == 0 && slot->reading == Reading::type)) return 1;
    }
    return hasattr(o, key);
}

Ref method_call(PyObject* const* argv, size_t nargs, int name, ModuleState& state) {
    PyObject* o = argv[0];
    PyTypeObject* type = Py_TYPE(o);
    PyObject* key = state.constants[name];
    if (PyDict_CheckExact(o)) {
        return dict_method_call(argv, nargs, key);
    }
    if (PyModule_CheckExact(o)) {
        Ref function;
        if (const AttributeCache* cache = state.attribute_cache) {
            const AttributeCache& c = cache[name];
            if (c.value != nullptr && c.version == dict_version(module_dict(o))) function = Ref::borrow(c.value);
        }
        if (!function) function = module_attribute_uncached(o, name, state);
        if (!function) return {};
        return Ref::steal(PyObject_Vectorcall(function, argv + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && !without_attributes(type))
        return Ref::steal(PyObject_VectorcallMethod(key, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    NameSlots* slots = slots_of(state, name);
    InstanceSlot* slot = slot_for(slots, type);
    if (slot == nullptr) slot = learn(type, key, slots);
    if (slot != nullptr && slot->reading == Reading::type) {
        PyObject* v = nullptr;
        if (own_value(o, type, key, *slot, &v) == 0) {
            // The type's attribute, held for the call (which may change
            // the type).
            Ref method = Ref::borrow(slot->value);
            if (Py_TYPE(method.get())->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR)
                return Ref::steal(PyObject_Vectorcall(method, argv, nargs, nullptr));
            return Ref::steal(PyObject_Vectorcall(method, argv + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  nullptr));
        }
    }
    return Ref::steal(PyObject_VectorcallMethod(key, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace detail

}  // namespace grove

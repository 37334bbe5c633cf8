// Calls with argument tuples, * and ** arguments, and dict displays.
#include <grove/ops.hpp>

namespace grove {

namespace {

// `message` % (description of the callable, detail).
void call_error(PyObject* callable, PyObject* message, PyObject* detail) {
    Ref description = Ref::steal(_PyObject_FunctionStr(callable));
    if (!description) return;
    Ref args = Ref::steal(PyTuple_Pack(2, description.get(), detail));
    if (!args) return;
    Ref text = Ref::steal(PyUnicode_Format(message, args));
    if (text) PyErr_SetObject(PyExc_TypeError, text);
}

void type_name_error(PyObject* callable, PyObject* message, PyObject* value) {
    Ref name = Ref::steal(PyUnicode_FromString(Py_TYPE(value)->tp_name));
    if (name) call_error(callable, message, name);
}

}  // namespace

namespace detail {

// Each method takes its arguments positionally only, as the dict's own
// methods do; a count they do not take is left to the generic call, for
// its TypeError.
bool exact_dict_method(PyObject* dict, PyObject* name, PyObject* const* args, Py_ssize_t n, Ref& out) {
    PyObject* dflt = n == 2 ? args[1] : nullptr;
    if (name == shared(S::get)) {
        if (n != 1 && n != 2) return false;
        out = mapping_get(dict, args[0], dflt);
        return true;
    }
    if (name == shared(S::pop)) {
        if (n != 1 && n != 2) return false;
        out = Ref::steal(_PyDict_Pop(dict, args[0], dflt));  // KeyError(key) when missing without a default
        return true;
    }
    if (name == shared(S::setdefault)) {
        if (n != 1 && n != 2) return false;
        out = Ref::borrow(PyDict_SetDefault(dict, args[0], dflt != nullptr ? dflt : Py_None));
        return true;
    }
    if (n != 0) return false;
    if (name == shared(S::keys)) {
        out = Ref::steal(_PyDictView_New(dict, &PyDictKeys_Type));
    } else if (name == shared(S::items)) {
        out = Ref::steal(_PyDictView_New(dict, &PyDictItems_Type));
    } else if (name == shared(S::values)) {
        out = Ref::steal(_PyDictView_New(dict, &PyDictValues_Type));
    } else if (name == shared(S::copy)) {
        out = Ref::steal(PyDict_Copy(dict));
    } else if (name == shared(S::clear)) {
        PyDict_Clear(dict);
        out = Ref::none();
    } else {
        return false;
    }
    return true;
}

Ref dict_method_call(PyObject* const* argv, size_t nargs, PyObject* name) {
    Ref out;
    if (exact_dict_method(argv[0], name, argv + 1, static_cast<Py_ssize_t>(nargs) - 1, out)) return out;
    return Ref::steal(PyObject_VectorcallMethod(name, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace detail

Ref call_method_tuple(PyObject* o, PyObject* name, PyObject* args) {
    constexpr Py_ssize_t most = 8;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (PyDict_CheckExact(o)) {
        Ref out;
        if (detail::exact_dict_method(o, name, &PyTuple_GET_ITEM(args, 0), n, out)) return out;
    }
    if (n > most) {
        Ref method = Ref::steal(PyObject_GetAttr(o, name));
        return method ? call_tuple(method, args) : Ref();
    }
    PyObject* argv[most + 1] = {o};
    for (Py_ssize_t i = 0; i < n; ++i) argv[i + 1] = PyTuple_GET_ITEM(args, i);
    return Ref::steal(
        PyObject_VectorcallMethod(name, argv, static_cast<size_t>(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref star_tuple(PyObject* callable, PyObject* iterable, PyObject* message) {
    if (PyTuple_CheckExact(iterable)) return Ref::borrow(iterable);
    if (Py_TYPE(iterable)->tp_iter == nullptr && !PySequence_Check(iterable)) {
        type_name_error(callable, message, iterable);
        return {};
    }
    return Ref::steal(PySequence_Tuple(iterable));
}

int merge_keywords(PyObject* callable, PyObject* kwargs, PyObject* mapping, PyObject* duplicate,
                   PyObject* not_mapping) {
    auto add = [&](PyObject* key, PyObject* value) -> int {
        int present = PyDict_Contains(kwargs, key);
        if (present < 0) return -1;
        if (present) {
            Ref shown = Ref::steal(PyObject_Str(key));
            if (shown) call_error(callable, duplicate, shown);
            return -1;
        }
        return PyDict_SetItem(kwargs, key, value);
    };
    if (PyDict_CheckExact(mapping)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping, &pos, &key, &value)) {
            Ref kref = Ref::borrow(key), vref = Ref::borrow(value);
            if (add(kref, vref) < 0) return -1;
        }
        return 0;
    }
    Ref keys_method;
    {
        PyObject* m = nullptr;
        int r = _PyObject_LookupAttr(mapping, shared(S::keys), &m);
        if (r < 0) return -1;
        if (r == 0) {
            type_name_error(callable, not_mapping, mapping);
            return -1;
        }
        keys_method = Ref::steal(m);
    }
    Ref keys = Ref::steal(PyObject_CallNoArgs(keys_method));
    if (!keys) return -1;
    Ref it = Ref::steal(PyObject_GetIter(keys));
    if (!it) return -1;
    while (Ref key = Ref::steal(PyIter_Next(it))) {
        Ref value = Ref::steal(PyObject_GetItem(mapping, key));
        if (!value || add(key, value) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

Ref call_star_star(PyObject* callable, PyObject* args, PyObject* kwargs) {
    if (PyDict_GET_SIZE(kwargs) == 0) return call_ex(callable, args, nullptr);
    Ref merged = Ref::steal(PyDict_New());
    if (!merged) return {};
    if (merge_keywords(callable, merged, kwargs, shared(S::duplicate_keyword_error), shared(S::mapping_error)) < 0)
        return {};
    return call_ex(callable, args, merged);
}

int keep_until_done(const Frame& f, int tasks, PyObject* task) {
    Ref held = detail::load_global_uncached(f, tasks);
    if (!held) return -1;
    Ref added = Ref::steal(PyObject_CallMethodOneArg(held, shared(S::add), task));
    Ref discard = added ? Ref::steal(PyObject_GetAttr(held, shared(S::discard))) : Ref();
    Ref done = discard ? Ref::steal(PyObject_CallMethodOneArg(task, shared(S::add_done_callback), discard)) : Ref();
    return done ? 0 : -1;
}

int task_cancelling(const Frame& f, int asyncio) {
    Ref module = detail::load_global_uncached(f, asyncio);
    if (!module) return -1;
    Ref task = Ref::steal(PyObject_CallMethodNoArgs(module, shared(S::current_task)));
    if (!task) return -1;
    if (task.get() == Py_None) return 0;
    Ref cancelling = Ref::steal(PyObject_CallMethodNoArgs(task, shared(S::cancelling)));
    return cancelling ? PyObject_IsTrue(cancelling) : -1;
}

Ref dict_display(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
    Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(items.size())));
    if (!dict) return {};
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(dict, key, value) < 0) return {};
    }
    return dict;
}

int merge_display(PyObject* dict, PyObject* mapping) {
    if (PyDict_Update(dict, mapping) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(mapping)->tp_name);
    }
    return -1;
}

}  // namespace grove

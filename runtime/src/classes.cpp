// Class creation and zero-argument super.
#include <grove/grove.hpp>

#include "private.hpp"

namespace grove {

using detail::constant;

namespace {

// type() turns a Python function under __new__ into a static method and
// under __init_subclass__ or __class_getitem__ into a class method; it does
// not know compiled functions, so they get the same wrapping here.
int wrap_special_methods(PyObject* ns) {
    if (!PyDict_Check(ns)) return 0;
    struct {
        int key;
        PyObject* (*wrap)(PyObject*);
    } const rules[] = {
        {S::dunder_new, PyStaticMethod_New},
        {S::dunder_init_subclass, PyClassMethod_New},
        {S::dunder_class_getitem, PyClassMethod_New},
    };
    for (const auto& rule : rules) {
        PyObject* v = PyDict_GetItemWithError(ns, shared(rule.key));
        if (v == nullptr) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        if (!is_function(v)) continue;
        Ref wrapped = Ref::steal(rule.wrap(v));
        if (!wrapped || PyDict_SetItem(ns, shared(rule.key), wrapped) < 0) return -1;
    }
    return 0;
}

// PEP 560: each base that is not a class may stand for others through
// __mro_entries__(bases).
Ref resolve_bases(PyObject* bases, PyObject* mro_entries_name) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        if (PyType_Check(base)) {
            if (PyList_Append(list, base) < 0) return {};
            continue;
        }
        PyObject* meth = nullptr;
        if (_PyObject_LookupAttr(base, mro_entries_name, &meth) < 0) return {};
        if (meth == nullptr) {
            if (PyList_Append(list, base) < 0) return {};
            continue;
        }
        Ref entries = Ref::steal(PyObject_CallOneArg(meth, bases));
        Py_DECREF(meth);
        if (!entries) return {};
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return {};
        }
        Ref extended = Ref::steal(_PyList_Extend(reinterpret_cast<PyListObject*>(list.get()), entries));
        if (!extended) return {};
    }
    return Ref::steal(PyList_AsTuple(list));
}

}  // namespace

int ClassStatement::prepare(PyObject* name, PyObject* bases, PyObject* keywords) {
    name_ = Ref::borrow(name);
    written_ = Ref::borrow(bases);
    resolved_ = resolve_bases(bases, shared(S::dunder_mro_entries));
    if (!resolved_) return -1;
    keywords_ = keywords != nullptr ? Ref::steal(PyDict_Copy(keywords)) : Ref::steal(PyDict_New());
    if (!keywords_) return -1;

    bool is_class;
    PyObject* meta = PyDict_GetItemWithError(keywords_, shared(S::metaclass));
    if (meta != nullptr) {
        meta_ = Ref::borrow(meta);
        if (PyDict_DelItem(keywords_, shared(S::metaclass)) < 0) return -1;
        is_class = PyType_Check(meta);
    } else {
        if (PyErr_Occurred()) return -1;
        meta_ = Ref::borrow(PyTuple_GET_SIZE(resolved_.get()) > 0
                                ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(resolved_.get(), 0)))
                                : reinterpret_cast<PyObject*>(&PyType_Type));
        is_class = true;
    }
    if (is_class) {
        PyTypeObject* winner =
            _PyType_CalculateMetaclass(reinterpret_cast<PyTypeObject*>(meta_.get()), resolved_);
        if (winner == nullptr) return -1;
        meta_ = Ref::borrow(reinterpret_cast<PyObject*>(winner));
    }

    PyObject* prep = nullptr;
    if (_PyObject_LookupAttr(meta_, shared(S::dunder_prepare), &prep) < 0) return -1;
    if (prep == nullptr) {
        ns_ = Ref::steal(PyDict_New());
        return ns_ ? 0 : -1;
    }
    Ref prepare = Ref::steal(prep);
    PyObject* args[2] = {name, resolved_};
    ns_ = Ref::steal(PyObject_VectorcallDict(prepare, args, 2, keywords_));
    if (!ns_) return -1;
    PyObject* getitem = nullptr;
    int has = _PyObject_LookupAttr(ns_, shared(S::dunder_getitem), &getitem);
    Py_XDECREF(getitem);
    if (has < 0) return -1;
    if (has == 0) {
        Ref meta_name = getattr_dynamic(meta_, shared(S::dunder_name), shared(S::default_metaclass_name));
        if (!meta_name) return -1;
        auto* ns_type = reinterpret_cast<PyObject*>(Py_TYPE(ns_.get()));
        Ref ns_name = Ref::steal(PyObject_GetAttr(ns_type, shared(S::dunder_name)));
        if (!ns_name) return -1;
        Ref pair = Ref::steal(PyTuple_Pack(2, meta_name.get(), ns_name.get()));
        if (!pair) return -1;
        Ref text = Ref::steal(PyUnicode_Format(shared(S::prepare_error), pair));
        if (text) PyErr_SetObject(PyExc_TypeError, text);
        return -1;
    }
    return 0;
}

int ClassStatement::standard_keys(PyObject* qualname) {
    Ref module = load_global_named(f_, shared(S::dunder_name));
    if (!module) return -1;
    if (PyObject_SetItem(ns_, shared(S::dunder_module), module) < 0) return -1;
    return PyObject_SetItem(ns_, shared(S::dunder_qualname), qualname);
}

int ClassStatement::store_classcell(PyObject* cell) {
    return PyObject_SetItem(ns_, shared(S::dunder_classcell), cell);
}

Ref ClassStatement::create(PyObject* classcell) {
    int changed = PyObject_RichCompareBool(resolved_, written_, Py_NE);
    if (changed < 0) return {};
    if (changed && PyObject_SetItem(ns_, shared(S::dunder_orig_bases), written_) < 0) return {};
    if (wrap_special_methods(ns_) < 0) return {};
    PyObject* args[3] = {name_, resolved_, ns_};
    Ref cls = Ref::steal(PyObject_VectorcallDict(meta_, args, 3, keywords_));
    if (cls && classcell != nullptr && PyCell_GET(classcell) == nullptr) PyCell_Set(classcell, cls);
    return cls;
}

Ref make_class(const Frame& f, PyObject* name, PyObject* bases, PyObject* keywords) {
    ClassStatement statement(f);
    if (statement.prepare(name, bases, keywords) < 0 || statement.standard_keys(name) < 0) return {};
    return statement.create();
}

Ref make_type(PyObject* name, PyObject* bases, PyObject* ns, PyObject* keywords) {
    if (wrap_special_methods(ns) < 0) return {};
    PyObject* args[3] = {name, bases, ns};
    if (keywords != nullptr && PyDict_GET_SIZE(keywords) == 0) keywords = nullptr;
    return Ref::steal(PyObject_VectorcallDict(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, keywords));
}

namespace {
// `super` as the module sees it: its own global of that name, else the
// builtin.
PyObject* super_callable(const Frame& f) {
    PyObject* sup = PyDict_GetItemWithError(f.globals(), shared(S::super));
    if (sup == nullptr && !PyErr_Occurred()) sup = reinterpret_cast<PyObject*>(&PySuper_Type);
    return sup;
}
}  // namespace

Ref super_of(const Frame& f, PyObject* cls, PyObject* self) {
    PyObject* sup = super_callable(f);
    if (sup == nullptr) return {};
    PyObject* args[2] = {cls, self};
    return Ref::steal(PyObject_Vectorcall(sup, args, 2, nullptr));
}

Ref super_of_or_class(const Frame& f, PyObject* cls, PyObject* self) {
    PyObject* sup = super_callable(f);
    if (sup == nullptr) return {};
    PyObject* args[2] = {cls, self};
    // The methods of the unbound super(cls) (its __init__) run the
    // zero-argument super(), which reads argument 0 and the __class__ cell
    // from the running frame's record.
    if (self == Py_None) f.show_locals();
    return Ref::steal(PyObject_Vectorcall(sup, args, self == Py_None ? 1 : 2, nullptr));
}

int forget_unready_instance(PyObject* self, PyObject* slot, PyObject* ready) {
    Handler h;
    Ref flag = getattr_default(self, ready, Py_False);
    int is_ready = flag ? PyObject_IsTrue(flag) : -1;
    if (is_ready < 0) return -1;
    if (!is_ready) {
        PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
        Ref held = Ref::steal(PyObject_GetAttr(cls, slot));
        if (!held || (held.get() == self && PyObject_SetAttr(cls, slot, Py_None) < 0)) return -1;
    }
    return h.reraise();
}

Ref call_super(const Frame& f, PyObject* cell, int cell_name, PyObject* self, int name) {
    PyObject* held = PyCell_GET(cell);
    if (held == nullptr) return detail::empty_cell(constant(f, cell_name), CellKind::free);
    Ref cls = Ref::borrow(held);
    Ref base = super_of_or_class(f, cls, self);
    if (!base) return {};
    return Ref::steal(PyObject_CallMethodNoArgs(base, constant(f, name)));
}

Ref ClassDecorator::evaluate(const Frame& f, PyObject* ns) const {
    switch (kind) {
    case Kind::none:
        break;
    case Kind::namespace_or_builtin:
        return load_class_builtin(f, ns, name);
    case Kind::call: {
        // factory(first, rest) with the keyword names for the last ones.
        Ref factory = load_class_name(f, ns, name);
        if (!factory) return {};
        Ref value = load_class_name(f, ns, first);
        if (!value) return {};
        PyObject* names = constant(f, kwnames);
        PyObject* argv[3] = {nullptr, value.get(), rest};
        size_t nargs = (rest != nullptr ? 2 : 1) - static_cast<size_t>(PyTuple_GET_SIZE(names));
        return Ref::steal(PyObject_Vectorcall(factory, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
    }
    }
    return {};
}

int class_function(Frame& f, PyObject* ns, int key, int decorator_line, int line, const ClassDecorator& decorator,
                   int code_index, FunctionInit init, PyObject* class_cell) {
    return class_def(
        f, ns, constant(f, key), decorator.kind == ClassDecorator::Kind::none ? 0 : decorator_line, line,
        [&] { return decorator.evaluate(f, ns); },
        [&]() -> Ref {
            Ref closure;
            if (class_cell != nullptr) {
                closure = tuple_of(class_cell);
                if (!closure) return {};
                init.closure = closure;
            }
            return make_function(f, code_index, init);
        });
}

}  // namespace grove

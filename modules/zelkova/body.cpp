// Module zelkova: the module body and its two class statements.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace zelkova {

using namespace grove;

namespace {

// class Singleton(type): the class lock, the instance slot (both annotated)
// and __call__, which closes over the class cell.
int singleton_class(Frame& f) {
    f.line(14);
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Singleton), k(K::metaclass_bases), nullptr));
    PyObject* ns = cls.namespace_();
    Ref cell = TRY(new_cell());
    CHECK(cls.standard_keys(k(K::Singleton)));
    Ref annotations = TRY(Ref::steal(PyDict_New()));
    CHECK(PyObject_SetItem(ns, k(K::annotations_key), annotations));
    CHECK(class_body(f, cls, codes::singleton_body, {cell.get()}, [&](Frame& f) -> int {
        f.line(17);  // _lock: threading.RLock = threading.RLock()
        Ref threading = TRY(load_class_name(f, ns, K::threading));
        Ref lock = TRY(call_method(threading, K::RLock));
        CHECK(PyObject_SetItem(ns, k(K::class_lock), lock));
        Ref annotations = TRY(load_class_name(f, ns, K::annotations_key));
        CHECK(PyObject_SetItem(annotations, k(K::class_lock), k(K::class_lock_annotation)));
        f.line(18);  // instance: Optional[object] = None
        CHECK(PyObject_SetItem(ns, k(K::instance), Py_None));
        annotations = TRY(load_class_name(f, ns, K::annotations_key));
        CHECK(PyObject_SetItem(annotations, k(K::instance), k(K::instance_annotation)));
        f.line(20);  // def __call__(cls, *args, **kwargs): ...
        Ref closure = TRY(tuple_of(cell.get()));
        Ref call = TRY(make_function(f, codes::singleton_call, {.closure = closure}));
        CHECK(PyObject_SetItem(ns, k(K::call), call));
        return cls.store_classcell(cell);
    }));
    return define(f, K::Singleton, cls.create(cell));
}

// class ShutdownSequence(metaclass=Singleton): its four methods.
int sequence_class(Frame& f) {
    f.line(36);
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    Ref metaclass = TRY(load_global(f, K::Singleton));
    CHECK(PyDict_SetItem(keywords, shared(S::metaclass), metaclass));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::ShutdownSequence), shared(S::empty_tuple), keywords));
    CHECK(cls.standard_keys(k(K::ShutdownSequence)));
    CHECK(class_body(f, cls, codes::sequence_body, {nullptr}, [&](Frame& f) -> int {
        const struct {
            int line, key, code;
        } methods[] = {
            {39, K::init, codes::init},
            {46, K::run, codes::run},
            {69, K::release, codes::release},
            {83, K::teardown, codes::teardown},
        };
        for (const auto& m : methods) {
            f.line(m.line);  // def <method>(self): ...
            Ref method = TRY(make_function(f, m.code, {.annotations = k(K::none_annotations)}));
            CHECK(PyObject_SetItem(cls.namespace_(), k(m.key), method));
        }
        return 0;
    }));
    return define(f, K::ShutdownSequence, cls.create());
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    Ref annotations = TRY(Ref::steal(PyDict_New()));
    CHECK(store_global(f, K::annotations_key, annotations));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(3);  // import threading
    Ref threading = TRY(import_name(f, k(K::threading), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::threading, threading));

    // __all__ = ["run_shutdown", "get_shutdown_sequence", "ShutdownSequence"]
    Ref exported = TRY(Ref::steal(PyList_New(0)));
    for (int name : {K::run_shutdown, K::get_shutdown_sequence, K::ShutdownSequence}) {
        CHECK(PyList_Append(exported, k(name)));
    }
    CHECK(store_global(f, K::all, exported));

    CHECK(singleton_class(f));

    f.line(29);  // _shutdown_lock = threading.RLock()
    threading = TRY(load_global(f, K::threading));
    Ref lock = TRY(call_method(threading, K::RLock));
    CHECK(store_global(f, K::shutdown_lock, lock));

    f.line(30);  // _shutdown: Optional[ShutdownSequence] = None
    CHECK(store_global(f, K::shutdown, Py_None));
    annotations = TRY(load_global(f, K::annotations_key));
    CHECK(PyObject_SetItem(annotations, k(K::shutdown), k(K::shutdown_annotation)));

    CHECK(sequence_class(f));

    f.line(124);  // from typing import Optional
    CHECK(bind_names(f, hard_import("typing"), {K::Optional}));
    f.leave();

    CHECK(define(f, K::find_shutdown_sequence, codes::find_shutdown_sequence, {.annotations = k(K::find_annotations)}));
    CHECK(define(f, K::run_shutdown, codes::run_shutdown, {.annotations = k(K::run_annotations)}));
    CHECK(define(f, K::get_shutdown_sequence, codes::get_shutdown_sequence, {.annotations = k(K::get_annotations)}));
    CHECK(define(f, K::disable_shutdown, codes::disable_shutdown, {.annotations = k(K::none_annotations)}));
    CHECK(define(f, K::enable_shutdown, codes::enable_shutdown, {.annotations = k(K::none_annotations)}));
    return 0;
}

}  // namespace zelkova

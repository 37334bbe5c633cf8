// The handle protocol's empty coroutines, the two adapters that give the
// application's raw handles the protocol's shape, adapt_handle, which
// picks one, and record_class, BackoffPolicy's decorator.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace dogwood {

using namespace grove;

// async def invoke(self, *args, **kwargs) -> None: ...
// async def finish(self) -> Any: ...
PyObject* empty_coroutine(Frame&) { Py_RETURN_NONE; }

namespace {

// The two adapters differ only in their lines, the raw handle class they
// import and the raw handle's method names; their slots are alike.
namespace init_slot = slots::first_init;
namespace star_slot = slots::first_invoke;
namespace finish_slot = slots::first_finish;
namespace is_closed_slot = slots::first_is_closed;
namespace getattr_slot = slots::first_getattr;
static_assert(slots::second_init::SecondKindHandle == init_slot::FirstKindHandle);
static_assert(slots::second_invoke::kwargs == star_slot::kwargs && slots::second_finish::self == finish_slot::self);
static_assert(slots::second_is_closed::state == is_closed_slot::state);
static_assert(slots::second_getattr::name == getattr_slot::name);

// def __init__(self, wrapped: Any) -> None:
//     from .host import <kind>
//     self._wrapped = wrapped
PyObject* adapter_init(Frame& f, int line, int module, int fromlist, int kind) {
    f.line(line);
    Ref host = TRY(import_name(f, k(module), k(fromlist), shared(S::one)));
    f[init_slot::FirstKindHandle] = TRY(import_from(host, k(kind)));
    f.line(line + 1);
    CHECK(setattr(f[init_slot::self], K::wrapped, f[init_slot::wrapped]));
    Py_RETURN_NONE;
}

// async def invoke(self, *args, **kwargs):
//     await self._wrapped.<method>(*args, **kwargs)
template <int line, int method>
Body adapter_invoke(Frame& f) {
    f.line(line);
    Ref awaitable;
    {
        Ref wrapped = CO_TRY(getattr(f[star_slot::self], K::wrapped));
        Ref forward = CO_TRY(getattr(wrapped, method));
        awaitable = CO_TRY(call_star_star(forward, f[star_slot::args], f[star_slot::kwargs]));
    }
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

// async def finish(self):
//     return await self._wrapped.<method>()
template <int line, int method>
Body adapter_finish(Frame& f) {
    f.line(line);
    Ref awaitable;
    {
        Ref wrapped = CO_TRY(getattr(f[finish_slot::self], K::wrapped));
        awaitable = CO_TRY(call_method(wrapped, method));
    }
    Ref result = co_await await_(f, std::move(awaitable));
    if (!result) co_return f.fail();
    co_return std::move(result);
}

// @property
// def is_closed(self) -> bool:
//     state = getattr(self._wrapped, "state", None)
//     return bool(getattr(state, "is_closed", False))
PyObject* adapter_is_closed(Frame& f, int line) {
    f.line(line);
    Ref wrapped = TRY(getattr(f[is_closed_slot::self], K::wrapped));
    f[is_closed_slot::state] = TRY(getattr_default(wrapped, K::state, Py_None));
    f.line(line + 1);
    Ref closed = TRY(getattr_default(f[is_closed_slot::state], K::is_closed, Py_False));
    return Py_NewRef(TRUTH(PyObject_IsTrue(closed)) ? Py_True : Py_False);
}

// def __getattr__(self, name):
//     return getattr(object.__getattribute__(self, "_wrapped"), name)
// The wrapped object is read without asking __getattr__ again: an adapter
// that has none (a copy whose __init__ never ran) raises AttributeError
// instead of recursing.
PyObject* adapter_getattr(Frame& f, int line) {
    f.line(line);
    Ref wrapped = TRY(Ref::steal(PyObject_GenericGetAttr(f[getattr_slot::self], k(K::wrapped))));
    return TRY(getattr_dynamic(wrapped, f[getattr_slot::name], nullptr)).release();
}

}  // namespace

// class FirstKindAdapter:
//     def __init__(self, wrapped: Any) -> None:
PyObject* first_init(Frame& f) {
    return adapter_init(f, 44, K::first_kind_module, K::first_kind_names, K::FirstKindHandle);
}
//     async def invoke(self, *args, **kwargs):
Body first_invoke(Frame& f) { return adapter_invoke<48, K::call>(f); }
//     async def finish(self):
Body first_finish(Frame& f) { return adapter_finish<51, K::complete>(f); }
//     @property
//     def is_closed(self) -> bool:
PyObject* first_is_closed(Frame& f) { return adapter_is_closed(f, 55); }
//     def __getattr__(self, name):
PyObject* first_getattr(Frame& f) { return adapter_getattr(f, 59); }

// class SecondKindAdapter:
//     def __init__(self, wrapped: Any) -> None:
PyObject* second_init(Frame& f) {
    return adapter_init(f, 64, K::second_kind_module, K::second_kind_names, K::SecondKindHandle);
}
//     async def invoke(self, *args, **kwargs):
Body second_invoke(Frame& f) { return adapter_invoke<68, K::submit>(f); }
//     async def finish(self):
Body second_finish(Frame& f) { return adapter_finish<71, K::shutdown>(f); }
//     @property
//     def is_closed(self) -> bool:
PyObject* second_is_closed(Frame& f) { return adapter_is_closed(f, 75); }
//     def __getattr__(self, name):
PyObject* second_getattr(Frame& f) { return adapter_getattr(f, 79); }

// def adapt_handle(handle: Any) -> AsyncHandle:
PyObject* adapt_handle(Frame& f) {
    namespace slot = slots::adapt_handle;
    Ref& handle = f[slot::handle];
    f.line(85);  // if isinstance(handle, AsyncHandle): return handle
    Ref protocol = TRY(load_global(f, K::AsyncHandle));
    if (TRUTH(isinstance(handle, protocol))) return Py_NewRef(handle.get());
    f.line(90);  // from .host import FirstKindHandle
    Ref host = TRY(import_name(f, k(K::first_kind_module), k(K::first_kind_names), shared(S::one)));
    f[slot::FirstKindHandle] = TRY(import_from(host, k(K::FirstKindHandle)));
    f.line(91);  // from .host import SecondKindHandle
    host = TRY(import_name(f, k(K::second_kind_module), k(K::second_kind_names), shared(S::one)));
    f[slot::SecondKindHandle] = TRY(import_from(host, k(K::SecondKindHandle)));

    struct Kind {
        int test_line, slot, adapter;
    };
    const Kind kinds[] = {{93, slot::FirstKindHandle, K::FirstKindAdapter},
                          {95, slot::SecondKindHandle, K::SecondKindAdapter}};
    for (const Kind& kind : kinds) {
        f.line(kind.test_line);  // if / elif isinstance(handle, <kind>): return <adapter>(handle)
        if (!TRUTH(isinstance(handle, f[kind.slot]))) continue;
        f.line(kind.test_line + 1);
        Ref adapter = TRY(load_global(f, kind.adapter));
        return TRY(call(adapter, handle.get())).release();
    }
    f.line(98);  // raise TypeError(f"Unsupported handle type: {type(handle).__name__!r}")
    Ref shown = TRY(type_name(handle));
    Ref text = TRY(fstring(K::unsupported_handle, as_repr(shown)));
    Ref error = TRY(call(PyExc_TypeError, text.get()));
    raise(error);
    return f.fail();
}

// def record_class(*args, **kwargs):
//     return dataclass(*args, **{"frozen": True}, **kwargs)
PyObject* record_class(Frame& f) {
    namespace slot = slots::record_class;
    f.line(106);
    Ref dataclass = TRY(load_global(f, K::dataclass));
    Ref keywords = TRY(Ref::steal(PyDict_Copy(k(K::record_options))));
    CHECK(merge_keywords(dataclass, keywords, f[slot::kwargs], shared(S::duplicate_keyword_error),
                         shared(S::mapping_error)));
    return TRY(call_ex(dataclass, f[slot::args], keywords)).release();
}

}  // namespace dogwood

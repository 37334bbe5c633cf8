// guarded(): awaits an awaitable and hands a failure to an optional
// handler instead of raising it.
#include "yew.hpp"

namespace yew {

// async def guarded(awaitable, *, on_error=None):
Body guarded(Frame& f) {
    namespace slot = slots::guarded;
    f.line(274);  // try:
    f.line(275);  // return await awaitable
    Ref result = co_await await_(f, f[slot::awaitable].get());
    if (result) co_return std::move(result);
    f.fail();
    f.line(276);  // except Exception as error:   (the clause awaits: its handler lives where the collector sees it)
    CoHandler h(f);
    if (!h.matches(PyExc_Exception)) co_return h.reraise();
    h.bind(f[slot::error]);
    f.line(277);  // if on_error is None: return None
    if (f[slot::on_error].get() == Py_None) co_return Ref::none();
    f.line(278);  // await on_error(type(error).__name__, str(error))
    Ref handled;
    {
        PyObject* error = f[slot::error];
        Ref name = CO_TRY(getattr(reinterpret_cast<PyObject*>(Py_TYPE(error)), K::dunder_name));
        Ref text = CO_TRY(str(error));
        handled = CO_TRY(call(f[slot::on_error], name.get(), text.get()));
    }
    Ref done = co_await await_(f, std::move(handled));
    if (!done) co_return f.fail();
    co_return Ref::none();
}

}  // namespace yew

// handle_errors, the decorator it makes, and the plain and coroutine
// wrappers that apply the error policy.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace viburnum {

using namespace grove;

namespace {

// The two wrappers share their frame layout, and with it apply_policy.
namespace slot = slots::wrapper;
static_assert(slot::exc == slots::async_wrapper::exc && slot::func == slots::async_wrapper::func &&
              slot::on_failure == slots::async_wrapper::on_failure &&
              slot::exit_process == slots::async_wrapper::exit_process &&
              slot::error_factory == slots::async_wrapper::error_factory &&
              slot::message == slots::async_wrapper::message && slot::report == slots::async_wrapper::report);

// The source lines of the policy steps, which the two wrappers share.
struct PolicyLines {
    int match;             // except PackageError as exc:
    int dispatch;          // dispatch_failure(exc, on_failure)
    int dispatch_exit;     // if exit_process:
    int dispatch_exit_raise;
    int dispatch_raise;    // raise <dispatched>
    int rewrite_test;      // if error_factory or message:
    int error_classes;     // if not isinstance(exc, tuple(ERROR_CLASSES)):
    int message_test;      // if message:
    int rewrite;           // exc.args = (message,) + exc.args[1:]
    int factory_test;      // if error_factory:
    int replace;           // exc = error_factory(message if message else str(exc))
    int convert;           // to_package_error(exc, func.__class__.__name__, func.__name__, report)
    int convert_exit;      // if exit_process:
    int convert_exit_raise;
    int convert_raise;     // raise <converted>
};

constexpr PolicyLines plain_lines = {107, 108, 109, 110, 111, 114, 115, 116, 117, 118, 119, 121, 122, 123, 124};
constexpr PolicyLines async_lines = {130, 131, 132, 133, 134, 137, 138, 139, 140, 141, 142, 144, 146, 147, 148};

Ref free_cell(Frame& f, int index, int name) { return load_cell(f[index], name, CellKind::free); }

// raise SystemExit(1)
Failure exit_process(Frame& f) {
    Ref exc = TRY(call(PyExc_SystemExit, shared(S::one)));
    raise(exc);
    return f.fail();
}

// The except clauses of both wrappers, for the exception that the call
// raised (h):
//
//     except PackageError as exc:
//         dispatched = dispatch_failure(exc, on_failure)
//         if exit_process:
//             raise SystemExit(1)
//         raise dispatched
//     except Exception as exc:
//         if error_factory or message:
//             if not isinstance(exc, tuple(ERROR_CLASSES)):
//                 if message:
//                     exc.args = (message,) + exc.args[1:]
//                 if error_factory:
//                     exc = error_factory(message if message else str(exc))
//         converted = to_package_error(exc, func.__class__.__name__, func.__name__, report)
//         if exit_process:
//             raise SystemExit(1)
//         raise converted
//
// Every path raises.
int apply_policy(Frame& f, Handler& h, const PolicyLines& at) {
    Ref& exc = f[slot::exc];
    f.line(at.match);
    Ref package_error = TRY(load_global(f, K::PackageError));
    if (TRUTH(h.match(package_error))) {
        h.bind(exc);
        f.line(at.dispatch);
        Ref dispatch = TRY(load_global(f, K::dispatch_failure));
        Ref on_failure = TRY(free_cell(f, slot::on_failure, K::on_failure));
        Ref dispatched = TRY(call(dispatch, exc.get(), on_failure.get()));
        f.line(at.dispatch_exit);
        Ref exit = TRY(free_cell(f, slot::exit_process, K::exit_process));
        if (TRUTH(PyObject_IsTrue(exit))) {
            f.line(at.dispatch_exit_raise);
            return exit_process(f);
        }
        f.line(at.dispatch_raise);
        raise(dispatched);
        return f.fail();
    }
    if (!h.matches(PyExc_Exception)) return h.reraise();
    h.bind(exc);
    f.line(at.rewrite_test);
    Ref error_factory = TRY(free_cell(f, slot::error_factory, K::error_factory));
    bool rewrite = TRUTH(PyObject_IsTrue(error_factory));
    if (!rewrite) {
        Ref message = TRY(free_cell(f, slot::message, K::message));
        rewrite = TRUTH(PyObject_IsTrue(message));
    }
    if (rewrite) {
        f.line(at.error_classes);
        Ref classes = TRY(load_global(f, K::ERROR_CLASSES));
        Ref listed = TRY(Ref::steal(PySequence_Tuple(classes)));
        if (!TRUTH(isinstance(exc, listed))) {
            f.line(at.message_test);
            Ref message = TRY(free_cell(f, slot::message, K::message));
            if (TRUTH(PyObject_IsTrue(message))) {
                f.line(at.rewrite);
                message = TRY(free_cell(f, slot::message, K::message));
                Ref head = TRY(tuple_of(message.get()));
                Ref old = TRY(getattr(exc, K::args));
                Ref tail = TRY(Ref::steal(PyObject_GetItem(old, k(K::args_tail))));
                Ref args = TRY(add(head, tail));
                CHECK(setattr(exc, K::args, args));
            }
            f.line(at.factory_test);
            Ref factory = TRY(free_cell(f, slot::error_factory, K::error_factory));
            if (TRUTH(PyObject_IsTrue(factory))) {
                f.line(at.replace);
                factory = TRY(free_cell(f, slot::error_factory, K::error_factory));
                message = TRY(free_cell(f, slot::message, K::message));
                Ref text = TRUTH(PyObject_IsTrue(message)) ? std::move(message) : TRY(str(exc));
                exc = TRY(call(factory, text.get()));
            }
        }
    }
    f.line(at.convert);
    Ref convert = TRY(load_global(f, K::to_package_error));
    Ref func = TRY(free_cell(f, slot::func, K::func));
    Ref func_class = TRY(Ref::steal(PyObject_GetAttr(func, shared(S::dunder_class))));
    Ref owner = TRY(getattr(func_class, K::dunder_name));
    func = TRY(free_cell(f, slot::func, K::func));
    Ref name = TRY(getattr(func, K::dunder_name));
    Ref report = TRY(free_cell(f, slot::report, K::report));
    Ref converted = TRY(call(convert, exc.get(), owner.get(), name.get(), report.get()));
    f.line(at.convert_exit);
    Ref exit = TRY(free_cell(f, slot::exit_process, K::exit_process));
    if (TRUTH(PyObject_IsTrue(exit))) {
        f.line(at.convert_exit_raise);
        return exit_process(f);
    }
    f.line(at.convert_raise);
    raise(converted);
    return f.fail();
}

}  // namespace

// def handle_errors(func=None, *, error_factory=None, message=None,
//                   on_failure=None, report=False, exit_process=False):
PyObject* handle_errors(Frame& f) {
    namespace slot = slots::handle_errors;
    Ref& func = f[slot::func];
    Ref& message = f[slot::message];
    Ref& decorator_fn = f[slot::decorator];
    // The five keyword-only parameters are cells of the decorator's closure.
    for (int i : {slot::error_factory, slot::message, slot::on_failure, slot::report, slot::exit_process})
        f[i] = TRY(new_cell(f[i]));
    f.line(99);  // if message is not None and not isinstance(message, str): message = None
    Ref given = TRY(load_cell(message, K::message, CellKind::own));
    if (given.get() != Py_None && !TRUTH(isinstance(given, reinterpret_cast<PyObject*>(&PyUnicode_Type))))
        PyCell_Set(message, Py_None);
    // def decorator(func): ...
    Ref closure = TRY(tuple_of(f[slot::error_factory].get(), message.get(), f[slot::on_failure].get(),
                               f[slot::exit_process].get(), f[slot::report].get()));
    decorator_fn = TRY(
        make_function(f, codes::decorator, {.annotations = k(K::decorator_annotations), .closure = closure}));
    f.line(154);  // if func is not None and callable(func):
    if (func.get() != Py_None) {
        PyObject* callable = TRY(builtin_only(f, K::callable));
        Ref is_callable = TRY(call(callable, func.get()));
        if (TRUTH(PyObject_IsTrue(is_callable))) {
            f.line(155);  // return decorator(func)
            return TRY(call(decorator_fn, func.get())).release();
        }
    }
    return Py_NewRef(decorator_fn.get());  // return decorator
}

// def decorator(func):
PyObject* decorator(Frame& f) {
    namespace slot = slots::decorator;
    Ref& func = f[slot::func];
    func = TRY(new_cell(func));
    // def wrapper(*args, **kwargs): ...
    // async def async_wrapper(*args, **kwargs): ...
    // Both close over the same six cells, each with a tuple of its own.
    const int wrappers[][2] = {{slot::wrapper, codes::wrapper}, {slot::async_wrapper, codes::async_wrapper}};
    for (const auto& [local, code_index] : wrappers) {
        Ref closure = TRY(Ref::steal(PyTuple_Pack(6, func.get(), f[slot::on_failure].get(),
                                                  f[slot::exit_process].get(), f[slot::error_factory].get(),
                                                  f[slot::message].get(), f[slot::report].get())));
        f[local] = TRY(make_function(f, code_index, {.closure = closure}));
    }
    f.line(150);  // chosen = async_wrapper if asyncio.iscoroutinefunction(func) else wrapper
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref wrapped = TRY(load_cell(func, K::func, CellKind::own));
    Ref is_coroutine = TRY(call_method(asyncio, K::iscoroutinefunction, wrapped.get()));
    f[slot::chosen] = TRUTH(PyObject_IsTrue(is_coroutine)) ? f[slot::async_wrapper].copy() : f[slot::wrapper].copy();
    f.line(151);  // return functools.wraps(func)(chosen)
    PyObject* functools = hard_import("functools");
    wrapped = TRY(load_cell(func, K::func, CellKind::own));
    Ref wraps = TRY(call_method(functools, K::wraps, wrapped.get()));
    return TRY(call(wraps, f[slot::chosen].get())).release();
}

// def wrapper(*args, **kwargs):
PyObject* wrapper(Frame& f) {
    Ref result;
    f.line(104);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(105);  // return func(*args, **kwargs)
        Ref func = TRY(free_cell(f, slot::func, K::func));
        result = TRY(call_star_star(func, f[slot::args], f[slot::kwargs]));
        return 0;
    }, [&](Handler& h) -> int { return apply_policy(f, h, plain_lines); }));
    return result.release();
}

// async def async_wrapper(*args, **kwargs):
Body async_wrapper(Frame& f) {
    // The variable arguments are cell variables of the code object, but no
    // function shares those cells and nothing unbinds them: they stay plain
    // values in their slots (the frame shows a cell's content either way).
    f.line(127);  // try:
    f.line(128);  // return await func(*args, **kwargs)
    Ref awaitable;
    {
        Ref func = free_cell(f, slot::func, K::func);
        if (func) awaitable = call_star_star(func, f[slot::args], f[slot::kwargs]);
    }
    if (awaitable) {
        Ref result = co_await await_(f, std::move(awaitable));
        if (result) co_return std::move(result);
    }
    CO_CHECK(except_(f, [&](Handler& h) -> int { return apply_policy(f, h, async_lines); }));
    co_return Ref::none();  // not reached: every clause raises
}

}  // namespace viburnum

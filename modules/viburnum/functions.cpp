// schedule, dispatch_failure, report_error and to_package_error.
#include "constants.hpp"
#include "viburnum.hpp"

namespace viburnum {

using namespace grove;

namespace {

// _scheduled_tasks.add(task); task.add_done_callback(_scheduled_tasks.discard)
// The event loop holds its tasks weakly: without this strong reference a
// task that waits on something only it can reach would be collected before
// it finishes.
int keep_until_done(Frame& f, PyObject* task) {
    Ref tasks = TRY(load_global(f, K::scheduled_tasks));
    Ref added = TRY(call_method(tasks, K::add, task));
    Ref discard = TRY(getattr(tasks, K::discard));
    Ref done = TRY(call_method(task, K::add_done_callback, discard.get()));
    return 0;
}

// code, category, detail = classify_error(exc), falling back to the fixed
// parts when that fails with an Exception.
int classify(Frame& f, PyObject* exc, int try_line, int call_line, int fallback_line, Ref* parts) {
    f.line(try_line);
    int ok = [&]() -> int {
        f.line(call_line);
        Ref classify_error = TRY(load_global(f, K::classify_error));
        Ref result = TRY(call(classify_error, exc));
        CHECK(unpack(result, parts, 3));
        return 0;
    }();
    if (ok == 0) return 0;
    Handler h;
    if (!h.matches(PyExc_Exception)) return h.reraise();
    f.line(fallback_line);
    CHECK(unpack(k(K::fallback_parts), parts, 3));
    return 0;
}

// f"[{code}] {detail}"
Ref report_text(PyObject* code, PyObject* detail) {
    Ref shown_code = format(code, k(K::empty));
    if (!shown_code) return {};
    Ref shown_detail = format(detail, k(K::empty));
    if (!shown_detail) return {};
    return join(k(K::empty), {k(K::report_open), shown_code, k(K::report_close), shown_detail});
}

}  // namespace

// def schedule(coro):
//     try:
//         loop = asyncio.get_running_loop()
//         keep_until_done(loop.create_task(coro))
//     except RuntimeError:
//         asyncio.run(coro)
PyObject* schedule(Frame& f) {
    Ref& coro = f[0];
    Ref& loop = f[1];
    int ok = [&]() -> int {
        f.line(10);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        loop = TRY(call_method(asyncio, K::get_running_loop));
        f.line(11);
        Ref task = TRY(call_method(loop, K::create_task, coro.get()));
        CHECK(keep_until_done(f, task));
        return 0;
    }();
    if (ok == 0) Py_RETURN_NONE;
    Handler h;
    if (!h.matches(PyExc_RuntimeError)) return h.reraise();
    f.line(13);
    Ref asyncio = TRY(load_global(f, K::asyncio));
    Ref done = TRY(call_method(asyncio, K::run, coro.get()));
    Py_RETURN_NONE;
}

// def dispatch_failure(error, callback=None):
//     if callback and error.pending and error.code and error.category and error.detail:
//         try:
//             code, category, detail = (error.code, error.category, error.detail)
//             if asyncio.iscoroutinefunction(callback):
//                 schedule(
//                     callback(code, category, detail))
//             else:
//                 callback(code, category, detail)
//         except Exception:
//             pass
//         error.pending = False
//         error.category = None
//         error.detail = None
//     return error
PyObject* dispatch_failure(Frame& f) {
    Ref& error = f[0];
    Ref& callback = f[1];
    f.line(24);
    bool recorded = TRUTH(PyObject_IsTrue(callback));
    for (int name : {K::pending, K::code, K::category, K::detail}) {
        if (!recorded) break;
        Ref value = TRY(getattr(error, name));
        recorded = TRUTH(PyObject_IsTrue(value));
    }
    if (recorded) {
        f.line(25);
        int ok = [&]() -> int {
            f.line(26);
            Ref code = TRY(getattr(error, K::code));
            Ref category = TRY(getattr(error, K::category));
            Ref detail = TRY(getattr(error, K::detail));
            f[2] = std::move(code);
            f[3] = std::move(category);
            f[4] = std::move(detail);
            f.line(27);
            Ref asyncio = TRY(load_global(f, K::asyncio));
            Ref is_coroutine = TRY(call_method(asyncio, K::iscoroutinefunction, callback.get()));
            if (TRUTH(PyObject_IsTrue(is_coroutine))) {
                f.line(28);
                Ref schedule_fn = TRY(load_global(f, K::schedule));
                f.line(29);
                Ref coro = TRY(call(callback, f[2].get(), f[3].get(), f[4].get()));
                f.line(28);
                Ref done = TRY(call(schedule_fn, coro.get()));
            } else {
                f.line(32);
                Ref done = TRY(call(callback, f[2].get(), f[3].get(), f[4].get()));
            }
            return 0;
        }();
        if (ok < 0) {
            Handler h;
            if (!h.matches(PyExc_Exception)) return h.reraise();
        }
        f.line(35);
        CHECK(setattr(error, K::pending, Py_False));
        f.line(36);
        CHECK(setattr(error, K::category, Py_None));
        f.line(37);
        CHECK(setattr(error, K::detail, Py_None));
    }
    return Py_NewRef(error.get());
}

// def report_error(exc, as_error=False):
//     if isinstance(exc, PackageError):
//         return exc
//     try:
//         code, category, detail = classify_error(exc)
//     except Exception:
//         code, category, detail = FALLBACK_PARTS
//     printer = print_error if as_error else print_warning
//     printer(f"[{code}] {detail}")
PyObject* report_error(Frame& f) {
    Ref& exc = f[0];
    f.line(43);
    Ref package_error = TRY(load_global(f, K::PackageError));
    if (TRUTH(isinstance(exc, package_error))) return Py_NewRef(exc.get());
    Ref parts[3];
    CHECK(classify(f, exc, 46, 47, 49, parts));
    f[2] = std::move(parts[0]);
    f[3] = std::move(parts[1]);
    f[4] = std::move(parts[2]);
    f.line(51);
    f[5] = TRUTH(PyObject_IsTrue(f[1])) ? TRY(load_global(f, K::print_error)) : TRY(load_global(f, K::print_warning));
    f.line(52);
    Ref text = TRY(report_text(f[2], f[4]));
    Ref done = TRY(call(f[5], text.get()));
    Py_RETURN_NONE;
}

// def to_package_error(exc, owner=None, name=None, report=False):
//     if isinstance(exc, PackageError):
//         return exc
//     try:
//         code, category, detail = classify_error(exc)
//     except Exception:
//         code, category, detail = FALLBACK_PARTS
//     if report:
//         print_error(f"[{code}] {detail}")
//     if owner and name:
//         message = f"{detail} - {owner}.{name}: {exc}"
//     else:
//         message = f"{detail} - {exc}"
//     return PackageError(code=code, detail=detail, category=category, message=message)
PyObject* to_package_error(Frame& f) {
    Ref& exc = f[0];
    Ref& owner = f[1];
    Ref& name = f[2];
    Ref& code = f[4];
    Ref& category = f[5];
    Ref& detail = f[6];
    Ref& message = f[7];
    f.line(61);
    Ref package_error = TRY(load_global(f, K::PackageError));
    if (TRUTH(isinstance(exc, package_error))) return Py_NewRef(exc.get());
    package_error.reset();
    Ref parts[3];
    CHECK(classify(f, exc, 64, 65, 67, parts));
    code = std::move(parts[0]);
    category = std::move(parts[1]);
    detail = std::move(parts[2]);
    f.line(69);
    if (TRUTH(PyObject_IsTrue(f[3]))) {
        f.line(70);
        Ref print_error = TRY(load_global(f, K::print_error));
        Ref text = TRY(report_text(code, detail));
        Ref done = TRY(call(print_error, text.get()));
    }
    f.line(72);
    bool qualified = TRUTH(PyObject_IsTrue(owner)) && TRUTH(PyObject_IsTrue(name));
    if (qualified) {
        f.line(74);
        Ref shown_detail = TRY(format(detail, k(K::empty)));
        Ref shown_owner = TRY(format(owner, k(K::empty)));
        Ref shown_name = TRY(format(name, k(K::empty)));
        Ref shown_exc = TRY(format(exc, k(K::empty)));
        message = TRY(join(k(K::empty), {shown_detail, k(K::message_sep), shown_owner, k(K::owner_sep), shown_name,
                                         k(K::name_sep), shown_exc}));
    } else {
        f.line(77);
        Ref shown_detail = TRY(format(detail, k(K::empty)));
        Ref shown_exc = TRY(format(exc, k(K::empty)));
        message = TRY(join(k(K::empty), {shown_detail, k(K::message_sep), shown_exc}));
    }
    f.line(78);
    package_error = TRY(load_global(f, K::PackageError));
    return TRY(call_kw(package_error, K::package_error_keywords, code.get(), detail.get(), category.get(),
                       message.get()))
        .release();
}

}  // namespace viburnum

// schedule, dispatch_failure, report_error and to_package_error.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace viburnum {

using namespace grove;

namespace {

// try:
//     code, category, detail = classify_error(exc)
// except Exception:
//     code, category, detail = FALLBACK_PARTS
int classify(Frame& f, PyObject* exc, int try_line, int call_line, int fallback_line, Ref* parts) {
    f.line(try_line);
    return try_except(f, [&]() -> int {
        f.line(call_line);
        Ref classify_error = TRY(load_global(f, K::classify_error));
        Ref result = TRY(call(classify_error, exc));
        CHECK(unpack(result, parts, 3));
        return 0;
    }, PyExc_Exception, [&](Handler&) -> int {
        f.line(fallback_line);
        CHECK(unpack(k(K::fallback_parts), parts, 3));
        return 0;
    });
}

// f"[{code}] {detail}"
Ref report_text(PyObject* code, PyObject* detail) { return fstring(K::report_open, code, K::report_close, detail); }

}  // namespace

// def schedule(coro):
PyObject* schedule(Frame& f) {
    namespace slot = slots::schedule;
    Ref& coro = f[slot::coro];
    CHECK(try_except(f, [&]() -> int {
        f.line(10);  // loop = asyncio.get_running_loop()
        Ref asyncio = TRY(load_global(f, K::asyncio));
        f[slot::loop] = TRY(call_method(asyncio, K::get_running_loop));
        f.line(11);  // keep_until_done(loop.create_task(coro))
        Ref task = TRY(call_method(f[slot::loop], K::create_task, coro.get()));
        CHECK(keep_until_done(f, K::scheduled_tasks, task));
        return 0;
    }, PyExc_RuntimeError, [&](Handler&) -> int {
        f.line(13);  // asyncio.run(coro)
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref done = TRY(call_method(asyncio, K::run, coro.get()));
        return 0;
    }));
    Py_RETURN_NONE;
}

// def dispatch_failure(error, callback=None):
PyObject* dispatch_failure(Frame& f) {
    namespace slot = slots::dispatch_failure;
    Ref& error = f[slot::error];
    Ref& callback = f[slot::callback];
    f.line(24);  // if callback and error.pending and error.code and error.category and error.detail:
    bool recorded = TRUTH(PyObject_IsTrue(callback));
    for (int name : {K::pending, K::code, K::category, K::detail}) {
        if (!recorded) break;
        Ref value = TRY(getattr(error, name));
        recorded = TRUTH(PyObject_IsTrue(value));
    }
    if (recorded) {
        f.line(25);
        CHECK(try_except(f, [&]() -> int {
            f.line(26);  // code, category, detail = (error.code, error.category, error.detail)
            Ref code = TRY(getattr(error, K::code));
            Ref category = TRY(getattr(error, K::category));
            Ref detail = TRY(getattr(error, K::detail));
            f[slot::code] = std::move(code);
            f[slot::category] = std::move(category);
            f[slot::detail] = std::move(detail);
            PyObject* parts[3] = {f[slot::code], f[slot::category], f[slot::detail]};
            f.line(27);  // if asyncio.iscoroutinefunction(callback):
            Ref asyncio = TRY(load_global(f, K::asyncio));
            Ref is_coroutine = TRY(call_method(asyncio, K::iscoroutinefunction, callback.get()));
            if (TRUTH(PyObject_IsTrue(is_coroutine))) {
                f.line(28);  // schedule(
                Ref schedule_fn = TRY(load_global(f, K::schedule));
                f.line(29);  //     callback(code, category, detail))
                Ref coro = TRY(call(callback, parts[0], parts[1], parts[2]));
                f.line(28);
                Ref done = TRY(call(schedule_fn, coro.get()));
            } else {
                f.line(32);  // callback(code, category, detail)
                Ref done = TRY(call(callback, parts[0], parts[1], parts[2]));
            }
            return 0;
        }, PyExc_Exception, pass));
        f.line(35);  // error.pending = False
        CHECK(setattr(error, K::pending, Py_False));
        f.line(36);  // error.category = None
        CHECK(setattr(error, K::category, Py_None));
        f.line(37);  // error.detail = None
        CHECK(setattr(error, K::detail, Py_None));
    }
    return Py_NewRef(error.get());  // return error
}

// def report_error(exc, as_error=False):
PyObject* report_error(Frame& f) {
    namespace slot = slots::report_error;
    Ref& exc = f[slot::exc];
    f.line(43);  // if isinstance(exc, PackageError): return exc
    Ref package_error = TRY(load_global(f, K::PackageError));
    if (TRUTH(isinstance(exc, package_error))) return Py_NewRef(exc.get());
    Ref parts[3];
    CHECK(classify(f, exc, 46, 47, 49, parts));
    f[slot::code] = std::move(parts[0]);
    f[slot::category] = std::move(parts[1]);
    f[slot::detail] = std::move(parts[2]);
    f.line(51);  // printer = print_error if as_error else print_warning
    f[slot::printer] = TRUTH(PyObject_IsTrue(f[slot::as_error])) ? TRY(load_global(f, K::print_error))
                                                                  : TRY(load_global(f, K::print_warning));
    f.line(52);  // printer(f"[{code}] {detail}")
    Ref text = TRY(report_text(f[slot::code], f[slot::detail]));
    Ref done = TRY(call(f[slot::printer], text.get()));
    Py_RETURN_NONE;
}

// def to_package_error(exc, owner=None, name=None, report=False):
PyObject* to_package_error(Frame& f) {
    namespace slot = slots::to_package_error;
    Ref& exc = f[slot::exc];
    Ref& owner = f[slot::owner];
    Ref& name = f[slot::name];
    Ref& code = f[slot::code];
    Ref& category = f[slot::category];
    Ref& detail = f[slot::detail];
    Ref& message = f[slot::message];
    f.line(61);  // if isinstance(exc, PackageError): return exc
    Ref package_error = TRY(load_global(f, K::PackageError));
    if (TRUTH(isinstance(exc, package_error))) return Py_NewRef(exc.get());
    package_error.reset();
    Ref parts[3];
    CHECK(classify(f, exc, 64, 65, 67, parts));
    code = std::move(parts[0]);
    category = std::move(parts[1]);
    detail = std::move(parts[2]);
    f.line(69);  // if report:
    if (TRUTH(PyObject_IsTrue(f[slot::report]))) {
        f.line(70);  // print_error(f"[{code}] {detail}")
        Ref print_error = TRY(load_global(f, K::print_error));
        Ref text = TRY(report_text(code, detail));
        Ref done = TRY(call(print_error, text.get()));
    }
    f.line(72);  // if owner and name:
    bool qualified = TRUTH(PyObject_IsTrue(owner)) && TRUTH(PyObject_IsTrue(name));
    if (qualified) {
        f.line(74);  // message = f"{detail} - {owner}.{name}: {exc}"
        message = TRY(fstring(detail, K::message_sep, owner, K::owner_sep, name, K::name_sep, exc));
    } else {
        f.line(77);  // message = f"{detail} - {exc}"
        message = TRY(fstring(detail, K::message_sep, exc));
    }
    f.line(78);  // return PackageError(code=code, detail=detail, category=category, message=message)
    package_error = TRY(load_global(f, K::PackageError));
    return TRY(call_kw(package_error, K::package_error_keywords, code.get(), detail.get(), category.get(),
                       message.get()))
        .release();
}

}  // namespace viburnum

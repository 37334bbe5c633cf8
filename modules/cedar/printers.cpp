// The printers: echo, color_enabled, make_printer and the printers it makes.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace cedar {

using namespace grove;

namespace {

PyObject* sys_module() { return hard_import("sys"); }
PyObject* os_module() { return hard_import("os"); }

// sys.stdout.encoding or "utf-8"
Ref output_encoding() {
    Ref stream = getattr(sys_module(), K::stdout);
    if (!stream) return {};
    Ref encoding = getattr(stream, K::encoding);
    if (!encoding) return {};
    int named = PyObject_IsTrue(encoding);
    if (named < 0) return {};
    return named ? std::move(encoding) : Ref::borrow(k(K::fallback_encoding));
}

// builtin_print(text, **kwargs)
int write_line(Frame& f, PyObject* text, PyObject* kwargs) {
    Ref out = TRY(load_global(f, K::builtin_print));
    Ref args = TRY(tuple_of(text));
    Ref done = TRY(call_ex(out, args, kwargs));
    return 0;
}

}  // namespace

// def echo(*args, **kwargs):
PyObject* echo(Frame& f) {
    namespace slot = slots::echo;
    Ref& kwargs = f[slot::kwargs];
    Ref& line = f[slot::line];
    // kwargs.setdefault("flush", True)
    if (PyDict_SetDefault(kwargs, k(K::flush), Py_True) == nullptr) return f.fail();
    f.line(10);  // line = " ".join(map(str, args))
    line = TRY(join_str(k(K::space), f[slot::args]));
    f.line(11);
    CHECK(try_except(f, [&]() -> int {
        f.line(12);  // builtin_print(line, **kwargs)
        return write_line(f, line, kwargs);
    }, [&](Handler& h) -> int {
        if (h.matches(PyExc_UnicodeEncodeError)) {
            // safe = line.encode(sys.stdout.encoding or "utf-8", "replace").decode(
            //     sys.stdout.encoding or "utf-8", "replace")
            f.line(14);
            Ref encoding = TRY(output_encoding());
            Ref bytes = TRY(call_type_method(&PyUnicode_Type, k(K::encode), line, encoding.get(), k(K::replace)));
            f.line(15);
            encoding = TRY(output_encoding());
            f.line(14);
            f[slot::safe] = TRY(call_type_method(&PyBytes_Type, k(K::decode), bytes, encoding.get(), k(K::replace)));
            f.line(16);  // builtin_print(safe, **kwargs)
            return write_line(f, f[slot::safe], kwargs);
        }
        if (h.matches(PyExc_Exception)) {
            f.line(18);  // builtin_print(line, **kwargs)
            return write_line(f, line, kwargs);
        }
        return h.reraise();
    }));
    Py_RETURN_NONE;
}

// def color_enabled():
PyObject* color_enabled(Frame& f) {
    namespace slot = slots::color_enabled;
    Ref& forced = f[slot::forced];
    f.line(31);  // if sys.stdout.isatty(): return True
    Ref stream = TRY(getattr(sys_module(), K::stdout));
    Ref tty = TRY(call_method(stream, K::isatty));
    if (TRUTH(PyObject_IsTrue(tty))) Py_RETURN_TRUE;
    f.line(33);  // forced = os.getenv("FORCE_COLOR", "")
    PyObject* env = k(K::force_color_env);
    forced = TRY(call_method(os_module(), K::getenv, PyTuple_GET_ITEM(env, 0), PyTuple_GET_ITEM(env, 1)));
    f.line(34);  // return forced.strip("0") or "1" in os.getenv("CLICOLOR_FORCE", "")
    Ref strip = TRY(getattr(forced, K::strip));
    Ref stripped = TRY(call_tuple(strip, k(K::strip_args)));
    if (TRUTH(PyObject_IsTrue(stripped))) return stripped.release();
    env = k(K::clicolor_force_env);
    Ref value = TRY(call_method(os_module(), K::getenv, PyTuple_GET_ITEM(env, 0), PyTuple_GET_ITEM(env, 1)));
    return Py_NewRef(TRUTH(PySequence_Contains(value, k(K::one_text))) ? Py_True : Py_False);
}

// def make_printer(prefix):
//     def printer(*args, **kwargs): ...
//     return printer
PyObject* make_printer(Frame& f) {
    namespace slot = slots::make_printer;
    Ref cell = new_cell(f[slot::prefix]);
    if (!cell) return nullptr;
    Ref closure = tuple_of(cell.get());
    if (!closure) return nullptr;
    return make_function(f, codes::printer, {.closure = closure}).release();
}

// def printer(*args, **kwargs):
PyObject* printer(Frame& f) {
    namespace slot = slots::printer;
    Ref& kwargs = f[slot::kwargs];
    Ref& line = f[slot::line];
    Ref& prefix = f[slot::prefix];
    // kwargs.setdefault("flush", True)
    if (PyDict_SetDefault(kwargs, k(K::flush), Py_True) == nullptr) return f.fail();
    f.line(40);  // line = " ".join(map(str, args))
    line = TRY(join_str(k(K::space), f[slot::args]));
    f.line(42);  // if color_enabled() and prefix:
    Ref check = TRY(load_global(f, K::color_enabled));
    Ref answer = TRY(call(check));
    bool decorate = TRUTH(PyObject_IsTrue(answer));
    if (decorate) {
        Ref value = TRY(load_cell(prefix, K::prefix, CellKind::free));
        decorate = TRUTH(PyObject_IsTrue(value));
    }
    Ref text;
    if (decorate) {
        f.line(44);  // echo(f"{prefix}{line}{RESET}", **kwargs)
        Ref out = TRY(load_global(f, K::echo));
        Ref value = TRY(load_cell(prefix, K::prefix, CellKind::free));
        Ref shown_prefix = TRY(fstring(value));  // formatted before RESET is read
        Ref reset = TRY(load_global(f, K::RESET));
        text = TRY(fstring(shown_prefix, line, reset));
        Ref call_args = TRY(tuple_of(text.get()));
        Ref done = TRY(call_ex(out, call_args, kwargs));
    } else {
        f.line(46);  // echo(line, **kwargs)
        Ref out = TRY(load_global(f, K::echo));
        Ref call_args = TRY(tuple_of(line.get()));
        Ref done = TRY(call_ex(out, call_args, kwargs));
    }
    Py_RETURN_NONE;
}

}  // namespace cedar

// The printers: echo, color_enabled, make_printer and the printers it makes.
#include "cedar.hpp"

#include "constants.hpp"

namespace cedar {

using namespace grove;

namespace {

PyObject* sys_module() { return hard_import("sys", "IMPORT_HARD_SYS"); }
PyObject* os_module() { return hard_import("os", "IMPORT_HARD_OS"); }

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
//     kwargs.setdefault("flush", True)
//     line = " ".join(map(str, args))
//     try:
//         builtin_print(line, **kwargs)
//     except UnicodeEncodeError:
//         safe = line.encode(sys.stdout.encoding or "utf-8", "replace").decode(
//             sys.stdout.encoding or "utf-8", "replace")
//         builtin_print(safe, **kwargs)
//     except Exception:
//         builtin_print(line, **kwargs)
PyObject* echo(Frame& f) {
    Ref& args = f[0];
    Ref& kwargs = f[1];
    Ref& line = f[2];
    Ref& safe = f[3];
    if (PyDict_SetDefault(kwargs, k(K::flush), Py_True) == nullptr) return f.fail();
    f.line(10);
    line = TRY(join_str(k(K::space), args));
    f.line(11);
    int written = [&]() -> int {
        f.line(12);
        return write_line(f, line, kwargs);
    }();
    if (written == 0) Py_RETURN_NONE;
    Handler h;
    if (h.matches(PyExc_UnicodeEncodeError)) {
        f.line(14);
        Ref encoding = TRY(output_encoding());
        Ref bytes = TRY(call_type_method(&PyUnicode_Type, k(K::encode), line, encoding.get(), k(K::replace)));
        f.line(15);
        encoding = TRY(output_encoding());
        f.line(14);
        safe = TRY(call_type_method(&PyBytes_Type, k(K::decode), bytes, encoding.get(), k(K::replace)));
        f.line(16);
        CHECK(write_line(f, safe, kwargs));
        Py_RETURN_NONE;
    }
    if (h.matches(PyExc_Exception)) {
        f.line(18);
        CHECK(write_line(f, line, kwargs));
        Py_RETURN_NONE;
    }
    return h.reraise();
}

// def color_enabled():
//     if sys.stdout.isatty():
//         return True
//     forced = os.getenv("FORCE_COLOR", "")
//     return forced.strip("0") or "1" in os.getenv("CLICOLOR_FORCE", "")
PyObject* color_enabled(Frame& f) {
    Ref& forced = f[0];
    f.line(31);
    Ref stream = TRY(getattr(sys_module(), K::stdout));
    Ref tty = TRY(call_method(stream, K::isatty));
    if (TRUTH(PyObject_IsTrue(tty))) Py_RETURN_TRUE;
    f.line(33);
    PyObject* env = k(K::force_color_env);
    forced = TRY(call_method(os_module(), K::getenv, PyTuple_GET_ITEM(env, 0), PyTuple_GET_ITEM(env, 1)));
    f.line(34);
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
    Ref cell = new_cell(f[0]);
    if (!cell) return nullptr;
    Ref closure = tuple_of(cell.get());
    if (!closure) return nullptr;
    return make_function(f, printer_code, {.closure = closure}).release();
}

// def printer(*args, **kwargs):
//     kwargs.setdefault("flush", True)
//     line = " ".join(map(str, args))
//     if color_enabled() and prefix:
//         echo(f"{prefix}{line}{RESET}", **kwargs)
//     else:
//         echo(line, **kwargs)
PyObject* printer(Frame& f) {
    Ref& args = f[0];
    Ref& kwargs = f[1];
    Ref& line = f[2];
    Ref& prefix = f[3];
    if (PyDict_SetDefault(kwargs, k(K::flush), Py_True) == nullptr) return f.fail();
    f.line(40);
    line = TRY(join_str(k(K::space), args));
    f.line(42);
    Ref check = TRY(load_global(f, K::color_enabled));
    Ref answer = TRY(call(check));
    bool decorate = TRUTH(PyObject_IsTrue(answer));
    if (decorate) {
        Ref value = TRY(load_cell(prefix, K::prefix, CellKind::free));
        decorate = TRUTH(PyObject_IsTrue(value));
    }
    Ref text;
    if (decorate) {
        f.line(44);
        Ref out = TRY(load_global(f, K::echo));
        Ref value = TRY(load_cell(prefix, K::prefix, CellKind::free));
        Ref shown_prefix = TRY(format(value, k(K::empty)));
        Ref reset = TRY(load_global(f, K::RESET));
        Ref shown_reset = TRY(format(reset, k(K::empty)));
        text = TRY(join(k(K::empty), {shown_prefix, line, shown_reset}));
        Ref call_args = TRY(tuple_of(text.get()));
        Ref done = TRY(call_ex(out, call_args, kwargs));
    } else {
        f.line(46);
        Ref out = TRY(load_global(f, K::echo));
        Ref call_args = TRY(tuple_of(line.get()));
        Ref done = TRY(call_ex(out, call_args, kwargs));
    }
    Py_RETURN_NONE;
}

}  // namespace cedar

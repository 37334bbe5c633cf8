// Code objects: one per function, class body and module body, made once per
// process from the module's code table, with one instruction per source line
// so that the current line is the frame's instruction pointer.
#include <grove/code.hpp>
#include <grove/constants.hpp>
#include <grove/frame.hpp>
#include <grove/module.hpp>
#include <grove/ref.hpp>

#include "private.hpp"

#include <opcode.h>

#include <cstring>
#include <utility>

namespace grove {

namespace {

// The globals of every plain function that frame records point at, one
// dict for every module's code (made with the first table).
PyObject* globals_of_frames = nullptr;

// Bytecode with one instruction per source line (RESUME on the first line,
// NOP on each further one) plus a return of None, and the matching line
// table: the current line of a frame is then simply its instruction
// pointer, which tracebacks, f_lineno, warnings and faulthandler all read.
// Run by the interpreter (say through exec), it just returns None.
Ref make_bytecode(int first, int last, Ref* linetable) {
    Py_ssize_t lines = last - first + 1;
    *linetable = Ref::steal(PyBytes_FromStringAndSize(nullptr, 2 * lines + 2));
    Ref code = Ref::steal(PyBytes_FromStringAndSize(nullptr, 2 * lines + 4));
    if (!*linetable || !code) return {};
    auto* table = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(linetable->get()));
    auto* instructions = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(code.get()));
    for (Py_ssize_t i = 0; i < lines; ++i) {
        instructions[2 * i] = i == 0 ? RESUME : NOP;
        instructions[2 * i + 1] = 0;
        table[2 * i] = 0x80 | (13 << 3);  // no columns, one unit
        table[2 * i + 1] = i == 0 ? 0 : 2;  // line delta 0, then +1
    }
    instructions[2 * lines] = LOAD_CONST;
    instructions[2 * lines + 1] = 0;
    instructions[2 * lines + 2] = RETURN_VALUE;
    instructions[2 * lines + 3] = 0;
    table[2 * lines] = 0x80 | (13 << 3) | 1;  // two units on the last line
    table[2 * lines + 1] = 0;
    return code;
}

PyObject* name_tuple(PyObject* const* constants, int index) {
    if (index < 0) return shared(S::empty_tuple);
    return constants[index];
}

Ref new_code(const CodeSpec& spec, PyObject* filename, PyObject* name, PyObject* qualname, PyObject* varnames,
             PyObject* freevars) {
    Ref linetable;
    Ref bytecode = make_bytecode(spec.first_line, spec.last_line, &linetable);
    if (!bytecode) return {};
    // The bytecode's constants, (None,), one tuple for every code object;
    // an empty exception table.
    static PyObject* consts = nullptr;
    if (consts == nullptr && (consts = PyTuple_Pack(1, Py_None)) == nullptr) return {};
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_bytes) return {};
    PyObject* empty = shared(S::empty_tuple);
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        spec.argc, spec.posonly, spec.kwonly, static_cast<int>(PyTuple_GET_SIZE(varnames)), 1, spec.flags,
        bytecode, consts, empty, varnames, freevars, empty, filename, name, qualname, spec.first_line, linetable,
        empty_bytes)));
}

}  // namespace

namespace {

// A code table being built (its entries zeroed, as a Code starts): on a
// failure, what its entries made so far goes with it.
class TableInProgress {
public:
    explicit TableInProgress(int count)
        : table_(static_cast<Code*>(PyMem_Calloc(static_cast<size_t>(count), sizeof(Code)))), count_(count) {}
    ~TableInProgress() {
        if (table_ == nullptr) return;
        for (int i = 0; i < count_; ++i) {
            Py_XDECREF(reinterpret_cast<PyObject*>(table_[i].code));
            Py_XDECREF(table_[i].frame_func);
        }
        PyMem_Free(table_);
    }
    explicit operator bool() const noexcept { return table_ != nullptr; }
    TableInProgress(const TableInProgress&) = delete;
    TableInProgress& operator=(const TableInProgress&) = delete;
    Code& operator[](int i) noexcept { return table_[i]; }
    Code* release() noexcept { return std::exchange(table_, nullptr); }

private:
    Code* table_;
    int count_;
};

}  // namespace

int make_codes(ModuleState& module, PyObject* filename) {
    if (module.codes != nullptr) return 0;
    const CodeSpec* specs = module.def->codes;
    const int count = module.def->ncodes;
    PyObject* const* constants = module.constants;
    if (globals_of_frames == nullptr && (globals_of_frames = PyDict_New()) == nullptr) return -1;
    PyObject* globals = globals_of_frames;
    TableInProgress table(count);
    if (!table) {
        PyErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const CodeSpec& spec = specs[i];
        Code& c = table[i];
        c.spec = &spec;
        c.module = &module;
        PyObject* varnames = name_tuple(constants, spec.varnames);
        PyObject* freevars = name_tuple(constants, spec.freevars);
        c.nvarnames = static_cast<int>(PyTuple_GET_SIZE(varnames));
        c.nfreevars = static_cast<int>(PyTuple_GET_SIZE(freevars));
        c.nslots = c.nvarnames + c.nfreevars;
        c.nparams = spec.argc + spec.kwonly + ((spec.flags & co::varargs) ? 1 : 0) +
                    ((spec.flags & co::varkeywords) ? 1 : 0);
        if (static_cast<int>(strlen(spec.locals)) != c.nslots || c.nparams > c.nvarnames ||
            spec.last_line < spec.first_line) {
            PyErr_Format(PyExc_SystemError, "code table entry %d (line %d) is inconsistent", i, spec.first_line);
            return -1;
        }
        Ref co = new_code(spec, filename, constants[spec.name], constants[spec.qualname], varnames, freevars);
        if (!co) return -1;
        Ref fn = Ref::steal(PyFunction_New(co, globals));
        if (!fn) return -1;
        c.code = reinterpret_cast<PyCodeObject*>(co.release());
        c.frame_func = fn.release();
        c.line_base = reinterpret_cast<uintptr_t>(_PyCode_CODE(c.code)) - 2 * static_cast<uintptr_t>(spec.first_line);
        if (spec.flags & co::newlocals) {
            if (spec.flags & co::makes_generator) c.plain_call = detail::plain_generator_call(c.nslots);
            else if (spec.impl != nullptr) c.plain_call = Frame::plain_call(c.nslots);
        }
    }
    module.codes = table.release();
    return 0;
}

namespace detail {

PyObject* frame_globals() noexcept { return globals_of_frames; }

void line_outside(const Code& code, int line) noexcept {
    const char* name = PyUnicode_AsUTF8(reinterpret_cast<PyObject*>(code.code->co_qualname));
    _Py_FatalErrorFormat("grove", "line %d is outside lines %d-%d of %s", line, code.spec->first_line,
                         code.spec->last_line, name != nullptr ? name : "?");
}

PyObject* make_checkpoint() {
    static const CodeSpec spec{.first_line = 1, .last_line = 1, .flags = co::function};
    Ref name = Ref::steal(PyUnicode_InternFromString("<checkpoint>"));
    Ref filename = Ref::steal(PyUnicode_FromString("<grove>"));
    Ref globals = Ref::steal(PyDict_New());
    if (!name || !filename || !globals) return nullptr;
    PyObject* empty = shared(S::empty_tuple);
    Ref co = new_code(spec, filename, name, name, empty, empty);
    if (!co) return nullptr;
    return PyFunction_New(co, globals);
}

}  // namespace detail

}  // namespace grove

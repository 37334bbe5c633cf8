"""Pack a module's constants table and code table into C++.

A table file is Python source that defines TABLE, a list of
(index, symbol, value) entries in index order.  Values may be any
marshallable constant, a slice, or builtin("name") for an object of the
builtins module.  Slices and builtin references cannot be marshalled,
so they are stored as tagged tuples and rebuilt when the table loads.

A module's table file also defines CODES, its code objects in the order
of its code table: one module(...) row for the module body and one
code(...) row per function, class body, generator or coroutine.  Rows
name constants by their symbols.  From them the packer generates the
code enum (codes::<symbol>), the CodeSpec table, one slot namespace per
code object (slots::<symbol>::<local name>, from its varnames and
freevars constants), the declarations of the functions the rows name,
and the module's definition (its PyInit function).

The packed bytes are marshal (format 4) output, scrambled with a keyed
XOR stream (so the table does not read as plain text; it is not a
secret), followed by a CRC32 over the stored bytes.  The scramble and
the checksum must match runtime/src/constants.cpp.
"""
import argparse
import keyword
import marshal
import os
import sys
import zlib

TAG = b"\x00grove-tag\x00"
MASK64 = (1 << 64) - 1

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
    "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
    # Object-like macros of the headers and the compiler's GNU mode.
    "errno", "linux", "unix", "i386", "NULL", "EOF", "BUFSIZ",
}

# Constant symbols become enumerators of namespace K beside K::count.
RESERVED_CONSTANTS = CPP_KEYWORDS | set(keyword.kwlist) | {"count"}
# Names the generated code defines in the module's namespace.
RESERVED_MODULE_NAMES = CPP_KEYWORDS | {"codes", "slots", "code_table", "count", "grove"}

# Flags of the interpreter's code objects that code tables may use.
FUTURE = 0x1000000
FUNCTION = 0x3  # optimized | new locals
VARARGS = 0x4
VARKEYWORDS = 0x8
GENERATOR = 0x20
COROUTINE = 0x80
KNOWN_FLAGS = FUTURE | FUNCTION | VARARGS | VARKEYWORDS | GENERATOR | COROUTINE


class BuiltinRef:
    """A reference to an attribute of the builtins module."""

    def __init__(self, name):
        if not isinstance(name, str) or not name.isidentifier():
            raise ValueError(f"bad builtin name {name!r}")
        self.name = name

    def __repr__(self):
        return f"builtin({self.name!r})"


def builtin(name):
    return BuiltinRef(name)


class CodeRow:
    """One code object of a module's code table (see code() and module())."""

    def __init__(self, symbol, first, last, flags, *, argc=0, posonly=0, kwonly=0, name, qualname=None,
                 varnames=None, freevars=None, locals="", impl=None, frameless=False, suspends=True, released=(),
                 file=None, module=False):
        self.symbol = symbol
        self.first, self.last, self.flags = first, last, flags
        self.argc, self.posonly, self.kwonly = argc, posonly, kwonly
        self.name, self.qualname = name, qualname if qualname is not None else name
        self.varnames, self.freevars = varnames, freevars
        self.locals = locals
        self.impl = impl
        self.frameless = frameless
        self.suspends = suspends
        self.released = released
        self.file = file
        self.module = module


def code(symbol, first, last, flags, **fields):
    """A code object: `symbol` names it in codes:: and slots::; first and
    last are its first line and the last line a step reports; flags are
    the interpreter's (FUTURE | FUNCTION | ...).  Fields: argc, posonly,
    kwonly; name, qualname (default: name), varnames, freevars (symbols
    of constants); locals (one slot letter per varname and freevar: o
    object, c cell, b truth value, N never bound); impl (the C++ function
    that runs it: PyObject* f(Frame&), or Body f(Frame&) for generator and
    coroutine code; none: an empty body); frameless; suspends=False for a
    generator or coroutine whose body never suspends (no yield or await on
    any path): its impl is then a plain PyObject* f(Frame&), which the
    first send runs as a call; released, for generator and coroutine
    code, a tuple of parameter names that the object drops as soon as it
    is made (arguments its body never reads)."""
    return CodeRow(symbol, first, last, flags, **fields)


def module(first, last, flags, *, name, file, impl):
    """The module body: `file` is the constant of its relative source file
    name, `impl` the C++ function int impl(Frame&) that runs it."""
    return CodeRow("module_body", first, last, flags, name=name, file=file, impl=impl, module=True)


def encode(value):
    """Replace slices and builtin references by tagged tuples, recursively."""
    if isinstance(value, BuiltinRef):
        return (TAG, "builtin", value.name)
    if isinstance(value, slice):
        return (TAG, "slice", encode(value.start), encode(value.stop), encode(value.step))
    if isinstance(value, tuple):
        return tuple(encode(v) for v in value)
    if isinstance(value, list):
        return [encode(v) for v in value]
    if isinstance(value, dict):
        return {encode(k): encode(v) for k, v in value.items()}
    if isinstance(value, frozenset):
        return frozenset(encode(v) for v in value)
    if isinstance(value, set):
        return {encode(v) for v in value}
    if value is None or value is Ellipsis or isinstance(value, (bool, int, float, complex, str, bytes)):
        return value
    raise TypeError(f"unsupported constant value {value!r}")


def holds_tag(value):
    """Whether encode(value) puts a tagged tuple anywhere in it."""
    if isinstance(value, (BuiltinRef, slice)):
        return True
    if isinstance(value, dict):
        return any(holds_tag(k) or holds_tag(v) for k, v in value.items())
    if isinstance(value, (tuple, list, set, frozenset)):
        return any(holds_tag(v) for v in value)
    return False


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & MASK64
    return h


def keystream_xor(data, key, module_name):
    """XOR data with a xorshift64* stream seeded from key and module name."""
    state = fnv1a64(f"{key}:{module_name}".encode()) or 1
    out = bytearray(data)
    for i in range(len(out)):
        if i % 8 == 0:
            state ^= state >> 12
            state ^= (state << 25) & MASK64
            state ^= state >> 27
            word = (state * 0x2545F4914F6CDD1D) & MASK64
        out[i] ^= (word >> (8 * (i % 8))) & 0xFF
    return bytes(out)


class TableError(Exception):
    pass


def load(path):
    """The table file's TABLE and CODES (None when it has no code table)."""
    namespace = {"builtin": builtin, "code": code, "module": module, "FUTURE": FUTURE, "FUNCTION": FUNCTION,
                 "VARARGS": VARARGS, "VARKEYWORDS": VARKEYWORDS, "GENERATOR": GENERATOR, "COROUTINE": COROUTINE,
                 "__file__": path}
    with open(path, encoding="utf-8") as f:
        exec(compile(f.read(), path, "exec"), namespace)
    table = namespace.get("TABLE")
    if not isinstance(table, list):
        raise TableError("TABLE must be a list")
    symbols = set()
    for pos, entry in enumerate(table):
        if not (isinstance(entry, tuple) and len(entry) == 3):
            raise TableError(f"entry {pos} must be (index, symbol, value)")
        index, symbol, _ = entry
        if index != pos:
            raise TableError(f"entry {pos} carries index {index}")
        if not isinstance(symbol, str) or not symbol.isidentifier() or symbol in symbols \
                or symbol in RESERVED_CONSTANTS:
            raise TableError(f"entry {pos}: bad or repeated symbol {symbol!r}")
        symbols.add(symbol)
    codes = namespace.get("CODES")
    if codes is not None and not (isinstance(codes, list) and all(isinstance(c, CodeRow) for c in codes)):
        raise TableError("CODES must be a list of code(...) and module(...) rows")
    return table, codes


def slot_name(local):
    """The C++ enumerator of a local or free variable name: ".0" (a
    generator expression's iterator) becomes dot0, "__x__" dunder_x, and a
    C++ keyword or macro name gets a trailing underscore."""
    if local.startswith(".") and local[1:].isdigit():
        return "dot" + local[1:]
    if local.startswith("__") and local.endswith("__") and len(local) > 4:
        return "dunder_" + local[2:-2]
    if not local.isascii() or not local.isidentifier():
        raise TableError(f"local name {local!r} has no C++ spelling")
    return local + "_" if local in CPP_KEYWORDS else local


class CodeTable:
    """The checked rows of a module's code table."""

    def __init__(self, rows, table):
        values = {symbol: value for _, symbol, value in table}

        def constant(row, field, kind):
            symbol = getattr(row, field)
            if symbol is None:
                return None
            if symbol not in values:
                raise TableError(f"code {row.symbol}: {field} {symbol!r} is no constant of TABLE")
            value = values[symbol]
            if kind == "str" and not isinstance(value, str):
                raise TableError(f"code {row.symbol}: {field} {symbol!r} is not a string")
            if kind == "names" and not (isinstance(value, tuple) and all(isinstance(v, str) for v in value)):
                raise TableError(f"code {row.symbol}: {field} {symbol!r} is not a tuple of names")
            return value

        self.rows = rows
        self.slots = {}
        self.varnames = {}
        seen = set()
        modules = [row for row in rows if row.module]
        if len(modules) != 1:
            raise TableError("CODES must hold exactly one module(...) row")
        self.module = modules[0]
        constant(self.module, "file", "str")
        for row in rows:
            where = f"code {row.symbol}"
            if not isinstance(row.symbol, str) or not row.symbol.isidentifier() or row.symbol in seen \
                    or row.symbol in RESERVED_MODULE_NAMES:
                raise TableError(f"{where}: bad or repeated symbol")
            seen.add(row.symbol)
            if not (isinstance(row.first, int) and isinstance(row.last, int) and 0 < row.first <= row.last):
                raise TableError(f"{where}: lines {row.first!r} to {row.last!r}")
            if not isinstance(row.flags, int) or row.flags & ~KNOWN_FLAGS:
                shown = f"0x{row.flags:x}" if isinstance(row.flags, int) else repr(row.flags)
                raise TableError(f"{where}: flags {shown} (known: 0x{KNOWN_FLAGS:x})")
            constant(row, "name", "str")
            constant(row, "qualname", "str")
            varnames = constant(row, "varnames", "names") or ()
            freevars = constant(row, "freevars", "names") or ()
            names = [slot_name(n) for n in varnames + freevars]
            if len(set(names)) != len(names):
                raise TableError(f"{where}: two locals share the C++ name of {names}")
            self.slots[row.symbol] = names
            self.varnames[row.symbol] = varnames
            if not isinstance(row.locals, str) or len(row.locals) != len(names) or set(row.locals) - set("ocbN"):
                raise TableError(f"{where}: locals {row.locals!r} must give one of o c b N for each of {names}")
            if "o" in row.locals[len(varnames):] or "b" in row.locals[len(varnames):]:
                raise TableError(f"{where}: free variables are cells ('c')")
            params = row.argc + row.kwonly + bool(row.flags & VARARGS) + bool(row.flags & VARKEYWORDS)
            if params > len(varnames) or not 0 <= row.posonly <= row.argc:
                raise TableError(f"{where}: {params} parameters but {len(varnames)} varnames")
            if row.impl is not None and (not isinstance(row.impl, str) or not row.impl.isidentifier()
                                         or row.impl in RESERVED_MODULE_NAMES):
                raise TableError(f"{where}: bad impl {row.impl!r}")
            if row.module and row.impl is None:
                raise TableError(f"{where}: the module body needs its impl")
            if row.flags & (GENERATOR | COROUTINE) and row.impl is None:
                raise TableError(f"{where}: a generator or coroutine needs its body (impl)")
            if not row.suspends and not row.flags & (GENERATOR | COROUTINE):
                raise TableError(f"{where}: suspends=False is for generator or coroutine code")
            if row.released:
                if not row.flags & (GENERATOR | COROUTINE):
                    raise TableError(f"{where}: released is for generator or coroutine code")
                if not isinstance(row.released, tuple) or len(set(row.released)) != len(row.released):
                    raise TableError(f"{where}: released {row.released!r} must be a tuple of distinct names")
                for name in row.released:
                    if name not in varnames[:params]:
                        raise TableError(f"{where}: released {name!r} is not a parameter")
                    if row.locals[varnames.index(name)] == "c":
                        raise TableError(f"{where}: released {name!r} is a cell")
                    if varnames.index(name) >= 32:
                        raise TableError(f"{where}: released {name!r} is past slot 31")
        impls = {}
        for row in rows:
            if row.impl is not None:
                kind = self.kind(row)
                if impls.setdefault(row.impl, kind) != kind:
                    raise TableError(f"code {row.symbol}: {row.impl} runs code of two kinds")

    @staticmethod
    def kind(row):
        if row.module:
            return "int"
        return "grove::Body" if row.flags & (GENERATOR | COROUTINE) and row.suspends else "PyObject*"

    def header(self, module_name):
        lines = [f"namespace {module_name} {{", "",
                 "// The code table: one entry per code object, in the order of CODES.",
                 "namespace codes {", "enum : int {"]
        width = max(len(row.symbol) for row in self.rows) + 1
        for row in self.rows:
            lines.append(f"    {row.symbol + ',':<{width}}  // lines {row.first}-{row.last}")
        lines += ["};", f"inline constexpr int count = {len(self.rows)};", "}  // namespace codes", "",
                  "// The frame slots of each code object: its varnames, then its freevars.",
                  "namespace slots {"]
        for row in self.rows:
            names = self.slots[row.symbol]
            body = " inline constexpr int " + ", ".join(f"{n} = {i}" for i, n in enumerate(names)) + ";" if names else ""
            lines.append(f"namespace {row.symbol} {{{body} }}")
        lines += ["}  // namespace slots", "", "// The functions that run the code objects."]
        declared = set()
        for row in self.rows:
            if row.impl is None or row.impl in declared:
                continue
            declared.add(row.impl)
            lines.append(f"{self.kind(row)} {row.impl}(grove::Frame& f);")
        lines += ["", f"}}  // namespace {module_name}"]
        return "\n".join(lines) + "\n"

    def source(self, module_name):
        lines = [f"namespace {module_name} {{", "namespace {", "const grove::CodeSpec code_table[] = {"]
        for row in self.rows:
            fields = [f".first_line = {row.first}", f".last_line = {row.last}", f".flags = 0x{row.flags:x}"]
            for field in ("argc", "posonly", "kwonly"):
                if getattr(row, field):
                    fields.append(f".{field} = {getattr(row, field)}")
            for field in ("name", "qualname", "varnames", "freevars"):
                if getattr(row, field) is not None:
                    fields.append(f".{field} = K::{getattr(row, field)}")
            if row.locals:
                fields.append(f'.locals = "{row.locals}"')
            if row.impl is not None and not row.module:
                fields.append(f".{'body' if self.kind(row) == 'grove::Body' else 'impl'} = {row.impl}")
            if row.frameless:
                fields.append(".frameless = true")
            if row.released:
                varnames = self.varnames[row.symbol]
                mask = sum(1 << varnames.index(name) for name in row.released)
                fields.append(f".released = 0x{mask:x}")
            lines.append(f"    /* {row.symbol} */ {{" + ", ".join(fields) + "},")
        lines += ["};", "}  // namespace", f"}}  // namespace {module_name}", "",
                  f"GROVE_MODULE({module_name}, K::{self.module.file}, {module_name}::code_table, "
                  f"{module_name}::codes::{self.module.symbol}, {module_name}::{self.module.impl}, constants_blob, "
                  "resource_directory)"]
        return "\n".join(lines) + "\n"


def c_array(data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 20]) + ",")
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--table", required=True, help="constants.py to pack")
    p.add_argument("--name", required=True, help="module name (seeds the scramble; the C++ namespace of its code)")
    p.add_argument("--key", required=True, help="scramble key setting")
    p.add_argument("--namespace", required=True, help="C++ namespace of the constants enum")
    p.add_argument("--cpp", required=True, help="generated source")
    p.add_argument("--hpp", required=True, help="generated header")
    p.add_argument("--shared", action="store_true",
                   help="the runtime's shared table: define a symbol instead of a resource")
    args = p.parse_args(argv)

    try:
        table, codes = load(args.table)
        code_table = CodeTable(codes, table) if codes is not None else None
    except TableError as e:
        raise SystemExit(f"{args.table}: {e}")
    values = tuple(encode(value) for _, _, value in table)
    blob = keystream_xor(marshal.dumps(values, 4), args.key, args.name)
    crc = zlib.crc32(blob)
    # The entries that hold tagged values: the only ones the runtime rebuilds.
    tagged = [index for index, (_, _, value) in enumerate(table) if holds_tag(value)]
    tagged_array = f"const int tagged[] = {{{', '.join(map(str, tagged))}}};\n" if tagged else ""
    tagged_fields = f"tagged, {len(tagged)}" if tagged else "nullptr, 0"

    enum = "\n".join(f"    {symbol} = {index}," for index, symbol, _ in table)
    header = f"""// Generated from {args.table} by tools/pack_constants.py; do not edit.
#pragma once

namespace {args.namespace} {{
enum : int {{
{enum}
}};
inline constexpr int count = {len(table)};
}}  // namespace {args.namespace}
"""
    if code_table is not None:
        header += f"""
#include <Python.h>

namespace grove {{
class Frame;
struct Body;
}}  // namespace grove

{code_table.header(args.name)}"""

    if args.shared:
        storage = f"""{tagged_array}}}  // namespace

extern "C" {{
const grove::res::Blob grove_shared_constants_blob = {{
    "{args.name}", blob, sizeof blob, 0x{crc:08x}u, {len(table)}, {tagged_fields}}};
}}"""
    else:
        storage = f"""// The image's resource directory, and the table it holds.
const grove::res::Entry resource_directory[] = {{
    {{grove::res::kDataType, grove::res::kConstantsId, blob, sizeof blob}},
    {{0, 0, nullptr, 0}},
}};
{tagged_array}const grove::res::Blob constants_blob = {{
    "{args.name}", nullptr, sizeof blob, 0x{crc:08x}u, {len(table)}, {tagged_fields}}};
}}  // namespace"""
    includes = "#include <grove/resource.hpp>\n"
    if code_table is not None:
        includes = f'#include <grove/grove.hpp>\n#include <grove/resource.hpp>\n\n#include "{os.path.basename(args.hpp)}"\n'
    source = f"""// Generated from {args.table} by tools/pack_constants.py; do not edit.
{includes}
namespace {{
alignas(16) const unsigned char blob[] = {{
{c_array(blob)}
}};
{storage}
"""
    if code_table is not None:
        source += "\n" + code_table.source(args.name)
    write_if_changed(args.hpp, header)
    write_if_changed(args.cpp, source)


if __name__ == "__main__":
    sys.exit(main())

"""Pack a constants table into a C++ source and an enum header.

A table file is Python source that defines TABLE, a list of
(index, symbol, value) entries in index order.  Values may be any
marshallable constant, a slice, or builtin("name") for an object of the
builtins module.  Slices and builtin references cannot be marshalled,
so they are stored as tagged tuples and rebuilt when the table loads.

The packed bytes are marshal (format 4) output, scrambled with a keyed
XOR stream (so the table does not read as plain text; it is not a
secret), followed by a CRC32 over the stored bytes.  The scramble and
the checksum must match runtime/src/constants.cpp.
"""
import argparse
import keyword
import marshal
import sys
import zlib

TAG = b"\x00grove-tag\x00"
MASK64 = (1 << 64) - 1


# Symbols become C++ enumerators, so they must not be C++ keywords.
CPP_KEYWORDS = set(keyword.kwlist) | {
    "alignas", "alignof", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "case", "catch", "char",
    "char8_t", "char16_t", "char32_t", "compl", "concept", "const", "consteval", "constexpr", "constinit",
    "const_cast", "co_await", "co_return", "co_yield", "decltype", "default", "delete", "do", "double",
    "dynamic_cast", "enum", "explicit", "export", "extern", "float", "friend", "goto", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not_eq", "nullptr", "operator", "or_eq", "private",
    "protected", "public", "register", "reinterpret_cast", "requires", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "wchar_t", "xor", "xor_eq", "count",
}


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


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & MASK64
    return h


def keystream_xor(data, key, module):
    """XOR data with a xorshift64* stream seeded from key and module name."""
    state = fnv1a64(f"{key}:{module}".encode()) or 1
    out = bytearray(data)
    for i in range(len(out)):
        if i % 8 == 0:
            state ^= state >> 12
            state ^= (state << 25) & MASK64
            state ^= state >> 27
            word = (state * 0x2545F4914F6CDD1D) & MASK64
        out[i] ^= (word >> (8 * (i % 8))) & 0xFF
    return bytes(out)


def load_table(path):
    namespace = {"builtin": builtin, "__file__": path}
    with open(path, encoding="utf-8") as f:
        exec(compile(f.read(), path, "exec"), namespace)
    table = namespace.get("TABLE")
    if not isinstance(table, list):
        raise SystemExit(f"{path}: TABLE must be a list")
    symbols = set()
    for pos, entry in enumerate(table):
        if not (isinstance(entry, tuple) and len(entry) == 3):
            raise SystemExit(f"{path}: entry {pos} must be (index, symbol, value)")
        index, symbol, _ = entry
        if index != pos:
            raise SystemExit(f"{path}: entry {pos} carries index {index}")
        if not symbol.isidentifier() or symbol in symbols or symbol in CPP_KEYWORDS:
            raise SystemExit(f"{path}: entry {pos}: bad or repeated symbol {symbol!r}")
        symbols.add(symbol)
    return table


def c_array(data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 20]) + ",")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--table", required=True, help="constants.py to pack")
    p.add_argument("--name", required=True, help="module name (seeds the scramble)")
    p.add_argument("--key", required=True, help="scramble key setting")
    p.add_argument("--namespace", required=True, help="C++ namespace of the enum")
    p.add_argument("--cpp", required=True, help="generated source")
    p.add_argument("--hpp", required=True, help="generated enum header")
    p.add_argument("--shared", action="store_true",
                   help="the runtime's shared table: define a symbol instead of a resource")
    args = p.parse_args(argv)

    table = load_table(args.table)
    values = tuple(encode(value) for _, _, value in table)
    blob = keystream_xor(marshal.dumps(values, 4), args.key, args.name)
    crc = zlib.crc32(blob)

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
    if args.shared:
        storage = f"""const grove::res::Blob grove_shared_constants_blob = {{
    "{args.name}", blob, sizeof blob, 0x{crc:08x}u, {len(table)}}};"""
    else:
        storage = f"""const grove::res::Entry grove_resource_directory[] = {{
    {{grove::res::kDataType, grove::res::kConstantsId, blob, sizeof blob}},
    {{0, 0, nullptr, 0}},
}};
const grove::res::Blob grove_module_constants_blob = {{
    "{args.name}", nullptr, sizeof blob, 0x{crc:08x}u, {len(table)}}};"""
    source = f"""// Generated from {args.table} by tools/pack_constants.py; do not edit.
#include <grove/resource.hpp>

namespace {{
alignas(16) const unsigned char blob[] = {{
{c_array(blob)}
}};
}}  // namespace

extern "C" {{
{storage}
}}
"""
    for path, text in ((args.hpp, header), (args.cpp, source)):
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    sys.exit(main())

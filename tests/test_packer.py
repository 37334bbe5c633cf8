"""The constants packer's code tables: what it generates from a module's
CODES rows, and the mistakes in rows that it refuses with a message."""
import importlib.util
import pathlib
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
spec = importlib.util.spec_from_file_location("pack_constants", ROOT / "tools" / "pack_constants.py")
packer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(packer)

TABLE = """
TABLE = [
    (0, "source_file", "m.py"),
    (1, "module_name", "<module>"),
    (2, "outer", "outer"),
    (3, "outer_varnames", ("self", "new", "__class__")),
    (4, "genexpr", "<genexpr>"),
    (5, "genexpr_qualname", "outer.<locals>.<genexpr>"),
    (6, "genexpr_varnames", (".0", "x")),
    (7, "genexpr_freevars", ("self",)),
    (8, "not_a_tuple", "self"),
]
"""
GOOD_ROWS = """
CODES = [
    module(1, 9, FUTURE, name="module_name", file="source_file", impl="body"),
    code("outer", 3, 6, FUTURE | FUNCTION, argc=2, name="outer", varnames="outer_varnames", locals="ocN",
         impl="outer"),
    code("outer_genexpr", 5, 5, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr", qualname="genexpr_qualname",
         varnames="genexpr_varnames", freevars="genexpr_freevars", locals="Noc", impl="outer_genexpr"),
    code("plain_coroutine", 7, 8, FUNCTION | COROUTINE, name="outer", impl="plain_coroutine", suspends=False),
    code("releasing", 8, 9, FUNCTION | COROUTINE, argc=2, name="outer", varnames="outer_varnames", locals="NoN",
         impl="releasing", released=("new", "self")),
]
"""


def pack(tmp_path, rows):
    table = tmp_path / "constants.py"
    table.write_text(TABLE + textwrap.dedent(rows))
    cpp, hpp = tmp_path / "constants.cpp", tmp_path / "constants.hpp"
    packer.main(["--table", str(table), "--name", "m", "--key", "k", "--namespace", "K", "--cpp", str(cpp),
                 "--hpp", str(hpp)])
    return cpp.read_text(), hpp.read_text()


def test_generated_code_table(tmp_path):
    source, header = pack(tmp_path, GOOD_ROWS)
    # Slot names follow the locals, spelled for C++.
    assert "namespace outer { inline constexpr int self = 0, new_ = 1, dunder_class = 2; }" in header
    assert "namespace outer_genexpr { inline constexpr int dot0 = 0, x = 1, self = 2; }" in header
    assert header.index("    module_body,") < header.index("    outer,") < header.index("    outer_genexpr,")
    assert "int body(grove::Frame& f);" in header
    assert "PyObject* outer(grove::Frame& f);" in header
    assert "grove::Body outer_genexpr(grove::Frame& f);" in header
    assert (".argc = 2, .name = K::outer, .qualname = K::outer, .varnames = K::outer_varnames, "
            '.locals = "ocN", .impl = outer}') in source
    assert ".freevars = K::genexpr_freevars, .locals = \"Noc\", .body = outer_genexpr}" in source
    # A coroutine that never suspends runs as a plain function.
    assert "PyObject* plain_coroutine(grove::Frame& f);" in header
    assert ".qualname = K::outer, .impl = plain_coroutine}" in source
    # The parameters a coroutine drops when it is made: a bit per slot.
    assert '.locals = "NoN", .body = releasing, .released = 0x3}' in source
    assert ("GROVE_MODULE(m, K::source_file, m::code_table, m::codes::module_body, m::body, constants_blob, "
            "resource_directory)") in source


@pytest.mark.parametrize("row, message", [
    ('code("f", 3, 4, FUNCTION, name="nowhere")', "code f: name 'nowhere' is no constant of TABLE"),
    ('code("f", 3, 4, FUNCTION, name="outer", varnames="not_a_tuple", locals="o")',
     "code f: varnames 'not_a_tuple' is not a tuple of names"),
    ('code("f", 3, 4, FUNCTION, argc=1, name="outer", varnames="outer_varnames", locals="oo")',
     "code f: locals 'oo' must give one of o c b N for each of ['self', 'new_', 'dunder_class']"),
    ('code("f", 3, 4, FUNCTION, name="outer", varnames="genexpr_varnames", freevars="genexpr_freevars", '
     'locals="Noo")', "code f: free variables are cells ('c')"),
    ('code("f", 3, 4, FUNCTION | VARARGS, argc=3, name="outer", varnames="outer_varnames", locals="ooo")',
     "code f: 4 parameters but 3 varnames"),
    ('code("f", 5, 4, FUNCTION, name="outer")', "code f: lines 5 to 4"),
    ('code("f", 3, 4, FUNCTION | 0x200, name="outer")', "code f: flags 0x203 (known: 0x10000af)"),
    ('code("f", 3, 4, FUNCTION | GENERATOR, name="outer")', "code f: a generator or coroutine needs its body (impl)"),
    ('code("f", 3, 4, FUNCTION, name="outer", impl="f", suspends=False)',
     "code f: suspends=False is for generator or coroutine code"),
    ('code("f", 3, 4, FUNCTION, argc=1, name="outer", varnames="outer_varnames", locals="ooo", impl="f", '
     'released=("self",))', "code f: released is for generator or coroutine code"),
    ('code("f", 3, 4, FUNCTION | COROUTINE, argc=1, name="outer", varnames="outer_varnames", locals="ooo", '
     'impl="f", released=("new",))', "code f: released 'new' is not a parameter"),
    ('code("f", 3, 4, FUNCTION | COROUTINE, argc=2, name="outer", varnames="outer_varnames", locals="oco", '
     'impl="f", released=("new",))', "code f: released 'new' is a cell"),
    ('code("f", 3, 4, FUNCTION | COROUTINE, argc=1, name="outer", varnames="outer_varnames", locals="ooo", '
     'impl="f", released=("self", "self"))', "code f: released ('self', 'self') must be a tuple of distinct names"),
    ('code("module_body", 3, 4, FUNCTION, name="outer")', "code module_body: bad or repeated symbol"),
    ('code("codes", 3, 4, FUNCTION, name="outer")', "code codes: bad or repeated symbol"),
    ('module(1, 9, FUTURE, name="module_name", file="source_file", impl="again")',
     "CODES must hold exactly one module(...) row"),
])
def test_rows_with_mistakes_are_refused(tmp_path, row, message):
    rows = f"""
    CODES = [
        module(1, 9, FUTURE, name="module_name", file="source_file", impl="body"),
        {row},
    ]
    """
    with pytest.raises(SystemExit) as info:
        pack(tmp_path, rows)
    assert str(info.value) == f"{tmp_path / 'constants.py'}: {message}"

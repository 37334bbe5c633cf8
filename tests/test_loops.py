"""Every loop of the modules' code gives the interpreter its periodic check
(pending signals and calls, thread switches) each round, as the
interpreter's backward jump does: `f.tick()` in the loop's own body, before
any `continue` of its own.  A loop that stands for no Python loop (one over
C++ constants, or the steps of a builtin, which the interpreter runs
without a check) says so by a comment `no periodic check: <why>` on its
first line or in the comment just above it.  Some are over constants by
their form and need no comment: a range-for (the runtime gives Python data
no C++ range: a loop over it calls next()), a count up to a literal or a
constexpr name, and `do { ... } while (0)`.

The check reads the C++ sources: the modules' and the test module's."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted([*ROOT.glob("modules/*/*.cpp"), *ROOT.glob("tests/native/*.cpp")])
MARK = "no periodic check:"
LOOP = re.compile(r"\b(?:(for|while)\s*\(|(do)\s*\{)")
OPEN, CLOSE = "([{", ")]}"


def code_only(text):
    """The text with comments and literals blanked (offsets kept)."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2) + 2
        elif text[i] in "\"'":
            end = i + 1
            while text[end] != text[i]:
                end += 2 if text[end] == "\\" else 1
            end += 1
        else:
            i += 1
            continue
        for j in range(i, end):
            if out[j] != "\n":
                out[j] = " "
        i = end
    return "".join(out)


def closing(code, start, statement=False):
    """The offset just past the bracket that closes the one at `start`; with
    `statement`, just past the `;` that ends the statement starting there."""
    depth = 0
    for i in range(start, len(code)):
        if code[i] in OPEN:
            depth += 1
        elif code[i] in CLOSE:
            depth -= 1
            if depth == 0 and not statement:
                return i + 1
        elif code[i] == ";" and depth == 0 and statement:
            return i + 1
    raise ValueError("unbalanced brackets")


class Loop:
    def __init__(self, code, match):
        self.start = match.start()
        if match.group(2):  # do { ... } while (...);
            self.body = (match.end() - 1, closing(code, match.end() - 1))
            condition = code.index("(", self.body[1])
            self.header = "do while " + " ".join(code[condition:closing(code, condition)].split())
            return
        header_end = closing(code, match.end() - 1)
        self.header = code[match.start():header_end]
        body_start = header_end + len(code[header_end:]) - len(code[header_end:].lstrip())
        end = closing(code, body_start, statement=code[body_start] != "{")
        self.body = (body_start, end)


def loops(code):
    found, do_ends = [], set()
    for match in LOOP.finditer(code):
        if match.group(1) == "while" and code[:match.start()].rstrip().endswith("}") and \
                len(code[:match.start()].rstrip()) in do_ends:
            continue  # the condition of a do loop
        loop = Loop(code, match)
        if match.group(2):
            do_ends.add(loop.body[1])
        found.append(loop)
    return found


def marked(lines, line):
    """Whether the loop on `line` (0-based) or the comment just above it says MARK."""
    if MARK in lines[line]:
        return True
    i = line - 1
    while i >= 0 and lines[i].strip().startswith("//"):
        if MARK in lines[i]:
            return True
        i -= 1
    return False


def over_constants(header, constants):
    """Whether a loop's header shows it runs over C++ constants."""
    if header.startswith("for"):
        inside = header[header.index("(") + 1:-1]
        parts = inside.split(";")
        if len(parts) == 1:
            return ":" in inside.replace("::", "")  # for (x : range)
        bound = re.fullmatch(r"\s*\w+\s*<=?\s*(\w+)\s*", parts[1])
        return bound is not None and (bound.group(1).isdigit() or bound.group(1) in constants)
    return header == "do while ( 0 )" or header == "do while (0)"


def own_text(code, loop, nested):
    """The loop's body without the bodies and headers of the loops inside it."""
    start, end = loop.body
    text = list(code[start:end])
    for inner in nested:
        for i in range(inner.start, inner.body[1]):
            text[i - start] = " "
    return "".join(text)


def unchecked(path):
    """(line, first line of the loop, why) of each loop of `path` that gives no periodic check."""
    text = path.read_text()
    code = code_only(text)
    lines = text.splitlines()
    found = loops(code)
    constants = set(re.findall(r"\bconstexpr\s+[\w:<>]+\s+(\w+)\s*=", code))
    faults = []
    for loop in found:
        line = code.count("\n", 0, loop.start)
        if marked(lines, line) or over_constants(loop.header, constants):
            continue
        start, end = loop.body
        nested = [inner for inner in found if start <= inner.start < end]
        body = own_text(code, loop, nested)
        tick = body.find("tick(")
        cont = re.search(r"\bcontinue\s*;", body)
        if tick < 0:
            faults.append((line + 1, lines[line].strip(), "no tick"))
        elif cont and cont.start() < tick:
            faults.append((line + 1, lines[line].strip(), "a continue before its tick"))
    return faults


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_loop_takes_the_periodic_check(path):
    assert unchecked(path) == []


# The shapes the check tells apart, each as a small source.
SHAPES = [
    ("for (;;) {\n    if (!TRUTH(it.next(x))) break;\n    CHECK(f.tick());\n}\n", []),
    ("for (;;) {\n    if (!TRUTH(it.next(x))) break;\n}\n", [(1, "no tick")]),
    ("while (TRUTH(next(it, x))) total = TRY(add(total, x));\n", [(1, "no tick")]),
    ("// no periodic check: sum() has none\nwhile (TRUTH(next(it, x))) total = TRY(add(total, x));\n", []),
    ("for (Py_ssize_t i = 0; i < n; ++i) {  // no periodic check: a tuple's copy\n    f(i);\n}\n", []),
    ("for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) CHECK(step(x, i));\n", [(1, "no tick")]),
    ("for (int field : {K::a, K::b}) CHECK(set(field));\n", []),
    ("for (const Method& m : methods) CHECK(define(f, m));\n", []),
    ("for (int i = 0; i < 3; ++i) parts[i].reset();\n", []),
    ("constexpr int n = 2;\nfor (int i = 0; i < n; ++i) parts[i].reset();\n", []),
    ("#define STEP(x) do { if ((x) < 0) return -1; } while (0)\n", []),
    ("do {\n    CHECK(step());\n} while (more);\n", [(1, "no tick")]),
    ("do {\n    CHECK(step());\n    CHECK(f.tick());\n} while (more);\n", []),
    # An outer loop needs a check of its own: the inner one may not run.
    ("for (;;) {\n    if (!TRUTH(next(rows, row))) break;\n    for (;;) {\n"
     "        if (!TRUTH(next(row, x))) break;\n        CHECK(f.tick());\n    }\n}\n", [(1, "no tick")]),
    ("for (;;) {\n    if (!TRUTH(next(it, x))) break;\n    if (skip) continue;\n    CHECK(f.tick());\n}\n",
     [(1, "a continue before its tick")]),
    ("for (bool first = true;; first = false) {\n    if (!first) CHECK(f.tick());\n    if (skip) continue;\n}\n", []),
    ('for (;;) {\n    Ref text = fstring("{ not code }");  // }\n    CHECK(f.tick());\n}\n', []),
]


@pytest.mark.parametrize("source, faults", SHAPES)
def test_the_check_finds_loops_without_a_tick(tmp_path, source, faults):
    path = tmp_path / "shape.cpp"
    path.write_text(source)
    assert [(line, why) for line, _, why in unchecked(path)] == faults


# ginkgo's history() over records whose items() never end and run no Python
# code: only the loop's own check lets the signal's handler in.
ENDLESS_HISTORY = """
    import asyncio, itertools, signal, traceback, types
    import standins
    standins.install()
    import grove.ginkgo as ginkgo

    class Stop(BaseException):  # (passes the method's error policy unchanged)
        pass

    def handler(signum, frame):
        raise Stop

    asyncio.set_event_loop(asyncio.new_event_loop())
    client = ginkgo.ServingClient("acc", "srv", "ch", "tp", "md")
    records = itertools.repeat(("name", {"id": 1, "updated": 2}))
    client.delegate.history = lambda **kwargs: types.SimpleNamespace(items=lambda: records)
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        client.history("topic")
    except Stop as exc:
        print([(t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__) if t.filename == ginkgo.__file__])
"""


def test_a_signal_reaches_a_loop_that_runs_no_python_code(python):
    result = python(ENDLESS_HISTORY, timeout=20)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "[(217, 'history')]\n"

"""Constants of module cedar: console printers with colour prefixes, the
message helpers, and the progress record."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue); they stay for the numbering.
TABLE = [
    (0, "flush", "flush"),                       # keyword every printed line gets (True unless given)
    (1, "space", " "),                           # separator of a line's positional pieces
    (2, "builtin_print", "builtin_print"),       # global: the callable that writes lines
    (3, "stdout", "stdout"),
    (4, "encoding", "encoding"),
    (5, "fallback_encoding", "utf-8"),           # when sys.stdout names no encoding
    (6, "replace", "replace"),                   # error handling of the re-encoding
    (7, "unused_7", None),
    (8, "unused_8", None),
    (9, "dunder_name", "__name__"),
    (10, "unused_10", None),
    (11, "unused_11", None),
    (12, "unused_12", None),
    (13, "isatty", "isatty"),
    (14, "getenv", "getenv"),
    (15, "force_color_env", ("FORCE_COLOR", "")),
    (16, "strip", "strip"),
    (17, "strip_args", ("0",)),                  # FORCE_COLOR made only of zeros does not force
    (18, "one_text", "1"),
    (19, "clicolor_force_env", ("CLICOLOR_FORCE", "")),
    (20, "printer", "printer"),
    (21, "printer_qualname", "make_printer.<locals>.printer"),
    (22, "color_enabled", "color_enabled"),
    (23, "prefix", "prefix"),
    (24, "echo", "echo"),
    (25, "empty", ""),                           # join separator and format spec of every built text
    (26, "RESET", "RESET"),
    (27, "SUMMARY_PATTERN", "SUMMARY_PATTERN"),
    (28, "search", "search"),
    (29, "group", "group"),
    (30, "group_args", (1,)),
    (31, "ERROR_LINE_PATTERN", "ERROR_LINE_PATTERN"),
    (32, "warning_from", 400),                   # codes below: success
    (33, "GREEN", "GREEN"),
    (34, "error_from", 500),                     # codes below (and from warning_from): warning
    (35, "warning_prefix", "\x1b[33m"),
    (36, "RED", "RED"),
    (37, "prefix_for_code", "prefix_for_code"),
    (38, "make_printer", "make_printer"),
    (39, "status_open", "status: "),
    (40, "code_open", " (code "),
    (41, "code_close", ")"),
    (42, "detail_sep", " - "),
    (43, "hint_label", "hint:"),
    # Progress attributes and numbers.
    (44, "label", "label"),
    (45, "started", "started"),
    (46, "remaining", "remaining"),
    (47, "updated", "updated"),
    (48, "initial_rate", 0.0),
    (49, "rate", "rate"),
    (50, "fraction", "fraction"),
    (51, "status", "status"),
    (52, "time", "time"),                        # module and function
    (53, "seconds_per_unit", 1),                 # the rate is per second
    (54, "old_weight", 0.7),
    (55, "new_weight", 0.3),
    (56, "timedelta", "timedelta"),
    (57, "elapsed_kw", ("seconds",)),
    (58, "rate_floor", 0.001),                   # slower rates give no estimate
    (59, "eta_kw", ("seconds",)),
    (60, "warmup_args", (10,)),                  # seconds of "estimating" before "unknown"
    (61, "estimating", "estimating"),
    (62, "unknown", "unknown"),
    (63, "progress_tag", "progress"),
    (64, "count_spec", ","),
    (65, "left_text", " left"),
    (66, "elapsed_text", "elapsed "),
    (67, "eta_text", "ETA "),
    (68, "done_text", "done "),
    (69, "fraction_spec", ".0%"),
    (70, "piece_sep", " | "),
    (71, "genexpr_name", "<genexpr>"),
    (72, "genexpr_qualname", "Progress.render.<locals>.<genexpr>"),
    # The module body.
    (73, "doc", "__doc__"),  # shared
    (74, "file", "__file__"),  # shared
    (75, "origin", "origin"),  # shared
    (76, "has_location", "has_location"),  # shared
    (77, "cached", "__cached__"),  # shared
    (78, "annotations", "annotations"),
    (79, "os", "os"),
    (80, "sys", "sys"),
    (81, "print", "print"),
    (82, "echo_annotations", {"args": "object", "kwargs": "object", "return": "None"}),
    (83, "green_code", "\x1b[32m"),
    (84, "red_code", "\x1b[31m"),
    (85, "grey_code", "\x1b[90m"),
    (86, "GREY", "GREY"),
    (87, "cyan_code", "\x1b[36m"),
    (88, "CYAN", "CYAN"),
    (89, "yellow_code", "\x1b[33m"),
    (90, "YELLOW", "YELLOW"),
    (91, "reset_code", "\x1b[0m"),
    (92, "PLAIN", "PLAIN"),
    (93, "color_enabled_annotations", {"return": "bool"}),
    (94, "make_printer_annotations", {"prefix": "str", "return": "Callable[..., None]"}),
    (95, "print_success", "print_success"),
    (96, "print_error", "print_error"),
    (97, "print_info", "print_info"),
    (98, "print_warning", "print_warning"),
    (99, "print_debug", "print_debug"),
    (100, "print_plain", "print_plain"),
    (101, "hostlib", "hostlib"),
    (102, "init_console", "init_console"),
    (103, "re", "re"),
    (104, "compile", "compile"),
    # The "message" field of a JSON text (its escapes left as they are).
    (105, "summary_regex", (r'"message"\s*:\s*"((?:[^"\\]|\\.)*)"',)),
    # The first line that starts with an exception's name, as tracebacks end.
    (106, "error_line_regex", (r"(?m)^(\w*(?:Error|Exception)\b.*?)\s*$",)),
    (107, "extract_kwdefaults", {"tail": 80}),
    (108, "extract_annotations", {"text": "str", "tail": "int", "return": "str"}),
    (109, "extract_summary", "extract_summary"),
    (110, "prefix_annotations", {"code": "int", "return": "str"}),
    (111, "Any", "Any"),
    (112, "report_defaults", (None, None)),
    (113, "report_annotations", {"message": "str", "code": "Any", "detail": "str | None", "hint": "str | None",
                                 "return": "None"}),
    (114, "report_status", "report_status"),
    (115, "datetime", "datetime"),
    (116, "timedelta_fromlist", ("timedelta",)),
    (117, "module_key", "__module__"),
    (118, "Progress", "Progress"),
    (119, "qualname_key", "__qualname__"),
    (120, "init_annotations", {"label": "str", "return": "None"}),
    (121, "init", "__init__"),
    (122, "init_qualname", "Progress.__init__"),
    (123, "update", "update"),
    (124, "update_qualname", "Progress.update"),
    (125, "render_annotations", {"return": "str"}),
    (126, "render", "render"),
    (127, "render_qualname", "Progress.render"),
    (128, "source_file", "cedar.py"),
    (129, "genexpr_varnames", (".0", "piece")),
    (130, "module_code_name", "<module>"),
    (131, "init_varnames", ("self", "label")),
    (132, "make_printer_varnames", ("prefix", "printer")),
    (133, "color_enabled_varnames", ("forced",)),
    (134, "printer_varnames", ("args", "kwargs", "line")),
    (135, "printer_freevars", ("prefix",)),
    (136, "prefix_varnames", ("code",)),
    (137, "render_varnames", ("self", "remaining", "rate", "started", "fraction", "status", "elapsed", "eta",
                              "pieces", "part")),
    (138, "extract_varnames", ("text", "tail", "match")),
    (139, "echo_varnames", ("args", "kwargs", "line", "safe")),
    (140, "report_varnames", ("message", "code", "detail", "hint", "number", "prefix", "printer", "text")),
    (141, "update_varnames", ("self", "remaining", "status", "now", "previous", "previous_time", "fall", "elapsed",
                              "sample")),
    (142, "spec", "__spec__"),  # shared
    # Names the steps use beyond the cited ones.
    (143, "encode", "encode"),
    (144, "decode", "decode"),
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    #         return " | ".join(piece for piece in pieces if piece)
    code("render_genexpr", 192, 192, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="genexpr_qualname", varnames="genexpr_varnames", locals="No", impl="render_genexpr"),
    # <module>
    module(1, 113, FUTURE, name="module_code_name", file="source_file", impl="body"),
    #     def __init__(self, label):
    code("progress_init", 121, 128, FUTURE | FUNCTION, argc=2, name="init", qualname="init_qualname",
         varnames="init_varnames", locals="oo", impl="progress_init"),
    # def make_printer(prefix):
    code("make_printer", 36, 48, FUTURE | FUNCTION, argc=1, name="make_printer", varnames="make_printer_varnames",
         locals="oo", impl="make_printer", frameless=True),
    # def color_enabled():
    code("color_enabled", 29, 34, FUTURE | FUNCTION, name="color_enabled", varnames="color_enabled_varnames",
         locals="o", impl="color_enabled"),
    #     def printer(*args, **kwargs):
    code("printer", 38, 46, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, name="printer", qualname="printer_qualname",
         varnames="printer_varnames", freevars="printer_freevars", locals="oooc", impl="printer"),
    # def prefix_for_code(code):
    code("prefix_for_code", 78, 84, FUTURE | FUNCTION, argc=1, name="prefix_for_code", varnames="prefix_varnames",
         locals="o", impl="prefix_for_code"),
    #     def render(self):
    code("progress_render", 165, 192, FUTURE | FUNCTION, argc=1, name="render", qualname="render_qualname",
         varnames="render_varnames", locals="oooooooooo", impl="progress_render"),
    # def extract_summary(text, *, tail=80):
    code("extract_summary", 69, 76, FUTURE | FUNCTION, argc=1, kwonly=1, name="extract_summary",
         varnames="extract_varnames", locals="ooo", impl="extract_summary"),
    # def echo(*args, **kwargs):
    code("echo", 7, 18, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, name="echo", varnames="echo_varnames",
         locals="oooo", impl="echo"),
    # def report_status(message, code, detail=None, hint=None):
    code("report_status", 87, 107, FUTURE | FUNCTION, argc=4, name="report_status", varnames="report_varnames",
         locals="oooooooo", impl="report_status"),
    #     def update(self, remaining, status):
    code("progress_update", 130, 163, FUTURE | FUNCTION, argc=3, name="update", qualname="update_qualname",
         varnames="update_varnames", locals="ooooooooo", impl="progress_update"),
]

"""Constants and code table of the test-only module grove_probe (see probe.py,
its Python twin, for its source)."""

TABLE = [
    (0, "source_file", "probe.py"),
    (1, "module_code_name", "<module>"),
    (2, "unused_2", None),
    (3, "unused_3", None),
    (4, "unused_4", None),
    (5, "unused_5", None),
    (6, "unused_6", None),
    (7, "unused_7", None),
    (8, "warnings", "warnings"),
    (9, "LABEL", "LABEL"),
    (10, "label_text", "global label"),
    (11, "label", "label"),
    (12, "p0", "p0"),
    (13, "p2", "p2"),
    (14, "pd", "pd"),
    (15, "po", "po"),
    (16, "kw", "kw"),
    (17, "va", "va"),
    (18, "vk", "vk"),
    (19, "full", "full"),
    (20, "add", "add"),
    (21, "add_frameless", "add_frameless"),
    (22, "call_back", "call_back"),
    (23, "fail_with_locals", "fail_with_locals"),
    (24, "reader", "reader"),
    (25, "reader_qualname", "fail_with_locals.<locals>.reader"),
    (26, "with_block", "with_block"),
    (27, "star_call", "star_call"),
    (28, "unpack3", "unpack3"),
    (29, "fstring", "fstring"),
    (30, "closure_reader", "closure_reader"),
    (31, "inner", "inner"),
    (32, "inner_qualname", "closure_reader.<locals>.inner"),
    (33, "unbound", "unbound"),
    (34, "builtin_len", "builtin_len"),
    (35, "spin", "spin"),
    (36, "deep", "deep"),
    (37, "raise_it", "raise_it"),
    (38, "handle", "handle"),
    (39, "nothing", "nothing"),
    (40, "get_default", "get_default"),
    (41, "has_missing", "has_missing"),
    (42, "from_import", "from_import"),
    (43, "warn_here", "warn_here"),
    (44, "make_class", "make_class"),
    (45, "Probe", "Probe"),
    (46, "probe_qualname", "make_class.<locals>.Probe"),
    (47, "greet", "greet"),
    (48, "greet_qualname", "make_class.<locals>.Probe.greet"),
    (49, "new_", "__new__"),
    (50, "new_qualname", "make_class.<locals>.Probe.__new__"),
    (51, "init_subclass", "__init_subclass__"),
    (52, "init_subclass_qualname", "make_class.<locals>.Probe.__init_subclass__"),
    (53, "make_type", "make_type"),
    (54, "type_greet_qualname", "make_type.<locals>.greet"),
    (55, "len", "len"),
    (56, "missing", "missing"),
    (57, "warn", "warn"),
    (58, "stacklevel_kw", ("stacklevel",)),
    (59, "probe_text", "probe"),
    (60, "in_handler", "in handler"),
    (61, "subclassed", "subclassed"),
    (62, "x_keyword", "x"),
    (63, "star_error", "%s argument after * must be an iterable, not %s"),
    (64, "mapping_error", "%s argument after ** must be a mapping, not %s"),
    (65, "duplicate_keyword_error", "%s got multiple values for keyword argument '%s'"),
    (66, "fstring_open", "<"),
    (67, "fstring_bar", "|"),
    (68, "fstring_close", ">"),
    (69, "right5", ">5"),
    (70, "empty", ""),
    (71, "pd_defaults", (2, 3)),
    (72, "kw_kwdefaults", {"m": 5}),
    (73, "full_defaults", (2, 3)),
    (74, "full_kwdefaults", {"m": 9}),
    (75, "nothing_defaults", (1,)),
    (76, "unused_76", None),
    (77, "unused_77", None),
    (78, "unused_78", None),
    (79, "unused_79", None),
    (80, "unused_80", None),
    (81, "unused_81", None),
    (82, "unused_82", None),
    (83, "unused_83", None),
    (84, "unused_84", None),
    (85, "class_cell_name", "__class__"),
    (86, "class_cell_names", ("__class__",)),
    (87, "late", "late"),
    (88, "v", "v"),
    # Local names of the code objects.
    (89, "names_ab", ("a", "b")),
    (90, "names_abc", ("a", "b", "c")),
    (91, "names_kw", ("a", "k", "m")),
    (92, "names_va", ("a", "args")),
    (93, "names_vk", ("a", "kw")),
    (94, "names_full", ("a", "b", "c", "k", "m", "args", "kw")),
    (95, "names_call_back", ("fn", "x")),
    (96, "names_fail", ("a", "b", "cell", "flag", "reader", "later")),
    (97, "names_cell", ("cell",)),
    (98, "names_with", ("manager", "fail", "value")),
    (99, "names_star", ("fn", "args", "kwargs")),
    (100, "names_unpack", ("v", "a", "b", "c")),
    (101, "names_fstring", ("x", "y")),
    (102, "names_closure_reader", ("inner", "first", "late")),
    (103, "names_late", ("late",)),
    (104, "names_unbound", ("flag", "v")),
    (105, "names_x", ("x",)),
    (106, "names_spin", ("stop", "n")),
    (107, "names_n", ("n",)),
    (108, "names_handle", ("fn", "inside")),
    (109, "names_dflt", ("obj", "dflt")),
    (110, "names_obj", ("obj",)),
    (111, "names_from_import", ("module", "name", "space")),
    (112, "names_message", ("message",)),
    (113, "names_make_class", ("bases", "keywords", "Probe")),
    (114, "names_self", ("self",)),
    (115, "names_new", ("cls", "args")),
    (116, "names_init_subclass", ("cls", "kw")),
    (117, "names_make_type", ("name", "greet")),
    (118, "names_name", ("name",)),
    (119, "cell_name", "cell"),
    (120, "name_name", "name"),
    (121, "count_up", 'count_up'),
    (122, "guarded", 'guarded'),
    (123, "evens", 'evens'),
    (124, "genexpr_name", '<genexpr>'),
    (125, "evens_genexpr_qualname", 'evens.<locals>.<genexpr>'),
    (126, "co_add", 'co_add'),
    (127, "co_await_value", 'co_await_value'),
    (128, "co_chain", 'co_chain'),
    (129, "co_catch", 'co_catch'),
    (130, "co_finally", 'co_finally'),
    (131, "async_for", 'async_for'),
    (132, "async_with", 'async_with'),
    (133, "co_exc_info", 'co_exc_info'),
    (134, "make_worker", 'make_worker'),
    (135, "Worker", 'Worker'),
    (136, "worker_qualname", 'make_worker.<locals>.Worker'),
    (137, "run", 'run'),
    (138, "run_qualname", 'make_worker.<locals>.Worker.run'),
    (139, "tag", 'tag'),
    (140, "done", 'done'),
    (141, "two", 2),
    (142, "append", 'append'),
    (143, "closed_text", 'closed'),
    (144, "finally_text", 'finally'),
    (145, "caught", 'caught'),
    (146, "k_text", 'k'),
    (147, "names_count_up", ('n', 'i', 'sent')),
    (148, "names_log", ('log',)),
    (149, "names_seq", ('seq',)),
    (150, "names_genexpr", ('.0', 'x')),
    (151, "names_awaitable_e", ('awaitable', 'e')),
    (152, "names_awaitable_log", ('awaitable', 'log')),
    (153, "names_async_for", ('aiterable', 'result', 'x')),
    (154, "names_async_with", ('manager', 'fail', 'value')),
    (155, "names_awaitable_probe", ('awaitable', 'probe')),
    (156, "names_make_worker", ('tag', 'Worker')),
    (157, "names_tag", ('tag',)),
    (158, "names_run", ('self', 'awaitable')),
    (159, "names_x2", ('x',)),
    (160, "co_loop", "co_loop"),
    (161, "range", "range"),
    (162, "names_co_loop", ("n", "total", "i")),
    (163, "scaled", "scaled"),
    (164, "late_bound", "late_bound"),
    (165, "make_sub", "make_sub"),
    (166, "Sub", "Sub"),
    (167, "sub_qualname", "make_sub.<locals>.Sub"),
    (168, "which", "which"),
    (169, "which_qualname", "make_sub.<locals>.Sub.which"),
    (170, "line_at", "line_at"),
    (171, "list", "list"),
    (172, "factor", "factor"),
    (173, "next", "next"),
    (174, "ten", 10),
    (175, "names_scaled", ("seq", "factor")),
    (176, "names_late_bound", ("seq", "early", "items", "late")),
    (177, "names_factor", ("factor",)),
    (178, "names_make_sub", ("base", "Sub")),
    (179, "scaled_genexpr_qualname", "scaled.<locals>.<genexpr>"),
    (180, "late_genexpr_qualname", "late_bound.<locals>.<genexpr>"),
    (181, "right3", ">3"),
    (182, "co_await_call", "co_await_call"),
    (183, "names_fn", ("fn",)),
    (184, "tried", "tried"),
    (185, "names_tried", ("action", "final")),
    (186, "done_text", "done"),
    (187, "import_pair", "import_pair"),
    (188, "json", "json"),
    (189, "json_names", ("loads", "dumps")),
    (190, "names_import_pair", ("loads", "dumps")),
    (191, "maybe_bound", "maybe_bound"),
    (192, "names_maybe_bound", ("flag", "value")),
    (193, "bound_text", "bound"),
    (194, "read_missing", "read_missing"),
    (195, "kinds", "kinds"),
    (196, "names_kinds", ("obj", "cls")),
    (197, "read_value", "read_value"),
    (198, "value", "value"),
    (199, "kind_of", "kind_of"),
    (200, "arithmetic", "arithmetic"),
    (201, "reads", "reads"),
    (202, "names_reads", ("obj", "key")),
    (203, "lookups", "lookups"),
    (204, "names_lookups", ("obj", "key", "fallback")),
    (205, "walk", "walk"),
    (206, "names_walk", ("items", "other", "seen", "item", "a", "b")),
    (207, "rebinding", "rebinding"),
    (208, "names_rebinding", ("look", "step", "first", "later", "keep")),
    (209, "keep", "keep"),
    (210, "keep_qualname", "rebinding.<locals>.keep"),
    (211, "names_later", ("later",)),
    (212, "later_name", "later"),
    (213, "make_unbound", "make_unbound"),
    (214, "names_make_unbound", ("base", "Unbound")),
    (215, "Unbound", "Unbound"),
    (216, "unbound_qualname", "make_unbound.<locals>.Unbound"),
    (217, "init_name", "__init__"),
    (218, "unbound_init_qualname", "make_unbound.<locals>.Unbound.__init__"),
    (219, "names_unbound_init", ("self", "value")),
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 353, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # def p0():
    code("p0", 11, 12, FUNCTION, name="p0", impl="p0"),
    # def p2(a, b):
    code("p2", 15, 16, FUNCTION, argc=2, name="p2", varnames="names_ab", locals="oo", impl="p2"),
    # def pd(a, b=2, c=3):
    code("pd", 19, 20, FUNCTION, argc=3, name="pd", varnames="names_abc", locals="ooo", impl="pd"),
    # def po(a, b, /, c):
    code("po", 23, 24, FUNCTION, argc=3, posonly=2, name="po", varnames="names_abc", locals="ooo", impl="po"),
    # def kw(a, *, k, m=5):
    code("kw", 27, 28, FUNCTION, argc=1, kwonly=2, name="kw", varnames="names_kw", locals="ooo", impl="kw"),
    # def va(a, *args):
    code("va", 31, 32, FUNCTION | VARARGS, argc=1, name="va", varnames="names_va", locals="oo", impl="va"),
    # def vk(a, **kw):
    code("vk", 35, 36, FUNCTION | VARKEYWORDS, argc=1, name="vk", varnames="names_vk", locals="oo", impl="vk"),
    # def full(a, b=2, /, c=3, *args, k, m=9, **kw):
    code("full", 39, 40, FUNCTION | VARARGS | VARKEYWORDS, argc=3, posonly=2, kwonly=2, name="full",
         varnames="names_full", locals="ooooooo", impl="full"),
    # def add(a, b):
    code("add", 43, 44, FUNCTION, argc=2, name="add", varnames="names_ab", locals="oo", impl="add"),
    # def add_frameless(a, b):   (runs add's body, without a frame)
    code("add_frameless", 47, 48, FUNCTION, argc=2, name="add_frameless", varnames="names_ab", locals="oo",
         impl="add", frameless=True),
    # def call_back(fn, x):
    code("call_back", 51, 52, FUNCTION, argc=2, name="call_back", varnames="names_call_back", locals="oo",
         impl="call_back"),
    # def fail_with_locals(a, b):
    code("fail_with_locals", 55, 61, FUNCTION, argc=2, name="fail_with_locals", varnames="names_fail",
         locals="oocboN", impl="fail_with_locals"),
    #     def reader():
    code("reader", 58, 59, FUNCTION, name="reader", qualname="reader_qualname", freevars="names_cell", locals="c",
         impl="reader"),
    # def with_block(manager, fail):
    code("with_block", 64, 68, FUNCTION, argc=2, name="with_block", varnames="names_with", locals="ooo",
         impl="with_block"),
    # def star_call(fn, args, kwargs):
    code("star_call", 71, 72, FUNCTION, argc=3, name="star_call", varnames="names_star", locals="ooo",
         impl="star_call"),
    # def unpack3(v):
    code("unpack3", 75, 77, FUNCTION, argc=1, name="unpack3", varnames="names_unpack", locals="oooo", impl="unpack3"),
    # def fstring(x, y):
    code("fstring", 80, 81, FUNCTION, argc=2, name="fstring", varnames="names_fstring", locals="oo",
         impl="fstring_"),
    # def closure_reader():
    code("closure_reader", 84, 89, FUNCTION, name="closure_reader", varnames="names_closure_reader", locals="ooc",
         impl="closure_reader"),
    #     def inner():
    code("inner", 85, 86, FUNCTION, name="inner", qualname="inner_qualname", freevars="names_late", locals="c",
         impl="inner"),
    # def unbound(flag):
    code("unbound", 92, 95, FUNCTION, argc=1, name="unbound", varnames="names_unbound", locals="oo", impl="unbound"),
    # def builtin_len(x):
    code("builtin_len", 98, 99, FUNCTION, argc=1, name="builtin_len", varnames="names_x", locals="o",
         impl="builtin_len"),
    # def spin(stop):
    code("spin", 102, 106, FUNCTION, argc=1, name="spin", varnames="names_spin", locals="oo", impl="spin"),
    # def deep(n):
    code("deep", 109, 112, FUNCTION, argc=1, name="deep", varnames="names_n", locals="o", impl="deep"),
    # def raise_it(x):
    code("raise_it", 115, 116, FUNCTION, argc=1, name="raise_it", varnames="names_x", locals="o", impl="raise_it"),
    # def handle(fn, inside):
    code("handle", 119, 124, FUNCTION, argc=2, name="handle", varnames="names_handle", locals="oo", impl="handle"),
    # def nothing(a, b=1):   (an empty body)
    code("nothing", 127, 128, FUNCTION, argc=2, name="nothing", varnames="names_ab", locals="oo"),
    # def get_default(obj, dflt):
    code("get_default", 131, 132, FUNCTION, argc=2, name="get_default", varnames="names_dflt", locals="oo",
         impl="get_default"),
    # def has_missing(obj):
    code("has_missing", 135, 136, FUNCTION, argc=1, name="has_missing", varnames="names_obj", locals="o",
         impl="has_missing"),
    # def from_import(module, name):
    code("from_import", 139, 142, FUNCTION, argc=2, name="from_import", varnames="names_from_import", locals="ooo",
         impl="from_import"),
    # def warn_here(message):
    code("warn_here", 145, 146, FUNCTION, argc=1, name="warn_here", varnames="names_message", locals="o",
         impl="warn_here"),
    # def make_class(bases, keywords):
    code("make_class", 149, 158, FUNCTION, argc=2, name="make_class", varnames="names_make_class", locals="ooo",
         impl="make_class_"),
    #     class Probe(*bases, **keywords):
    code("probe_class", 150, 157, 0, name="Probe", qualname="probe_qualname", varnames="class_cell_names",
         locals="c"),
    #         def greet(self):
    code("probe_greet", 152, 153, FUNCTION, argc=1, name="greet", qualname="greet_qualname", varnames="names_self",
         freevars="class_cell_names", locals="oc", impl="probe_greet"),
    #         def __new__(cls, *args):
    code("probe_new", 154, 155, FUNCTION | VARARGS, argc=1, name="new_", qualname="new_qualname",
         varnames="names_new", freevars="class_cell_names", locals="ooc", impl="probe_new"),
    #         def __init_subclass__(cls, **kw):
    code("probe_init_subclass", 156, 157, FUNCTION | VARKEYWORDS, argc=1, name="init_subclass",
         qualname="init_subclass_qualname", varnames="names_init_subclass", locals="oo", impl="probe_init_subclass"),
    # def make_type(name):
    code("make_type", 161, 164, FUNCTION, argc=1, name="make_type", varnames="names_make_type", locals="co",
         impl="make_type_"),
    #     def greet(self):
    code("type_greet", 162, 163, FUNCTION, argc=1, name="greet", qualname="type_greet_qualname",
         varnames="names_self", freevars="names_name", locals="oc", impl="type_greet"),
    # def count_up(n):
    code("count_up", 167, 175, FUNCTION | GENERATOR, argc=1, name="count_up", varnames="names_count_up",
         locals="ooo", impl="count_up"),
    # def guarded(log):
    code("guarded", 178, 183, FUNCTION | GENERATOR, argc=1, name="guarded", varnames="names_log", locals="o",
         impl="guarded"),
    # def evens(seq):
    code("evens", 186, 187, FUNCTION, argc=1, name="evens", varnames="names_seq", locals="o", impl="evens"),
    #     return (x for x in seq if x % 2 == 0)
    code("evens_genexpr", 187, 187, FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="evens_genexpr_qualname", varnames="names_genexpr", locals="No", impl="evens_genexpr"),
    # async def co_add(a, b):
    code("co_add", 190, 191, FUNCTION | COROUTINE, argc=2, name="co_add", varnames="names_ab", locals="oo",
         impl="co_add", suspends=False),
    # async def co_await_value(x):
    code("co_await_value", 194, 195, FUNCTION | COROUTINE, argc=1, name="co_await_value", varnames="names_x2",
         locals="o", impl="co_await_value"),
    # async def co_chain(n):
    code("co_chain", 198, 201, FUNCTION | COROUTINE, argc=1, name="co_chain", varnames="names_n", locals="o",
         impl="co_chain"),
    # async def co_catch(awaitable):
    code("co_catch", 204, 208, FUNCTION | COROUTINE, argc=1, name="co_catch", varnames="names_awaitable_e",
         locals="oo", impl="co_catch"),
    # async def co_finally(awaitable, log):
    code("co_finally", 211, 215, FUNCTION | COROUTINE, argc=2, name="co_finally", varnames="names_awaitable_log",
         locals="oo", impl="co_finally"),
    # async def async_for(aiterable):
    code("async_for", 218, 222, FUNCTION | COROUTINE, argc=1, name="async_for", varnames="names_async_for",
         locals="ooo", impl="async_for"),
    # async def async_with(manager, fail):
    code("async_with", 225, 229, FUNCTION | COROUTINE, argc=2, name="async_with", varnames="names_async_with",
         locals="ooo", impl="async_with"),
    # async def co_exc_info(awaitable, probe):
    code("co_exc_info", 232, 237, FUNCTION | COROUTINE, argc=2, name="co_exc_info", varnames="names_awaitable_probe",
         locals="oo", impl="co_exc_info"),
    # def make_worker(tag):
    code("make_worker", 240, 244, FUNCTION, argc=1, name="make_worker", varnames="names_make_worker", locals="co",
         impl="make_worker"),
    #     class Worker:
    code("worker_class", 241, 243, 0, name="Worker", qualname="worker_qualname", freevars="names_tag", locals="c"),
    #         async def run(self, awaitable):
    code("worker_run", 242, 243, FUNCTION | COROUTINE, argc=2, name="run", qualname="run_qualname",
         varnames="names_run", freevars="names_tag", locals="ooc", impl="worker_run"),
    # async def co_loop(n):
    code("co_loop", 247, 251, FUNCTION | COROUTINE, argc=1, name="co_loop", varnames="names_co_loop", locals="ooo",
         impl="co_loop"),
    # def scaled(seq, factor):
    code("scaled", 254, 255, FUNCTION, argc=2, name="scaled", varnames="names_scaled", locals="oc", impl="scaled"),
    #     return list(x * factor for x in seq)
    code("scaled_genexpr", 255, 255, FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="scaled_genexpr_qualname", varnames="names_genexpr", freevars="names_factor", locals="Noc",
         impl="scaled_genexpr"),
    # def late_bound(seq, early):
    code("late_bound", 258, 263, FUNCTION, argc=2, name="late_bound", varnames="names_late_bound", locals="oooc",
         impl="late_bound"),
    #     items = (x + late for x in seq)
    code("late_genexpr", 259, 259, FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="late_genexpr_qualname", varnames="names_genexpr", freevars="names_late", locals="Noc",
         impl="late_genexpr"),
    # def make_sub(base):
    code("make_sub", 266, 270, FUNCTION, argc=1, name="make_sub", varnames="names_make_sub", locals="oo",
         impl="make_sub"),
    #     class Sub(base):
    code("sub_class", 267, 269, 0, name="Sub", qualname="sub_qualname", varnames="class_cell_names", locals="c"),
    #         def which(self):
    code("sub_which", 268, 269, FUNCTION, argc=1, name="which", qualname="which_qualname", varnames="names_self",
         freevars="class_cell_names", locals="oc", impl="sub_which"),
    # def line_at(n):
    code("line_at", 273, 274, FUNCTION, argc=1, name="line_at", varnames="names_n", locals="o", impl="line_at"),
    # async def co_await_call(fn):
    code("co_await_call", 277, 278, FUNCTION | COROUTINE, argc=1, name="co_await_call", varnames="names_fn",
         locals="o", impl="co_await_call"),
    # def tried(action, final):
    code("tried", 281, 286, FUNCTION, argc=2, name="tried", varnames="names_tried", locals="oo", impl="tried"),
    # def import_pair():
    code("import_pair", 289, 291, FUNCTION, name="import_pair", varnames="names_import_pair", locals="oo",
         impl="import_pair"),
    # def maybe_bound(flag):
    code("maybe_bound", 294, 297, FUNCTION, argc=1, name="maybe_bound", varnames="names_maybe_bound", locals="oo",
         impl="maybe_bound"),
    # def read_missing(obj):
    code("read_missing", 300, 301, FUNCTION, argc=1, name="read_missing", varnames="names_obj", locals="o",
         impl="read_missing"),
    # def kinds(obj, cls):
    code("kinds", 304, 306, FUNCTION, argc=2, name="kinds", varnames="names_kinds", locals="oo", impl="kinds"),
    # def read_value(obj):
    code("read_value", 309, 310, FUNCTION, argc=1, name="read_value", varnames="names_obj", locals="o",
         impl="read_value"),
    # def kind_of(obj):
    code("kind_of", 313, 314, FUNCTION, argc=1, name="kind_of", varnames="names_obj", locals="o", impl="kind_of"),
    # def arithmetic(a, b):
    code("arithmetic", 317, 318, FUNCTION, argc=2, name="arithmetic", varnames="names_ab", locals="oo",
         impl="arithmetic"),
    # def reads(obj, key):
    code("reads", 321, 322, FUNCTION, argc=2, name="reads", varnames="names_reads", locals="oo", impl="reads"),
    # def lookups(obj, key, fallback):
    code("lookups", 325, 326, FUNCTION, argc=3, name="lookups", varnames="names_lookups", locals="ooo",
         impl="lookups"),
    # def walk(items, other):
    code("walk", 329, 335, FUNCTION, argc=2, name="walk", varnames="names_walk", locals="oooooo", impl="walk"),
    # def rebinding(look):
    code("rebinding", 338, 345, FUNCTION, argc=1, name="rebinding", varnames="names_rebinding", locals="oooco",
         impl="rebinding"),
    #     def keep():
    code("keep", 342, 343, FUNCTION, name="keep", qualname="keep_qualname", freevars="names_later", locals="c",
         impl="keep"),
    # def make_unbound(base):
    code("make_unbound", 348, 353, FUNCTION, argc=1, name="make_unbound", varnames="names_make_unbound",
         locals="oo", impl="make_unbound"),
    #     class Unbound(base):
    code("unbound_class", 349, 352, 0, name="Unbound", qualname="unbound_qualname", varnames="class_cell_names",
         locals="c"),
    #         def __init__(self, value):
    code("unbound_init", 350, 352, FUNCTION, argc=2, name="init_name", qualname="unbound_init_qualname",
         varnames="names_unbound_init", freevars="class_cell_names", locals="ooc", impl="unbound_init"),
]

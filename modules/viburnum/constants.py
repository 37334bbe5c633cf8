"""Constants of module viburnum: the error-handling layer (the handle_errors
decorator factory, its wrappers, and the functions that report, convert and
dispatch exceptions)."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue); they stay for the numbering.
TABLE = [
    (0, "asyncio", "asyncio"),                    # module and global name
    (1, "get_running_loop", "get_running_loop"),
    (2, "create_task", "create_task"),
    (3, "run", "run"),
    # The failure record of a PackageError (ulmo's attribute names).
    (4, "pending", "pending"),
    (5, "code", "code"),
    (6, "category", "category"),
    (7, "detail", "detail"),
    (8, "iscoroutinefunction", "iscoroutinefunction"),
    (9, "schedule", "schedule"),
    (10, "PackageError", "PackageError"),
    (11, "classify_error", "classify_error"),
    # The parts reported when classify_error fails.
    (12, "fallback_parts", ("UNX-999", "internal", "The error could not be classified.")),
    (13, "print_error", "print_error"),
    (14, "print_warning", "print_warning"),
    # "[code] detail"
    (15, "report_open", "["),
    (16, "empty", ""),                            # format spec and join separator
    (17, "report_close", "] "),
    # "detail - owner.name: exc", or "detail - exc"
    (18, "message_sep", " - "),
    (19, "owner_sep", "."),
    (20, "name_sep", ": "),
    (21, "package_error_keywords", ("code", "detail", "category", "message")),
    (22, "decorator_annotations", {"func": "Callable", "return": "Callable"}),
    (23, "decorator", "decorator"),
    (24, "decorator_qualname", "handle_errors.<locals>.decorator"),
    (25, "callable", "callable"),
    (26, "wrapper", "wrapper"),
    (27, "wrapper_qualname", "handle_errors.<locals>.decorator.<locals>.wrapper"),
    (28, "async_wrapper", "async_wrapper"),
    (29, "async_wrapper_qualname", "handle_errors.<locals>.decorator.<locals>.async_wrapper"),
    (30, "wraps", "wraps"),
    # Names of the wrappers' free variables.
    (31, "func", "func"),
    (32, "dispatch_failure", "dispatch_failure"),
    (33, "on_failure", "on_failure"),
    (34, "exit_process", "exit_process"),
    (35, "error_factory", "error_factory"),
    (36, "message", "message"),
    (37, "ERROR_CLASSES", "ERROR_CLASSES"),
    (38, "args", "args"),                         # *args, and the exception attribute rewritten
    (39, "args_tail", slice(1, None)),
    (40, "to_package_error", "to_package_error"),
    (41, "unused_41", None),
    (42, "dunder_name", "__name__"),
    (43, "report", "report"),
    (44, "unused_44", None),
    (45, "unused_45", None),
    (46, "unused_46", None),
    (47, "unused_47", None),
    (48, "unused_48", None),
    (49, "unused_49", None),
    (50, "unused_50", None),
    (51, "unused_51", None),
    (52, "unused_52", None),
    (53, "kwargs", "kwargs"),
    # Module attributes and imports.
    (54, "doc", "__doc__"),  # shared
    (55, "file", "__file__"),  # shared
    (56, "origin", "origin"),  # shared
    (57, "has_location", "has_location"),  # shared
    (58, "cached", "__cached__"),  # shared
    (59, "annotations", "annotations"),
    (60, "functools", "functools"),
    (61, "sys", "sys"),
    (62, "Any", "Any"),
    (63, "Callable", "Callable"),
    (64, "Optional", "Optional"),
    (65, "cedar", "cedar"),
    (66, "cedar_names", ("print_error", "print_warning")),
    (67, "ulmo", "ulmo"),
    (68, "ulmo_names", ("PackageError", "classify_error", "ERROR_CLASSES")),
    # Defaults and annotations of the module's functions.
    (69, "none_default", (None,)),
    (70, "dispatch_annotations", {"error": "Any", "callback": "Optional[Callable]", "return": "Any"}),
    (71, "report_defaults", (False,)),
    (72, "report_annotations", {"exc": "BaseException", "as_error": "bool", "return": "Optional[BaseException]"}),
    (73, "report_error", "report_error"),
    (74, "convert_defaults", (None, None, False)),
    (75, "convert_annotations", {"exc": "BaseException", "owner": "Optional[str]", "name": "Optional[str]",
                                 "report": "bool", "return": "BaseException"}),
    (76, "handle_kwdefaults", {"error_factory": None, "message": None, "on_failure": None, "report": False,
                               "exit_process": False}),
    (77, "handle_annotations", {"func": "Optional[Callable]",
                                "error_factory": "Optional[Callable[[str], BaseException]]",
                                "message": "Optional[str]", "on_failure": "Optional[Callable]",
                                "report": "bool", "exit_process": "bool", "return": "Callable"}),
    (78, "handle_errors", "handle_errors"),
    (79, "source_file", "viburnum.py"),
    (80, "module_code_name", "<module>"),
    # Local and free variable names of the code objects.
    (81, "handle_varnames", ("func", "error_factory", "message", "on_failure", "report", "exit_process",
                             "decorator")),
    (82, "wrapper_varnames", ("args", "kwargs", "exc")),
    # In the order of the wrappers' frame slots (and their closure tuples).
    (83, "wrapper_freevars", ("func", "on_failure", "exit_process", "error_factory", "message", "report")),
    (84, "decorator_varnames", ("func", "wrapper", "async_wrapper", "chosen")),
    (85, "decorator_freevars", ("error_factory", "message", "on_failure", "exit_process", "report")),
    (86, "schedule_varnames", ("coro", "loop")),
    (87, "convert_varnames", ("exc", "owner", "name", "report", "code", "category", "detail", "message")),
    (88, "report_varnames", ("exc", "as_error", "code", "category", "detail", "printer")),
    (89, "dispatch_varnames", ("error", "callback", "code", "category", "detail")),
    (90, "spec", "__spec__"),  # shared
    # Tasks that schedule() started, kept until they finish.
    (91, "scheduled_tasks", "_scheduled_tasks"),
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 84, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # def handle_errors(func=None, *, error_factory=None, message=None, on_failure=None, report=False,
    #                   exit_process=False):
    code("handle_errors", 84, 156, FUTURE | FUNCTION, argc=1, kwonly=5, name="handle_errors",
         varnames="handle_varnames", locals="occccco", impl="handle_errors"),
    #         async def async_wrapper(*args, **kwargs):
    code("async_wrapper", 126, 148, FUTURE | FUNCTION | VARARGS | VARKEYWORDS | COROUTINE, name="async_wrapper",
         qualname="async_wrapper_qualname", varnames="wrapper_varnames", freevars="wrapper_freevars",
         locals="ccocccccc", impl="async_wrapper"),
    #     def decorator(func):
    code("decorator", 102, 151, FUTURE | FUNCTION, argc=1, name="decorator", qualname="decorator_qualname",
         varnames="decorator_varnames", freevars="decorator_freevars", locals="coooccccc", impl="decorator"),
    # def schedule(coro):
    code("schedule", 8, 13, FUTURE | FUNCTION, argc=1, name="schedule", varnames="schedule_varnames", locals="oo",
         impl="schedule"),
    #         def wrapper(*args, **kwargs):
    code("wrapper", 103, 124, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, name="wrapper",
         qualname="wrapper_qualname", varnames="wrapper_varnames", freevars="wrapper_freevars",
         locals="ooocccccc", impl="wrapper"),
    # def to_package_error(exc, owner=None, name=None, report=False):
    code("to_package_error", 55, 78, FUTURE | FUNCTION, argc=4, name="to_package_error",
         varnames="convert_varnames", locals="oooooooo", impl="to_package_error"),
    # def report_error(exc, as_error=False):
    code("report_error", 41, 52, FUTURE | FUNCTION, argc=2, name="report_error", varnames="report_varnames",
         locals="oooooo", impl="report_error"),
    # def dispatch_failure(error, callback=None):
    code("dispatch_failure", 16, 38, FUTURE | FUNCTION, argc=2, name="dispatch_failure",
         varnames="dispatch_varnames", locals="ooooo", impl="dispatch_failure"),
]

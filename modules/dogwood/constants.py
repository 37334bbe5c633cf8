"""Constants of module dogwood: the handle protocol AsyncHandle, the two
adapters that give the application's raw handles that shape (adapt_handle
picks one), the retry policy BackoffPolicy (a dataclass made through
record_class) and HandleSession, which keeps one handle open, reopens it
after failures and sends every call on it through a retry loop."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements, async with); they stay for the
# numbering.
TABLE = [
    (0, "mro_entries", "__mro_entries__"),  # shared
    (1, "unused_1", None),
    # The handle protocol: the names every handle answers to.
    (2, "invoke", "invoke"),
    (3, "handle_invoke_qualname", "AsyncHandle.invoke"),
    (4, "finish", "finish"),
    (5, "handle_finish_qualname", "AsyncHandle.finish"),
    # FirstKindAdapter
    (6, "first_kind_module", "host"),
    (7, "first_kind_names", ("FirstKindHandle",)),
    (8, "FirstKindHandle", "FirstKindHandle"),
    (9, "wrapped", "_wrapped"),                  # the adapters' wrapped raw handle
    (10, "self", "self"),
    (11, "call", "call"),
    (12, "args", "args"),
    (13, "kwargs", "kwargs"),
    (14, "first_invoke_qualname", "FirstKindAdapter.invoke"),
    (15, "unused_15", None),
    (16, "unused_16", None),
    (17, "dunder_name", "__name__"),             # the module's name; a type's name
    (18, "unused_18", None),
    (19, "unused_19", None),
    (20, "unused_20", None),
    (21, "unused_21", None),
    (22, "getitem", "__getitem__"),  # shared
    (23, "unused_23", None),
    (24, "unused_24", None),
    (25, "complete", "complete"),
    (26, "first_finish_qualname", "FirstKindAdapter.finish"),
    (27, "state", "state"),
    (28, "is_closed", "is_closed"),              # the property, and the attribute of a raw handle's state
    # SecondKindAdapter
    (29, "second_kind_module", "host"),
    (30, "second_kind_names", ("SecondKindHandle",)),
    (31, "SecondKindHandle", "SecondKindHandle"),
    (32, "submit", "submit"),
    (33, "second_invoke_qualname", "SecondKindAdapter.invoke"),
    (34, "shutdown", "shutdown"),
    (35, "second_finish_qualname", "SecondKindAdapter.finish"),
    (36, "AsyncHandle", "AsyncHandle"),
    (37, "FirstKindAdapter", "FirstKindAdapter"),
    (38, "SecondKindAdapter", "SecondKindAdapter"),
    (39, "unsupported_handle", "Unsupported handle type: "),
    (40, "empty", ""),                           # format spec and join separator
    (41, "dataclass", "dataclass"),
    (42, "record_options", {"frozen": True}),    # what record_class adds to dataclass()
    (43, "unused_43", None),
    # BackoffPolicy
    (44, "min", "min"),                          # builtin
    (45, "base_delay", "base_delay"),
    (46, "growth", 2),
    (47, "max_delay", "max_delay"),
    (48, "jitter", "jitter"),                    # the spread, as a share of the delay
    (49, "random", "random"),
    (50, "uniform", "uniform"),
    (51, "max_attempts", "max_attempts"),
    (52, "capped_delay", "capped_delay"),
    (53, "genexpr_name", "<genexpr>"),
    (54, "genexpr_qualname", "BackoffPolicy.delay_schedule.<locals>.<genexpr>"),
    # HandleSession's attributes
    (55, "name", "name"),
    (56, "opener", "opener"),                    # opener() -> awaitable of the raw handle
    (57, "BackoffPolicy", "BackoffPolicy"),
    (58, "policy", "policy"),
    (59, "handle", "_handle"),                   # the adapted handle; None while closed
    (60, "reporter", "_reporter"),               # open_reporter(raw handle) of the last opening
    (61, "asyncio", "asyncio"),
    (62, "Lock", "Lock"),
    (63, "reopen_lock", "_reopen_lock"),
    (64, "sequence", "_sequence"),               # the stamp of the next request
    (65, "Event", "Event"),
    (66, "stop_event", "stop_event"),
    (67, "open_handle", "open_handle"),
    (68, "first_open_values", (True,)),
    (69, "first_open_keywords", ("initial",)),
    (70, "open_if_absent", "open_if_absent"),
    (71, "open_if_absent_qualname", "HandleSession.open_if_absent"),
    (72, "close", "close"),                      # HandleSession.close and the raw handles' close
    (73, "close_qualname", "HandleSession.close"),
    (74, "report", "report"),
    (75, "unused_75", None),
    (76, "unused_76", None),
    (77, "unused_77", None),
    (78, "unused_78", None),
    (79, "level_keyword", ("level",)),
    (80, "report_event", "report_event"),
    (81, "report_event_qualname", "HandleSession.report_event"),
    (82, "call_step_annotations", {"handle": "AsyncHandle", "request": "dict", "return": "Any"}),
    (83, "call_step", "call_step"),
    (84, "call_step_qualname", "HandleSession.run_in_handle.<locals>.call_step"),
    (85, "lambda_name", "<lambda>"),
    (86, "wrapped_call_qualname", "HandleSession.run_in_handle.<locals>.<lambda>"),
    (87, "call_with_retry", "call_with_retry"),
    (88, "request", "request"),
    (89, "RETRY_SETTINGS", "RETRY_SETTINGS"),
    (90, "default_timeout", "default_timeout"),
    (91, "run_keywords", ("request", "timeout")),
    (92, "run_in_handle", "run_in_handle"),
    (93, "run_in_handle_qualname", "HandleSession.run_in_handle"),
    (94, "unused_94", None),
    (95, "request_keyword", ("request",)),
    (96, "wait_for", "wait_for"),
    (97, "timeout_names", ("timeout",)),         # finish_on_handle's free variable; wait_for's keyword
    (98, "sequence_key", "sequence"),
    (99, "invoke_on_handle_qualname", "HandleSession.invoke.<locals>.<lambda>"),
    (100, "invoke_qualname", "HandleSession.invoke"),
    (101, "finish_on_handle_qualname", "HandleSession.finish.<locals>.<lambda>"),
    (102, "finish_qualname", "HandleSession.finish"),
    (103, "timeout", "timeout"),
    (104, "attempt", "attempt"),
    (105, "ensure_handle", "ensure_handle"),
    (106, "func", "func"),
    (107, "TimeoutError", "TimeoutError"),
    (108, "handle_failure", "handle_failure"),
    (109, "call_with_retry_qualname", "HandleSession.call_with_retry"),
    (110, "reopen_report", ("handle", "reopen", "The handle reports closed; reopening it.")),
    (111, "message_keyword", ("message",)),
    (112, "aenter", "__aenter__"),  # shared
    (113, "aexit", "__aexit__"),  # shared
    (114, "exit_args", (None, None, None)),  # shared
    (115, "ensure_handle_qualname", "HandleSession.ensure_handle"),
    (116, "initial", "initial"),
    (117, "opening", "Opening"),
    (118, "reopening", "Reopening"),
    (119, "open_reporter", "open_reporter"),
    (120, "adapt_handle", "adapt_handle"),
    (121, "failed_after", " the handle failed after "),
    (122, "attempts_text", " attempts: "),
    (123, "failed_report", ("handle", "failed")),
    (124, "jittered_delay", "jittered_delay"),
    (125, "attempt_text", " the handle: attempt "),
    (126, "retrying_text", " failed, retrying: "),
    (127, "retry_report", ("handle", "retry")),
    (128, "sleep", "sleep"),
    (129, "open_handle_qualname", "HandleSession.open_handle"),
    (130, "call_failed_after", "The call failed after "),
    (131, "error", "error"),
    (132, "handle_failure_qualname", "HandleSession.handle_failure"),
    # The module body.
    (133, "doc", "__doc__"),  # shared
    (134, "file", "__file__"),  # shared
    (135, "origin", "origin"),  # shared
    (136, "has_location", "has_location"),  # shared
    (137, "cached", "__cached__"),  # shared
    (138, "annotations", "annotations"),
    (139, "dataclasses", "dataclasses"),
    (140, "dataclasses_names", ("dataclass",)),
    (141, "Any", "Any"),
    (142, "Awaitable", "Awaitable"),
    (143, "Callable", "Callable"),
    (144, "Optional", "Optional"),
    (145, "TypeVar", "TypeVar"),
    (146, "Protocol", "Protocol"),
    (147, "runtime_checkable", "runtime_checkable"),
    (148, "sys", "sys"),
    (149, "reporter_module", "host"),
    (150, "reporter_names", ("open_reporter",)),
    (151, "settings_module", "settings"),
    (152, "settings_names", ("RETRY_SETTINGS",)),
    (153, "result_variable", ("T",)),
    (154, "T", "T"),
    (155, "handle_variable", ("H", "AsyncHandle")),
    (156, "bound_keyword", ("bound",)),
    (157, "H", "H"),
    (158, "prepare", "__prepare__"),  # shared
    (159, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),  # shared
    (160, "default_metaclass_name", "<metaclass>"),  # shared
    (161, "module_key", "__module__"),  # shared
    (162, "qualname_key", "__qualname__"),  # shared
    (163, "none_annotations", {"return": "None"}),
    (164, "any_annotations", {"return": "Any"}),
    (165, "property", "property"),
    (166, "bool_annotations", {"return": "bool"}),
    (167, "handle_is_closed_qualname", "AsyncHandle.is_closed"),
    (168, "orig_bases", "__orig_bases__"),  # shared
    (169, "first_init_annotations", {"wrapped": "Any", "return": "None"}),
    (170, "init", "__init__"),
    (171, "first_init_qualname", "FirstKindAdapter.__init__"),
    (172, "first_is_closed_qualname", "FirstKindAdapter.is_closed"),
    (173, "getattr", "__getattr__"),
    (174, "first_getattr_qualname", "FirstKindAdapter.__getattr__"),
    (175, "second_init_annotations", {"wrapped": "Any", "return": "None"}),
    (176, "second_init_qualname", "SecondKindAdapter.__init__"),
    (177, "second_is_closed_qualname", "SecondKindAdapter.is_closed"),
    (178, "second_getattr_qualname", "SecondKindAdapter.__getattr__"),
    (179, "adapt_annotations", {"handle": "Any", "return": "AsyncHandle"}),
    (180, "record_class", "record_class"),
    (181, "annotations_key", "__annotations__"),
    (182, "max_attempts_default", 5),
    (183, "int_annotation", "int"),
    (184, "base_delay_default", 0.5),
    (185, "float_annotation", "float"),
    (186, "max_delay_default", 30.0),
    (187, "jitter_default", 0.1),
    (188, "timeout_annotation", "Optional[float]"),
    (189, "delay_annotations", {"attempt": "int", "return": "float"}),
    (190, "jittered_delay_qualname", "BackoffPolicy.jittered_delay"),
    (191, "capped_delay_qualname", "BackoffPolicy.capped_delay"),
    (192, "float_annotations", {"return": "float"}),
    (193, "delay_schedule", "delay_schedule"),
    (194, "delay_schedule_qualname", "BackoffPolicy.delay_schedule"),
    (195, "HandleSession", "HandleSession"),
    (196, "session_kwdefaults", {"name": "session", "opener": None, "policy": None, "stop_event": None}),
    (197, "session_init_annotations", {"name": "str", "opener": "Optional[Callable[[], Awaitable[Any]]]",
                                       "policy": "Optional[BackoffPolicy]", "stop_event": "Optional[asyncio.Event]",
                                       "return": "None"}),
    (198, "session_init_qualname", "HandleSession.__init__"),
    (199, "session_is_closed_qualname", "HandleSession.is_closed"),
    (200, "report_defaults", (None,)),
    (201, "report_kwdefaults", {"level": "info"}),
    (202, "report_annotations", {"category": "str", "action": "str", "message": "Optional[str]", "level": "str",
                                 "return": "None"}),
    (203, "run_in_handle_annotations", {"request": "dict", "return": "Any"}),
    (204, "invoke_annotations", {"request": "dict", "return": "Any"}),
    (205, "finish_kwdefaults", {"timeout": None}),
    (206, "finish_annotations", {"timeout": "Optional[float]", "return": "Any"}),
    (207, "call_with_retry_annotations", {"func": "Callable[..., Awaitable[Any]]", "return": "Any"}),
    (208, "open_kwdefaults", {"initial": False}),
    (209, "open_annotations", {"initial": "bool", "return": "None"}),
    (210, "failure_annotations", {"error": "BaseException", "attempt": "int", "return": "None"}),
    (211, "source_file", "dogwood.py"),
    # Local names of the code objects.
    (212, "genexpr_varnames", (".0", "i")),
    (213, "finish_on_handle_varnames", ("handle",)),
    (214, "handle_request_varnames", ("handle", "request")),
    (215, "wrapped_call_varnames", ("handle", "request", "timeout")),
    (216, "wrapped_call_freevars", ("call_step",)),
    (217, "module_code_name", "<module>"),
    (218, "class_body_varnames", ("__namespace__",)),
    (219, "getattr_varnames", ("self", "name")),
    (220, "session_init_varnames", ("self", "name", "opener", "policy", "stop_event")),
    (221, "second_init_varnames", ("self", "wrapped", "SecondKindHandle")),
    (222, "first_init_varnames", ("self", "wrapped", "FirstKindHandle")),
    (223, "self_names", ("self",)),
    (224, "open_handle_varnames", ("self", "initial", "label", "attempt", "opened", "error", "delay")),
    (225, "adapt_varnames", ("handle", "FirstKindHandle", "SecondKindHandle")),
    (226, "is_closed_varnames", ("self", "state")),
    (227, "jittered_delay_varnames", ("self", "attempt", "delay", "spread")),
    (228, "record_class_varnames", ("args", "kwargs")),
    (229, "capped_delay_varnames", ("self", "attempt")),
    (230, "handle_failure_varnames", ("self", "error", "attempt", "delay")),
    (231, "finish_varnames", ("self", "timeout", "finish_on_handle")),
    (232, "report_event_varnames", ("self", "category", "action", "message", "level")),
    (233, "invoke_varnames", ("self", "request", "invoke_on_handle")),
    (234, "star_varnames", ("self", "args", "kwargs")),
    (235, "run_in_handle_varnames", ("self", "request", "call_step", "wrapped_inner_call")),
    (236, "call_with_retry_varnames", ("self", "func", "args", "kwargs", "attempt", "handle", "error")),
    (237, "spec", "__spec__"),  # shared
]

CODES = [
    # <module>
    module(1, 156, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class AsyncHandle(Protocol):
    code("async_handle", 34, 37, FUTURE, name="AsyncHandle", varnames="class_body_varnames", locals="o"),
    #     async def invoke(self, *args, **kwargs) -> None: ...
    code("handle_invoke", 35, 35, FUTURE | FUNCTION | VARARGS | VARKEYWORDS | COROUTINE, argc=1, name="invoke",
         qualname="handle_invoke_qualname", varnames="star_varnames", locals="NNN", impl="empty_coroutine",
         suspends=False, released=("self", "args", "kwargs")),
    #     async def finish(self) -> Any: ...
    code("handle_finish", 36, 36, FUTURE | FUNCTION | COROUTINE, argc=1, name="finish",
         qualname="handle_finish_qualname", varnames="self_names", locals="N", impl="empty_coroutine",
         suspends=False, released=("self",)),
    #     def is_closed(self) -> bool: ...
    code("handle_is_closed", 38, 38, FUTURE | FUNCTION, argc=1, name="is_closed",
         qualname="handle_is_closed_qualname", varnames="self_names", locals="N"),
    # class FirstKindAdapter:
    code("first_kind", 41, 53, FUTURE, name="FirstKindAdapter", varnames="class_body_varnames", locals="o"),
    #     def __init__(self, wrapped: Any) -> None:
    code("first_init", 43, 45, FUTURE | FUNCTION, argc=2, name="init", qualname="first_init_qualname",
         varnames="first_init_varnames", locals="ooo", impl="first_init"),
    #     async def invoke(self, *args, **kwargs):
    code("first_invoke", 47, 48, FUTURE | FUNCTION | VARARGS | VARKEYWORDS | COROUTINE, argc=1, name="invoke",
         qualname="first_invoke_qualname", varnames="star_varnames", locals="ccc", impl="first_invoke"),
    #     async def finish(self):
    code("first_finish", 50, 51, FUTURE | FUNCTION | COROUTINE, argc=1, name="finish",
         qualname="first_finish_qualname", varnames="self_names", locals="c", impl="first_finish"),
    #     def is_closed(self) -> bool:
    code("first_is_closed", 54, 56, FUTURE | FUNCTION, argc=1, name="is_closed",
         qualname="first_is_closed_qualname", varnames="is_closed_varnames", locals="oo", impl="first_is_closed"),
    #     def __getattr__(self, name):
    code("first_getattr", 58, 59, FUTURE | FUNCTION, argc=2, name="getattr", qualname="first_getattr_qualname",
         varnames="getattr_varnames", locals="oo", impl="first_getattr"),
    # class SecondKindAdapter:
    code("second_kind", 61, 73, FUTURE, name="SecondKindAdapter", varnames="class_body_varnames", locals="o"),
    #     def __init__(self, wrapped: Any) -> None:
    code("second_init", 63, 65, FUTURE | FUNCTION, argc=2, name="init", qualname="second_init_qualname",
         varnames="second_init_varnames", locals="ooo", impl="second_init"),
    #     async def invoke(self, *args, **kwargs):
    code("second_invoke", 67, 68, FUTURE | FUNCTION | VARARGS | VARKEYWORDS | COROUTINE, argc=1, name="invoke",
         qualname="second_invoke_qualname", varnames="star_varnames", locals="ccc", impl="second_invoke"),
    #     async def finish(self):
    code("second_finish", 70, 71, FUTURE | FUNCTION | COROUTINE, argc=1, name="finish",
         qualname="second_finish_qualname", varnames="self_names", locals="c", impl="second_finish"),
    #     def is_closed(self) -> bool:
    code("second_is_closed", 74, 76, FUTURE | FUNCTION, argc=1, name="is_closed",
         qualname="second_is_closed_qualname", varnames="is_closed_varnames", locals="oo",
         impl="second_is_closed"),
    #     def __getattr__(self, name):
    code("second_getattr", 78, 79, FUTURE | FUNCTION, argc=2, name="getattr", qualname="second_getattr_qualname",
         varnames="getattr_varnames", locals="oo", impl="second_getattr"),
    # def adapt_handle(handle: Any) -> AsyncHandle:
    code("adapt_handle", 82, 98, FUTURE | FUNCTION, argc=1, name="adapt_handle", varnames="adapt_varnames",
         locals="ooo", impl="adapt_handle"),
    # def record_class(*args, **kwargs):
    code("record_class", 104, 106, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, name="record_class",
         varnames="record_class_varnames", locals="oo", impl="record_class"),
    # class BackoffPolicy:
    code("backoff_policy", 111, 138, FUTURE, name="BackoffPolicy", varnames="class_body_varnames", locals="o"),
    #     def jittered_delay(self, attempt: int) -> float:
    code("jittered_delay", 122, 126, FUTURE | FUNCTION, argc=2, name="jittered_delay",
         qualname="jittered_delay_qualname", varnames="jittered_delay_varnames", locals="oooo",
         impl="jittered_delay"),
    #     def capped_delay(self, attempt: int) -> float:
    code("capped_delay", 131, 136, FUTURE | FUNCTION, argc=2, name="capped_delay", qualname="capped_delay_qualname",
         varnames="capped_delay_varnames", locals="oo", impl="capped_delay"),
    #     def delay_schedule(self) -> float:
    code("delay_schedule", 139, 150, FUTURE | FUNCTION, argc=1, name="delay_schedule",
         qualname="delay_schedule_qualname", varnames="self_names", locals="c", impl="delay_schedule"),
    #         (self.capped_delay(i) for i in range(1, self.max_attempts + 1))
    code("delay_schedule_items", 150, 150, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="genexpr_qualname", varnames="genexpr_varnames", freevars="self_names", locals="Noc",
         impl="delay_schedule_items"),
    # class HandleSession:
    code("handle_session", 156, 201, FUTURE, name="HandleSession", varnames="class_body_varnames", locals="o"),
    #     def __init__(self, *, name="session", opener=None, policy=None, stop_event=None) -> None:
    code("session_init", 179, 196, FUTURE | FUNCTION, argc=1, kwonly=4, name="init",
         qualname="session_init_qualname", varnames="session_init_varnames", locals="ooooo", impl="session_init"),
    #     def is_closed(self) -> bool:
    code("session_is_closed", 202, 204, FUTURE | FUNCTION, argc=1, name="is_closed",
         qualname="session_is_closed_qualname", varnames="self_names", locals="o", impl="session_is_closed"),
    #     async def open_if_absent(self) -> None:
    code("open_if_absent", 206, 209, FUTURE | FUNCTION | COROUTINE, argc=1, name="open_if_absent",
         qualname="open_if_absent_qualname", varnames="self_names", locals="c", impl="open_if_absent"),
    #     async def close(self) -> None:
    code("close", 211, 216, FUTURE | FUNCTION | COROUTINE, argc=1, name="close", qualname="close_qualname",
         varnames="self_names", locals="c", impl="close"),
    #     async def report_event(self, category, action, message=None, *, level="info") -> None:
    code("report_event", 218, 224, FUTURE | FUNCTION | COROUTINE, argc=4, kwonly=1, name="report_event",
         qualname="report_event_qualname", varnames="report_event_varnames", locals="ccccc", impl="report_event"),
    #     async def run_in_handle(self, request: dict) -> Any:
    code("run_in_handle", 226, 232, FUTURE | FUNCTION | COROUTINE, argc=2, name="run_in_handle",
         qualname="run_in_handle_qualname", varnames="run_in_handle_varnames", locals="ccco", impl="run_in_handle"),
    #         async def call_step(handle, request):
    code("call_step", 227, 229, FUTURE | FUNCTION | COROUTINE, argc=2, name="call_step",
         qualname="call_step_qualname", varnames="handle_request_varnames", locals="cc", impl="call_step"),
    #         lambda handle, request, timeout: asyncio.wait_for(call_step(handle, request), timeout=timeout)
    code("wrapped_inner_call", 231, 231, FUTURE | FUNCTION, argc=3, name="lambda_name",
         qualname="wrapped_call_qualname", varnames="wrapped_call_varnames", freevars="wrapped_call_freevars",
         locals="oooc", impl="wrapped_inner_call"),
    #     async def invoke(self, request: dict) -> Any:
    code("invoke", 234, 239, FUTURE | FUNCTION | COROUTINE, argc=2, name="invoke", qualname="invoke_qualname",
         varnames="invoke_varnames", locals="cco", impl="invoke"),
    #         lambda handle, request: handle.invoke(request)
    code("invoke_on_handle", 238, 238, FUTURE | FUNCTION, argc=2, name="lambda_name",
         qualname="invoke_on_handle_qualname", varnames="handle_request_varnames", locals="oo",
         impl="invoke_on_handle"),
    #     async def finish(self, *, timeout=None) -> Any:
    code("finish", 241, 244, FUTURE | FUNCTION | COROUTINE, argc=1, kwonly=1, name="finish",
         qualname="finish_qualname", varnames="finish_varnames", locals="cco", impl="finish"),
    #         lambda handle: asyncio.wait_for(handle.finish(), timeout=timeout)
    code("finish_on_handle", 243, 243, FUTURE | FUNCTION, argc=1, name="lambda_name",
         qualname="finish_on_handle_qualname", varnames="finish_on_handle_varnames", freevars="timeout_names",
         locals="oc", impl="finish_on_handle"),
    #     async def call_with_retry(self, func, *args, **kwargs) -> Any:
    code("call_with_retry", 246, 261, FUTURE | FUNCTION | VARARGS | VARKEYWORDS | COROUTINE, argc=2,
         name="call_with_retry", qualname="call_with_retry_qualname", varnames="call_with_retry_varnames",
         locals="ccccooo", impl="call_with_retry"),
    #     async def ensure_handle(self) -> None:
    code("ensure_handle", 263, 273, FUTURE | FUNCTION | COROUTINE, argc=1, name="ensure_handle",
         qualname="ensure_handle_qualname", varnames="self_names", locals="c", impl="ensure_handle"),
    #     async def open_handle(self, *, initial=False) -> None:
    code("open_handle", 276, 302, FUTURE | FUNCTION | COROUTINE, argc=1, kwonly=1, name="open_handle",
         qualname="open_handle_qualname", varnames="open_handle_varnames", locals="ccooooo", impl="open_handle"),
    #     async def handle_failure(self, error, attempt) -> None:
    code("handle_failure", 304, 312, FUTURE | FUNCTION | COROUTINE, argc=3, name="handle_failure",
         qualname="handle_failure_qualname", varnames="handle_failure_varnames", locals="ccco",
         impl="handle_failure"),
]

"""Constants of module hazel: BatchRunner, the one shared runner of batches
of workers for the host session (set up once from the session, whose
handlers it provides for batch status requests and batch runs)."""

ACTIVE_KEY = "batch.active"   # the session value: workers of batches that run now
VERSION_REFUSED = "the host session version is not supported"

# Entries marked "shared" hold names that the runtime reads from its shared
# table; they stay for the numbering.
TABLE = [
    (0, "instance", "instance"),             # class attribute: the shared instance
    (1, "class_cell_name", "__class__"),
    (2, "dunder_new", "__new__"),
    (3, "NotInitializedError", "NotInitializedError"),
    (4, "no_endpoint_args", ("BatchRunner.get_instance() needs an endpoint the first time it is called",)),
    (5, "spruce", "spruce"),
    (6, "spruce_names", ("HostSession",)),
    (7, "level", 1),                         # level of the relative imports
    (8, "HostSession", "HostSession"),
    (9, "get_instance", "get_instance"),
    (10, "host", "host"),                    # instance attribute: the host session
    (11, "version", "version"),
    (12, "expected_version", "1"),           # the session version this runner speaks
    (13, "send", "send"),
    (14, "version_report", ("error", "batch", VERSION_REFUSED)),
    (15, "text_keyword", ("text",)),
    (16, "prepared", "prepared"),
    (17, "settings", "settings"),
    (18, "queue_name", "queue_name"),        # setting, attribute and request key
    (19, "limit", "limit"),                  # setting and attribute: the most workers at once
    (20, "declare", "declare"),
    (21, "declare_active", (ACTIVE_KEY, 0, 0)),
    (22, "add_handlers", "add_handlers"),
    (23, "status_event", "batch.status"),
    (24, "send_status", "send_status"),
    (25, "run_event", "batch.run"),
    (26, "run_batch", "run_batch"),
    (27, "message_name", "message"),
    (28, "get", "get"),
    (29, "status_job_args", ("job", None)),
    (30, "extract_summary", "extract_summary"),
    (31, "print_info", "print_info"),
    (32, "status_requested", "status requested: "),
    (33, "empty", ""),                       # join separator and format spec
    (34, "self_name", "self"),
    (35, "connection", "connection"),
    (36, "request", "request"),
    (37, "job", "job"),
    (38, "active_key", ACTIVE_KEY),
    (39, "get_value", "get_value"),
    (40, "active_args", (ACTIVE_KEY,)),
    (41, "status_request_args", ("batch.status",)),
    (42, "request_keywords", ("args", "options")),
    (43, "send_status_qualname", "BatchRunner.send_status"),
    (44, "run_message_name", "message"),
    (45, "job_args", ("job",)),
    (46, "count_args", ("count",)),
    (47, "active_or_zero", (ACTIVE_KEY, 0)),
    (48, "batch_of", "batch of "),
    (49, "refused_sep", " refused: "),
    (50, "running_limit", " already running, limit "),
    (51, "send_async", "send_async"),
    (52, "limit_report", ("warning", "batch")),
    (53, "report_error", "report_error"),
    (54, "BatchLimitError", "BatchLimitError"),
    (55, "as_error", {"as_error": True}),
    (56, "invalid_batch", "invalid batch: job "),
    (57, "count_sep", ", count "),
    (58, "invalid_report", ("warning", "batch")),
    (59, "BatchRefusedError", "BatchRefusedError"),
    (60, "start_worker", "start_worker"),
    (61, "endpoint", "endpoint"),
    (62, "mode", "mode"),
    (63, "job_name", "job"),
    (64, "worker_keywords", ("endpoint", "mode", "queue_name", "job", "index")),
    (65, "asyncio", "asyncio"),
    (66, "gather", "gather"),
    (67, "batch_failed", "batch failed: "),
    (68, "failure_report", ("warning", "batch")),
    (69, "done", "done"),
    (70, "cancel", "cancel"),
    (71, "result", "result"),
    (72, "close", "close"),
    (73, "set_value", "set_value"),
    (74, "publish", "publish"),
    (75, "values_keyword", ("values",)),
    (76, "batch_started", "batch started: "),
    (77, "active_sep", ", active "),
    (78, "ensure_future", "ensure_future"),
    (79, "as_coroutine", "as_coroutine"),
    (80, "finish", "finish"),
    (81, "finish_qualname", "BatchRunner.run_batch.<locals>.finish"),
    (82, "start_task", "start_task"),
    (83, "batch_name", "batch "),
    (84, "run_batch_qualname", "BatchRunner.run_batch"),
    (85, "unused_85", None),
    (86, "unused_86", None),
    (87, "unused_87", None),
    (88, "dunder_name", "__name__"),         # the global whose value is the class's __module__
    (89, "wrapped_name", "wrapped"),
    (90, "CancelledError", "CancelledError"),
    (91, "max", "max"),                      # a builtin
    (92, "count_name", "count"),
    (93, "batch_finished", "batch finished: "),
    (94, "summary_name", "summary"),
    (95, "doc", "__doc__"),  # shared
    (96, "file", "__file__"),  # shared
    (97, "origin", "origin"),  # shared
    (98, "has_location", "has_location"),  # shared
    (99, "cached", "__cached__"),  # shared
    (100, "annotations", "annotations"),
    (101, "Any", "Any"),
    (102, "Optional", "Optional"),
    (103, "asyncio_names", ("CancelledError",)),
    (104, "host_module", "host"),
    (105, "host_names", ("Worker", "start_worker")),
    (106, "Worker", "Worker"),
    (107, "cedar", "cedar"),
    (108, "cedar_names", ("print_info", "extract_summary", "print_warning")),
    (109, "viburnum", "viburnum"),
    (110, "viburnum_names", ("handle_errors", "report_error")),
    (111, "handle_errors", "handle_errors"),
    (112, "ulmo", "ulmo"),
    (113, "ulmo_names", ("BatchRefusedError", "BatchFailedError", "NotInitializedError", "BatchLimitError")),
    (114, "BatchFailedError", "BatchFailedError"),
    (115, "module_key", "__module__"),  # shared
    (116, "BatchRunner", "BatchRunner"),
    (117, "qualname_key", "__qualname__"),  # shared
    (118, "annotations_key", "__annotations__"),
    (119, "instance_annotation", "Optional[BatchRunner]"),
    (120, "endpoint_annotations", {"endpoint": "Optional[str]"}),  # __new__ and __init__
    (121, "new_qualname", "BatchRunner.__new__"),
    (122, "none_default", (None,)),
    (123, "get_instance_annotations", {"endpoint": "Optional[str]", "return": "BatchRunner"}),
    (124, "get_instance_qualname", "BatchRunner.get_instance"),
    (125, "init", "__init__"),
    (126, "init_qualname", "BatchRunner.__init__"),
    (127, "policy_keywords", ("error_factory",)),
    (128, "send_status_annotations", {"message": "dict", "return": "None"}),
    (129, "run_batch_annotations", {"message": "dict", "return": "None"}),
    (130, "source_file", "hazel.py"),
    (131, "module_code_name", "<module>"),
    (132, "class_cell_names", ("__class__",)),
    (133, "init_varnames", ("self", "endpoint", "HostSession")),
    (134, "new_varnames", ("cls", "endpoint", "args", "kwargs", "instance")),
    (135, "send_status_varnames", ("self", "message", "job", "summary", "exc")),
    (136, "run_batch_varnames", ("self", "message", "result", "job", "count", "active", "refusal", "workers",
                                 "results", "exc", "worker", "counter", "summary", "wrapped", "finish")),
    (137, "finish_varnames", ("task", "counter")),
    (138, "finish_freevars", ("count", "wrapped", "self", "summary")),  # in the order of the closure
    (139, "get_instance_varnames", ("cls", "endpoint")),
    (140, "spec", "__spec__"),  # shared
    # Added for the mended steps.
    (141, "print_warning", "print_warning"),
    (142, "version_text", "host session version "),
    (143, "version_needed", " is not supported; BatchRunner needs version "),
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 14, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class BatchRunner:
    code("batch_runner", 14, 87, FUTURE, name="BatchRunner", varnames="class_cell_names", locals="c"),
    #     def __init__(self, endpoint):
    code("init", 40, 68, FUTURE | FUNCTION, argc=2, name="init", qualname="init_qualname", varnames="init_varnames",
         locals="ooo", impl="init"),
    #     def __new__(cls, endpoint, *args, **kwargs):
    code("new_", 18, 26, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, argc=2, name="dunder_new",
         qualname="new_qualname", varnames="new_varnames", freevars="class_cell_names", locals="oooooc",
         impl="new_"),
    #     async def send_status(self, message):
    code("send_status", 72, 84, FUTURE | FUNCTION | COROUTINE, argc=2, name="send_status",
         qualname="send_status_qualname", varnames="send_status_varnames", locals="ccooo", impl="send_status"),
    #     async def run_batch(self, message):
    code("run_batch", 88, 180, FUTURE | FUNCTION | COROUTINE, argc=2, name="run_batch",
         qualname="run_batch_qualname", varnames="run_batch_varnames", locals="ccoocooooooocco", impl="run_batch"),
    #         async def finish():
    code("finish", 163, 174, FUTURE | FUNCTION | COROUTINE, name="finish", qualname="finish_qualname",
         varnames="finish_varnames", freevars="finish_freevars", locals="oocccc", impl="finish"),
    #     @classmethod
    #     def get_instance(cls, endpoint=None):
    code("get_instance", 30, 37, FUTURE | FUNCTION, argc=2, name="get_instance", qualname="get_instance_qualname",
         varnames="get_instance_varnames", locals="oo", impl="get_instance"),
]

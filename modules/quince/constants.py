"""Constants of module quince: ExchangeClient, the one shared client of the
host session's exchange service (set up once from the session, then
forwarding exchanges to it and handling their results)."""

# Names of the session's state values that the client keeps.
COUNT_KEY = "exchange.count"                # exchanges whose result arrived
TOTAL_LIMIT_KEY = "exchange.total_limit"
TOTAL_AMOUNT_KEY = "exchange.total_amount"
PENDING = "an exchange is already pending"
QUOTA_REFUSED = "the exchange quota is not positive"

# Entries marked "shared" hold names that the runtime reads from its shared
# table; they stay for the numbering.
TABLE = [
    (0, "instance", "instance"),             # class attribute: the shared instance
    (1, "class_cell_name", "__class__"),
    (2, "dunder_new", "__new__"),
    (3, "no_endpoint", "ExchangeClient.get_instance() needs an endpoint the first time it is called"),
    (4, "spruce", "spruce"),
    (5, "spruce_names", ("HostSession",)),
    (6, "level", 1),                         # level of the relative imports
    (7, "HostSession", "HostSession"),
    (8, "get_instance", "get_instance"),
    (9, "session", "session"),               # instance attribute: the host session
    (10, "version", "version"),
    (11, "expected_version", "1"),           # the session version this client speaks
    (12, "version_refused", "ExchangeClient needs a host session of version 1"),
    (13, "prepared", "prepared"),
    (14, "connection", "connection"),
    (15, "settings", "settings"),
    (16, "channel", "channel"),              # setting and attribute: a text
    (17, "quota", "quota"),                  # setting and attribute: an int that must be positive
    (18, "get", "get"),
    (19, "retries_args", ("retries", 3)),
    (20, "retries", "retries"),
    (21, "send", "send"),
    (22, "quota_report", ("error", "exchange", QUOTA_REFUSED)),
    (23, "text_keyword", ("text",)),
    (24, "quota_refused", QUOTA_REFUSED),
    (25, "declare", "declare"),
    (26, "declare_count", (COUNT_KEY, 0, 0)),
    (27, "count_attr", "count"),             # instance attribute: exchanges started
    (28, "declare_total_limit", (TOTAL_LIMIT_KEY, 0, 0)),
    (29, "declare_total_amount", (TOTAL_AMOUNT_KEY, 0, 0)),
    (30, "add_handlers", "add_handlers"),
    (31, "result_event", "exchange.result"),  # the event on_result handles
    (32, "on_result", "on_result"),
    (33, "event", "event"),
    (34, "result_args", ("result",)),
    (35, "self_name", "self"),
    (36, "send_async", "send_async"),
    (37, "malformed_event", "malformed exchange event: "),
    (38, "empty", ""),                       # join separator and format spec
    (39, "malformed_report", ("warning", "exchange")),
    (40, "pending_exchange", "pending_exchange"),  # session attribute: the pending future, or None
    (41, "done", "done"),
    (42, "get_value", "get_value"),
    (43, "completed_args", (COUNT_KEY, 0)),
    (44, "set_value", "set_value"),
    (45, "completed_key", COUNT_KEY),
    (46, "set_result", "set_result"),
    (47, "unexpected_result", "unexpected exchange result: "),
    (48, "unexpected_report", ("warning", "exchange")),
    (49, "on_result_qualname", "ExchangeClient.on_result"),
    (50, "callable", "callable"),
    # The texts and names of the interpreter's rules for *args and **kwargs
    # calls (the runtime's own are used).
    (51, "star_error", "%s argument after * must be an iterable, not %.200s"),
    (52, "mapping_error", "%s argument after ** must be a mapping, not %.200s"),
    (53, "dunder_name", "__name__"),         # also the global whose value is the class's __module__
    (54, "duplicate_keyword_error", "%s got multiple values for keyword argument '%s'"),
    (55, "keys", "keys"),
    (56, "dunder_iter", "__iter__"),
    (57, "dunder_getitem", "__getitem__"),
    (58, "keywords_error", "keywords must be strings"),
    (59, "args", "args"),
    (60, "kwargs", "kwargs"),
    (61, "asyncio", "asyncio"),
    (62, "run_coroutine_threadsafe", "run_coroutine_threadsafe"),
    (63, "exchange_async", "exchange_async"),
    (64, "loop", "loop"),
    (65, "result", "result"),
    (66, "pending_report", ("warning", "exchange", PENDING)),
    (67, "ExchangeError", "ExchangeError"),
    (68, "pending_args", (PENDING,)),
    (69, "max_amount", "max_amount"),
    (70, "exchange_limit_args", ("exchange_limit",)),
    (71, "max_limit", "max_limit"),
    (72, "kind", "kind"),
    # Kinds whose exchanges are bounded by the limit alone ("hostlib": ilex's).
    (73, "limit_only_kinds", frozenset({"hostlib", "transfer"})),
    (74, "limit", "limit"),
    (75, "limit_text", "limit "),
    (76, "above_maximum", " is above the maximum "),
    (77, "lowering_report", ("warning", "exchange")),
    (78, "report_error", "report_error"),
    (79, "InvalidKindError", "InvalidKindError"),
    (80, "as_error", {"as_error": True}),
    (81, "unused_81", None),
    (82, "InvalidAmountError", "InvalidAmountError"),
    (83, "amount_text", "amount "),
    (84, "unused_84", None),
    (85, "invalid_amount", "invalid exchange: amount "),
    (86, "limit_sep", ", limit "),
    (87, "must_be_positive", "; values must be positive"),
    (88, "invalid_exchange", "invalid exchange"),
    (89, "ExchangeLimitError", "ExchangeLimitError"),
    (90, "ExchangeCancelledError", "ExchangeCancelledError"),
    (91, "create_future", "create_future"),
    (92, "request", "request"),
    (93, "payload", "payload"),
    (94, "unused_94", None),
    (95, "request_args", ("exchange",)),
    (96, "request_keywords", ("options", "args")),
    (97, "ExchangeTimeoutError", "ExchangeTimeoutError"),
    (98, "request_failed", ("the exchange request could not be sent",)),
    (99, "wait_for", "wait_for"),
    (100, "timeout", "timeout"),             # class attribute: seconds to wait for a result
    (101, "timeout_keyword", ("timeout",)),
    (102, "TimeoutError", "TimeoutError"),
    (103, "cancel", "cancel"),
    (104, "exchange_text", "exchange "),
    (105, "timed_out_after", " timed out after "),
    (106, "seconds_completed", "s; completed "),
    (107, "completed_key_args", (COUNT_KEY,)),
    (108, "CancelledError", "CancelledError"),
    (109, "cancelled_completed", " was cancelled; completed "),
    (110, "count_mismatch", "exchange count mismatch: started "),
    (111, "counter_sep", ", counter "),
    (112, "completed_sep", ", completed "),
    (113, "total_limit_args", (TOTAL_LIMIT_KEY, 0)),
    (114, "total_limit_key", TOTAL_LIMIT_KEY),
    (115, "total_amount_args", (TOTAL_AMOUNT_KEY, 0)),
    (116, "total_amount_key", TOTAL_AMOUNT_KEY),
    (117, "publish", "publish"),
    (118, "values_keyword", ("values",)),
    (119, "extract_summary", "extract_summary"),
    (120, "print_info", "print_info"),
    (121, "exchange_done", "exchange done: "),
    (122, "total_limit_sep", ", total limit "),
    (123, "total_amount_sep", ", total amount "),
    (124, "exchange_async_qualname", "ExchangeClient.exchange_async"),
    (125, "doc", "__doc__"),  # shared
    (126, "file", "__file__"),  # shared
    (127, "origin", "origin"),  # shared
    (128, "has_location", "has_location"),  # shared
    (129, "cached", "__cached__"),  # shared
    (130, "annotations", "annotations"),
    (131, "Any", "Any"),
    (132, "Optional", "Optional"),
    (133, "cedar", "cedar"),
    (134, "cedar_names", ("print_info", "extract_summary")),
    (135, "viburnum", "viburnum"),
    (136, "viburnum_names", ("handle_errors", "report_error")),
    (137, "handle_errors", "handle_errors"),
    (138, "ulmo", "ulmo"),
    (139, "ulmo_names", ("ExchangeError", "ExchangeTimeoutError", "ExchangeCancelledError", "ExchangeLimitError",
                         "InvalidAmountError", "InvalidKindError")),
    (140, "module_key", "__module__"),  # shared
    (141, "ExchangeClient", "ExchangeClient"),
    (142, "qualname_key", "__qualname__"),  # shared
    (143, "annotations_key", "__annotations__"),
    (144, "instance_annotation", "Optional[ExchangeClient]"),
    (145, "default_timeout", 30.0),
    (146, "endpoint_annotations", {"endpoint": "Optional[str]"}),  # __new__ and __init__
    (147, "new_qualname", "ExchangeClient.__new__"),
    (148, "none_default", (None,)),
    (149, "get_instance_annotations", {"endpoint": "Optional[str]", "return": "ExchangeClient"}),
    (150, "get_instance_qualname", "ExchangeClient.get_instance"),
    (151, "init", "__init__"),
    (152, "init_qualname", "ExchangeClient.__init__"),
    (153, "result_failed", "the exchange result could not be handled"),
    (154, "result_policy_keywords", ("error_factory", "message")),
    (155, "on_result_annotations", {"event": "dict", "return": "None"}),
    (156, "notify_annotations", {"return": "Any"}),
    (157, "notify", "notify"),
    (158, "notify_qualname", "ExchangeClient.notify"),
    (159, "exchange_annotations", {"payload": "Any", "amount": "int", "limit": "int", "kind": "str",
                                   "return": "tuple"}),
    (160, "exchange", "exchange"),
    (161, "exchange_qualname", "ExchangeClient.exchange"),
    (162, "exchange_failed", "the exchange failed"),
    (163, "exchange_policy_keywords", ("error_factory", "message", "on_failure")),
    (164, "exchange_async_annotations", {"payload": "Any", "amount": "int", "limit": "int", "kind": "str",
                                         "return": "tuple"}),
    (165, "source_file", "quince.py"),
    (166, "module_code_name", "<module>"),
    (167, "class_cell_names", ("__class__",)),
    (168, "init_varnames", ("self", "endpoint", "HostSession")),
    (169, "new_varnames", ("cls", "endpoint", "args", "kwargs", "instance")),
    (170, "on_result_varnames", ("self", "event", "result", "completed")),
    (171, "exchange_async_varnames", ("self", "payload", "amount", "limit", "kind", "future", "value", "max_amount",
                                      "max_limit", "first", "second", "message", "exc", "error", "number",
                                      "total_limit", "total_amount", "summary")),
    (172, "get_instance_varnames", ("cls", "endpoint")),
    (173, "exchange_varnames", ("self", "payload", "amount", "limit", "kind", "future")),
    (174, "notify_varnames", ("self", "args", "kwargs")),
    (175, "spec", "__spec__"),  # shared
    # Names of the checks the client makes beyond the numbered steps.
    (176, "unused_176", None),  # (the running-loop test is the runtime's step)
    (177, "blocking_exchange", "ExchangeClient.exchange() would block the session's event loop; "
                               "await exchange_async() there instead"),
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 19, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class ExchangeClient:
    code("exchange_client", 19, 115, FUTURE, name="ExchangeClient", varnames="class_cell_names", locals="c"),
    #     def __new__(cls, endpoint, *args, **kwargs):
    code("new_", 26, 31, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, argc=2, name="dunder_new",
         qualname="new_qualname", varnames="new_varnames", freevars="class_cell_names", locals="oooooc",
         impl="new_"),
    #     def get_instance(cls, endpoint=None):
    code("get_instance", 34, 39, FUTURE | FUNCTION, argc=2, name="get_instance", qualname="get_instance_qualname",
         varnames="get_instance_varnames", locals="oo", impl="get_instance"),
    #     def __init__(self, endpoint):
    code("init", 42, 71, FUTURE | FUNCTION, argc=2, name="init", qualname="init_qualname", varnames="init_varnames",
         locals="ooo", impl="init"),
    #     async def on_result(self, event):
    code("on_result", 75, 96, FUTURE | FUNCTION | COROUTINE, argc=2, name="on_result", qualname="on_result_qualname",
         varnames="on_result_varnames", locals="ccoo", impl="on_result"),
    #     def notify(self, *args, **kwargs):
    code("notify", 99, 102, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, argc=1, name="notify",
         qualname="notify_qualname", varnames="notify_varnames", locals="ooo", impl="notify"),
    #     def exchange(self, payload, amount, limit, kind):
    code("exchange", 105, 111, FUTURE | FUNCTION, argc=5, name="exchange", qualname="exchange_qualname",
         varnames="exchange_varnames", locals="oooooo", impl="exchange"),
    #     async def exchange_async(self, payload, amount, limit, kind):
    code("exchange_async", 115, 240, FUTURE | FUNCTION | COROUTINE, argc=5, name="exchange_async",
         qualname="exchange_async_qualname", varnames="exchange_async_varnames", locals="o" * 18,
         impl="exchange_async"),
]

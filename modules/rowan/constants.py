"""Constants of module rowan: the coroutines that register an element with
a session and open a session through a connector, and class ClientRunner,
which runs a client's coroutines for ordinary callers on a loop of its own
(or one it is given), registers elements with the client's session and is
torn down once by close()."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements); they stay for the numbering.

MESSAGE = "The client runner's teardown could not tell the client or stop it."

TABLE = [
    # register_element() and open_session()
    (0, "session", "session"),              # parameter, attribute and local: the connector's session
    (1, "register_name", "register"),          # the session's registration
    (2, "runner_kind", "runner"),
    (3, "scope", "scope"),                  # parameter, attribute and entry of the registration
    (4, "element", "element"),              # parameter, entry and keyword of the client's notify
    (5, "element_tag", "element"),
    (6, "register_keywords", ("kind", "details", "tags")),
    (7, "register_element", "register_element"),
    (8, "make_connector", "make_connector"),
    (9, "target", "target"),
    (10, "connect", "connect"),
    (11, "source", "source"),
    (12, "connect_options", {"retries": 3}),
    (13, "open_session", "open_session"),
    # ClientRunner.__init__()
    (14, "name", "name"),
    (15, "fallback", "fallback"),           # what the teardown notifies when no element is registered
    (16, "registered", "registered"),       # the set of registered elements
    (17, "closed", "closed"),               # close()'s guard
    (18, "asyncio", "asyncio"),
    (19, "AbstractEventLoop", "AbstractEventLoop"),
    (20, "new_event_loop", "new_event_loop"),
    (21, "loop", "loop"),
    (22, "owns_loop", "owns_loop"),
    (23, "ClientOptions", "ClientOptions"),
    (24, "timeout", "timeout"),             # class attribute: how long the runner waits
    (25, "timeout_keyword", ("timeout",)),
    (26, "options", "options"),
    (27, "on_start_annotations", {"return": "Any"}),
    (28, "on_start", "on_start"),
    (29, "on_start_qualname", "ClientRunner.__init__.<locals>.on_start"),
    (30, "Client", "Client"),
    (31, "client_keywords", ("name", "on_start", "options", "loop")),
    (32, "client", "client"),
    (33, "run_sync", "run_sync"),
    (34, "start", "start"),
    (35, "started", "started"),
    (36, "client_session", "session"),
    (37, "self", "self"),
    (38, "list_name", "list"),
    # the runner and the other methods
    (39, "is_running", "is_running"),
    (40, "run_coroutine_threadsafe", "run_coroutine_threadsafe"),
    (41, "result", "result"),
    (42, "run_until_complete", "run_until_complete"),
    (43, "wait_for", "wait_for"),
    (44, "add", "add"),
    (45, "register_with_annotations", {"session": "Any", "return": "Any"}),
    (46, "register_with", "register_with"),
    (47, "register_with_qualname", "ClientRunner.register.<locals>.register_with"),
    (48, "run", "run"),                     # the client's run(corofn)
    (49, "session_parameter", "session"),
    (50, "client_closed", "closed"),
    (51, "call", "call"),                   # the method and the client's
    (52, "args", "args"),
    (53, "kwargs", "kwargs"),
    (54, "call_qualname", "ClientRunner.call"),
    (55, "unused_55", None),
    (56, "unused_56", None),
    (57, "dunder_name", "__name__"),  # shared
    (58, "unused_58", None),
    (59, "unused_59", None),
    (60, "unused_60", None),
    (61, "unused_61", None),
    (62, "unused_62", None),
    (63, "unused_63", None),
    (64, "unused_64", None),
    (65, "configure", "configure"),         # the client's
    (66, "limit", "limit"),                 # the options' limit
    (67, "value", "value"),
    (68, "configure_async", "configure_async"),
    (69, "configure_async_qualname", "ClientRunner.configure_async"),
    # close() and the functions it makes
    (70, "close", "close"),                 # the method, and the close of an idle loop
    (71, "concurrent_futures", "concurrent.futures"),
    (72, "timeout_error_names", ("TimeoutError",)),
    (73, "TimeoutError", "TimeoutError"),
    (74, "lambda_name", "<lambda>"),
    (75, "lambda_qualname", "ClientRunner.close.<locals>.<lambda>"),
    (76, "loop_ready", "loop_ready"),
    (77, "loop_ready_qualname", "ClientRunner.close.<locals>.loop_ready"),
    (78, "on_loop_thread", "on_loop_thread"),
    (79, "on_loop_thread_qualname", "ClientRunner.close.<locals>.on_loop_thread"),
    (80, "client_open_annotations", {"return": "bool"}),
    (81, "client_open", "client_open"),
    (82, "client_open_qualname", "ClientRunner.close.<locals>.client_open"),
    (83, "none_annotations", {"return": "None"}),
    (84, "notify_all", "notify_all"),
    (85, "notify_all_qualname", "ClientRunner.close.<locals>.notify_all"),
    (86, "print_error", "print_error"),
    (87, "teardown_report", (MESSAGE,)),
    (88, "create_task", "create_task"),
    (89, "stop", "stop"),                   # the client's stop, and the loop's
    (90, "call_soon_threadsafe", "call_soon_threadsafe"),
    (91, "loop_stop", "stop"),
    (92, "host_shutdown", "host"),
    (93, "shutdown_names", ("request_shutdown",)),
    (94, "sibling_level", 1),               # import level of the package's siblings
    (95, "request_shutdown", "request_shutdown"),
    (96, "unused_96", None),
    (97, "is_closed", "is_closed"),
    (98, "get_running_loop", "get_running_loop"),
    (99, "unused_99", None),
    (100, "unused_100", None),
    (101, "notify", "notify"),
    (102, "kind", "kind"),
    (103, "closing_kind", "closing"),
    (104, "difference_update", "difference_update"),  # the notified elements leave the set
    (105, "unused_105", None),
    (106, "unused_106", None),
    (107, "unused_107", None),
    (108, "unused_108", None),
    (109, "unused_109", None),
    # the module body
    (110, "annotations", "annotations"),
    (111, "Any", "Any"),
    (112, "Awaitable", "Awaitable"),
    (113, "Callable", "Callable"),
    (114, "Optional", "Optional"),
    (115, "connector_host", "host"),
    (116, "connector_names", ("make_connector",)),
    (117, "client_host", "host"),
    (118, "client_names", ("Client", "ClientOptions")),
    (119, "cedar", "cedar"),
    (120, "cedar_names", ("print_error",)),
    (121, "viburnum", "viburnum"),
    (122, "viburnum_names", ("handle_errors",)),
    (123, "handle_errors", "handle_errors"),
    (124, "ulmo", "ulmo"),
    (125, "ulmo_names", ("OperationTimeoutError", "CallbackFailedError", "OperationFailedError")),
    (126, "OperationTimeoutError", "OperationTimeoutError"),
    (127, "CallbackFailedError", "CallbackFailedError"),
    (128, "OperationFailedError", "OperationFailedError"),
    (129, "Generic", "Generic"),
    (130, "TypeVar", "TypeVar"),
    (131, "type_variable_args", ("T",)),
    (132, "T", "T"),
    (133, "register_element_annotations", {"session": "Any", "element": "Any", "scope": "Any", "return": "Any"}),
    (134, "open_session_annotations", {"target": "Any", "source": "Any", "return": "Any"}),
    # class ClientRunner
    (135, "module_key", "__module__"),  # shared
    (136, "ClientRunner", "ClientRunner"),
    (137, "qualname_key", "__qualname__"),  # shared
    (138, "default_timeout", 30.0),
    (139, "init_kwdefaults", {"options": None, "loop": None}),
    (140, "init_annotations", {"name": "str", "source": "Any", "target": "Any", "scope": "Any", "fallback": "Any",
                               "options": "Optional[Any]", "loop": "Optional[asyncio.AbstractEventLoop]",
                               "return": "None"}),
    (141, "init", "__init__"),
    (142, "init_qualname", "ClientRunner.__init__"),
    (143, "timeout_parameter", "timeout"),
    (144, "run_sync_annotations", {"value": "Awaitable[Any]", "timeout": "Optional[float]", "return": "Any"}),
    (145, "run_sync_qualname", "ClientRunner.run_sync"),
    (146, "register_failed", "An element could not be registered with the client."),
    (147, "message_keywords", ("error_factory", "message")),
    (148, "register_annotations", {"element": "Any", "return": "None"}),
    (149, "register_method", "register"),
    (150, "register_qualname", "ClientRunner.register"),
    (151, "callback_keywords", ("error_factory", "on_failure")),
    (152, "value_annotations", {"value": "Any", "return": "Any"}),
    (153, "configure_method", "configure"),
    (154, "configure_qualname", "ClientRunner.configure"),
    (155, "release_defaults", (None, None, None)),
    (156, "release", "release"),
    (157, "release_qualname", "ClientRunner.release"),
    (158, "close_failed", "The client runner could not be closed."),
    (159, "close_kwdefaults", {"timeout": 5.0, "wait": True, "shutdown": False}),
    (160, "close_annotations", {"timeout": "float", "wait": "bool", "shutdown": "bool", "return": "None"}),
    (161, "close_qualname", "ClientRunner.close"),
    (162, "source_file", "rowan.py"),
    (163, "self_names", ("self",)),
    (164, "module_code_name", "<module>"),
    # variable names of the code objects
    (165, "register_element_varnames", ("session", "element", "scope")),
    (166, "open_session_varnames", ("target", "source", "connector")),
    (167, "no_names", ()),
    (168, "init_varnames", ("self", "name", "source", "target", "scope", "fallback", "options", "loop", "owned",
                            "on_start")),
    (169, "register_with_freevars", ("element", "self")),
    (170, "on_start_varnames", ("session", "element")),
    (171, "notify_all_freevars", ("client_open", "get_client", "self")),
    (172, "run_sync_varnames", ("self", "value", "timeout")),
    (173, "register_varnames", ("self", "element", "register_with")),
    (174, "register_with_varnames", ("session",)),
    (175, "call_varnames", ("self", "args", "kwargs")),
    (176, "client_open_freevars", ("get_client",)),
    (177, "release_varnames", ("self", "reason", "detail", "origin")),
    (178, "loop_ready_varnames", ("loop",)),
    (179, "on_loop_thread_freevars", ("get_loop", "loop_ready")),
    (180, "on_loop_thread_varnames", ("error",)),
    (181, "loop_ready_freevars", ("get_loop",)),
    (182, "client_open_varnames", ("client",)),
    (183, "notify_all_varnames", ("client", "element", "error")),
    (184, "value_varnames", ("self", "value")),
    (185, "close_varnames", ("self", "timeout", "wait", "shutdown", "owned", "TimeoutError", "get_loop",
                             "get_client", "loop_ready", "on_loop_thread", "client_open", "notify_all", "loop",
                             "client", "request_shutdown")),
    # Beyond the numbered entries: what the mended paths use, and the names
    # of two cells of close().
    (186, "on_loop_thread_message",
     "run_sync() would wait for its own loop: await the coroutine on the loop instead."),
    (187, "background_tasks", "_background_tasks"),  # the tasks the teardown hands its loop, kept until done
    (188, "discard", "discard"),
    (189, "get_loop", "get_loop"),
    (190, "get_client", "get_client"),
    (191, "cancel", "cancel"),
]

CODES = [
    # <module>
    module(1, 52, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # async def register_element(session, element, scope):
    code("register_element", 23, 33, FUTURE | FUNCTION | COROUTINE, argc=3, name="register_element",
         varnames="register_element_varnames", locals="ccc", impl="register_element"),
    # async def open_session(target, source):
    code("open_session", 35, 47, FUTURE | FUNCTION | COROUTINE, argc=2, name="open_session",
         varnames="open_session_varnames", locals="cco", impl="open_session"),
    # class ClientRunner:
    code("client_runner", 52, 143, FUTURE, name="ClientRunner", varnames="no_names"),
    #     def __init__(self, name, source, target, scope, fallback, *, options=None, loop=None):
    code("init", 56, 102, FUTURE | FUNCTION, argc=6, kwonly=2, name="init", qualname="init_qualname",
         varnames="init_varnames", locals="c" + "o" * 9, impl="init"),
    #         async def on_start():
    code("on_start", 84, 92, FUTURE | FUNCTION | COROUTINE, name="on_start", qualname="on_start_qualname",
         varnames="on_start_varnames", freevars="self_names", locals="ooc", impl="on_start"),
    #     def run_sync(self, value, *, timeout=<ClientRunner.timeout>):
    code("run_sync", 104, 107, FUTURE | FUNCTION, argc=2, kwonly=1, name="run_sync", qualname="run_sync_qualname",
         varnames="run_sync_varnames", locals="ooo", impl="run_sync"),
    #     def register(self, element):
    code("register_method", 113, 123, FUTURE | FUNCTION, argc=2, name="register_method", qualname="register_qualname",
         varnames="register_varnames", locals="cco", impl="register_method"),
    #         async def register_with(session):
    code("register_with", 120, 121, FUTURE | FUNCTION | COROUTINE, argc=1, name="register_with",
         qualname="register_with_qualname", varnames="register_with_varnames", freevars="register_with_freevars",
         locals="occ", impl="register_with"),
    #     async def call(self, *args, **kwargs):
    code("call", 125, 127, FUTURE | FUNCTION | COROUTINE | VARARGS | VARKEYWORDS, argc=1, name="call",
         qualname="call_qualname", varnames="call_varnames", locals="ooo", impl="forward_call"),
    #     def configure(self, value):
    code("configure", 130, 131, FUTURE | FUNCTION, argc=2, name="configure_method", qualname="configure_qualname",
         varnames="value_varnames", locals="oo", impl="configure"),
    #     async def configure_async(self, value):
    code("configure_async", 134, 135, FUTURE | FUNCTION | COROUTINE, argc=2, name="configure_async",
         qualname="configure_async_qualname", varnames="value_varnames", locals="oo", impl="configure_async"),
    #     def release(self, reason=None, detail=None, origin=None):
    code("release", 137, 139, FUTURE | FUNCTION, argc=4, name="release", qualname="release_qualname",
         varnames="release_varnames", locals="oooo", impl="release"),
    #     def close(self, *, timeout=5.0, wait=True, shutdown=False):
    code("close", 143, 219, FUTURE | FUNCTION, argc=1, kwonly=3, name="close", qualname="close_qualname",
         varnames="close_varnames", locals="cooooocccocoooo", impl="close"),
    #         get_loop = lambda: getattr(self, "loop", None)
    code("get_loop", 154, 154, FUTURE | FUNCTION, name="lambda_name", qualname="lambda_qualname",
         freevars="self_names", locals="c", impl="get_loop"),
    #         get_client = lambda: getattr(self, "client", None)
    code("get_client", 155, 155, FUTURE | FUNCTION, name="lambda_name", qualname="lambda_qualname",
         freevars="self_names", locals="c", impl="get_client"),
    #         def loop_ready():
    code("loop_ready", 156, 159, FUTURE | FUNCTION, name="loop_ready", qualname="loop_ready_qualname",
         varnames="loop_ready_varnames", freevars="loop_ready_freevars", locals="oc", impl="loop_ready"),
    #         def on_loop_thread():
    code("on_loop_thread", 160, 166, FUTURE | FUNCTION, name="on_loop_thread", qualname="on_loop_thread_qualname",
         varnames="on_loop_thread_varnames", freevars="on_loop_thread_freevars", locals="occ",
         impl="on_loop_thread"),
    #         def client_open():
    code("client_open", 167, 170, FUTURE | FUNCTION, name="client_open", qualname="client_open_qualname",
         varnames="client_open_varnames", freevars="client_open_freevars", locals="oc", impl="client_open"),
    #         async def notify_all():
    code("notify_all", 173, 182, FUTURE | FUNCTION | COROUTINE, name="notify_all", qualname="notify_all_qualname",
         varnames="notify_all_varnames", freevars="notify_all_freevars", locals="oooccc", impl="notify_all"),
]

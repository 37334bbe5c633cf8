"""Constants of module nutmeg: class LoopSession, which owns an event loop
on a thread of its own, serves keyed requests for synchronous callers
through a queue that its watcher coroutine reads in batches, collects the
requests' values into column dicts, and is torn down once by close()."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements, the with statement); they stay for
# the numbering.

SEQUENCES = (builtin("list"), builtin("tuple"))  # what counts as a sequence of keys or values

TABLE = [
    # initialize_state(): the instance's attributes and what it calls
    (0, "port", "port"),                        # parameter, annotation key and attribute
    (1, "requests", "requests"),
    (2, "responses", "responses"),
    (3, "pending", "pending"),                  # key -> the future of the request waiting for it
    (4, "asyncio", "asyncio"),
    (5, "new_event_loop", "new_event_loop"),
    (6, "loop", "loop"),
    (7, "threading", "threading"),              # module, global, and a local of close()
    (8, "Thread", "Thread"),
    (9, "bind_and_run_loop", "bind_and_run_loop"),
    (10, "thread_keywords", ("target", "daemon")),
    (11, "thread", "thread"),
    (12, "start", "start"),
    (13, "stop_marker", "stop_marker"),         # the object that tells the watcher to stop
    (14, "run_coroutine_threadsafe", "run_coroutine_threadsafe"),
    (15, "watch_loop", "watch_loop"),
    (16, "watcher", "watcher"),
    (17, "get", "get"),                         # dict.get, Queue.get and an item's get
    (18, "address_setting", "address"),
    (19, "address", "address"),
    (20, "codec_setting", "codec"),
    (21, "codec", "codec"),
    (22, "label_setting", "label"),
    (23, "label", "label"),
    (24, "limit_setting", "limit"),
    (25, "limit", "limit"),
    (26, "sequence", "sequence"),
    (27, "close_started", "close_started"),     # close()'s guard
    (28, "closed", "closed"),                   # requests are refused once it is set
    (29, "make_channel", "make_channel"),
    (30, "channel_kind", "session"),
    (31, "channel_keywords", ("kind", "address", "codec", "limit", "port", "loop")),
    (32, "channel", "channel"),
    (33, "close", "close"),                     # LoopSession.close, the channel's and the queue's
    (34, "forward", "forward"),                 # the method and the channel's
    (35, "set_event_loop", "set_event_loop"),
    (36, "Queue", "Queue"),
    (37, "queue", "queue"),
    (38, "run_forever", "run_forever"),
    (39, "await_keyed_request", "await_keyed_request"),
    (40, "result", "result"),
    (41, "unused_41", None),
    (42, "unused_42", None),
    (43, "dunder_name", "__name__"),  # shared
    (44, "unused_44", None),
    (45, "unused_45", None),
    (46, "unused_46", None),
    # await_keyed_request(): its parameters name the request's entries
    (47, "self", "self"),
    (48, "closed_message", "The loop session is closed; it takes no further requests."),
    (49, "create_future", "create_future"),
    (50, "keys", "keys"),                       # parameter and entry: one key, or a sequence of keys
    (51, "sequence_types", SEQUENCES),
    (52, "target", "target"),
    (53, "options", "options"),
    (54, "batched", "batched"),                 # entry: the keys are a sequence
    (55, "key", "key"),                         # entry: the key the request waits under
    (56, "put", "put"),
    (57, "done", "done"),
    (58, "set_exception", "set_exception"),
    (59, "await_keyed_request_qualname", "LoopSession.await_keyed_request"),
    # the collectors: entries read, result keys and kinds
    (60, "value", "value"),
    (61, "unused_61", None),
    (62, "kind", "kind"),                       # a request's kind; a result's first key
    (63, "values_kind", "values"),
    (64, "two_dicts", ({}, {})),
    (65, "first_args", ("first",)),
    (66, "second_args", ("second",)),
    (67, "unused_67", None),
    (68, "unused_68", None),
    (69, "columns_kind", "columns"),
    (70, "first", "first"),
    (71, "second", "second"),
    (72, "four_dicts", ({}, {}, {}, {})),
    (73, "name_args", ("name", "")),
    (74, "amount", "amount"),
    (75, "unit_args", ("unit",)),
    (76, "note_args", ("note",)),
    (77, "unused_77", None),
    (78, "unused_78", None),
    (79, "unused_79", None),
    (80, "unused_80", None),
    (81, "table_kind", "table"),
    (82, "name", "name"),
    (83, "unit", "unit"),
    (84, "note", "note"),
    (85, "label_field", "label"),
    (86, "unused_86", None),
    (87, "fields_kind", "fields"),
    (88, "texts", "texts"),
    (89, "close_kind", "close"),                # the texts' kind, and the loop's close at the teardown
    (90, "genexpr_name", "<genexpr>"),
    (91, "genexpr_qualname", "LoopSession.collect_entry_texts.<locals>.<genexpr>"),
    # watch_loop()
    (92, "get_nowait", "get_nowait"),
    (93, "QueueEmpty", "QueueEmpty"),
    (94, "unused_94", None),
    (95, "qsize", "qsize"),
    (96, "put_nowait", "put_nowait"),
    (97, "unused_97", None),
    (98, "append", "append"),
    (99, "collect_values_by_key", "collect_values_by_key"),
    (100, "collect_two_columns", "collect_two_columns"),
    (101, "collect_four_columns", "collect_four_columns"),
    (102, "collect_four_fields", "collect_four_fields"),
    (103, "collect_entry_texts", "collect_entry_texts"),
    (104, "events", "events"),
    (105, "emit", "emit"),
    # f"No handler for requests of kind '{kind}'."
    (106, "unknown_open", "No handler for requests of kind '"),
    (107, "empty", ""),
    (108, "unknown_close", "'."),
    (109, "unknown_event", ("request", "unknown-kind")),
    (110, "text_keyword", ("text",)),
    (111, "request", "request"),
    (112, "error", "error"),
    (113, "pop", "pop"),
    (114, "set_result", "set_result"),
    (115, "unused_115", None),
    (116, "values", "values"),
    (117, "cancel", "cancel"),
    (118, "clear", "clear"),
    (119, "queue_close_values", (None, False, False)),
    (120, "close_keywords", ("timeout", "wait", "shutdown")),
    (121, "watch_loop_qualname", "LoopSession.watch_loop"),
    # close() and the functions it makes
    (122, "contextlib", "contextlib"),
    (123, "concurrent_futures", "concurrent.futures"),
    (124, "future_names", ("Future",)),
    (125, "Future", "Future"),
    (126, "lambda_name", "<lambda>"),
    (127, "lambda_qualname", "LoopSession.close.<locals>.<lambda>"),
    (128, "is_same_current", "is_same_current"),
    (129, "is_same_current_qualname", "LoopSession.close.<locals>.is_same_current"),
    (130, "is_usable", "is_usable"),
    (131, "is_usable_qualname", "LoopSession.close.<locals>.is_usable"),
    (132, "is_active", "is_active"),
    (133, "is_active_qualname", "LoopSession.close.<locals>.is_active"),
    (134, "call_soon_threadsafe", "call_soon_threadsafe"),
    (135, "join_keyword", ("timeout",)),
    (136, "suppress", "suppress"),
    (137, "suppressed", (builtin("Exception"),)),
    (138, "dunder_enter", "__enter__"),  # shared
    (139, "run_initialize_once", "run_initialize_once"),
    (140, "exit_arguments", (None, None, None)),  # shared
    (141, "stop", "stop"),
    (142, "join", "join"),
    (143, "all_tasks", "all_tasks"),
    (144, "run_until_complete", "run_until_complete"),
    (145, "wait", "wait"),
    (146, "wait_options", {"timeout": 5.0}),    # seconds the teardown gives the cancelled tasks
    (147, "host_shutdown", "host"),
    (148, "shutdown_names", ("request_shutdown",)),
    (149, "sibling_level", 1),                  # import level of the package's siblings
    (150, "request_shutdown", "request_shutdown"),
    (151, "current_thread", "current_thread"),
    (152, "get_thread", "get_thread"),
    (153, "get_loop", "get_loop"),
    (154, "is_running", "is_running"),
    (155, "is_closed", "is_closed"),
    (156, "is_alive", "is_alive"),
    (157, "unused_157", None),
    (158, "unused_158", None),
    (159, "unused_159", None),
    # the module body
    (160, "dunder_doc", "__doc__"),  # shared
    (161, "dunder_file", "__file__"),  # shared
    (162, "origin", "origin"),  # shared
    (163, "has_location", "has_location"),  # shared
    (164, "dunder_cached", "__cached__"),  # shared
    (165, "Tuple", "Tuple"),
    (166, "Dict", "Dict"),
    (167, "Any", "Any"),
    (168, "Optional", "Optional"),
    (169, "host", "host"),
    (170, "host_names", ("make_channel",)),
    (171, "host_level", 1),
    (172, "viburnum", "viburnum"),
    (173, "viburnum_names", ("handle_errors",)),
    (174, "handle_errors", "handle_errors"),
    (175, "ulmo", "ulmo"),
    (176, "ulmo_names", ("SessionShutdownError", "ChannelSendError", "ChannelWatchError", "ChannelRequestError")),
    (177, "SessionShutdownError", "SessionShutdownError"),
    (178, "ChannelSendError", "ChannelSendError"),
    (179, "ChannelWatchError", "ChannelWatchError"),
    (180, "ChannelRequestError", "ChannelRequestError"),
    (181, "module_key", "__module__"),  # shared
    (182, "LoopSession", "LoopSession"),
    (183, "qualname_key", "__qualname__"),  # shared
    (184, "setup_failed", "The loop session could not be set up."),
    (185, "policy_keywords", ("error_factory", "message")),
    (186, "state_defaults", (0, None)),
    (187, "settings", "settings"),
    (188, "initialize_state", "initialize_state"),
    (189, "initialize_state_qualname", "LoopSession.initialize_state"),
    (190, "run_initialize_once_qualname", "LoopSession.run_initialize_once"),
    (191, "forward_failed", "A value could not be forwarded to the channel."),
    (192, "forward_annotations", {"value": builtin("object"), "return": None}),
    (193, "forward_qualname", "LoopSession.forward"),
    (194, "bind_and_run_loop_qualname", "LoopSession.bind_and_run_loop"),
    (195, "blocking_annotations", {"target": builtin("object"), "keys": builtin("object"),
                                   "return": builtin("object")}),
    (196, "run_request_blocking", "run_request_blocking"),
    (197, "run_request_blocking_qualname", "LoopSession.run_request_blocking"),
    (198, "request_failed", "A request of the loop session failed."),
    (199, "key_types", (builtin("str"), builtin("int"))),
    (200, "collector_annotations", {"items": builtin("list"), "return": builtin("dict")}),
    (201, "collect_values_by_key_qualname", "LoopSession.collect_values_by_key"),
    (202, "collect_two_columns_qualname", "LoopSession.collect_two_columns"),
    (203, "collect_four_columns_qualname", "LoopSession.collect_four_columns"),
    (204, "collect_four_fields_qualname", "LoopSession.collect_four_fields"),
    (205, "collect_entry_texts_qualname", "LoopSession.collect_entry_texts"),
    (206, "close_failed", "The loop session could not be closed."),
    (207, "close_kwdefaults", {"timeout": 5.0, "wait": True, "shutdown": False}),
    (208, "close_annotations", {"timeout": builtin("float"), "wait": builtin("bool"), "shutdown": builtin("bool"),
                                "return": None}),
    (209, "close_qualname", "LoopSession.close"),
    (210, "source_file", "nutmeg.py"),
    (211, "genexpr_varnames", (".0", "text")),
    (212, "self_names", ("self",)),
    (213, "module_code_name", "<module>"),
    (214, "class_varnames", ()),
    (215, "initialize_state_varnames", ("self", "port", "settings")),
    (216, "entry_texts_varnames", ("self", "entries", "texts", "entry")),
    (217, "four_columns_varnames", ("self", "items", "names", "amounts", "units", "notes", "item", "keys", "name",
                                    "amount", "unit", "note", "count", "name_list", "amount_list", "unit_list",
                                    "note_list", "key", "name_value", "amount_value", "unit_value", "note_value",
                                    "text")),
    (218, "four_fields_varnames", ("self", "items", "names", "amounts", "labels", "notes", "item", "keys", "name",
                                   "amount", "label", "note", "count", "name_list", "amount_list", "label_list",
                                   "note_list", "key", "name_value", "amount_value", "label_value", "note_value",
                                   "text")),
    (219, "two_columns_varnames", ("self", "items", "firsts", "seconds", "item", "keys", "first", "second", "count",
                                   "first_list", "second_list", "key", "first_value", "second_value", "text")),
    (220, "values_by_key_varnames", ("self", "items", "values", "item", "key", "value")),
    (221, "watch_loop_varnames", ("self", "current", "latest", "groups", "number", "item", "key", "handlers", "kind",
                                  "second", "items", "handler", "text", "result", "response", "error", "entry",
                                  "waiter")),
    (222, "request_varnames", ("self", "target", "keys", "options", "pending", "batched", "count", "key", "error")),
    (223, "no_names", ()),
    (224, "is_same_current_freevars", ("threading", "get_thread")),
    (225, "is_usable_varnames", ("loop",)),
    (226, "is_usable_freevars", ("get_loop",)),
    (227, "forward_varnames", ("self", "value")),
    (228, "blocking_varnames", ("self", "target", "keys", "options", "coro", "future")),
    (229, "close_varnames", ("self", "timeout", "wait", "shutdown", "asyncio", "threading", "contextlib", "Future",
                             "get_loop", "get_queue", "get_thread", "get_watcher", "get_channel", "get_pending",
                             "is_same_current", "is_usable", "is_active", "pending", "waiter", "queue", "loop",
                             "usable", "watcher", "channel", "thread", "task", "request_shutdown")),
    (230, "is_active_varnames", ("thread",)),
    (231, "is_active_freevars", ("get_thread",)),
    (232, "dunder_spec", "__spec__"),  # shared
    # Beyond the numbered entries: what the mended paths use.
    (233, "on_loop_thread_message",
     "run_request_blocking() would wait for its own loop: call await_keyed_request() on the loop instead."),
    (234, "cancelled", "cancelled"),
    (235, "exception", "exception"),
    (236, "sleep", "sleep"),
    (237, "CancelledError", "CancelledError"),
]

CODES = [
    # <module>
    module(1, 8, 0, name="module_code_name", file="source_file", impl="body"),
    # class LoopSession:
    code("loop_session", 8, 310, 0, name="LoopSession", varnames="class_varnames"),
    #     def initialize_state(self, port: int = 0, settings: Optional[Dict[str, Any]] = None):
    code("initialize_state", 17, 63, FUNCTION, argc=3, name="initialize_state", qualname="initialize_state_qualname",
         varnames="initialize_state_varnames", locals="ooo", impl="initialize_state"),
    #     def run_initialize_once(self):
    code("run_initialize_once", 66, 68, FUNCTION, argc=1, name="run_initialize_once",
         qualname="run_initialize_once_qualname", varnames="self_names", locals="o", impl="run_initialize_once"),
    #     def forward_to_channel(self, value):
    code("forward_to_channel", 71, 73, FUNCTION, argc=2, name="forward", qualname="forward_qualname",
         varnames="forward_varnames", locals="oo", impl="forward_to_channel"),
    #     def bind_and_run_loop(self):
    code("bind_and_run_loop", 78, 86, FUNCTION, argc=1, name="bind_and_run_loop",
         qualname="bind_and_run_loop_qualname", varnames="self_names", locals="o", impl="bind_and_run_loop"),
    #     def run_request_blocking(self, target, keys, **options):
    code("run_request_blocking", 88, 92, FUNCTION | VARKEYWORDS, argc=3, name="run_request_blocking",
         qualname="run_request_blocking_qualname", varnames="blocking_varnames", locals="oooooo",
         impl="run_request_blocking"),
    #     async def await_keyed_request(self, target, keys: ..., **options):
    code("await_keyed_request", 98, 116, FUNCTION | VARKEYWORDS | COROUTINE, argc=3, name="await_keyed_request",
         qualname="await_keyed_request_qualname", varnames="request_varnames", locals="ccccooooo",
         impl="await_keyed_request"),
    #     def collect_values_by_key(self, items):
    code("collect_values_by_key", 121, 129, FUNCTION, argc=2, name="collect_values_by_key",
         qualname="collect_values_by_key_qualname", varnames="values_by_key_varnames", locals="o" * 6,
         impl="collect_values_by_key"),
    #     def collect_two_columns(self, items):
    code("collect_two_columns", 131, 149, FUNCTION, argc=2, name="collect_two_columns",
         qualname="collect_two_columns_qualname", varnames="two_columns_varnames", locals="o" * 15,
         impl="collect_two_columns"),
    #     def collect_four_columns(self, items):
    code("collect_four_columns", 151, 177, FUNCTION, argc=2, name="collect_four_columns",
         qualname="collect_four_columns_qualname", varnames="four_columns_varnames", locals="o" * 23,
         impl="collect_four_columns"),
    #     def collect_four_fields(self, items):
    code("collect_four_fields", 185, 211, FUNCTION, argc=2, name="collect_four_fields",
         qualname="collect_four_fields_qualname", varnames="four_fields_varnames", locals="o" * 23,
         impl="collect_four_fields"),
    #     def collect_entry_texts(self, entries):
    code("collect_entry_texts", 219, 225, FUNCTION, argc=2, name="collect_entry_texts",
         qualname="collect_entry_texts_qualname", varnames="entry_texts_varnames", locals="oooo",
         impl="collect_entry_texts"),
    #         (str(text) for text in entry["keys"])
    code("entry_texts_genexpr", 223, 223, FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="genexpr_qualname", varnames="genexpr_varnames", locals="No", impl="entry_texts_genexpr"),
    #     async def watch_loop(self):
    code("watch_loop", 232, 307, FUNCTION | COROUTINE, argc=1, name="watch_loop", qualname="watch_loop_qualname",
         varnames="watch_loop_varnames", locals="c" + "o" * 17, impl="watch_loop"),
    #     def close(self, *, timeout=5.0, wait=True, shutdown=False):
    code("close", 310, 408, FUNCTION, argc=1, kwonly=3, name="close", qualname="close_qualname",
         varnames="close_varnames", locals="coooocoococ" + "o" * 16, impl="close"),
    #         get_loop = lambda: getattr(self, "loop", None)   (and the five others, one line each)
    code("get_loop", 323, 323, FUNCTION, name="lambda_name", qualname="lambda_qualname", freevars="self_names",
         locals="c", impl="get_loop"),
    code("get_queue", 324, 324, FUNCTION, name="lambda_name", qualname="lambda_qualname", freevars="self_names",
         locals="c", impl="get_queue"),
    code("get_thread", 325, 325, FUNCTION, name="lambda_name", qualname="lambda_qualname", freevars="self_names",
         locals="c", impl="get_thread"),
    code("get_watcher", 326, 326, FUNCTION, name="lambda_name", qualname="lambda_qualname", freevars="self_names",
         locals="c", impl="get_watcher"),
    code("get_channel", 327, 327, FUNCTION, name="lambda_name", qualname="lambda_qualname", freevars="self_names",
         locals="c", impl="get_channel"),
    code("get_pending", 328, 328, FUNCTION, name="lambda_name", qualname="lambda_qualname", freevars="self_names",
         locals="c", impl="get_pending"),
    #         def is_same_current():
    code("is_same_current", 330, 331, FUNCTION, name="is_same_current", qualname="is_same_current_qualname",
         varnames="no_names", freevars="is_same_current_freevars", locals="cc", impl="is_same_current"),
    #         def is_usable():
    code("is_usable", 332, 335, FUNCTION, name="is_usable", qualname="is_usable_qualname",
         varnames="is_usable_varnames", freevars="is_usable_freevars", locals="oc", impl="is_usable"),
    #         def is_active():
    code("is_active", 336, 339, FUNCTION, name="is_active", qualname="is_active_qualname",
         varnames="is_active_varnames", freevars="is_active_freevars", locals="oc", impl="is_active"),
]

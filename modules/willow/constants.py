"""Constants of module willow: ThrottledSender, which sends records of an
event, a level and a message through a client, holding a record back when
one for the same event, or for the same event and message, went out too
recently, and adding the number held back to the next record that goes
out."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, the class statement); they stay for the numbering.
TABLE = [
    # ThrottledSender's attributes
    (0, "client", "client"),
    (1, "last_sent", "_last_sent"),              # event key -> time of its last record
    (2, "pair_sent", "_pair_sent"),              # (event key, message) -> time of its last record
    (3, "held_back", "_held_back"),              # (event key, message) -> records held back since
    (4, "key_share", 2),                         # the interval per event is the interval // 2
    (5, "key_interval", "key_interval"),
    (6, "pair_interval", "pair_interval"),
    (7, "closed", "closed"),                     # the property, and the client's flag it forwards
    (8, "connected", "connected"),
    # post()
    (9, "asyncio", "asyncio"),
    (10, "get_running_loop", "get_running_loop"),
    (11, "create_task", "create_task"),
    (12, "send_record", "send_record"),
    (13, "detail_keyword", ("detail",)),
    (14, "get_event_loop", "get_event_loop"),
    (15, "run_coroutine_threadsafe", "run_coroutine_threadsafe"),
    (16, "loop_keyword", ("loop",)),
    # send_record()
    (17, "self", "self"),
    (18, "event", "event"),                      # the parameter and the record's key
    (19, "lower", "lower"),
    (20, "message", "message"),                  # the parameter and the record's key
    (21, "time", "time"),                        # the module and its function
    (22, "get", "get"),
    (23, "never_sent", 0),                       # the time of a record that never went out
    (24, "pop", "pop"),                          # fetches the held-back count and clears it
    (25, "empty", ""),                           # format spec and join separator
    (26, "held_open", " (+"),
    (27, "held_close", " more held back)"),
    (28, "level", "level"),                      # the record's key of the severity
    (29, "severity", "severity"),
    (30, "detail", "detail"),                    # the parameter and the record's key
    (31, "send", "send"),
    (32, "send_arguments", ("events",)),
    (33, "send_keywords", ("payload",)),
    (34, "send_record_qualname", "ThrottledSender.send_record"),
    # The module body.
    (35, "doc", "__doc__"),  # shared
    (36, "file", "__file__"),  # shared
    (37, "origin", "origin"),  # shared
    (38, "has_location", "has_location"),  # shared
    (39, "cached", "__cached__"),  # shared
    (40, "annotations", "annotations"),
    (41, "Any", "Any"),
    (42, "Dict", "Dict"),
    (43, "Optional", "Optional"),
    (44, "host", "host"),
    (45, "host_names", ("Client",)),
    (46, "Client", "Client"),
    (47, "module_key", "__module__"),  # shared
    (48, "ThrottledSender", "ThrottledSender"),
    (49, "qualname_key", "__qualname__"),  # shared
    (50, "default_interval", 60),
    (51, "DEFAULT_INTERVAL", "DEFAULT_INTERVAL"),
    (52, "init_annotations", {"client": "Client", "interval": "float", "return": "None"}),
    (53, "init", "__init__"),
    (54, "init_qualname", "ThrottledSender.__init__"),
    (55, "flag_annotations", {"return": "bool"}),
    (56, "closed_qualname", "ThrottledSender.closed"),
    (57, "connected_qualname", "ThrottledSender.connected"),
    (58, "record_defaults", ("info", "")),       # severity, message
    (59, "post_kwdefaults", {"detail": None, "loop": None}),
    (60, "post_annotations", {"event": "Any", "severity": "str", "message": "str",
                              "detail": "Optional[Dict[str, Any]]", "loop": "Optional[asyncio.AbstractEventLoop]",
                              "return": "None"}),
    (61, "post", "post"),
    (62, "post_qualname", "ThrottledSender.post"),
    (63, "send_record_kwdefaults", {"detail": None}),
    (64, "send_record_annotations", {"event": "Any", "severity": "str", "message": "str",
                                     "detail": "Optional[Dict[str, Any]]", "return": "None"}),
    (65, "source_file", "willow.py"),
    (66, "module_code_name", "<module>"),
    # Local names of the code objects.
    (67, "class_body_varnames", ("__namespace__",)),
    (68, "init_varnames", ("self", "client", "interval")),
    (69, "send_record_varnames", ("self", "event", "severity", "message", "detail", "key", "pair", "now",
                                  "last_key", "last_pair", "held", "record")),
    (70, "post_varnames", ("self", "event", "severity", "message", "detail", "loop", "running")),
    (71, "self_names", ("self",)),
    (72, "dunder_name", "__name__"),
    (73, "spec", "__spec__"),  # shared
    # Past the numbered names: the tasks post() starts on a running loop.
    (74, "pending_tasks", "_pending_tasks"),     # the tasks post() made, kept until they finish
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 17, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class ThrottledSender:
    code("throttled_sender", 17, 34, FUTURE, name="ThrottledSender", varnames="class_body_varnames", locals="o"),
    #     def __init__(self, client: Client, interval: float = DEFAULT_INTERVAL) -> None:
    code("init", 20, 26, FUTURE | FUNCTION, argc=3, name="init", qualname="init_qualname", varnames="init_varnames",
         locals="ooo", impl="init"),
    #     async def send_record(self, event, severity="info", message="", *, detail=None) -> None:
    code("send_record", 60, 97, FUTURE | FUNCTION | COROUTINE, argc=4, kwonly=1, name="send_record",
         qualname="send_record_qualname", varnames="send_record_varnames", locals="cccccooooooo",
         impl="send_record"),
    #     def post(self, event, severity="info", message="", *, detail=None, loop=None) -> None:
    code("post", 39, 56, FUTURE | FUNCTION, argc=4, kwonly=2, name="post", qualname="post_qualname",
         varnames="post_varnames", locals="ooooooo", impl="post"),
    #     def closed(self) -> bool:
    code("closed", 29, 31, FUTURE | FUNCTION, argc=1, name="closed", qualname="closed_qualname",
         varnames="self_names", locals="o", impl="closed"),
    #     def connected(self) -> bool:
    code("connected", 34, 36, FUTURE | FUNCTION, argc=1, name="connected", qualname="connected_qualname",
         varnames="self_names", locals="o", impl="connected"),
]

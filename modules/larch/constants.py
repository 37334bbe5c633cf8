"""Constants of module larch: class ServiceAdapter, which sets itself up from
a settings mapping and exchanges request mappings with its service."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements); they stay for the numbering.

TABLE = [
    (0, "mro_entries", "__mro_entries__"),  # shared
    (1, "bases_name", "bases"),               # what base resolution would call its own variable
    (2, "class_cell_name", "__class__"),
    (3, "init", "__init__"),
    (4, "get", "get"),                        # lookup of settings and answers
    # Settings read by __init__: (key,) argument tuples and the attributes they fill.
    (5, "endpoint_key", ("endpoint",)),
    (6, "endpoint", "endpoint"),
    (7, "region_key", ("region",)),
    (8, "region", "region"),
    (9, "name_key", "name"),
    (10, "service_key", ("service",)),
    (11, "name", "name"),
    (12, "timeout_key", ("timeout",)),
    (13, "timeout", "timeout"),
    (14, "retries_key", ("retries",)),
    (15, "retries", "retries"),
    (16, "ServiceClient", "ServiceClient"),
    (17, "make_service_config", "make_service_config"),
    (18, "kind", "adapter"),                  # the kind this module gives its service
    (19, "config_keywords", ("kind", "endpoint", "region", "retries", "name")),
    (20, "service", "service"),
    (21, "capacity", "capacity"),
    (22, "no_capacity", "The service offers no capacity."),
    (23, "slot_names", "slot_names"),
    (24, "copy", "copy"),
    (25, "free_slots", "free_slots"),
    (26, "label", "label"),
    (27, "secure", "secure"),                 # settings key and service flag
    (28, "open_secure", "open_secure"),
    (29, "account", "account"),               # settings key and service attribute
    (30, "channel", "channel"),
    (31, "secure_keywords", ("capacity", "channel")),
    (32, "open_plain", "open_plain"),
    (33, "client_id", "client_id"),
    (34, "plain_keywords", ("client_id", "channel")),
    (35, "limits", "limits"),
    (36, "profile", "profile"),
    (37, "no_session", "The service did not open a session."),
    (38, "close", "close"),
    (39, "token", "token"),                   # settings key
    (40, "action", "action"),                 # request keys
    (41, "query_pair", "query_pair"),
    (42, "first", "first"),
    (43, "second", "second"),
    (44, "exchange", "exchange"),
    (45, "current", "current"),               # answer keys
    (46, "peak", "peak"),
    (47, "keys", "keys"),
    (48, "query_usage", "query_usage"),
    (49, "values", "values"),
    (50, "weights", "weights"),
    (51, "active", "active"),
    (52, "locked", "locked"),
    (53, "report_error", "report_error"),
    (54, "ServiceAnswerError", "ServiceAnswerError"),
    (55, "fallback_message", ("The service failed to answer; using fallback values.",)),
    (56, "reports", "reports"),
    (57, "submit", "submit"),
    (58, "events", "events"),
    (59, "build", "build"),
    (60, "failure_event", ("exchange", "failed")),
    (61, "detail_keyword", ("detail",)),
    (62, "self_name", "self"),                # argument 0, in a message it never needs
    (63, "total", "total"),
    (64, "weight", 1.0),
    (65, "partial", "partial"),
    (66, "doc", "__doc__"),  # shared
    (67, "file", "__file__"),  # shared
    (68, "origin", "origin"),  # shared
    (69, "has_location", "has_location"),  # shared
    (70, "cached", "__cached__"),  # shared
    (71, "annotations", "annotations"),
    (72, "hostlib", "hostlib"),
    (73, "hostlib_names", ("ServiceBase",)),
    (74, "ServiceBase", "ServiceBase"),
    (75, "host_config", "host"),
    (76, "config_names", ("make_service_config",)),
    (77, "relative", 1),
    (78, "host_client", "host"),
    (79, "client_names", ("ServiceClient",)),
    (80, "viburnum", "viburnum"),
    (81, "viburnum_names", ("handle_errors", "report_error")),
    (82, "relative_2", 1),
    (83, "handle_errors", "handle_errors"),
    (84, "ulmo", "ulmo"),
    (85, "ulmo_names", ("ServiceCallError", "ServiceAnswerError", "ServiceSetupError", "ServiceRequestError")),
    (86, "ServiceCallError", "ServiceCallError"),
    (87, "ServiceSetupError", "ServiceSetupError"),
    (88, "ServiceRequestError", "ServiceRequestError"),
    (89, "prepare", "__prepare__"),  # shared
    (90, "ServiceAdapter", "ServiceAdapter"),
    (91, "getitem", "__getitem__"),  # shared
    (92, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),  # shared
    (93, "dunder_name", "__name__"),  # shared
    (94, "default_meta", "<metaclass>"),  # shared
    (95, "module_key", "__module__"),  # shared
    (96, "qualname_key", "__qualname__"),  # shared
    (97, "init_message", "The service adapter could not be set up."),
    (98, "policy_keywords", ("error_factory", "message")),
    (99, "none_default", (None,)),
    (100, "init_annotations", {"settings": "Optional[dict]", "return": "None"}),
    (101, "init_qualname", "ServiceAdapter.__init__"),
    (102, "close_message", "The service adapter could not be closed."),
    (103, "close_qualname", "ServiceAdapter.close"),
    (104, "classmethod", "classmethod"),
    (105, "connect", "connect"),
    (106, "connect_qualname", "ServiceAdapter.connect"),
    (107, "connect_secure", "connect_secure"),
    (108, "connect_secure_qualname", "ServiceAdapter.connect_secure"),
    (109, "query_pair_message", "The service could not answer the query."),
    (110, "query_pair_defaults", (None,)),
    (111, "query_pair_qualname", "ServiceAdapter.query_pair"),
    (112, "query_usage_message", "The service could not answer the usage query."),
    (113, "query_usage_qualname", "ServiceAdapter.query_usage"),
    (114, "orig_bases", "__orig_bases__"),  # shared
    (115, "source_file", "larch.py"),
    (116, "module_code_name", "<module>"),
    (117, "class_cell_names", ("__class__",)),
    (118, "init_varnames", ("self", "settings", "index", "count", "answer", "session_id")),
    (119, "close_varnames", ("self",)),
    (120, "connect_varnames", ("cls", "login", "options", "settings")),
    (121, "connect_secure_varnames", ("cls", "login", "credential", "options", "settings")),
    (122, "query_pair_varnames", ("self", "first", "second", "first_part", "second_part", "request", "answer",
                                  "current", "peak")),
    (123, "query_usage_varnames", ("self", "values", "keys", "part", "request", "answer", "current", "weights",
                                   "active", "locked", "peak", "key")),
    (124, "unused_124", None),
    (125, "spec", "__spec__"),  # shared
]

CODES = [
    # <module>
    module(1, 9, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class ServiceAdapter(ServiceBase):
    code("service_adapter", 9, 91, FUTURE, name="ServiceAdapter", varnames="class_cell_names", locals="c"),
    #     def __init__(self, settings: Optional[dict] = None) -> None:
    code("init", 11, 47, FUTURE | FUNCTION, argc=2, name="init", qualname="init_qualname", varnames="init_varnames",
         freevars="class_cell_names", locals="ooNoooc", impl="init"),
    #     def close(self):
    code("close", 51, 53, FUTURE | FUNCTION, argc=1, name="close", qualname="close_qualname",
         varnames="close_varnames", freevars="class_cell_names", locals="oc", impl="close"),
    #     def connect(cls, login, **options):
    code("connect", 56, 61, FUTURE | FUNCTION | VARKEYWORDS, argc=2, name="connect", qualname="connect_qualname",
         varnames="connect_varnames", locals="oooo", impl="connect"),
    #     def connect_secure(cls, login, credential=None, **options):
    code("connect_secure", 64, 72, FUTURE | FUNCTION | VARKEYWORDS, argc=3, name="connect_secure",
         qualname="connect_secure_qualname", varnames="connect_secure_varnames", locals="ooooo",
         impl="connect_secure"),
    #     def query_pair(self, first, second=None):
    code("query_pair", 75, 86, FUTURE | FUNCTION, argc=3, name="query_pair", qualname="query_pair_qualname",
         varnames="query_pair_varnames", locals="ooooooooo", impl="query_pair"),
    #     def query_usage(self, values):
    code("query_usage", 91, 126, FUTURE | FUNCTION, argc=2, name="query_usage", qualname="query_usage_qualname",
         varnames="query_usage_varnames", locals="oooooooooooo", impl="query_usage"),
]

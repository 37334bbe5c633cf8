"""Constants of module katsura: class SessionClient, which sets itself up
from a settings mapping and exchanges request mappings with its service."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements); they stay for the numbering.

TABLE = [
    (0, "mro_entries", "__mro_entries__"),  # shared
    (1, "bases_name", "bases"),               # what base resolution would call its own variable
    (2, "class_cell_name", "__class__"),
    (3, "init", "__init__"),
    (4, "get", "get"),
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
    (18, "hostlib", "hostlib"),               # the module bound at line 3, and the kind given to the service
    (19, "config_keywords", ("kind", "endpoint", "region", "retries", "name")),
    (20, "service", "service"),
    (21, "capacity", "capacity"),
    (22, "no_capacity", "The service offers no capacity."),
    (23, "slot_names", "slot_names"),
    (24, "copy", "copy"),
    (25, "free_slots", "free_slots"),
    (26, "label", "label"),
    (27, "secure", "secure"),
    (28, "open_secure", "open_secure"),
    (29, "account", "account"),
    (30, "channel", "channel"),
    (31, "secure_keywords", ("capacity", "channel")),
    (32, "open_plain", "open_plain"),
    (33, "client_id", "client_id"),
    (34, "plain_keywords", ("client_id", "channel")),
    (35, "limits", "limits"),
    (36, "profile", "profile"),
    (37, "version", "version"),
    (38, "limits_version", "limits_version"),
    (39, "profile_version", "profile_version"),
    (40, "no_session", "The service did not open a session."),
    (41, "stale", "stale"),
    (42, "close", "close"),
    (43, "token", "token"),
    (44, "action", "action"),
    (45, "read_pair", "read_pair"),
    (46, "first", "first"),
    (47, "second", "second"),
    (48, "exchange", "exchange"),
    (49, "current", "current"),
    (50, "peak", "peak"),
    (51, "read_status", "read_status"),
    (52, "values", "values"),
    (53, "EmptyAnswerError", "EmptyAnswerError"),
    (54, "empty_message", ("The service answered nothing for this client.",)),
    (55, "rate_lookup", ("rate", 0)),
    (56, "active_lookup", ("active", False)),
    (57, "locked_lookup", ("locked", False)),
    (58, "doc", "__doc__"),  # shared
    (59, "file", "__file__"),  # shared
    (60, "origin", "origin"),  # shared
    (61, "has_location", "has_location"),  # shared
    (62, "cached", "__cached__"),  # shared
    (63, "annotations", "annotations"),
    (64, "hostlib_module", "hostlib"),
    (65, "host_config", "host"),
    (66, "config_names", ("make_service_config",)),
    (67, "relative", 1),
    (68, "host_client", "host"),
    (69, "client_names", ("ServiceClient",)),
    (70, "viburnum", "viburnum"),
    (71, "viburnum_names", ("handle_errors", "report_error")),
    (72, "relative_2", 1),
    (73, "handle_errors", "handle_errors"),
    (74, "report_error", "report_error"),
    (75, "ulmo", "ulmo"),
    (76, "ulmo_names", ("ClientCallError", "EmptyAnswerError", "ClientSetupError", "ClientRequestError")),
    (77, "ClientCallError", "ClientCallError"),
    (78, "ClientSetupError", "ClientSetupError"),
    (79, "ClientRequestError", "ClientRequestError"),
    (80, "ServiceBase", "ServiceBase"),
    (81, "prepare", "__prepare__"),  # shared
    (82, "SessionClient", "SessionClient"),
    (83, "getitem", "__getitem__"),  # shared
    (84, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),  # shared
    (85, "dunder_name", "__name__"),  # shared
    (86, "default_meta", "<metaclass>"),  # shared
    (87, "module_key", "__module__"),  # shared
    (88, "qualname_key", "__qualname__"),  # shared
    (89, "init_message", "The session client could not be set up."),
    (90, "policy_keywords", ("error_factory", "message")),
    (91, "none_default", (None,)),
    (92, "init_annotations", {"settings": "Optional[dict]", "return": "None"}),
    (93, "init_qualname", "SessionClient.__init__"),
    (94, "close_message", "The session client could not be closed."),
    (95, "close_qualname", "SessionClient.close"),
    (96, "classmethod", "classmethod"),
    (97, "connect", "connect"),
    (98, "connect_qualname", "SessionClient.connect"),
    (99, "connect_secure", "connect_secure"),
    (100, "connect_secure_qualname", "SessionClient.connect_secure"),
    (101, "read_pair_message", "The service could not answer the query."),
    (102, "read_pair_defaults", (None,)),
    (103, "read_pair_qualname", "SessionClient.read_pair"),
    (104, "read_status_message", "The service could not answer the status query."),
    (105, "read_status_qualname", "SessionClient.read_status"),
    (106, "orig_bases", "__orig_bases__"),  # shared
    (107, "source_file", "katsura.py"),
    (108, "module_code_name", "<module>"),
    (109, "class_cell_names", ("__class__",)),
    (110, "init_varnames", ("self", "settings", "index", "count", "answer")),
    (111, "close_varnames", ("self",)),
    (112, "connect_varnames", ("cls", "login", "options", "settings")),
    (113, "connect_secure_varnames", ("cls", "login", "credential", "options", "settings")),
    (114, "read_pair_varnames", ("self", "first", "second", "first_part", "second_part", "request", "answer",
                                 "part", "current", "peak")),
    (115, "read_status_varnames", ("self", "values", "request", "answer", "part", "current", "rate", "active",
                                   "locked", "peak")),
    (116, "unused_116", None),
    (117, "spec", "__spec__"),  # shared
]

CODES = [
    # <module>
    module(1, 10, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class SessionClient(hostlib.ServiceBase):
    code("session_client", 10, 101, FUTURE, name="SessionClient", varnames="class_cell_names", locals="c"),
    #     def __init__(self, settings: Optional[dict] = None) -> None:
    code("init", 12, 53, FUTURE | FUNCTION, argc=2, name="init", qualname="init_qualname", varnames="init_varnames",
         freevars="class_cell_names", locals="ooNooc", impl="init"),
    #     def close(self):
    code("close", 57, 59, FUTURE | FUNCTION, argc=1, name="close", qualname="close_qualname",
         varnames="close_varnames", freevars="class_cell_names", locals="oc", impl="close"),
    #     def connect(cls, login, **options):
    code("connect", 62, 67, FUTURE | FUNCTION | VARKEYWORDS, argc=2, name="connect", qualname="connect_qualname",
         varnames="connect_varnames", locals="oooo", impl="connect"),
    #     def connect_secure(cls, login, credential=None, **options):
    code("connect_secure", 70, 78, FUTURE | FUNCTION | VARKEYWORDS, argc=3, name="connect_secure",
         qualname="connect_secure_qualname", varnames="connect_secure_varnames", locals="ooooo",
         impl="connect_secure"),
    #     def read_pair(self, first, second=None):
    code("read_pair", 82, 94, FUTURE | FUNCTION, argc=3, name="read_pair", qualname="read_pair_qualname",
         varnames="read_pair_varnames", locals="oooooooooo", impl="read_pair"),
    #     def read_status(self, values):
    code("read_status", 101, 123, FUTURE | FUNCTION, argc=2, name="read_status", qualname="read_status_qualname",
         varnames="read_status_varnames", locals="ooooooobbo", impl="read_status"),
]

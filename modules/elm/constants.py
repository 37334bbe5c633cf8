"""Constants of module elm: a registry of named entries filled through two providers,
with fan-out queries over the entries."""

TABLE = [
    (0, "hostlib", "hostlib"),                   # global of the primary provider; default backend
    (1, "create", "create"),                     # creation operation; name of the keyword fill
    (2, "keys", "keys"),
    (3, "not_mapping_error", "%s argument after ** must be a mapping, not %s"),
    (4, "dunder_name", "__name__"),
    (5, "duplicate_keyword_error", "%s got multiple values for keyword argument '%s'"),
    (6, "unused_6", None),
    (7, "unused_7", None),
    (8, "getLogger", "getLogger"),
    (9, "logger_name", ("grove.elm",)),
    (10, "logger", "logger"),
    (11, "entries", "entries"),                  # the entry table
    (12, "configs", "_configs"),                 # each entry's config, by name
    (13, "metadata_table", "_metadata"),         # each entry's metadata, by name
    (14, "close", "close"),
    (15, "items", "items"),
    (16, "self", "self"),
    (17, "query", "query"),
    # Fields of a query answer (18 and 22 also of a configure answer).
    (18, "field_status", "status"),
    (19, "field_count", "count"),
    (20, "field_size", "size"),
    (21, "field_owner", "owner"),
    (22, "field_updated", "updated"),
    (23, "unused_23", None),
    (24, "value_key", "value"),
    (25, "options_key", "options"),
    (26, "get", "get"),
    (27, "configure", "configure"),
    (28, "configure_keywords", ("value", "options")),
    (29, "pop", "pop"),
    (30, "values", "values"),                   # not read: close() walks a snapshot of items()
    (31, "clear", "clear"),
    # Options of the two fills: key of option A; key and default of B and C.
    (32, "backend_key", "backend"),
    (33, "watch_option", ("watch", False)),
    (34, "settings_option", ("settings", None)),
    (35, "unused_35", None),
    (36, "unused_36", None),
    (37, "key_type_text", "entry keys must be str, not "),
    (38, "empty", ""),                           # format spec and join separator
    (39, "secondary_backends", frozenset({"secondary", "watched"})),
    (40, "HAS_WATCHERS", "HAS_WATCHERS"),
    (41, "partial", "partial"),
    (42, "create_with_options", "create_with_options"),
    (43, "watchers_package", "hostlib"),
    (44, "watchers_names", ("watchers",)),
    (45, "watchers", "watchers"),
    (46, "watch", "watch"),
    (47, "already_registered", "already registered"),
    (48, "SecondaryProvider", "SecondaryProvider"),
    (49, "settings_keyword", ("settings",)),
    (50, "RegistryError", "RegistryError"),
    (51, "create_failed_text", "cannot create entry for "),
    (52, "watch_text", " with watch="),
    (53, "registered_backends", frozenset({"hostlib", "registered"})),
    (54, "register_fallback", "register_fallback"),
    (55, "host_errors", "host_errors"),
    (56, "RegistrationError", "RegistrationError"),
    (57, "register_options", "register_options"),
    (58, "watch_keyword", ("watch",)),
    (59, "register_failed_text", "cannot register entry for "),
    (60, "entry", "entry"),
    (61, "config", "config"),
    (62, "metadata", "metadata"),
    (63, "summarize", "summarize"),
    (64, "result", "result"),
    (65, "create_pair", "create_pair"),
    (66, "watch_notify_keywords", ("watch", "notify")),
    # Module attributes and imports.
    (67, "doc", "__doc__"),  # shared
    (68, "file", "__file__"),  # shared
    (69, "origin", "origin"),  # shared
    (70, "has_location", "has_location"),  # shared
    (71, "cached", "__cached__"),  # shared; also bound before line 1
    (72, "annotations", "annotations"),
    (73, "functools", "functools"),
    (74, "Any", "Any"),
    (75, "Dict", "Dict"),
    (76, "Optional", "Optional"),
    (77, "logging", "logging"),
    (78, "logging_names", ("getLogger",)),
    (79, "importlib_util", "importlib.util"),
    (80, "importlib", "importlib"),
    (81, "hostlib_module", "hostlib"),
    (82, "hostlib_names", ("errors",)),
    (83, "errors", "errors"),
    (84, "host_for_provider", "host"),
    (85, "provider_names", ("SecondaryProvider",)),
    (86, "host_for_summary", "host"),
    (87, "summary_names", ("summarize",)),
    (88, "sibling_level", 1),
    (89, "viburnum", "viburnum"),
    (90, "viburnum_names", ("handle_errors",)),
    (91, "handle_errors", "handle_errors"),
    (92, "ulmo", "ulmo"),
    (93, "ulmo_names", ("RegistryError",)),
    (94, "util", "util"),
    (95, "find_spec", "find_spec"),
    (96, "hostlib_probe", ("hostlib",)),
    (97, "watchers_probe", ("hostlib.watchers",)),
    (98, "forward_annotations", {"value": "Any", "options": "Dict[str, Any]", "return": "Any"}),
    (99, "module_key", "__module__"),  # shared
    (100, "EntryRegistry", "EntryRegistry"),
    (101, "qualname_key", "__qualname__"),  # shared
    (102, "init", "__init__"),
    (103, "init_qualname", "EntryRegistry.__init__"),
    (104, "exit", "__exit__"),
    (105, "exit_qualname", "EntryRegistry.__exit__"),
    (106, "query_annotations", {"requests": "Dict[str, Any]", "return": "Dict[str, Any]"}),
    (107, "query_qualname", "EntryRegistry.query"),
    (108, "none_default", (None,)),
    (109, "configure_annotations", {"values": "Dict[str, Any]", "options": "Optional[Dict[str, Any]]",
                                    "return": "Dict[str, Any]"}),
    (110, "configure_qualname", "EntryRegistry.configure"),
    (111, "config_qualname", "EntryRegistry.config"),
    (112, "metadata_qualname", "EntryRegistry.metadata"),
    (113, "close_annotations", {"names": "Optional[Any]", "return": "None"}),
    (114, "close_qualname", "EntryRegistry.close"),
    (115, "decorator_keywords", ("error_factory",)),
    (116, "create_annotations", {"entries": "Dict[str, Any]", "options": "Any", "return": "Dict[str, Any]"}),
    (117, "create_qualname", "EntryRegistry.create"),
    (118, "create_pair_annotations", {"entries": "Dict[Any, Any]", "companions": "Dict[Any, Any]",
                                      "options": "Any", "return": "Dict[Any, Any]"}),
    (119, "create_pair_qualname", "EntryRegistry.create_pair"),
    (120, "source_file", "elm.py"),
    (121, "module_code_name", "<module>"),
    (122, "class_varnames", ()),
    (123, "exit_varnames", ("self", "exc_type", "exc_value", "traceback")),
    (124, "self_varnames", ("self",)),
    (125, "forward_varnames", ("value", "options")),
    (126, "close_varnames", ("self", "names", "name", "entry")),
    (127, "create_varnames", ("self", "entries", "options", "result", "backend", "watch", "settings", "position",
                              "key", "value", "key_backend", "key_watch", "key_settings", "entry", "fallback",
                              "callback", "watchers", "error")),
    (128, "create_pair_varnames", ("self", "entries", "companions", "options", "backend", "watch", "result",
                                   "position", "key", "value", "companion", "key_backend", "key_watch", "entry",
                                   "fallback", "callback", "watchers", "error")),
    (129, "configure_varnames", ("self", "values", "options", "result", "requests", "name", "request", "entry",
                                 "first", "second")),
    (130, "query_varnames", ("self", "requests", "result", "name", "value", "entry", "status", "count", "size",
                             "owner", "updated")),
    (131, "spec", "__spec__"),  # shared
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 35, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # def create_with_options(value, options):
    code("create_with_options", 29, 33, FUTURE | FUNCTION, argc=2, name="create_with_options",
         varnames="forward_varnames", locals="oo", impl="create_with_options"),
    # class EntryRegistry:
    code("registry_class", 35, 189, FUTURE, name="EntryRegistry", varnames="class_varnames"),
    #     def __init__(self):
    code("registry_init", 36, 40, FUTURE | FUNCTION, argc=1, name="init", qualname="init_qualname",
         varnames="self_varnames", locals="o", impl="registry_init"),
    #     def __exit__(self, exc_type, exc_value, traceback):
    code("registry_exit", 42, 43, FUTURE | FUNCTION, argc=4, name="exit", qualname="exit_qualname",
         varnames="exit_varnames", locals="oooo", impl="registry_exit"),
    #     def query(self, requests):
    code("query", 45, 57, FUTURE | FUNCTION, argc=2, name="query", qualname="query_qualname",
         varnames="query_varnames", locals="ooooooooooo", impl="query"),
    #     def configure(self, values, options=None):
    code("configure", 59, 80, FUTURE | FUNCTION, argc=3, name="configure", qualname="configure_qualname",
         varnames="configure_varnames", locals="oooooooooo", impl="configure"),
    #     @property
    #     def config(self):
    code("config_getter", 83, 84, FUTURE | FUNCTION, argc=1, name="config", qualname="config_qualname",
         varnames="self_varnames", locals="o", impl="config_getter"),
    #     @property
    #     def metadata(self):
    code("metadata_getter", 87, 88, FUTURE | FUNCTION, argc=1, name="metadata", qualname="metadata_qualname",
         varnames="self_varnames", locals="o", impl="metadata_getter"),
    #     def close(self, names=None):
    code("close", 90, 108, FUTURE | FUNCTION, argc=2, name="close", qualname="close_qualname",
         varnames="close_varnames", locals="oooo", impl="close"),
    #     def create(self, entries, **options):
    code("create", 111, 186, FUTURE | FUNCTION | VARKEYWORDS, argc=2, name="create", qualname="create_qualname",
         varnames="create_varnames", locals="oooooooooooooooooo", impl="create"),
    #     def create_pair(self, entries, companions, **options):
    code("create_pair", 189, 253, FUTURE | FUNCTION | VARKEYWORDS, argc=3, name="create_pair",
         qualname="create_pair_qualname", varnames="create_pair_varnames", locals="oooooooooooooooooo",
         impl="create_pair"),
]

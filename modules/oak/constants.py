"""Constants of module oak: class SourceLookup, which looks values up through
a source object by two routes and guards three operations behind a flag."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements, the ** merge); they stay for the
# numbering.

# What the three guards raise while the flag is set.
MESSAGE = "The source refused further lookups; set the lookup up again."

TABLE = [
    (0, "mro_entries", "__mro_entries__"),  # shared
    (1, "unused_1", None),
    (2, "source", "source"),                  # parameter, annotation key, attribute: the source object
    (3, "kind", "kind"),                      # the source's kind, kept as an attribute
    (4, "scope", "scope"),                    # attribute and keyword of every source call
    (5, "key", "key"),                        # annotation key and keyword of the route's source call
    (6, "identity", "identity"),
    (7, "option", "option"),                  # attribute, keyword, parameter of lookup()
    (8, "lookup", "lookup"),
    (9, "hostlib", "hostlib"),                # the base's module, and the provider passed to lookup()
    # "Lookup key mismatch: expected '{key}', got '{found}'"
    (10, "mismatch_open", "Lookup key mismatch: expected '"),
    (11, "empty", ""),                        # join separator and format spec
    (12, "mismatch_middle", "', got '"),
    (13, "mismatch_close", "'"),
    (14, "primary", "primary"),               # attribute and entry key
    (15, "secondary", "secondary"),
    (16, "name", "name"),
    (17, "primary_name", "primary_name"),
    (18, "secondary_name", "secondary_name"),
    (19, "refused", "refused"),               # the flag: guards raise while it is true
    (20, "keys", "keys"),  # shared
    (21, "mapping_error", "%s argument after ** must be a mapping, not %s"),
    (22, "dunder_name", "__name__"),  # shared
    (23, "unused_23", None),
    (24, "duplicate_keyword_error", "%s got multiple values for keyword argument '%s'"),
    (25, "unused_25", None),
    (26, "unused_26", None),
    (27, "unused_27", None),
    (28, "mode", "mode"),                     # request key: the route
    (29, "direct", "direct"),
    (30, "provider", "provider"),
    (31, "section", "section"),
    (32, "timeout", "timeout"),
    (33, "fallback", "fallback"),
    (34, "fetch", "fetch"),                   # the source's method
    (35, "get", "get"),                       # entry lookup of answers
    (36, "normalize", "normalize"),
    (37, "selected", "selected"),
    (38, "main", "main"),
    (39, "backup", "backup"),
    (40, "lookup_selected", "lookup_selected"),
    (41, "lookup_direct", "lookup_direct"),
    (42, "copy", "copy"),
    (43, "default_mode", "default"),
    (44, "hosttypes", "hosttypes"),
    (45, "resolve_option", "resolve_option"),
    (46, "DEFAULT", "DEFAULT"),
    (47, "mode_keyword", ("mode",)),
    (48, "option_enabled", "option_enabled"),
    (49, "STRICT", "STRICT"),
    (50, "host_notify", "host"),
    (51, "notify_names", ("notify_fallback",)),
    (52, "relative", 1),                      # import level of the siblings
    (53, "notify_fallback", "notify_fallback"),
    (54, "empty_pair", "empty_pair"),
    (55, "empty_record", "empty_record"),
    (56, "LookupFailedError", "LookupFailedError"),
    (57, "refused_message", MESSAGE),
    (58, "fetch_record", "fetch_record"),
    (59, "shape_record", "shape_record"),
    (60, "read_record", "read_record"),
    (61, "record_keywords", ("scope", "key", "caller", "request")),
    (62, "fallback_record", "fallback_record"),
    (63, "value", "value"),                   # keys of a shaped answer
    (64, "mode_key", "mode"),
    (65, "enabled", "enabled"),
    (66, "strict", "strict"),
    (67, "options", "options"),
    (68, "LookupRefusedError", "LookupRefusedError"),
    (69, "fetch_pair", "fetch_pair"),
    (70, "pair_keywords", ("name", "default")),
    (71, "shape_pair", "shape_pair"),
    (72, "read_pair", "read_pair"),
    (73, "pair_source_keywords", ("scope", "key", "caller", "name", "default")),
    (74, "fallback_pair", "fallback_pair"),
    (75, "SourceConfigError", "SourceConfigError"),
    (76, "refresh", "refresh"),
    (77, "refresh_keywords", ("scope", "key", "caller")),
    (78, "doc", "__doc__"),  # shared
    (79, "file", "__file__"),  # shared
    (80, "origin", "origin"),  # shared
    (81, "has_location", "has_location"),  # shared
    (82, "cached", "__cached__"),  # shared
    (83, "hostlib_module", "hostlib"),
    (84, "hosttypes_module", "hosttypes"),
    (85, "host_source", "host"),
    (86, "source_names", ("SourceObject",)),
    (87, "SourceObject", "SourceObject"),
    (88, "host_normalize", "host"),
    (89, "normalize_names", ("normalize",)),
    (90, "viburnum", "viburnum"),
    (91, "viburnum_names", ("handle_errors", "report_error")),
    (92, "handle_errors", "handle_errors"),
    (93, "report_error", "report_error"),
    (94, "ulmo", "ulmo"),
    (95, "ulmo_names", ("SourceUnavailableError", "LookupFailedError", "LookupRefusedError", "SourceConfigError")),
    (96, "SourceUnavailableError", "SourceUnavailableError"),
    (97, "ServiceBase", "ServiceBase"),
    (98, "prepare", "__prepare__"),  # shared
    (99, "SourceLookup", "SourceLookup"),
    (100, "getitem", "__getitem__"),  # shared
    (101, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),  # shared
    (102, "default_meta", "<metaclass>"),  # shared
    (103, "module_key", "__module__"),  # shared
    (104, "qualname_key", "__qualname__"),  # shared
    (105, "reporting_keywords", ("error_factory", "report")),
    (106, "two_none_defaults", (None, None)),  # __init__ and lookup_selected
    (107, "int_name", "int"),
    (108, "str_name", "str"),
    (109, "init", "__init__"),
    (110, "init_qualname", "SourceLookup.__init__"),
    (111, "none_default", (None,)),            # lookup_direct, read_pair, fetch_pair
    (112, "lookup_direct_qualname", "SourceLookup.lookup_direct"),
    (113, "lookup_selected_qualname", "SourceLookup.lookup_selected"),
    (114, "lookup_defaults", (None, None)),
    (115, "lookup_qualname", "SourceLookup.lookup"),
    (116, "empty_pair_qualname", "SourceLookup.empty_pair"),
    (117, "empty_record_qualname", "SourceLookup.empty_record"),
    (118, "fallback_pair_qualname", "SourceLookup.fallback_pair"),
    (119, "fallback_record_qualname", "SourceLookup.fallback_record"),
    (120, "read_record_qualname", "SourceLookup.read_record"),
    (121, "fetch_record_qualname", "SourceLookup.fetch_record"),
    (122, "factory_keyword", ("error_factory",)),
    (123, "shape_record_qualname", "SourceLookup.shape_record"),
    (124, "read_pair_qualname", "SourceLookup.read_pair"),
    (125, "fetch_pair_qualname", "SourceLookup.fetch_pair"),
    (126, "shape_pair_qualname", "SourceLookup.shape_pair"),
    (127, "refresh_qualname", "SourceLookup.refresh"),
    (128, "orig_bases", "__orig_bases__"),  # shared
    (129, "source_file", "oak.py"),
    (130, "module_code_name", "<module>"),
    (131, "class_varnames", ("__class__",)),
    (132, "init_varnames", ("self", "source", "scope", "key", "section", "selected", "options", "kind",
                            "message", "found", "primary", "secondary")),
    (133, "fallback_varnames", ("self", "notify_fallback")),
    (134, "empty_pair_varnames", ("self", "value", "extra")),
    (135, "empty_record_varnames", ("self", "value", "option", "mode", "enabled", "strict", "extra")),
    (136, "lookup_direct_varnames", ("self", "key", "provider", "section", "timeout", "fallback", "options",
                                     "request", "entry", "primary", "secondary")),
    (137, "lookup_selected_varnames", ("self", "key", "provider", "section", "option", "timeout", "options",
                                       "request", "entry", "primary", "secondary")),
    (138, "refresh_varnames", ("self",)),
    (139, "lookup_varnames", ("self", "key", "provider", "section", "option", "default", "limit", "options")),
    (140, "shape_pair_varnames", ("self", "found", "value", "options")),
    (141, "shape_record_varnames", ("self", "found", "value", "mode", "enabled", "strict", "options")),
    (142, "pair_varnames", ("self", "name", "default", "answer")),
    (143, "record_varnames", ("self", "query", "answer")),
    (144, "spec", "__spec__"),  # shared
]

CODES = [
    # <module>
    module(1, 8, 0, name="module_code_name", file="source_file", impl="body"),
    # class SourceLookup(hostlib.ServiceBase):
    code("source_lookup", 8, 191, 0, name="SourceLookup", varnames="class_varnames", locals="N"),
    #     def __init__(self, source: SourceObject, scope, key: int, section: str = None, selected=None, **options):
    code("init", 10, 32, FUNCTION | VARKEYWORDS, argc=6, name="init", qualname="init_qualname",
         varnames="init_varnames", locals="ooooooooNooo", impl="init"),
    #     def lookup_direct(self, key, provider, section, timeout, fallback=None, **options):
    code("lookup_direct", 34, 52, FUNCTION | VARKEYWORDS, argc=6, name="lookup_direct",
         qualname="lookup_direct_qualname", varnames="lookup_direct_varnames", locals="ooooooooooo",
         impl="lookup_direct"),
    #     def lookup_selected(self, key, provider, section, option=None, timeout=None, **options):
    code("lookup_selected", 54, 75, FUNCTION | VARKEYWORDS, argc=6, name="lookup_selected",
         qualname="lookup_selected_qualname", varnames="lookup_selected_varnames", locals="ooooooooooo",
         impl="lookup_selected"),
    #     def lookup(self, key, provider, section, option, default=None, limit=None, **options):
    code("lookup", 77, 82, FUNCTION | VARKEYWORDS, argc=7, name="lookup", qualname="lookup_qualname",
         varnames="lookup_varnames", locals="oooooooo", impl="lookup"),
    #     def empty_pair(self):
    code("empty_pair", 85, 86, FUNCTION, argc=1, name="empty_pair", qualname="empty_pair_qualname",
         varnames="empty_pair_varnames", locals="oNN", impl="empty_pair"),
    #     def empty_record(self):
    code("empty_record", 91, 106, FUNCTION, argc=1, name="empty_record", qualname="empty_record_qualname",
         varnames="empty_record_varnames", locals="ooooooN", impl="empty_record"),
    #     def fallback_pair(self):
    code("fallback_pair", 110, 116, FUNCTION, argc=1, name="fallback_pair", qualname="fallback_pair_qualname",
         varnames="fallback_varnames", locals="oo", impl="fallback_pair"),
    #     def fallback_record(self):
    code("fallback_record", 119, 123, FUNCTION, argc=1, name="fallback_record",
         qualname="fallback_record_qualname", varnames="fallback_varnames", locals="oo", impl="fallback_record"),
    #     def read_record(self, query):
    code("read_record", 127, 134, FUNCTION, argc=2, name="read_record", qualname="read_record_qualname",
         varnames="record_varnames", locals="ooo", impl="read_record"),
    #     def fetch_record(self, query):
    code("fetch_record", 137, 143, FUNCTION, argc=2, name="fetch_record", qualname="fetch_record_qualname",
         varnames="record_varnames", locals="ooo", impl="fetch_record"),
    #     def shape_record(self, found):
    code("shape_record", 147, 157, FUNCTION, argc=2, name="shape_record", qualname="shape_record_qualname",
         varnames="shape_record_varnames", locals="ooooooo", impl="shape_record"),
    #     def read_pair(self, name, default=None):
    code("read_pair", 161, 168, FUNCTION, argc=3, name="read_pair", qualname="read_pair_qualname",
         varnames="pair_varnames", locals="oooo", impl="read_pair"),
    #     def fetch_pair(self, name, default=None):
    code("fetch_pair", 171, 177, FUNCTION, argc=3, name="fetch_pair", qualname="fetch_pair_qualname",
         varnames="pair_varnames", locals="oooo", impl="fetch_pair"),
    #     def shape_pair(self, found):
    code("shape_pair", 181, 188, FUNCTION, argc=2, name="shape_pair", qualname="shape_pair_qualname",
         varnames="shape_pair_varnames", locals="oooo", impl="shape_pair"),
    #     def refresh(self):
    code("refresh", 191, 199, FUNCTION, argc=1, name="refresh", qualname="refresh_qualname",
         varnames="refresh_varnames", locals="o", impl="refresh"),
]

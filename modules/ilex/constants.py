"""Constants of module ilex: entries registered with the host framework, the
replacements it installs in place of three hostlib factories (serving calls
through the application's server, falling back to the saved factories), and
the set-up and tear-down of that state."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue); they stay for the numbering.
TABLE = [
    # add_entry and the functions it makes.
    (0, "callable", "callable"),                 # builtin
    (1, "dunder_module", "__module__"),
    (2, "empty", ""),                            # format spec and join separator
    (3, "dot", "."),
    (4, "dunder_qualname", "__qualname__"),
    (5, "build", "build"),
    (6, "build_qualname", "add_entry.<locals>.build"),
    (7, "entries", "entries"),                   # the host's registry: registered key -> object
    (8, "register_call", "register"),
    (9, "lambda_name", "<lambda>"),
    (10, "forward_qualname", "add_entry.<locals>.<lambda>"),
    (11, "register_keywords", ("key", "factory", "pair_factory", "options")),
    (12, "key_attribute", "key"),
    (13, "display_names", "_display_names"),     # registration key -> display name
    (14, "options", "options"),
    (15, "settings", "settings"),
    (16, "key", "key"),
    (17, "display_name_key", "display_name"),
    (18, "ServingAdapter", "ServingAdapter"),
    (19, "server", "_server"),
    (20, "serve", "serve"),
    (21, "unused_21", None),
    (22, "unused_22", None),
    (23, "unused_23", None),
    (24, "unused_24", None),
    (25, "unused_25", None),
    (26, "unused_26", None),
    # install_replacements and the replacements.
    (27, "hostlib", "hostlib"),                  # global of the host module; also the kind of the exchange
    (28, "make", "make"),
    (29, "make_pair", "make_pair"),
    (30, "Registry", "Registry"),
    (31, "saved_make", "_saved_make"),
    (32, "saved_make_pair", "_saved_make_pair"),
    (33, "saved_registry_make", "_saved_registry_make"),
    (34, "get", "get"),
    (35, "endpoint_lookup", ("endpoint",)),
    (36, "served_annotations", {"return": "Any"}),
    (37, "served_make", "served_make"),
    (38, "served_make_qualname", "install_replacements.<locals>.served_make"),
    (39, "installed_make", "_installed_make"),
    (40, "served_pair", "served_pair"),
    (41, "served_pair_qualname", "install_replacements.<locals>.served_pair"),
    (42, "installed_make_pair", "_installed_make_pair"),
    (43, "installed_registry_make", "_installed_registry_make"),
    (44, "startswith", "startswith"),
    (45, "alias_marker", ("@",)),
    (46, "alias_name", slice(1, None)),          # "@name" stands for "name"
    (47, "unused_47", None),
    (48, "HostSession", "HostSession"),
    (49, "get_instance", "get_instance"),
    (50, "endpoint", "endpoint"),                # settings key; the free variable of the replacements
    (51, "send", "send"),
    (52, "report_kind", "warning"),
    (53, "report_topic", "ilex"),
    (54, "print_error", "print_error"),
    (55, "make_failed", "make: could not serve "),
    (56, "falling_back", "; falling back to the host's own"),
    (57, "make_pair_failed", "make_pair: could not serve "),
    (58, "make_pair_cell", "make_pair"),
    (59, "registry_make_cell", "registry_make"),
    (60, "no_fallback", "no host callable to fall back to"),
    # set_up, its forwarder and tear_down.
    (61, "set_up_done", "_set_up"),
    (62, "print_info", "print_info"),
    (63, "already_set_up", ("ilex is already set up",)),
    (64, "name_key", "name"),
    (65, "mode_key", "mode"),
    (66, "ExchangeClient", "ExchangeClient"),
    (67, "exchange", "exchange"),
    (68, "value_key", "value"),
    (69, "amount_key", "amount"),
    (70, "limit_key", "limit"),
    (71, "make_server", "make_server"),
    (72, "install_replacements", "install_replacements"),
    (73, "forwarder_qualname", "set_up.<locals>.<lambda>"),
    (74, "register_entry", "register_entry"),
    (75, "set_up_report", "ilex set up (amount "),
    (76, "limit_report", ", limit "),
    (77, "report_end", ")"),
    (78, "add_entry", "add_entry"),
    (79, "extended", "extended"),
    (80, "hostlib_module", "hostlib"),
    (81, "installed_reset", (None, None, None)),
    (82, "state_reset", (0, {}, None)),
    (83, "round", "_round"),
    (84, "torn_down", ("ilex torn down",)),
    # The module body.
    (85, "doc", "__doc__"),  # shared
    (86, "file", "__file__"),  # shared
    (87, "origin", "origin"),  # shared
    (88, "has_location", "has_location"),  # shared
    (89, "cached", "__cached__"),  # shared
    (90, "annotations", "annotations"),
    (91, "hostlib_registry", "hostlib"),
    (92, "registry_names", ("register", "entries")),
    (93, "hostaccel", "hostaccel"),
    (94, "speedup_names", ("speedups",)),
    (95, "speedups", "speedups"),
    (96, "HAS_SPEEDUPS", "HAS_SPEEDUPS"),
    (97, "quince", "quince"),
    (98, "quince_names", ("ExchangeClient",)),
    (99, "spruce", "spruce"),
    (100, "spruce_names", ("HostSession",)),
    (101, "sibling_level", 1),
    (102, "cedar", "cedar"),
    (103, "cedar_names", ("print_debug", "print_info", "print_error")),
    (104, "print_debug", "print_debug"),
    (105, "host", "host"),
    (106, "host_names", ("ServingAdapter", "make_server")),
    (107, "add_entry_annotations", {"key": "str", "target": "Any", "settings": "Dict[str, Any]", "return": "None"}),
    (108, "install_annotations", {"settings": "Dict[str, Any]", "return": "None"}),
    (109, "set_up_annotations", {"name": "str", "endpoint": "str", "mode": "str", "amount": "int", "limit": "int",
                                 "return": "Optional[Dict[str, Any]]"}),
    (110, "set_up", "set_up"),
    (111, "tear_down", "tear_down"),
    (112, "source_file", "ilex.py"),
    # Local and free variable names of the code objects.
    (113, "forward_varnames", ("kwargs",)),
    (114, "forward_freevars", ("build",)),
    (115, "forwarder_varnames", ("key", "target", "kwargs")),
    (116, "forwarder_freevars", ("extended",)),
    (117, "module_code_name", "<module>"),
    (118, "add_entry_varnames", ("key", "target", "settings", "options", "display_name", "build", "registered")),
    (119, "set_up_varnames", ("name", "endpoint", "mode", "amount", "limit", "settings", "value", "extended")),
    (120, "served_make_varnames", ("arg", "kwargs", "unused_a", "unused_b", "merged", "display_name", "exc")),
    (121, "served_make_freevars", ("endpoint", "settings")),
    (122, "served_pair_varnames",
     ("arg", "companion", "kwargs", "unused_a", "unused_b", "merged", "display_name", "exc")),
    (123, "served_pair_freevars", ("make_pair", "registry_make", "endpoint", "settings")),
    (124, "tear_down_varnames", ("hostlib",)),
    (125, "build_varnames", ("kwargs",)),
    (126, "build_freevars", ("key", "options", "settings")),
    (127, "install_varnames",
     ("settings", "make", "make_pair", "registry_make", "endpoint", "served_make", "served_pair")),
    (128, "spec", "__spec__"),  # shared
]

CODES = [
    #         factory=lambda **kwargs: build(**kwargs),
    code("forward_factory", 46, 46, FUTURE | FUNCTION | VARKEYWORDS, name="lambda_name", qualname="forward_qualname",
         varnames="forward_varnames", freevars="forward_freevars", locals="oc", impl="forward_factory"),
    #         pair_factory=lambda **kwargs: build(**kwargs),
    code("forward_pair_factory", 47, 47, FUTURE | FUNCTION | VARKEYWORDS, name="lambda_name",
         qualname="forward_qualname", varnames="forward_varnames", freevars="forward_freevars", locals="oc",
         impl="forward_pair_factory"),
    #     hostlib.register_entry = lambda key, target, **kwargs: add_entry(key, target, extended, **kwargs)
    code("forwarder", 146, 146, FUTURE | FUNCTION | VARKEYWORDS, argc=2, name="lambda_name",
         qualname="forwarder_qualname", varnames="forwarder_varnames", freevars="forwarder_freevars",
         locals="oooc", impl="forwarder"),
    # <module>
    module(1, 28, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # def add_entry(key, target, settings, **options):
    code("add_entry", 30, 54, FUTURE | FUNCTION | VARKEYWORDS, argc=3, name="add_entry",
         varnames="add_entry_varnames", locals="coccoco", impl="add_entry"),
    # def set_up(name, endpoint, mode, amount, limit):
    code("set_up", 126, 150, FUTURE | FUNCTION, argc=5, name="set_up", varnames="set_up_varnames",
         locals="oooooooc", impl="set_up"),
    #         def served_make(arg, **kwargs):
    code("served_make", 69, 89, FUTURE | FUNCTION | VARKEYWORDS, argc=1, name="served_make",
         qualname="served_make_qualname", varnames="served_make_varnames", freevars="served_make_freevars",
         locals="ooNNooocc", impl="served_make"),
    #         def served_pair(arg, companion, **kwargs):
    code("served_pair", 94, 117, FUTURE | FUNCTION | VARKEYWORDS, argc=2, name="served_pair",
         qualname="served_pair_qualname", varnames="served_pair_varnames", freevars="served_pair_freevars",
         locals="oooNNooocccc", impl="served_pair"),
    # def tear_down():
    code("tear_down", 152, 176, FUTURE | FUNCTION, name="tear_down", varnames="tear_down_varnames", locals="o",
         impl="tear_down"),
    #     def build(**kwargs):
    code("build", 36, 40, FUTURE | FUNCTION | VARKEYWORDS, name="build", qualname="build_qualname",
         varnames="build_varnames", freevars="build_freevars", locals="occc", impl="build"),
    # def install_replacements(settings):
    code("install_replacements", 56, 124, FUTURE | FUNCTION, argc=1, name="install_replacements",
         varnames="install_varnames", locals="cocccoo", impl="install_replacements"),
]

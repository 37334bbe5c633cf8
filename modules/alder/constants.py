"""Constants of module alder: sealed tokens (SealedRecord and the functions
that seal and open them), registration under qualified names, the
environment's variant and settings, and the wrappers installed around two
callables of the host framework."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements); they stay for the numbering.
TABLE = [
    # Sealing: set_module_value, xor_bytes, encode_sealed, decode_sealed.
    (0, "secrets", "secrets"),                   # the random source
    (1, "token_bytes", "token_bytes"),
    (2, "random_length", (32,)),                 # bytes of the nonce and of the key
    (3, "seal_key", "_seal_key"),                # global: the key that seals and opens tokens
    (4, "itertools", "itertools"),
    (5, "cycle", "cycle"),
    (6, "genexpr_name", "<genexpr>"),
    (7, "xor_genexpr_qualname", "xor_bytes.<locals>.<genexpr>"),
    (8, "json", "json"),
    (9, "dumps", "dumps"),
    (10, "dumps_options", {"separators": (",", ":")}),
    (11, "seal", "seal"),                        # SealedRecord.seal
    (12, "utf_8", ("utf-8",)),
    (13, "xor_bytes", "xor_bytes"),
    (14, "hmac", "hmac"),
    (15, "new_digest", "new"),
    (16, "hashlib", "hashlib"),
    (17, "sha256", "sha256"),
    (18, "digest", "digest"),                    # hmac's one-shot digest and the digest() of its objects
    (19, "base64", "base64"),
    (20, "urlsafe_b64encode", "urlsafe_b64encode"),
    (21, "decode", "decode"),
    (22, "ascii", ("ascii",)),
    (23, "urlsafe_b64decode", "urlsafe_b64decode"),
    (24, "nonce_part", slice(None, 32)),
    (25, "digest_part", slice(32, 64)),
    (26, "body_part", slice(64, None)),
    (27, "compare_digest", "compare_digest"),
    (28, "digest_mismatch", "sealed value failed its digest check"),
    (29, "loads", "loads"),
    (30, "mro_entries", "__mro_entries__"),  # shared
    (31, "target_key", "target"),                # issue_sealed's record: the registered target
    # SealedRecord's methods.
    (32, "items", "items"),
    (33, "secret_marker", "secret"),
    (34, "token_marker", "token"),
    (35, "mask", "***"),
    (36, "text_prefix", "SealedRecord("),
    (37, "empty", ""),                           # format spec and join separator
    (38, "text_suffix", ")"),
    (39, "encode_sealed", "encode_sealed"),
    (40, "decode_sealed", "decode_sealed"),
    (41, "copy", "copy"),
    (42, "update", "update"),
    (43, "unused_43", None),
    (44, "unused_44", None),
    (45, "previous_key", "previous"),
    (46, "unused_46", None),
    (47, "unused_47", None),
    (48, "unused_48", None),
    (49, "unused_49", None),
    # Registration and state advance.
    (50, "target", "target"),                    # attribute of a catalog entry
    (51, "no_match", "sealed value does not match"),
    (52, "get", "get"),
    (53, "unused_53", None),
    (54, "SealedRecord", "SealedRecord"),
    (55, "unseal", "unseal"),
    (56, "make_status", "make_status"),
    (57, "unused_57", None),
    (58, "unused_58", None),
    (59, "endswith", "endswith"),
    (60, "sealed_suffix_test", (":sealed",)),
    (61, "unused_61", None),
    (62, "SEAL_CONTEXT", "SEAL_CONTEXT"),
    (63, "make_full_status", "make_full_status"),
    (64, "host_tokens", "host"),                 # the module of the token installers
    (65, "unused_65", None),
    (66, "tokens_level", 1),
    (67, "unused_67", None),
    (68, "unused_68", None),
    (69, "callable", "callable"),                # builtin
    (70, "not_callable", "expected a callable to register"),
    (71, "dunder_module", "__module__"),
    (72, "dot", "."),
    (73, "dunder_name", "__name__"),
    (74, "issue_sealed", "issue_sealed"),
    (75, "RESERVED_NAMES", "RESERVED_NAMES"),
    (76, "catalog", "catalog"),
    (77, "sealed_suffix", ":sealed"),
    (78, "variants", "variants"),
    (79, "names", "names"),
    (80, "naming", "naming"),
    (81, "for_name", "for_name"),
    (82, "name_key", "name"),                    # the name in a sealed record
    (83, "resolve_method", "resolve"),
    (84, "hostlib", "hostlib"),                  # module and global; also the origin passed to resolve()
    (85, "resolve_keywords", ("level", "state", "origin")),
    (86, "history", "history"),
    (87, "pending", "pending"),
    (88, "fetch_triple", "fetch_triple"),
    (89, "depth", "depth"),
    (90, "resolved_key", "resolved"),
    (91, "resolve_registered_name", "resolve_registered_name"),
    (92, "state_name", "name"),                  # attribute of a state object
    # Environment detection.
    (93, "hostaccel", "hostaccel"),
    (94, "getenv", "getenv"),
    (95, "variant_variable", ("GROVE_HOSTLIB_VARIANT",)),
    (96, "strip", "strip"),
    (97, "lower", "lower"),
    (98, "plain_variants", frozenset({"", "default", "hostlib"})),
    (99, "variant", "hostlib"),                  # the plain variant; also the global of line 172
    (100, "qualified_markers", (":", "@")),
    (101, "startswith", "startswith"),
    (102, "variant_prefix", ("hostlib",)),       # also the module find_spec looks for
    (103, "re", "re"),
    (104, "fullmatch", "fullmatch"),
    (105, "variant_pattern", r"[A-Za-z0-9_.-]+"),
    (106, "variant_dash", "hostlib-"),
    (107, "dunder_variant", "__variant__"),
    (108, "default_variant", "default"),
    (109, "PackageNotFoundError", "PackageNotFoundError"),
    (110, "KNOWN_VARIANTS", "KNOWN_VARIANTS"),
    (111, "v", "v"),
    (112, "detect_genexpr_qualname", "detect_variant_name.<locals>.<genexpr>"),
    (113, "requires_key", "requires"),
    (114, "backend_lookup", ("backend", "")),
    (115, "variants_key", "variants"),
    (116, "mentions_genexpr_qualname", "mentions_variant.<locals>.<genexpr>"),
    (117, "mentions_variant", "mentions_variant"),
    (118, "print_info", "print_info"),
    (119, "variant_named", ("settings already name a hostlib variant",)),
    (120, "optional_module_present", "optional_module_present"),
    (121, "detect_variant_name", "detect_variant_name"),
    # Settings.
    (122, "util", "util"),
    (123, "find_spec", "find_spec"),
    (124, "origin", "origin"),
    (125, "pathlib", "pathlib"),
    (126, "Path", "Path"),
    (127, "resolve", "resolve"),
    (128, "parent", "parent"),
    (129, "lib", "lib"),
    (130, "is_dir", "is_dir"),
    (131, "site_packages", "site-packages"),
    (132, "parts", "parts"),
    (133, "library_path", "library_path"),
    (134, "dunder_file", "__file__"),
    (135, "using_installation", ("using the hostlib installation beside its module",)),
    (136, "deepcopy", "deepcopy"),
    (137, "gather_settings", "gather_settings"),
    (138, "unused_138", None),
    (139, "setdefault", "setdefault"),
    (140, "unused_140", None),
    (141, "append", "append"),
    # The wrappers.
    (142, "start_session", "start_session"),
    (143, "open_channel", "open_channel"),
    (144, "wraps", "wraps"),
    (145, "first_target_wrapper", "first_target_wrapper"),
    (146, "first_wrapper_qualname", "wrap_targets.<locals>.first_target_wrapper"),
    (147, "second_target_wrapper", "second_target_wrapper"),
    (148, "second_wrapper_qualname", "wrap_targets.<locals>.second_target_wrapper"),
    (149, "host_calls", "host"),
    (150, "first_call_names", ("before_first_call",)),
    (151, "wrapper_level", 1),
    (152, "before_first_call", "before_first_call"),
    (153, "settings", "settings"),
    (154, "merge_settings", "merge_settings"),
    (155, "keys", "keys"),
    (156, "settings_added", "settings added: "),
    (157, "first", "first"),
    (158, "unused_158", None),
    (159, "unused_159", None),
    (160, "unused_160", None),
    (161, "unused_161", None),
    (162, "unused_162", None),
    (163, "dunder_getitem", "__getitem__"),  # shared
    (164, "unused_164", None),
    (165, "unused_165", None),
    (166, "second_call_names", ("before_second_call", "after_second_call")),
    (167, "before_second_call", "before_second_call"),
    (168, "after_second_call", "after_second_call"),
    (169, "second", "second"),
    (170, "wrapping_active", "_wrapping_active"),
    (171, "already_active", ("grove wrapping is already active",)),
    (172, "account_key", "account"),
    (173, "scope_key", "scope"),
    (174, "set_module_value", "set_module_value"),
    (175, "installer_names", ("install_token", "install_token_alt")),
    (176, "install_token", "install_token"),
    (177, "install_token_alt", "install_token_alt"),
    (178, "session_token_saved", "_session_token_saved"),
    (179, "hostlib_session", "hostlib"),
    (180, "session_names", ("session",)),
    (181, "session", "session"),
    (182, "auth", "auth"),
    (183, "token", "token"),
    (184, "config_token_saved", "_config_token_saved"),
    (185, "config_names", ("config",)),
    (186, "config", "config"),
    (187, "session_token", "session_token"),
    (188, "saved_start_session", "_saved_start_session"),
    (189, "saved_open_channel", "_saved_open_channel"),
    (190, "wrap_targets", "wrap_targets"),
    (191, "activated", ("grove wrapping activated",)),
    (192, "deactivated", ("grove wrapping deactivated",)),
    # The module body.
    (193, "doc", "__doc__"),  # shared
    (194, "has_location", "has_location"),  # shared
    (195, "cached", "__cached__"),  # shared
    (196, "dunder_annotations", "__annotations__"),
    (197, "annotations", "annotations"),
    (198, "Any", "Any"),
    (199, "Dict", "Dict"),
    (200, "Optional", "Optional"),
    (201, "hostlib_catalog", "hostlib"),
    (202, "catalog_names", ("catalog",)),
    (203, "hostlib_known_names", "hostlib"),
    (204, "known_names_names", ("known_names",)),
    (205, "known_names", "known_names"),
    (206, "hostlib_variants", "hostlib"),
    (207, "variants_names", ("variants",)),
    (208, "host_reserved", "host"),
    (209, "reserved_names", ("RESERVED_NAMES",)),
    (210, "host_context", "host"),
    (211, "context_names", ("SEAL_CONTEXT",)),
    (212, "host_naming", "host"),
    (213, "naming_names", ("naming",)),
    (214, "cedar", "cedar"),
    (215, "cedar_names", ("print_info",)),
    (216, "seal_key_annotation", "Optional[bytes]"),
    (217, "none_default", (None,)),
    (218, "set_module_value_annotations", {"v": "Optional[bytes]", "return": "None"}),
    (219, "xor_bytes_annotations", {"data": "bytes", "key": "bytes", "return": "bytes"}),
    (220, "encode_annotations", {"value": "Any", "return": "str"}),
    (221, "decode_annotations", {"text": "str", "return": "Any"}),
    (222, "record_bases", (builtin("dict"),)),
    (223, "dunder_prepare", "__prepare__"),  # shared
    (224, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),  # shared
    (225, "default_metaclass_name", "<metaclass>"),  # shared
    (226, "dunder_qualname", "__qualname__"),  # shared
    (227, "dunder_slots", "__slots__"),
    (228, "masked_text", "masked_text"),
    (229, "masked_text_qualname", "SealedRecord.masked_text"),
    (230, "as_dict_annotations", {"return": "Dict[str, Any]"}),
    (231, "as_dict", "as_dict"),
    (232, "as_dict_qualname", "SealedRecord.as_dict"),
    (233, "str_return", {"return": "str"}),
    (234, "seal_qualname", "SealedRecord.seal"),
    (235, "classmethod", "classmethod"),
    (236, "unseal_annotations", {"token": "str", "return": "SealedRecord"}),
    (237, "unseal_qualname", "SealedRecord.unseal"),
    (238, "dunder_orig_bases", "__orig_bases__"),  # shared
    (239, "make_full_status_annotations", {"return": "SealedRecord"}),
    (240, "check_sealed_annotations", {"token": "str", "expected": "Any", "return": "None"}),
    (241, "check_sealed", "check_sealed"),
    (242, "issue_sealed_annotations",
     {"name": "str", "target": "Optional[str]", "registry": "Dict[str, str]", "return": "str"}),
    (243, "register_qualified_annotations", {"name": "str", "target": "Any", "registry": "Dict[str, str]",
                                             "return": "None"}),
    (244, "register_qualified", "register_qualified"),
    (245, "resolve_annotations", {"name": "str", "registry": "Dict[str, str]", "return": "str"}),
    (246, "advance_state_annotations", {"state": "Any", "token": "str", "return": "None"}),
    (247, "advance_state", "advance_state"),
    (248, "os", "os"),
    (249, "functools", "functools"),
    (250, "importlib_util", "importlib.util"),
    (251, "util_name", "util"),
    (252, "metadata", "metadata"),
    (253, "known_variants", ("default", "standard")),
    (254, "bool_return", {"return": "bool"}),
    (255, "mentions_annotations", {"p": "Dict[str, Any]", "return": "bool"}),
    (256, "gather_annotations", {"settings": "Dict[str, Any]", "return": "Dict[str, Any]"}),
    (257, "merge_annotations", {"settings": "Optional[Dict[str, Any]]", "return": "Dict[str, Any]"}),
    (258, "wrap_targets_annotations", {"return": "tuple"}),
    (259, "activate_annotations", {"account": "str", "name": "str", "scope": "str", "return": "None"}),
    (260, "activate_wrapping", "activate_wrapping"),
    (261, "deactivate_wrapping", "deactivate_wrapping"),
    (262, "source_file", "alder.py"),
    # Local and free variable names of the code objects.
    (263, "detect_genexpr_varnames", (".0", "x")),
    (264, "mentions_genexpr_varnames", (".0", "x")),
    (265, "xor_genexpr_varnames", (".0", "a", "b")),
    (266, "module_code_name", "<module>"),
    (267, "class_varnames", ()),
    (268, "masked_text_varnames", ("self", "m")),
    (269, "decode_varnames", ("text", "raw", "r", "d", "s")),
    (270, "gather_varnames", ("settings", "spec", "path", "directory")),
    (271, "encode_varnames", ("value", "r", "body", "s", "d")),
    (272, "optional_varnames", ("hostaccel",)),
    (273, "merge_varnames", ("settings", "merged", "gathered", "key", "value", "current", "item")),
    (274, "issue_varnames", ("name", "target", "registry", "token")),
    (275, "first_wrapper_varnames",
     ("args", "kwargs", "before_first_call", "settings", "merged", "added", "shown")),
    (276, "first_freevars", ("first",)),
    (277, "second_wrapper_varnames", ("args", "kwargs", "before_second_call", "after_second_call")),
    (278, "second_freevars", ("second",)),
    (279, "detect_varnames", ("selected", "v", "name")),
    (280, "make_full_status_varnames", ("code", "message", "state")),
    (281, "make_status_varnames", ("state", "code", "message", "detail")),
    (282, "mentions_varnames", ("p", "s", "r")),
    (283, "xor_bytes_varnames", ("data", "key")),
    (284, "activate_varnames",
     ("account", "name", "scope", "record", "token", "install_token", "install_token_alt", "session", "config")),
    (285, "deactivate_varnames", ("session", "config")),
    (286, "self_varnames", ("self",)),
    (287, "unseal_varnames", ("cls", "token")),
    (288, "set_module_value_varnames", ("v",)),
    (289, "fetch_varnames", ("record", "depth", "first", "second", "third")),
    (290, "wrap_targets_varnames", ("first", "second", "first_target_wrapper", "second_target_wrapper")),
    (291, "advance_varnames", ("state", "token", "record", "previous", "first", "second", "third")),
    (292, "check_varnames", ("token", "expected", "matches")),
    (293, "register_varnames", ("name", "target", "registry", "qualified")),
    (294, "resolve_varnames", ("name", "registry", "entry", "target", "derived")),
    (295, "spec", "__spec__"),  # shared
    # The key that never travels: what seals and opens tokens besides the
    # nonce, and the names the steps read.
    (296, "encode", "encode"),                   # str.encode of line 33
    (297, "encryption_label", b"seal-enc"),      # sub-key of the keystream
    (298, "mac_label", b"seal-mac"),             # sub-key of the digest
    (299, "detect_genexpr_freevars", ("v",)),
    (300, "casefold", "casefold"),               # str.casefold: the text form's markers match in any case
]

CODES = [
    # <module>
    module(1, 172, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # def set_module_value(v=None):
    code("set_module_value", 22, 24, FUTURE | FUNCTION, argc=1, name="set_module_value",
         varnames="set_module_value_varnames", locals="o", impl="set_module_value"),
    # def xor_bytes(data, key):
    code("xor_bytes", 27, 28, FUTURE | FUNCTION, argc=2, name="xor_bytes", varnames="xor_bytes_varnames",
         locals="oo", impl="xor_bytes"),
    #     (a ^ b for a, b in zip(data, itertools.cycle(key)))
    code("xor_bytes_genexpr", 28, 28, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="xor_genexpr_qualname", varnames="xor_genexpr_varnames", locals="ooo", impl="xor_bytes_genexpr"),
    # def encode_sealed(value):
    code("encode_sealed", 31, 36, FUTURE | FUNCTION, argc=1, name="encode_sealed", varnames="encode_varnames",
         locals="ooooo", impl="encode_sealed"),
    # def decode_sealed(text):
    code("decode_sealed", 39, 44, FUTURE | FUNCTION, argc=1, name="decode_sealed", varnames="decode_varnames",
         locals="ooooo", impl="decode_sealed"),
    # class SealedRecord(dict):
    code("sealed_record", 47, 66, FUTURE, name="SealedRecord", varnames="class_varnames"),
    #     def masked_text(self):
    code("masked_text", 51, 54, FUTURE | FUNCTION, argc=1, name="masked_text", qualname="masked_text_qualname",
         varnames="masked_text_varnames", locals="oo", impl="masked_text"),
    #     def as_dict(self):
    code("as_dict", 57, 58, FUTURE | FUNCTION, argc=1, name="as_dict", qualname="as_dict_qualname",
         varnames="self_varnames", locals="o", impl="as_dict"),
    #     def seal(self):
    code("seal", 61, 63, FUTURE | FUNCTION, argc=1, name="seal", qualname="seal_qualname", varnames="self_varnames",
         locals="o", impl="seal"),
    #     @classmethod
    #     def unseal(cls, token):
    code("unseal", 66, 68, FUTURE | FUNCTION, argc=2, name="unseal", qualname="unseal_qualname",
         varnames="unseal_varnames", locals="oo", impl="unseal"),
    # def make_status(state, code, message, detail):
    code("make_status", 70, 71, FUTURE | FUNCTION, argc=4, name="make_status", varnames="make_status_varnames",
         locals="oooo", impl="make_status"),
    # def make_full_status(code, message=None, state={}):
    code("make_full_status", 84, 85, FUTURE | FUNCTION, argc=3, name="make_full_status",
         varnames="make_full_status_varnames", locals="ooo", impl="make_full_status"),
    # def check_sealed(token, expected):
    code("check_sealed", 97, 103, FUTURE | FUNCTION, argc=2, name="check_sealed", varnames="check_varnames",
         locals="ooo", impl="check_sealed"),
    # def issue_sealed(name, target=None, registry={}):
    code("issue_sealed", 116, 119, FUTURE | FUNCTION, argc=3, name="issue_sealed", varnames="issue_varnames",
         locals="oooo", impl="issue_sealed"),
    # def register_qualified(name, target, registry):
    code("register_qualified", 122, 128, FUTURE | FUNCTION, argc=3, name="register_qualified",
         varnames="register_varnames", locals="oooo", impl="register_qualified"),
    # def resolve_registered_name(name, registry={}):
    code("resolve_registered_name", 130, 148, FUTURE | FUNCTION, argc=2, name="resolve_registered_name",
         varnames="resolve_varnames", locals="ooooo", impl="resolve_registered_name"),
    # def fetch_triple(record, depth):
    code("fetch_triple", 151, 153, FUTURE | FUNCTION, argc=2, name="fetch_triple", varnames="fetch_varnames",
         locals="ooooo", impl="fetch_triple"),
    # def advance_state(state, token):
    code("advance_state", 158, 167, FUTURE | FUNCTION, argc=2, name="advance_state", varnames="advance_varnames",
         locals="ooooooo", impl="advance_state"),
    # def optional_module_present():
    code("optional_module_present", 177, 182, FUTURE | FUNCTION, name="optional_module_present",
         varnames="optional_varnames", locals="o", impl="optional_module_present"),
    # def detect_variant_name():
    code("detect_variant_name", 185, 209, FUTURE | FUNCTION, name="detect_variant_name", varnames="detect_varnames",
         locals="oco", impl="detect_variant_name"),
    #         (x in v for x in (":", "@"))
    code("detect_variant_name_genexpr", 199, 199, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="detect_genexpr_qualname", varnames="detect_genexpr_varnames", freevars="detect_genexpr_freevars",
         locals="ooc", impl="detect_variant_name_genexpr"),
    # def mentions_variant(p):
    code("mentions_variant", 212, 225, FUTURE | FUNCTION, argc=1, name="mentions_variant",
         varnames="mentions_varnames", locals="ooo", impl="mentions_variant"),
    #     ("hostlib" in str(x) for x in p.get("requires", []))
    code("mentions_variant_first_genexpr", 215, 215, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="mentions_genexpr_qualname", varnames="mentions_genexpr_varnames", locals="oo",
         impl="mentions_variant_first_genexpr"),
    #     ("hostlib" in x for x in r)
    code("mentions_variant_second_genexpr", 225, 225, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="mentions_genexpr_qualname", varnames="mentions_genexpr_varnames", locals="oo",
         impl="mentions_variant_second_genexpr"),
    # def gather_settings(settings):
    code("gather_settings", 228, 251, FUTURE | FUNCTION, argc=1, name="gather_settings", varnames="gather_varnames",
         locals="oooo", impl="gather_settings"),
    # def merge_settings(settings=None):
    code("merge_settings", 254, 271, FUTURE | FUNCTION, argc=1, name="merge_settings", varnames="merge_varnames",
         locals="ooooooo", impl="merge_settings"),
    # def wrap_targets():
    code("wrap_targets", 273, 302, FUTURE | FUNCTION, name="wrap_targets", varnames="wrap_targets_varnames",
         locals="ccoo", impl="wrap_targets"),
    #     def first_target_wrapper(*args, **kwargs):
    code("first_target_wrapper", 277, 291, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, name="first_target_wrapper",
         qualname="first_wrapper_qualname", varnames="first_wrapper_varnames", freevars="first_freevars",
         locals="oooooooc", impl="first_target_wrapper"),
    #     def second_target_wrapper(*args, **kwargs):
    code("second_target_wrapper", 294, 298, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, name="second_target_wrapper",
         qualname="second_wrapper_qualname", varnames="second_wrapper_varnames", freevars="second_freevars",
         locals="ooooc", impl="second_target_wrapper"),
    # def activate_wrapping(account, name, scope):
    code("activate_wrapping", 305, 333, FUTURE | FUNCTION, argc=3, name="activate_wrapping",
         varnames="activate_varnames", locals="ooooooooo", impl="activate_wrapping"),
    # def deactivate_wrapping():
    code("deactivate_wrapping", 334, 359, FUTURE | FUNCTION, name="deactivate_wrapping",
         varnames="deactivate_varnames", locals="oo", impl="deactivate_wrapping"),
]

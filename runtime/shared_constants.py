"""The runtime's shared constants table: values that every module shares.

Entries the modules' code cites by index keep these positions: 0, 2, 3, 9,
13, 14, 24, 29, 30, 36, 43, 76, 80, 81 and 86.  The others hold names the
runtime itself uses.  Every entry is made when the first module starts,
so the table holds only what some code reads: a free position holds None
(which costs nothing to load) until an entry takes it.
"""

TABLE = [
    (0, "empty_tuple", ()),                  # bases of classes without bases; empty from-list
    (1, "free_1", None),
    (2, "zero", 0),                          # import level of absolute imports
    (3, "one", 1),                           # import level of relative imports
    (4, "dunder_import", "__import__"),
    (5, "dunder_file", "__file__"),
    (6, "dunder_doc", "__doc__"),
    (7, "dunder_cached", "__cached__"),
    (8, "dunder_path", "__path__"),
    (9, "no_directory", ""),                 # a directory that gets no separator
    (10, "dunder_enter", "__enter__"),
    (11, "dunder_exit", "__exit__"),
    (12, "dunder_class", "__class__"),
    (13, "dunder_name", "__name__"),
    (14, "dunder_package", "__package__"),
    (15, "dunder_module", "__module__"),
    (16, "dunder_qualname", "__qualname__"),
    (17, "dunder_mro_entries", "__mro_entries__"),
    (18, "dunder_prepare", "__prepare__"),
    (19, "dunder_orig_bases", "__orig_bases__"),
    (20, "dunder_new", "__new__"),
    (21, "dunder_init_subclass", "__init_subclass__"),
    (22, "dunder_class_getitem", "__class_getitem__"),
    (23, "dunder_getitem", "__getitem__"),
    (24, "dunder_builtins", "__builtins__"),
    (25, "dunder_aenter", "__aenter__"),
    (26, "dunder_aexit", "__aexit__"),
    (27, "free_27", None),
    (28, "free_28", None),
    (29, "dunder_loader", "__loader__"),
    (30, "dunder_compiled", "__compiled__"),  # the compiled-module information object
    (31, "free_31", None),
    (32, "preload_suffix", "-preLoad"),
    (33, "postload_suffix", "-postLoad"),
    (34, "metaclass", "metaclass"),
    (35, "format_spec_empty", ""),
    (36, "super", "super"),                  # global name tried before the builtin super
    (37, "bootstrap", "_frozen_importlib"),    # the import system's bootstrap, loaded with the interpreter
    (38, "spec_from_module", "_spec_from_module"),
    (39, "free_39", None),
    (40, "free_40", None),
    (41, "path_separator", "/"),             # the host's path separator
    (42, "name", "name"),
    (43, "keys", "keys"),                    # key-listing method of mappings
    (44, "origin", "origin"),
    (45, "has_location", "has_location"),
    (46, "free_46", None),
    (47, "throw_name", "throw"),
    (48, "close_name", "close"),
    (49, "free_49", None),
    (50, "free_50", None),
    (51, "default_metaclass_name", "<metaclass>"),
    (52, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),
    (53, "free_53", None),
    (54, "mapping_error", "%s argument after ** must be a mapping, not %s"),
    (55, "duplicate_keyword_error", "%s got multiple values for keyword argument '%s'"),
    (56, "free_56", None),
    (57, "free_57", None),
    (58, "free_58", None),
    (59, "dunder_dict", "__dict__"),
    (60, "free_60", None),
    (61, "free_61", None),
    (62, "dunder_classcell", "__classcell__"),
    (63, "free_63", None),
    (64, "free_64", None),
    (65, "free_65", None),
    (66, "free_66", None),
    (67, "free_67", None),
    (68, "free_68", None),
    (69, "free_69", None),
    (70, "free_70", None),
    (71, "free_71", None),
    (72, "free_72", None),
    (73, "free_73", None),
    (74, "free_74", None),
    (75, "free_75", None),
    (76, "dot", "."),                        # separator of a package's name
    (77, "free_77", None),
    (78, "free_78", None),
    (79, "warnings", "warnings"),
    (80, "dunder_spec", "__spec__"),
    (81, "initializing", "_initializing"),   # the spec's flag while its module executes
    (82, "warn_unawaited", "_warn_unawaited_coroutine"),
    (83, "free_83", None),
    (84, "free_84", None),
    (85, "free_85", None),
    (86, "loader", "loader"),                # the spec's loader attribute
    (87, "add", "add"),                      # keep_until_done: tasks.add(task)
    (88, "discard", "discard"),
    (89, "add_done_callback", "add_done_callback"),
    (90, "current_task", "current_task"),    # task_cancelling: asyncio.current_task().cancelling()
    (91, "cancelling", "cancelling"),
    (92, "items", "items"),                  # ItemsIterator::start_items: mapping.items()
    (93, "get", "get"),                      # mapping_get: mapping.get(key[, default])
    (94, "get_running_loop_or_none", "_get_running_loop"),  # running_loop_or_none
    (95, "pop", "pop"),                      # the methods of exact dicts read directly (exact_dict_method)
    (96, "setdefault", "setdefault"),
    (97, "values", "values"),
    (98, "copy", "copy"),
    (99, "clear", "clear"),
]

"""The runtime's shared constants table: values that every module shares.

Entries the modules' code cites by index keep these positions: 0, 2, 3, 9,
13, 14, 24, 29, 30, 36, 43, 76, 80, 81 and 86.  The others hold names the
runtime itself uses.
"""

TABLE = [
    (0, "empty_tuple", ()),                  # bases of classes without bases; empty from-list
    (1, "none", None),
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
    (27, "dunder_aiter", "__aiter__"),
    (28, "dunder_anext", "__anext__"),
    (29, "dunder_loader", "__loader__"),
    (30, "dunder_compiled", "__compiled__"),  # the compiled-module information object
    (31, "dunder_await", "__await__"),
    (32, "preload_suffix", "-preLoad"),
    (33, "postload_suffix", "-postLoad"),
    (34, "metaclass", "metaclass"),
    (35, "format_spec_empty", ""),
    (36, "super", "super"),                  # global name tried before the builtin super
    (37, "bootstrap", "importlib._bootstrap"),
    (38, "spec_from_module", "_spec_from_module"),
    (39, "three_nones", (None, None, None)),
    (40, "builtins", "builtins"),
    (41, "path_separator", "/"),             # the host's path separator
    (42, "name", "name"),
    (43, "keys", "keys"),                    # key-listing method of mappings
    (44, "origin", "origin"),
    (45, "has_location", "has_location"),
    (46, "send_name", "send"),
    (47, "throw_name", "throw"),
    (48, "close_name", "close"),
    (49, "directory", "directory"),
    (50, "version", "version"),
    (51, "default_metaclass_name", "<metaclass>"),
    (52, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),
    (53, "star_error", "%s argument after * must be an iterable, not %s"),
    (54, "mapping_error", "%s argument after ** must be a mapping, not %s"),
    (55, "duplicate_keyword_error", "%s got multiple values for keyword argument '%s'"),
    (56, "dunder_cause", "__cause__"),
    (57, "dunder_context", "__context__"),
    (58, "dunder_traceback", "__traceback__"),
    (59, "dunder_dict", "__dict__"),
    (60, "dunder_wrapped", "__wrapped__"),
    (61, "dunder_annotations", "__annotations__"),
    (62, "dunder_classcell", "__classcell__"),
    (63, "dunder_iter", "__iter__"),
    (64, "dunder_next", "__next__"),
    (65, "dunder_str", "__str__"),
    (66, "dunder_repr", "__repr__"),
    (67, "dunder_call", "__call__"),
    (68, "dunder_init", "__init__"),
    (69, "dunder_set_name", "__set_name__"),
    (70, "dunder_reduce", "__reduce__"),
    (71, "dunder_weakref", "__weakref__"),
    (72, "dunder_all", "__all__"),
    (73, "dunder_main", "__main__"),
    (74, "dunder_version", "__version__"),
    (75, "dunder_slots", "__slots__"),
    (76, "dot", "."),                        # separator of a package's name
    (77, "asyncio", "asyncio"),
    (78, "coroutines", "coroutines"),
    (79, "warnings", "warnings"),
    (80, "dunder_spec", "__spec__"),
    (81, "initializing", "_initializing"),   # the spec's flag while its module executes
    (82, "warn_unawaited", "_warn_unawaited_coroutine"),
    (83, "cr_origin", "cr_origin"),
    (84, "stop_iteration_value", "value"),
    (85, "is_package", "is_package"),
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

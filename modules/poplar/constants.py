"""Constants of module poplar: SlotPool, a pool of numbered slots spread
over group objects and handed out in turn under a lock, with its release;
the exit callable that releases the current pool; and SlotUser, which makes
objects for the slots it takes from a pool and can disable them all."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, the with statement); they stay for the numbering.
TABLE = [
    # SlotPool's instance attributes and what its methods call.
    (0, "settings", "settings"),
    (1, "get", "get"),                           # lookup of the settings object (and of a dict)
    (2, "slots_setting", ("pool_slots", 1)),     # key and default of the slot count
    (3, "slot_count", "slot_count"),
    (4, "groups_setting", ("pool_groups", 1)),   # key and default of the group count
    (5, "group_count", "group_count"),
    (6, "threading", "threading"),
    (7, "Lock", "Lock"),
    (8, "lock", "lock"),
    (9, "groups", "groups"),                     # group objects by group index
    (10, "group_slots", "group_slots"),          # one set of slot indexes per group
    (11, "slot_group", "slot_group"),            # slot index -> group index
    (12, "use_counts", "use_counts"),            # how often each slot was handed out
    (13, "generation", "generation"),
    (14, "cursor", "cursor"),                    # the next slot to hand out
    (15, "released", "released"),
    (16, "Event", "Event"),
    (17, "closing", "closing"),                  # an Event, set when the release begins
    (18, "atexit", "atexit"),
    (19, "register_name", "register"),
    (20, "close", "close"),                      # the release method (wiring: SlotPool.close)
    (21, "distribute", "distribute"),
    (22, "attached", "attached"),                # the SlotUser working on the pool
    (23, "SlotPool", "SlotPool"),
    (24, "instance", "instance"),                # class attribute: the pool set up last
    (25, "unregister", "unregister"),            # a release takes its exit registration back
    (26, "make_group", "make_group"),
    (27, "group_keywords", ("index", "settings")),
    (28, "append", "append"),
    (29, "group_keyword", "group"),
    (30, "take", "take"),
    (31, "add", "add"),
    (32, "enter", "__enter__"),
    (33, "exit", "__exit__"),
    (34, "exit_args", (None, None, None)),  # shared
    (35, "set", "set"),
    (36, "release_started", "_release_started"),  # set under the lock by the release that runs
    (37, "close_keywords", ("wait", "shutdown")),
    (38, "clear", "clear"),
    (39, "disable", "disable"),
    (40, "host", "host"),
    (41, "shutdown_names", ("request_shutdown",)),
    (42, "sibling_level", 1),                    # import level of the package's siblings
    (43, "request_shutdown", "request_shutdown"),
    (44, "pool_key", ("SlotPool",)),             # the global the exit callable looks for
    # SlotUser's instance attributes and what its methods call.
    (45, "pool", "pool"),
    (46, "weakref", "weakref"),
    (47, "WeakSet", "WeakSet"),
    (48, "made", "made"),                        # the objects made so far
    (49, "select", "select"),
    (50, "make_slot_object", "make_slot_object"),
    (51, "slot_keyword", "slot"),
    (52, "total_keyword", "total"),
    (53, "name_keyword", "name"),
    (54, "options_keyword", "options"),
    (55, "sum", "sum"),                          # builtin, looked up once
    (56, "unused_56", None),
    (57, "dunder_name", "__name__"),             # the global read for the class namespaces
    (58, "unused_58", None),
    (59, "unused_59", None),
    (60, "unused_60", None),
    (61, "unused_61", None),
    (62, "disabled", "disabled"),                # the mark a disabled object gets
    # Module attributes and imports.
    (63, "doc", "__doc__"),  # shared
    (64, "file", "__file__"),  # shared
    (65, "origin", "origin"),  # shared
    (66, "has_location", "has_location"),  # shared
    (67, "cached", "__cached__"),  # shared
    (68, "annotations", "annotations"),
    (69, "Any", "Any"),
    (70, "Optional", "Optional"),
    (71, "group_module", "host"),
    (72, "group_names", ("make_group",)),
    (73, "slot_object_module", "host"),
    (74, "slot_object_names", ("make_slot_object",)),
    (75, "viburnum", "viburnum"),
    (76, "viburnum_names", ("handle_errors",)),
    (77, "handle_errors", "handle_errors"),
    (78, "ulmo", "ulmo"),
    (79, "ulmo_names", ("PoolError", "PoolReleaseError")),
    (80, "PoolError", "PoolError"),
    (81, "PoolReleaseError", "PoolReleaseError"),
    (82, "module_key", "__module__"),
    (83, "qualname_key", "__qualname__"),
    # The methods: decorator keywords, qualified names, defaults, annotations.
    (84, "factory_keywords", ("error_factory",)),
    (85, "pool_init_annotations", {"settings": "Any", "return": "None"}),
    (86, "init", "__init__"),
    (87, "pool_init_qualname", "SlotPool.__init__"),
    (88, "none_annotations", {"return": "None"}),
    (89, "distribute_qualname", "SlotPool.distribute"),
    (90, "select_annotations", {"return": "tuple"}),
    (91, "select_qualname", "SlotPool.select"),
    (92, "close_defaults", (True, False)),       # wait, shutdown
    (93, "close_annotations", {"wait": "bool", "shutdown": "bool", "return": "None"}),
    (94, "close_qualname", "SlotPool.close"),
    (95, "enter_qualname", "SlotPool.__enter__"),
    (96, "exit_annotations", {"args": "Any", "return": "None"}),
    (97, "exit_qualname", "SlotPool.__exit__"),
    (98, "release_current", "_release_current"),
    (99, "SlotUser", "SlotUser"),
    (100, "user_init_annotations", {"pool": "SlotPool", "return": "None"}),
    (101, "user_init_qualname", "SlotUser.__init__"),
    (102, "make_keywords", ("error_factory", "report")),
    (103, "make_defaults", (None,)),             # options
    (104, "make_annotations", {"name": "Any", "options": "Optional[dict]", "extra": "Any", "return": "Any"}),
    (105, "make", "make"),
    (106, "make_qualname", "SlotUser.make"),
    (107, "disable_qualname", "SlotUser.disable"),
    (108, "source_file", "poplar.py"),
    (109, "module_code_name", "<module>"),
    # Local names of the code objects.
    (110, "class_body_varnames", ("__namespace__",)),
    (111, "enter_varnames", ("self",)),
    (112, "exit_varnames", ("self", "args")),
    (113, "user_init_varnames", ("self", "pool")),
    (114, "pool_init_varnames", ("self", "settings")),
    (115, "distribute_varnames", ("self", "i", "g", "obj")),
    (116, "select_varnames", ("self", "s", "g", "obj", "total")),
    (117, "make_varnames", ("self", "name", "options", "extra", "group", "slot", "total", "obj")),
    (118, "close_varnames", ("self", "wait", "shutdown", "w", "request_shutdown")),
    (119, "disable_varnames", ("self", "x")),
    (120, "unused_120", None),
    (121, "spec", "__spec__"),  # shared
]

CODES = [
    # def _release_current():
    code("release_current", 158, 160, FUTURE | FUNCTION, name="release_current", impl="release_current"),
    # <module>
    module(1, 163, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class SlotUser:
    code("user_body", 163, 174, FUTURE, name="SlotUser", varnames="class_body_varnames", locals="o"),
    # class SlotPool:
    code("pool_body", 17, 111, FUTURE, name="SlotPool", varnames="class_body_varnames", locals="o"),
    #     def __enter__(self):
    code("pool_enter", 150, 150, FUTURE | FUNCTION, argc=1, name="enter", qualname="enter_qualname",
         varnames="enter_varnames", locals="o", impl="pool_enter", frameless=True),
    #     def __exit__(self, *args):
    code("pool_exit", 153, 154, FUTURE | FUNCTION | VARARGS, argc=1, name="exit", qualname="exit_qualname",
         varnames="exit_varnames", locals="oo", impl="pool_exit"),
    #     def __init__(self, pool):
    code("user_init", 167, 170, FUTURE | FUNCTION, argc=2, name="init", qualname="user_init_qualname",
         varnames="user_init_varnames", locals="oo", impl="user_init"),
    #     def __init__(self, settings):
    code("pool_init", 28, 58, FUTURE | FUNCTION, argc=2, name="init", qualname="pool_init_qualname",
         varnames="pool_init_varnames", locals="oo", impl="pool_init"),
    #     def distribute(self):
    code("distribute", 61, 74, FUTURE | FUNCTION, argc=1, name="distribute", qualname="distribute_qualname",
         varnames="distribute_varnames", locals="oooo", impl="distribute"),
    #     def select(self):
    code("select", 83, 103, FUTURE | FUNCTION, argc=1, name="select", qualname="select_qualname",
         varnames="select_varnames", locals="ooooo", impl="select"),
    #     def make(self, name, options=None, **extra):
    code("make", 174, 184, FUTURE | FUNCTION | VARKEYWORDS, argc=3, name="make", qualname="make_qualname",
         varnames="make_varnames", locals="oooooooo", impl="make"),
    #     def close(self, wait=True, shutdown=False):
    code("close", 111, 145, FUTURE | FUNCTION, argc=3, name="close", qualname="close_qualname",
         varnames="close_varnames", locals="ooooo", impl="close"),
    #     def disable(self):
    code("disable", 190, 205, FUTURE | FUNCTION, argc=1, name="disable", qualname="disable_qualname",
         varnames="disable_varnames", locals="oo", impl="disable"),
]

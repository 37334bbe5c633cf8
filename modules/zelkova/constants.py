"""Constants of module zelkova: Singleton, a metaclass that gives each of its
classes one cached instance made under a class lock; ShutdownSequence, the
class of the shared teardown sequence that runs at most once; and the
module functions that reach, run, switch off and on the shared instance."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements, the with statement); they stay for
# the numbering.
TABLE = [
    (0, "mro_entries", "__mro_entries__"),  # shared
    (1, "unused_1", None),
    (2, "instance", "instance"),                  # a cached class's slot (wiring: the same in spruce, poplar)
    (3, "class_lock", "_lock"),                   # Singleton's lock, shared by all its classes
    (4, "enter", "__enter__"),  # shared
    (5, "exit", "__exit__"),  # shared
    (6, "class_cell_name", "__class__"),
    (7, "call", "__call__"),                      # the hook a class call reaches on its metaclass
    (8, "exit_args", (None, None, None)),  # shared
    (9, "unused_9", None),
    (10, "unused_10", None),
    (11, "dunder_name", "__name__"),  # shared
    (12, "unused_12", None),
    (13, "unused_13", None),
    (14, "unused_14", None),
    (15, "unused_15", None),
    (16, "getitem", "__getitem__"),  # shared
    (17, "unused_17", None),
    (18, "unused_18", None),
    (19, "threading", "threading"),
    (20, "Lock", "Lock"),                         # the instance lock's kind
    (21, "run_lock", "_run_lock"),
    (22, "started", "_started"),                  # the sequence has been entered
    (23, "disabled", "_disabled"),                # the sequence is switched off
    (24, "teardown", "teardown"),
    (25, "release", "release"),
    (26, "Singleton", "Singleton"),
    (27, "shutdown_lock", "_shutdown_lock"),
    (28, "shutdown", "_shutdown"),                # the shared ShutdownSequence, or None
    # What teardown() imports and calls.
    (29, "cedar", "cedar"),
    (30, "cedar_names", ("print_success", "print_warning")),
    (31, "print_success", "print_success"),
    (32, "print_warning", "print_warning"),
    (33, "spruce", "spruce"),
    (34, "spruce_names", ("HostSession",)),
    (35, "HostSession", "HostSession"),
    (36, "close", "close"),
    (37, "close_values", (True, False)),
    (38, "close_keywords", ("wait", "shutdown")),
    (39, "session_not_closed", ("could not close the host session",)),
    (40, "poplar", "poplar"),
    (41, "poplar_names", ("SlotPool",)),
    (42, "SlotPool", "SlotPool"),
    (43, "pool_not_released", ("could not release the slot pool",)),
    (44, "host", "host"),
    (45, "bridge_names", ("bridge",)),
    (46, "bridge", "bridge"),
    (47, "birch", "birch"),
    (48, "birch_names", ("HAS_TRACING", "HAS_METRICS")),
    (49, "HAS_TRACING", "HAS_TRACING"),
    (50, "HAS_METRICS", "HAS_METRICS"),
    (51, "metrics_names", ("metrics",)),
    (52, "metrics", "metrics"),
    (53, "stop", "stop"),
    (54, "tracer_names", ("tracer",)),
    (55, "tracer", "tracer"),
    (56, "uninstall", "uninstall"),
    (57, "detach", "detach"),
    (58, "shutdown_done", ("shutdown complete",)),
    # The class and the module functions.
    (59, "ShutdownSequence", "ShutdownSequence"),
    (60, "run", "run"),
    (61, "get_shutdown_sequence", "get_shutdown_sequence"),
    (62, "doc", "__doc__"),  # shared
    (63, "file", "__file__"),  # shared
    (64, "origin", "origin"),  # shared
    (65, "has_location", "has_location"),  # shared
    (66, "cached", "__cached__"),  # shared
    (67, "annotations_key", "__annotations__"),
    (68, "annotations", "annotations"),
    (69, "run_shutdown", "run_shutdown"),
    (70, "all", "__all__"),
    (71, "metaclass_bases", (builtin("type"),)),
    (72, "prepare", "__prepare__"),  # shared
    (73, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),  # shared
    (74, "default_meta", "<metaclass>"),  # shared
    (75, "module_key", "__module__"),  # shared
    (76, "qualname_key", "__qualname__"),  # shared
    (77, "RLock", "RLock"),                       # the class and module locks' kind: re-entrant
    (78, "class_lock_annotation", "threading.RLock"),
    (79, "instance_annotation", "Optional[object]"),
    (80, "call_qualname", "Singleton.__call__"),
    (81, "orig_bases", "__orig_bases__"),  # shared
    (82, "shutdown_annotation", "Optional[ShutdownSequence]"),
    (83, "metaclass_keyword", "metaclass"),  # shared
    (84, "prepare_args", ("ShutdownSequence", ())),  # shared: the class statement passes them itself
    (85, "none_annotations", {"return": "None"}),
    (86, "init", "__init__"),
    (87, "init_qualname", "ShutdownSequence.__init__"),
    (88, "run_qualname", "ShutdownSequence.run"),
    (89, "release_qualname", "ShutdownSequence.release"),
    (90, "teardown_qualname", "ShutdownSequence.teardown"),
    (91, "Optional", "Optional"),
    (92, "find_annotations", {"return": "Optional[ShutdownSequence]"}),
    (93, "find_shutdown_sequence", "find_shutdown_sequence"),
    (94, "run_annotations", {"return": "None"}),
    (95, "get_annotations", {"return": "ShutdownSequence"}),
    (96, "disable_shutdown", "disable_shutdown"),
    (97, "enable_shutdown", "enable_shutdown"),
    (98, "source_file", "zelkova.py"),
    (99, "module_code_name", "<module>"),
    # Local names of the code objects.
    (100, "class_cell_names", ("__class__",)),
    (101, "call_varnames", ("cls", "args", "kwargs")),
    (102, "self_varnames", ("self",)),
    (103, "teardown_varnames", ("self", "print_success", "print_warning", "HostSession", "session", "error",
                                "SlotPool", "pool", "bridge", "HAS_TRACING", "HAS_METRICS", "metrics", "tracer")),
    (104, "unused_104", None),
    (105, "spec", "__spec__"),  # shared
    # A class's construction under way (in its own namespace), and the refusal of a second one inside it.
    (106, "constructing", "_constructing"),
    (107, "being_constructed", " is already being constructed"),
]

CODES = [
    # <module>
    module(1, 124, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class ShutdownSequence(metaclass=Singleton):
    code("sequence_body", 36, 83, FUTURE, name="ShutdownSequence", varnames="class_cell_names", locals="o"),
    # class Singleton(type):
    code("singleton_body", 14, 20, FUTURE, name="Singleton", varnames="class_cell_names", locals="c"),
    #     def __call__(cls, *args, **kwargs):
    code("singleton_call", 20, 25, FUTURE | FUNCTION | VARARGS | VARKEYWORDS, argc=1, name="call",
         qualname="call_qualname", varnames="call_varnames", freevars="class_cell_names", locals="oooc",
         impl="singleton_call"),
    #     def __init__(self):
    code("init", 39, 43, FUTURE | FUNCTION, argc=1, name="init", qualname="init_qualname",
         varnames="self_varnames", locals="o", impl="init"),
    #     def teardown(self):
    code("teardown", 83, 118, FUTURE | FUNCTION, argc=1, name="teardown", qualname="teardown_qualname",
         varnames="teardown_varnames", locals="ooooooooooooo", impl="teardown"),
    #     def release(self):
    code("release", 69, 80, FUTURE | FUNCTION, argc=1, name="release", qualname="release_qualname",
         varnames="self_varnames", locals="o", impl="release"),
    # def get_shutdown_sequence():
    code("get_shutdown_sequence", 138, 145, FUTURE | FUNCTION, name="get_shutdown_sequence",
         impl="get_shutdown_sequence"),
    # def find_shutdown_sequence():
    code("find_shutdown_sequence", 125, 130, FUTURE | FUNCTION, name="find_shutdown_sequence",
         impl="find_shutdown_sequence"),
    # def disable_shutdown():
    code("disable_shutdown", 147, 149, FUTURE | FUNCTION, name="disable_shutdown", impl="disable_shutdown"),
    #     def run(self):
    code("run", 46, 66, FUTURE | FUNCTION, argc=1, name="run", qualname="run_qualname", varnames="self_varnames",
         locals="o", impl="run"),
    # def run_shutdown():
    code("run_shutdown", 132, 136, FUTURE | FUNCTION, name="run_shutdown", impl="run_shutdown"),
    # def enable_shutdown():
    code("enable_shutdown", 151, 153, FUTURE | FUNCTION, name="enable_shutdown", impl="enable_shutdown"),
]

"""Constants of module fir: one class, Ensemble, that holds element objects
made by the host framework's factory, gives each a string identifier,
forwards operations to every element and gathers their results by
identifier."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, class statements, keyword merging); they stay for
# the numbering.
TABLE = [
    (0, "class_cell_name", "__class__"),          # the free variable of __init__
    (1, "init", "__init__"),
    (2, "count_keyword", "count"),                    # keyword: how many elements __init__ makes
    (3, "hostlib", "hostlib"),                   # global: the host framework module
    (4, "make", "make"),                         # its element factory; also Ensemble's class method
    (5, "classmethod", "classmethod"),           # builtin, looked up once
    # Instance attributes.
    (6, "elements", "elements"),
    (7, "ids", "ids"),                           # "0", "1", ... in element order
    (8, "index_of", "index_of"),                 # identifier -> position
    (9, "copy", "copy"),
    (10, "initial_ids", "initial_ids"),          # a copy of ids taken at set-up
    (11, "unused_11", None),
    (12, "accepts", "accepts"),                  # identifier -> the element's attribute of that name
    (13, "produces", "produces"),
    (14, "finished_ids", "finished_ids"),        # identifiers whose third advance value was true
    (15, "halted_ids", "halted_ids"),            # ... whose fourth value was true
    (16, "start_results", ({}, {})),             # copied afresh by every start()
    (17, "start", "start"),
    (18, "unused_18", None),
    (19, "unused_19", None),
    (20, "start_keywords", ("key", "options")),
    (21, "unused_21", None),
    (22, "unused_22", None),
    (23, "advance_results", ({}, {}, {}, {}, {})),  # copied afresh by every advance()
    (24, "advance_message", "advance() expects a dict of element id to input"),
    (25, "items", "items"),
    (26, "advance", "advance"),
    (27, "unused_27", None),
    (28, "add", "add"),
    (29, "all_key", "all"),                      # key of the summary entries; no identifier reads so
    (30, "close", "close"),
    (31, "clear", "clear"),
    # The keyword merging of calls with a ** mapping.
    (32, "keys", "keys"),  # shared
    (33, "duplicate_keyword", "%s got multiple values for keyword argument '%s'"),  # shared
    (34, "dunder_name", "__name__"),              # the global read for the class namespace
    (35, "not_a_mapping", "%s argument after ** must be a mapping, not %s"),  # shared
    (36, "unused_36", None),
    (37, "unused_37", None),
    (38, "unused_38", None),
    (39, "unused_39", None),
    # Module attributes and imports.
    (40, "doc", "__doc__"),  # shared
    (41, "file", "__file__"),  # shared
    (42, "origin", "origin"),  # shared
    (43, "has_location", "has_location"),  # shared
    (44, "cached", "__cached__"),  # shared
    (45, "annotations", "annotations"),
    (46, "hostlib_module", "hostlib"),           # the module imported at line 2
    (47, "module_key", "__module__"),
    (48, "Ensemble", "Ensemble"),
    (49, "qualname_key", "__qualname__"),
    (50, "init_qualname", "Ensemble.__init__"),
    (51, "start_defaults", (None, None)),        # key and options
    (52, "start_qualname", "Ensemble.start"),
    (53, "advance_qualname", "Ensemble.advance"),
    (54, "close_qualname", "Ensemble.close"),
    (55, "make_qualname", "Ensemble.make"),
    (56, "make_many", "make_many"),
    (57, "make_many_qualname", "Ensemble.make_many"),
    (58, "source_file", "fir.py"),
    (59, "module_code_name", "<module>"),
    # Local and free variable names of the code objects.
    (60, "init_varnames", ("self", "arg", "kwargs", "count")),
    (61, "class_cell_names", ("__class__",)),
    (62, "close_varnames", ("self", "element")),
    (63, "make_varnames", ("cls", "arg", "kwargs")),
    (64, "make_many_varnames", ("cls", "arg", "number", "kwargs")),
    (65, "start_varnames", ("self", "key", "options", "outputs", "details", "id_", "element", "output",
                            "detail")),
    (66, "advance_varnames", ("self", "inputs", "outputs", "scores", "finished", "halted", "details", "id_",
                              "value", "index", "output", "score", "is_finished", "is_halted", "detail")),
    (67, "unused_67", None),
    (68, "spec", "__spec__"),  # shared
]

CODES = [
    # <module>
    module(1, 109, FUTURE, name="module_code_name", file="source_file", impl="body"),
    #     def __init__(self, arg, **kwargs):
    code("init", 38, 52, FUTURE | FUNCTION | VARKEYWORDS, argc=2, name="init", qualname="init_qualname",
         varnames="init_varnames", freevars="class_cell_names", locals="ooooc", impl="init"),
    #     def close(self):
    code("close", 92, 101, FUTURE | FUNCTION, argc=1, name="close", qualname="close_qualname",
         varnames="close_varnames", locals="oo", impl="close"),
    #     @classmethod
    #     def make(cls, arg, **kwargs):
    code("make", 104, 105, FUTURE | FUNCTION | VARKEYWORDS, argc=2, name="make", qualname="make_qualname",
         varnames="make_varnames", locals="ooo", impl="make"),
    #     @classmethod
    #     def make_many(cls, arg, number, **kwargs):
    code("make_many", 108, 109, FUTURE | FUNCTION | VARKEYWORDS, argc=3, name="make_many",
         qualname="make_many_qualname", varnames="make_many_varnames", locals="oooo", impl="make_many"),
    #     def start(self, key=None, options=None):
    code("start", 54, 62, FUTURE | FUNCTION, argc=3, name="start", qualname="start_qualname",
         varnames="start_varnames", locals="ooooooooo", impl="start"),
    #     def advance(self, inputs):
    code("advance", 66, 88, FUTURE | FUNCTION, argc=2, name="advance", qualname="advance_qualname",
         varnames="advance_varnames", locals="ooooooooooooooo", impl="advance"),
]

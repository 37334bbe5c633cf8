"""Constants of module yew: the transport encoding.  Values are packed into
text (walked, serialised with msgpack, compressed with lz4's frame format,
base64-encoded) and back; long texts are cut into separated rows; typed
trees of hosttypes.nodes become tagged plain dictionaries and back, with
the floats that JSON cannot carry turned into marker texts."""

# unpack() reads what a peer sent, so it bounds what a text may cost: the
# text's length, the decompressed bytes, and the memory of the values that
# unpackb and restore would build from them (estimated before they are).
MAX_UNPACKED = 64 * 1024 * 1024                  # decompressed bytes
# The longest text that lz4.frame.compress and base64 make of MAX_UNPACKED
# bytes that do not compress: 8 bytes of block header and checksum per
# 64 KiB block, 64 for the frame's own header and end.
MAX_PACKED = 4 * -(-(MAX_UNPACKED + MAX_UNPACKED // 8192 + 64) // 3)
MAX_BUILT = 80 * 1024 * 1024                     # bytes of memory

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, the class namespace keys); they stay for the
# numbering.
TABLE = [
    # hosttypes: the date-time type and the tagged dictionary that carries one
    (0, "hosttypes", "hosttypes"),                 # global: the domain types module
    (1, "DateTime", "DateTime"),
    (2, "datetime_tag", "__datetime__"),           # key of the tagged dictionary, always True
    (3, "timezone", "timezone"),                   # key; DateTime's zone; hosttypes.timezone(name)
    (4, "precision", "precision"),
    (5, "text", "text"),
    (6, "to_bytes", "to_bytes"),
    (7, "to_bytes_values", ("iso", "utf-8")),
    (8, "to_bytes_keywords", ("style", "encoding")),
    (9, "get", "get"),
    (10, "datetime_tag_args", ("__datetime__",)),
    (11, "parse", "parse"),
    (12, "tz_keyword", ("tz",)),
    (13, "with_precision", "with_precision"),
    (14, "with_precision_options", {"strict": False}),
    (15, "calendar", "calendar"),
    (16, "valid", "valid"),
    (17, "loaded", "loaded"),
    (18, "normalize", "normalize"),
    (19, "unused_19", None),
    (20, "msgpack", "msgpack"),                    # global: the serialiser
    (21, "ExtType", "ExtType"),
    (22, "Duration", "Duration"),
    (23, "total_seconds", "total_seconds"),
    (24, "UTC", "UTC"),                            # the zone of date-times packed as extension values
    # The walkers
    (25, "to_tagged", "to_tagged"),
    (26, "prepare", "prepare"),
    (27, "items", "items"),                        # read through the runtime's ItemsIterator::start_items
    (28, "genexpr_name", "<genexpr>"),
    (29, "prepare_genexpr_qualname", "prepare.<locals>.<genexpr>"),
    (30, "from_tagged", "from_tagged"),
    (31, "restore", "restore"),
    (32, "restore_genexpr_qualname", "restore.<locals>.<genexpr>"),
    # pack() and unpack()
    (33, "base64", "base64"),
    (34, "b64encode", "b64encode"),
    (35, "lz4", "lz4"),
    (36, "frame", "frame"),
    (37, "compress", "compress"),
    (38, "packb", "packb"),
    (39, "pack_default", "pack_default"),
    (40, "packb_keywords", ("use_bin_type", "default")),
    (41, "decode", "decode"),
    (42, "ascii_args", ("ascii",)),
    (43, "encode", "encode"),
    (44, "unpackb", "unpackb"),
    (45, "decompress", "decompress"),
    (46, "b64decode", "b64decode"),
    (47, "unpack_ext", "unpack_ext"),
    (48, "unpackb_keywords", ("raw", "strict_map_key", "ext_hook")),
    # chunk_rows()
    (49, "row_size", 1024),                        # characters of the sequence per row
    (50, "default_head", "chunk"),
    (51, "empty", ""),                             # format spec and joiner
    (52, "separator", "\x1f"),                     # between the five fields of a row (tamarack splits on it)
    (53, "size", "size"),
    # The float-token walkers
    (54, "tokenize_floats", "tokenize_floats"),
    (55, "Decimal", "Decimal"),
    (56, "math", "math"),
    (57, "isnan", "isnan"),
    (58, "nan_marker", "NaN"),
    (59, "isinf", "isinf"),
    (60, "infinity_marker", "Infinity"),
    (61, "negative_infinity_marker", "-Infinity"),
    (62, "tokenize_genexpr_qualname", "tokenize_floats.<locals>.<genexpr>"),
    (63, "untokenize_floats", "untokenize_floats"),
    (64, "nan", float("nan")),
    (65, "infinity", float("inf")),
    (66, "negative_infinity", float("-inf")),
    (67, "untokenize_genexpr_qualname", "untokenize_floats.<locals>.<genexpr>"),
    # The typed-tree encoder
    (68, "tag_key", "node"),
    (69, "dict_tag", "dict"),
    (70, "nodes", "nodes"),                        # global: hosttypes.nodes; the children key and attribute
    (71, "encode_tree", "encode_tree"),
    (72, "Range", "Range"),
    (73, "lower", "lower"),
    (74, "isoformat", "isoformat"),
    (75, "upper", "upper"),
    (76, "Literal", "Literal"),
    (77, "value", "value"),
    (78, "Bound", "Bound"),
    (79, "point", "point"),
    (80, "Name", "Name"),
    (81, "Group", "Group"),
    (82, "Record", "Record"),
    (83, "unsupported_text", "unsupported tree value: "),
    # The typed-tree decoder
    (84, "instance", "instance"),
    (85, "select", "select"),
    (86, "negative_infinity_name", "-infinity"),
    (87, "infinity_name", "infinity"),             # compared with; also hosttypes.infinity
    (88, "in_timezone", "in_timezone"),
    (89, "in_timezone_options", {"keep_wall": False}),
    (90, "range_keywords", ("lower", "upper", "timezone")),
    (91, "decode_tree", "decode_tree"),
    (92, "LOCAL", "LOCAL"),                        # the zone of decoded Bound points
    (93, "unknown_tag_text", "unknown tree tag: "),
    # guarded()
    (94, "awaitable", "awaitable"),
    (95, "on_error", "on_error"),
    (96, "dunder_name", "__name__"),               # the global read for the class namespace; the type's name
    (97, "guarded", "guarded"),
    # Module attributes and imports
    (98, "doc", "__doc__"),  # shared
    (99, "file", "__file__"),  # shared
    (100, "origin", "origin"),  # shared
    (101, "has_location", "has_location"),  # shared
    (102, "cached", "__cached__"),  # shared
    (103, "annotations", "annotations"),
    (104, "hosttypes_module", "hosttypes"),
    (105, "lz4_frame_module", "lz4.frame"),
    (106, "hosttypes_nodes_module", "hosttypes"),
    (107, "nodes_names", ("nodes",)),
    (108, "Any", "Any"),
    (109, "Callable", "Callable"),
    (110, "Optional", "Optional"),
    (111, "dataclasses", "dataclasses"),
    (112, "dataclass_names", ("dataclass",)),
    (113, "dataclass", "dataclass"),
    # class RowFormat: the row layout's defaults, as a record
    (114, "module_key", "__module__"),  # shared
    (115, "RowFormat", "RowFormat"),
    (116, "qualname_key", "__qualname__"),  # shared
    (117, "annotations_key", "__annotations__"),
    (118, "head_default", "chunk"),
    (119, "head", "head"),
    (120, "str_annotation", "str"),
    (121, "separator_default", "\x1f"),
    (122, "separator_name", "separator"),
    # Annotations and keyword defaults of the functions
    (123, "to_tagged_annotations", {"value": "Any", "return": "Any"}),
    (124, "pack_annotations", {"value": "Any", "return": "str"}),
    (125, "pack", "pack"),
    (126, "unpack_annotations", {"data": "str | bytes", "return": "Any"}),
    (127, "unpack", "unpack"),
    (128, "chunk_rows_annotations", {"sequence": "str", "label": "str", "head": "Optional[str]",
                                     "return": "list[str]"}),
    (129, "chunk_rows", "chunk_rows"),
    (130, "tokenize_annotations", {"value": "Any", "return": "Any"}),
    (131, "tree_to_plain", "tree_to_plain"),
    (132, "plain_to_tree", "plain_to_tree"),
    (133, "guarded_kwdefaults", {"on_error": None}),
    (134, "source_file", "yew.py"),
    # Local names of the code objects
    (135, "item_genexpr_varnames", (".0", "item")),
    (136, "element_genexpr_varnames", (".0", "element")),
    (137, "module_code_name", "<module>"),
    (138, "class_varnames", ()),
    (139, "from_tagged_varnames", ("value", "obj")),
    (140, "value_varnames", ("value",)),
    (141, "to_tagged_varnames", ("value",)),
    (142, "unpack_ext_varnames", ("code", "data")),
    (143, "decode_tree_varnames", ("data", "tag", "zone", "lower", "upper")),
    (144, "encode_tree_varnames", ("node",)),
    (145, "pack_varnames", ("value",)),
    (146, "chunk_rows_varnames", ("sequence", "label", "head", "size", "count", "head_text")),
    (147, "tree_varnames", ("value",)),
    (148, "guarded_varnames", ("awaitable", "on_error", "error")),
    (149, "unpack_varnames", ("data",)),
    (150, "spec", "__spec__"),  # shared
    # unpack() reads what a peer sent: its cost is bounded
    (151, "max_unpacked", MAX_UNPACKED),
    (152, "LZ4FrameDecompressor", "LZ4FrameDecompressor"),
    (153, "max_length_keyword", ("max_length",)),
    (154, "eof", "eof"),
    (155, "too_large_text", "unpacked data exceeds "),
    (156, "bytes_text", " bytes"),
    (157, "incomplete_text", "packed data ends inside its compressed frame"),
    # chunk_rows() refuses fields that would split wrongly
    (158, "separator_in_row_text", "the head and the label of rows must not contain the row separator"),
    # unpack(): the text's length, the frame's recorded size, the values built
    (159, "max_packed", MAX_PACKED),
    (160, "too_long_text", f"packed data exceeds {MAX_PACKED} characters"),
    (161, "needs_input", "needs_input"),
    (162, "empty_bytes", b""),
    (163, "max_built", MAX_BUILT),
    (164, "too_costly_text", f"unpacked data would take more than {MAX_BUILT} bytes of memory"),
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 268, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class RowFormat:
    code("row_format", 13, 17, FUTURE, name="RowFormat", varnames="class_varnames"),
    # def to_tagged(value: Any) -> Any:
    code("to_tagged", 20, 27, FUTURE | FUNCTION, argc=1, name="to_tagged", varnames="to_tagged_varnames",
         locals="o", impl="to_tagged"),
    # def from_tagged(value):
    code("from_tagged", 31, 36, FUTURE | FUNCTION, argc=1, name="from_tagged", varnames="from_tagged_varnames",
         locals="oo", impl="from_tagged"),
    # def pack_default(value):
    code("pack_default", 41, 46, FUTURE | FUNCTION, argc=1, name="pack_default", varnames="value_varnames",
         locals="o", impl="pack_default"),
    # def unpack_ext(code, data):
    code("unpack_ext", 48, 51, FUTURE | FUNCTION, argc=2, name="unpack_ext", varnames="unpack_ext_varnames",
         locals="oo", impl="unpack_ext"),
    # def prepare(value):
    code("prepare", 53, 68, FUTURE | FUNCTION, argc=1, name="prepare", varnames="value_varnames", locals="o",
         impl="prepare"),
    #         return tuple(prepare(item) for item in value)
    code("prepare_genexpr", 61, 61, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="prepare_genexpr_qualname", varnames="item_genexpr_varnames", locals="oo",
         impl="prepare_genexpr"),
    # def restore(value):
    code("restore", 73, 85, FUTURE | FUNCTION, argc=1, name="restore", varnames="value_varnames", locals="o",
         impl="restore"),
    #         return tuple(restore(item) for item in value)
    code("restore_genexpr", 80, 80, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="restore_genexpr_qualname", varnames="item_genexpr_varnames", locals="oo",
         impl="restore_genexpr"),
    # def pack(value: Any) -> str:
    code("pack", 90, 91, FUTURE | FUNCTION, argc=1, name="pack", varnames="pack_varnames", locals="o",
         impl="pack"),
    # def unpack(data: str | bytes) -> Any:
    code("unpack", 93, 97, FUTURE | FUNCTION, argc=1, name="unpack", varnames="unpack_varnames", locals="o",
         impl="unpack"),
    # def chunk_rows(sequence: str, label: str, head: Optional[str]) -> list[str]:
    code("chunk_rows", 99, 116, FUTURE | FUNCTION, argc=3, name="chunk_rows", varnames="chunk_rows_varnames",
         locals="oooooo", impl="chunk_rows"),
    # def tokenize_floats(value: Any) -> Any:
    code("tokenize_floats", 122, 148, FUTURE | FUNCTION, argc=1, name="tokenize_floats",
         varnames="value_varnames", locals="o", impl="tokenize_floats"),
    #         return tuple(tokenize_floats(element) for element in value)
    code("tokenize_genexpr", 139, 139, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="tokenize_genexpr_qualname", varnames="element_genexpr_varnames", locals="oo",
         impl="tokenize_genexpr"),
    # def untokenize_floats(value):
    code("untokenize_floats", 154, 173, FUTURE | FUNCTION, argc=1, name="untokenize_floats",
         varnames="value_varnames", locals="o", impl="untokenize_floats"),
    #         return tuple(untokenize_floats(element) for element in value)
    code("untokenize_genexpr", 163, 163, FUTURE | FUNCTION | GENERATOR, argc=1, name="genexpr_name",
         qualname="untokenize_genexpr_qualname", varnames="element_genexpr_varnames", locals="oo",
         impl="untokenize_genexpr"),
    # def encode_tree(node):
    code("encode_tree", 181, 207, FUTURE | FUNCTION, argc=1, name="encode_tree", varnames="encode_tree_varnames",
         locals="o", impl="encode_tree"),
    # def decode_tree(data):
    code("decode_tree", 210, 257, FUTURE | FUNCTION, argc=1, name="decode_tree", varnames="decode_tree_varnames",
         locals="ooooo", impl="decode_tree"),
    # def tree_to_plain(value):
    code("tree_to_plain", 259, 260, FUTURE | FUNCTION, argc=1, name="tree_to_plain", varnames="tree_varnames",
         locals="o", impl="tree_to_plain"),
    # def plain_to_tree(value):
    code("plain_to_tree", 262, 263, FUTURE | FUNCTION, argc=1, name="plain_to_tree", varnames="tree_varnames",
         locals="o", impl="plain_to_tree"),
    # async def guarded(awaitable, *, on_error=None):
    code("guarded", 268, 278, FUTURE | FUNCTION | COROUTINE, argc=1, kwonly=1, name="guarded",
         varnames="guarded_varnames", locals="cco", impl="guarded"),
]

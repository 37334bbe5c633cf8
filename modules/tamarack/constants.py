"""Constants of module tamarack: the class MessageChannel, which sends a
message as separated rows through a channel's piece stream and reads the
stream back into the first complete message (or control item)."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, the class statement); they stay for the numbering.
TABLE = [
    (0, "unused_0", None),
    (1, "unused_1", None),
    # send(): the message's label and head, the pieces through the channel
    (2, "message", "message"),                     # the name of send's message parameter
    (3, "get", "get"),
    (4, "label_args", ("channel", "default")),     # message.get(...): the rows' label
    (5, "head_args", ("id", "message")),           # message.get(...): the rows' head, taken as text
    (6, "pack", "pack"),
    (7, "chunk_rows", "chunk_rows"),
    (8, "self", "self"),
    (9, "pieces", "pieces"),                       # the channel's piece stream
    (10, "send_piece", "send_piece"),
    (11, "send", "send"),
    (12, "send_qualname", "MessageChannel.send"),
    # receive(): control items
    (13, "startswith", "startswith"),
    (14, "control_prefix", ("{",)),                # a text item starting so is a JSON control item
    (15, "json", "json"),
    (16, "loads", "loads"),
    (17, "control_get", "get"),
    (18, "kind_key", ("type",)),
    (19, "wanted_kind", "ping"),                   # the control item that is answered and returned
    (20, "send_control", "send_control"),
    (21, "reply", ("pong", {"ok": True})),         # send_control("pong", data={"ok": True})
    (22, "data_keyword", ("data",)),
    (23, "JSONDecodeError", "JSONDecodeError"),
    # receive(): the parts of a message
    (24, "BYTES_SEPARATOR", "BYTES_SEPARATOR"),
    (25, "SEPARATOR", "SEPARATOR"),
    (26, "split", "split"),
    (27, "maxsplit", 4),                           # head, index, count, label, payload
    (28, "encode", "encode"),
    (29, "utf8_args", ("utf-8", "strict")),
    (30, "unpack", "unpack"),
    (31, "decode", "decode"),
    (32, "channel_key", "channel"),                # the label, set on each message read
    (33, "id_key", "id"),
    (34, "parts", "parts"),                        # the name of receive's local of collected parts
    (35, "empty_bytes", b""),
    (36, "empty_text", ""),
    (37, "utf8", "utf-8"),
    (38, "strict", "strict"),
    (39, "receive", "receive"),
    (40, "receive_qualname", "MessageChannel.receive"),
    # Module attributes and imports
    (41, "doc", "__doc__"),  # shared
    (42, "file", "__file__"),  # shared
    (43, "origin", "origin"),  # shared
    (44, "has_location", "has_location"),  # shared
    (45, "cached", "__cached__"),  # shared
    (46, "annotations", "annotations"),
    (47, "Any", "Any"),
    (48, "Optional", "Optional"),
    (49, "host_module", "host"),
    (50, "host_names", ("Channel",)),
    (51, "Channel", "Channel"),
    (52, "yew_module", "yew"),
    (53, "yew_names", ("chunk_rows", "pack", "unpack")),
    (54, "separator_text", "\x1f"),                # yew's row separator
    (55, "separator_bytes", b"\x1f"),
    # class MessageChannel(Channel):
    (56, "prepare", "__prepare__"),  # shared
    (57, "MessageChannel", "MessageChannel"),
    (58, "getitem", "__getitem__"),  # shared
    (59, "prepare_error", "%s.__prepare__() must return a mapping, not %s"),  # shared
    (60, "dunder_name", "__name__"),  # shared
    (61, "default_metaclass_name", "<metaclass>"),  # shared
    (62, "module_key", "__module__"),  # shared
    (63, "qualname_key", "__qualname__"),  # shared
    (64, "send_annotations", {"message": "Any", "return": "None"}),
    (65, "receive_annotations", {"return": "Optional[Any]"}),
    (66, "orig_bases", "__orig_bases__"),  # shared
    (67, "source_file", "tamarack.py"),
    (68, "module_code_name", "<module>"),
    (69, "class_varnames", ("namespace",)),
    (70, "receive_varnames", ("self", "parts", "item", "control", "separator", "fields", "payload", "head",
                              "index_text", "count_text", "label", "body", "index", "count", "head_text",
                              "label_text", "key", "message", "collected", "joined", "error")),
    (71, "send_varnames", ("self", "message", "label", "head", "payload", "piece", "error")),
    (72, "spec", "__spec__"),  # shared
    # The parts a peer may announce for one message: a larger count is
    # skipped, as a count that is no integer is.
    (73, "max_parts", 65536),
]

# The code objects, in the order of the code table; each row's comment is
# its Python line.
CODES = [
    # <module>
    module(1, 13, FUTURE, name="module_code_name", file="source_file", impl="body"),
    # class MessageChannel(Channel):
    code("message_channel", 13, 30, FUTURE, name="MessageChannel", varnames="class_varnames", locals="o"),
    #     async def receive(self) -> Optional[Any]:
    code("receive", 30, 116, FUTURE | FUNCTION | COROUTINE, argc=1, name="receive", qualname="receive_qualname",
         varnames="receive_varnames", locals="c" + "o" * 20, impl="receive"),
    #     async def send(self, message: Any) -> None:
    code("send", 17, 28, FUTURE | FUNCTION | COROUTINE, argc=2, name="send", qualname="send_qualname",
         varnames="send_varnames", locals="ccooooo", impl="send"),
]

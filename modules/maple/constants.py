"""Constants of module maple: class RequestClient, which builds request
mappings, sends them through its service and unpacks the answers."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue); they stay for the numbering.

TABLE = [
    (0, "service", "service"),
    (1, "name", "name"),
    (2, "account", "account"),                # attribute, and the key function send_request adds
    (3, "register_method", "register"),
    (4, "get", "get"),
    (5, "limit_key", "limit"),
    (6, "max_items_key", "max_items"),
    (7, "limit", "limit"),
    (8, "region_key", "region"),
    (9, "default_region_key", "default_region"),
    (10, "region", "region"),                 # attribute and request key
    (11, "zone_lookup", ("zone", "any")),
    (12, "zone", "zone"),
    (13, "tier_lookup", ("tier", "standard")),
    (14, "tier", "tier"),
    (15, "format_lookup", ("format", "json")),
    (16, "format", "format"),
    (17, "minimum", "minimum"),               # settings key and answer key
    (18, "min_value", "min_value"),
    (19, "maximum", "maximum"),
    (20, "max_value", "max_value"),
    (21, "sent", "sent"),
    (22, "started", "started"),               # the call-once flag
    (23, "settings", "settings"),
    (24, "label", "label"),
    (25, "start", "start"),
    (26, "start_values", ("batch", False)),
    (27, "start_keywords", ("mode", "verbose")),
    (28, "send", "send"),
    (29, "action", "action"),
    (30, "quote_action", "quote"),
    (31, "amounts", "amounts"),
    (32, "send_request", "send_request"),
    (33, "price", "price"),
    (34, "normalize", "normalize"),
    (35, "fee", "fee"),
    (36, "range_action", "range"),
    (37, "period", "period"),
    (38, "doc", "__doc__"),  # shared
    (39, "file", "__file__"),  # shared
    (40, "origin", "origin"),  # shared
    (41, "has_location", "has_location"),  # shared
    (42, "cached", "__cached__"),  # shared
    (43, "annotations", "annotations"),
    (44, "host_normalize", "host"),
    (45, "normalize_names", ("normalize",)),
    (46, "relative", 1),
    (47, "host_client", "host"),
    (48, "client_names", ("ServiceClient",)),
    (49, "relative_2", 1),
    (50, "ServiceClient", "ServiceClient"),
    (51, "module_key", "__module__"),
    (52, "RequestClient", "RequestClient"),
    (53, "qualname_key", "__qualname__"),
    (54, "init_annotations", {"service": "Any", "account": "str", "settings": "dict", "return": "None"}),
    (55, "init", "__init__"),
    (56, "init_qualname", "RequestClient.__init__"),
    (57, "ensure_started", "ensure_started"),
    (58, "ensure_started_qualname", "RequestClient.ensure_started"),
    (59, "send_request_annotations", {"request": "dict", "return": "Any"}),
    (60, "send_request_qualname", "RequestClient.send_request"),
    (61, "quote_defaults", (None, None, None)),
    (62, "quote", "quote"),
    (63, "quote_qualname", "RequestClient.quote"),
    (64, "price_range_defaults", (None, None, None)),
    (65, "price_range", "price_range"),
    (66, "price_range_qualname", "RequestClient.price_range"),
    (67, "source_file", "maple.py"),
    (68, "module_code_name", "<module>"),
    (69, "init_varnames", ("self", "service", "account", "settings")),
    (70, "quote_varnames", ("self", "item", "amount", "region", "tier", "zone", "options", "request", "answer",
                            "price", "fee")),
    (71, "price_range_varnames", ("self", "item", "amount", "region", "period", "tier", "options", "request",
                                  "answer", "low", "high")),
    (72, "send_request_varnames", ("self", "request")),
    (73, "ensure_started_varnames", ("self",)),
    (74, "unused_74", None),
    (75, "dunder_name", "__name__"),
    (76, "spec", "__spec__"),  # shared
]

CODES = [
    # <module>
    module(1, 6, FUTURE, name="module_code_name", file="source_file", impl="body"),
    #     def __init__(self, service: Any, account: str, settings: dict = {}) -> None:
    code("init", 7, 30, FUTURE | FUNCTION, argc=4, name="init", qualname="init_qualname", varnames="init_varnames",
         locals="oooo", impl="init"),
    #     def quote(self, item, amount, region=None, tier=None, zone=None, **options):
    code("quote", 47, 60, FUTURE | FUNCTION | VARKEYWORDS, argc=6, name="quote", qualname="quote_qualname",
         varnames="quote_varnames", locals="ooooooooooo", impl="quote"),
    #     def price_range(self, item, amount, region=None, period=None, tier=None, **options):
    code("price_range", 64, 79, FUTURE | FUNCTION | VARKEYWORDS, argc=6, name="price_range",
         qualname="price_range_qualname", varnames="price_range_varnames", locals="ooooooooooo",
         impl="price_range"),
    #     def send_request(self, request: dict) -> Any:
    code("send_request", 38, 42, FUTURE | FUNCTION, argc=2, name="send_request", qualname="send_request_qualname",
         varnames="send_request_varnames", locals="oo", impl="send_request"),
    #     def ensure_started(self):
    code("ensure_started", 32, 36, FUTURE | FUNCTION, argc=1, name="ensure_started",
         qualname="ensure_started_qualname", varnames="ensure_started_varnames", locals="o", impl="ensure_started"),
]

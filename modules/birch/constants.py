"""Constants of module birch: initialize(), the package's one-time set-up in
one of three modes (batch, exchange, report), which attaches the host
bridge, metrics and tracer through the shared host session and reports each
failure; and the flags of the two optional host modules."""

# Entries marked "shared" hold names that the runtime reads from its shared
# table (the prologue, the with statement); they stay for the numbering.
TABLE = [
    (0, "initialized", "_initialized"),        # the run has begun (once per import)
    (1, "exchange_mode", "exchange"),
    (2, "lock", "_lock"),
    (3, "enter", "__enter__"),  # shared
    (4, "exit", "__exit__"),  # shared
    (5, "ulmo", "ulmo"),
    (6, "ulmo_names", ("InitializationError", "InitializationSkippedError", "SessionStartError",
                       "BridgeAttachError", "MetricsStartError", "TracerInstallError", "InitializationAborted",
                       "RuntimeCheckError")),
    (7, "InitializationError", "InitializationError"),
    (8, "InitializationSkippedError", "InitializationSkippedError"),
    (9, "SessionStartError", "SessionStartError"),
    (10, "BridgeAttachError", "BridgeAttachError"),
    (11, "MetricsStartError", "MetricsStartError"),
    (12, "TracerInstallError", "TracerInstallError"),
    (13, "InitializationAborted", "InitializationAborted"),  # ends a run with False, unreported
    (14, "RuntimeCheckError", "RuntimeCheckError"),
    (15, "viburnum", "viburnum"),
    (16, "viburnum_names", ("report_error",)),
    (17, "report_error", "report_error"),
    (18, "host", "host"),
    (19, "host_names", ("prepare_runtime",)),
    (20, "prepare_runtime", "prepare_runtime"),
    (21, "version_annotations", {"return": "str"}),
    (22, "runtime_version", "_runtime_version"),
    (23, "runtime_version_qualname", "initialize.<locals>._runtime_version"),
    (24, "unsupported_version", "0"),           # a runtime version that is reported (never the one below)
    (25, "as_error", {"as_error": True}),
    (26, "HostSession", "HostSession"),
    (27, "get_instance", "get_instance"),
    (28, "session_keywords", ("mode", "token", "version", "interactive")),
    (29, "batch_mode", "batch"),
    (30, "loop", "loop"),
    (31, "hazel", "hazel"),
    (32, "hazel_names", ("BatchRunner",)),
    (33, "BatchRunner", "BatchRunner"),
    (34, "send", "send"),
    (35, "empty", ""),                          # join separator and format spec of the report texts
    (36, "setup_kind", " set-up"),
    (37, "setup_topic", "failed"),
    (38, "setup_failed", " set-up failed: "),
    (39, "text_keyword", ("text",)),
    (40, "queue_name", "queue_name"),
    (41, "host_components", "host"),
    (42, "bridge_names", ("bridge",)),
    (43, "bridge", "bridge"),
    (44, "attach", "attach"),
    (45, "attach_keywords", ("timeout", "retries")),
    (46, "attach_failed", "bridge attach failed: "),
    (47, "bridge_report", ("error", "bridge")),
    (48, "HAS_METRICS", "HAS_METRICS"),
    (49, "metrics_names", ("metrics",)),
    (50, "metrics", "metrics"),
    (51, "start", "start"),
    (52, "start_failed", "metrics start failed: "),
    (53, "metrics_report", ("error", "metrics")),
    (54, "HAS_TRACING", "HAS_TRACING"),
    (55, "tracer_names", ("tracer",)),
    (56, "tracer", "tracer"),
    (57, "install", "install"),
    (58, "install_failed", "tracer install failed: "),
    (59, "tracer_report", ("error", "tracer")),
    (60, "quince", "quince"),
    (61, "quince_names", ("ExchangeClient",)),
    (62, "ExchangeClient", "ExchangeClient"),
    (63, "report_mode", "report"),
    (64, "report_only", ("info", "init", "report mode: nothing to set up")),
    (65, "unknown_mode", "unknown initialization mode '"),
    (66, "known_modes", "'; expected batch, exchange or report"),
    (67, "unknown_report", ("error", "init")),
    (68, "exit_args", (None, None, None)),  # shared
    (69, "listener_names", ("ListenerStartError", "InitializationAborted")),
    (70, "ListenerStartError", "ListenerStartError"),
    (71, "print_info", "print_info"),
    (72, "ready", "initialized: "),
    (73, "title", "title"),
    (74, "ready_end", " mode"),
    (75, "start_listener", "start_listener"),
    (76, "version", "version"),                 # attributes of importlib.metadata, read and dropped
    (77, "metadata", "metadata"),
    (78, "runtime_version_text", "1"),          # the host session version (wiring: the same in hazel, quince)
    (79, "doc", "__doc__"),  # shared
    (80, "file", "__file__"),  # shared
    (81, "origin", "origin"),  # shared
    (82, "has_location", "has_location"),  # shared
    (83, "cached", "__cached__"),  # shared
    (84, "annotations_key", "__annotations__"),
    (85, "annotations", "annotations"),
    (86, "threading", "threading"),
    (87, "Optional", "Optional"),
    (88, "hostmetrics", "hostmetrics"),
    (89, "flag_annotation", "bool"),
    (90, "hosttracing", "hosttracing"),
    (91, "hosttracing_names", ("Tracer",)),
    (92, "Tracer", "Tracer"),
    (93, "cedar", "cedar"),
    (94, "cedar_names", ("print_info",)),
    (95, "spruce", "spruce"),
    (96, "spruce_names", ("HostSession",)),
    (97, "Lock", "Lock"),
    (98, "initialize_kwdefaults", {"timeout": None, "retries": None, "token": None}),
    (99, "initialize_annotations", {"endpoint": "str", "mode": "str", "timeout": "Optional[float]",
                                    "retries": "Optional[int]", "token": "Optional[str]", "return": "bool"}),
    (100, "initialize", "initialize"),
    (101, "all", "__all__"),
    (102, "source_file", "birch.py"),
    (103, "module_code_name", "<module>"),
    (104, "no_names", ()),
    (105, "initialize_varnames", ("endpoint", "mode", "timeout", "retries", "token", "version", "exchange",
                                  "InitializationError", "InitializationSkippedError", "SessionStartError",
                                  "BridgeAttachError", "MetricsStartError", "TracerInstallError",
                                  "InitializationAborted", "RuntimeCheckError", "report_error", "prepare_runtime",
                                  "_runtime_version", "session", "exc", "loop", "BatchRunner", "runner",
                                  "queue_name", "bridge", "handle", "metrics", "tracer", "ExchangeClient",
                                  "ListenerStartError")),
    (106, "spec", "__spec__"),  # shared
    # The record of the run, for the calls that come while it goes and after.
    # _outcome: True at import (a flag set without a run), None while the run goes on, then its outcome.
    (107, "outcome", "_outcome"),
]

CODES = [
    # <module>
    module(1, 31, FUTURE, name="module_code_name", file="source_file", impl="body"),
    #         def _runtime_version() -> str:
    code("runtime_version", 84, 84, FUTURE | FUNCTION, name="runtime_version", qualname="runtime_version_qualname",
         varnames="no_names", impl="runtime_version", frameless=True),
    # def initialize(endpoint, mode, *, timeout=None, retries=None, token=None):
    code("initialize", 36, 244, FUTURE | FUNCTION, argc=2, kwonly=3, name="initialize",
         varnames="initialize_varnames", locals="o" * 30, impl="initialize"),
]

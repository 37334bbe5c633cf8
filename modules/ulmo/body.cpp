// Module ulmo: the package's exception classes, ERROR_TABLE and
// classify_error.
#include <grove/grove.hpp>

#include "constants.hpp"

#include <iterator>

namespace ulmo {

using namespace grove;

namespace {

// The empty classes under GroveError, in source order: each derives from
// the global named by its base, read when its statement runs.
struct FamilyClass {
    int line;
    int name;
    int base;
};

const FamilyClass family[] = {
    {87, K::ConfigurationError, K::GroveError},
    {90, K::MissingSettingError, K::ConfigurationError},
    {93, K::InvalidSettingError, K::ConfigurationError},
    {96, K::HostEnvironmentError, K::ConfigurationError},
    {99, K::DependencyMissingError, K::ConfigurationError},
    {102, K::VersionMismatchError, K::ConfigurationError},
    {108, K::TransportError, K::GroveError},
    {111, K::ListenerError, K::TransportError},
    {114, K::StateAccessError, K::TransportError},
    {117, K::SessionCloseError, K::TransportError},
    {120, K::ChannelSendError, K::TransportError},
    {123, K::ChannelRequestError, K::TransportError},
    {126, K::ChannelWatchError, K::TransportError},
    {132, K::ServiceError, K::GroveError},
    {135, K::DuplicateKeyError, K::ServiceError},
    {138, K::OperationFailedError, K::ServiceError},
    {141, K::OperationTimeoutError, K::ServiceError},
    {144, K::CallbackFailedError, K::ServiceError},
    {147, K::SourceUnavailableError, K::ServiceError},
    {150, K::LookupFailedError, K::ServiceError},
    {153, K::LookupRefusedError, K::ServiceError},
    {156, K::SourceConfigError, K::ServiceError},
    {159, K::ExchangeError, K::ServiceError},
    {162, K::ExchangeTimeoutError, K::ServiceError},
    {165, K::ExchangeCancelledError, K::ServiceError},
    {168, K::ExchangeLimitError, K::ServiceError},
    {171, K::InvalidAmountError, K::ServiceError},
    {174, K::InvalidKindError, K::ServiceError},
    {177, K::BatchRefusedError, K::ServiceError},
    {180, K::BatchFailedError, K::ServiceError},
    {186, K::LifecycleError, K::GroveError},
    {189, K::NotInitializedError, K::LifecycleError},
    {192, K::InitializationError, K::LifecycleError},
    {195, K::InitializationSkippedError, K::LifecycleError},
    {198, K::SessionStartError, K::LifecycleError},
    {201, K::BridgeAttachError, K::LifecycleError},
    {204, K::MetricsStartError, K::LifecycleError},
    {207, K::TracerInstallError, K::LifecycleError},
    {210, K::InitializationAborted, K::LifecycleError},
    {213, K::RuntimeCheckError, K::LifecycleError},
    {216, K::ListenerStartError, K::LifecycleError},
    {219, K::PoolError, K::LifecycleError},
    {222, K::PoolReleaseError, K::LifecycleError},
    {228, K::OperationError, K::GroveError},
    {232, K::ServiceCallError, K::OperationError},
    {235, K::ServiceAnswerError, K::OperationError},
    {238, K::ServiceSetupError, K::OperationError},
    {241, K::ServiceRequestError, K::OperationError},
    {244, K::ClientCallError, K::OperationError},
    {247, K::EmptyAnswerError, K::OperationError},
    {251, K::ClientSetupError, K::OperationError},
    {254, K::ClientRequestError, K::OperationError},
    {257, K::RegistryError, K::OperationError},
    {260, K::DelegateSetupError, K::OperationError},
    {264, K::DelegateCloseError, K::OperationError},
    {267, K::ServeLoopError, K::OperationError},
    {270, K::DelegateCallError, K::OperationError},
    {273, K::DelegateQueryError, K::OperationError},
    {276, K::RecordError, K::OperationError},
    {279, K::DelegateReplaceError, K::OperationError},
    {283, K::StatusReadError, K::OperationError},
    {286, K::OptionReadError, K::OperationError},
    {289, K::BatchLimitError, K::OperationError},
    {292, K::SessionShutdownError, K::OperationError},
    {295, K::WrapperError, K::OperationError},
    {298, K::SealError, K::OperationError},
    {301, K::RegistrationConflictError, K::OperationError},
    {305, K::SettingsMergeError, K::OperationError},
    {308, K::PluginInstallError, K::OperationError},
    {314, K::SecurityError, K::GroveError},
    {317, K::TokenError, K::SecurityError},
    {320, K::SignatureError, K::SecurityError},
    {323, K::PermissionDeniedError, K::SecurityError},
    {329, K::UnexpectedError, K::GroveError},
};

// One entry of ERROR_TABLE: the key class (a global) and either a constant
// value or (code, category, text) with the text joined from constants and
// globals.
struct Piece {
    bool is_global;
    int index;
};
constexpr Piece C(int i) { return {false, i}; }
constexpr Piece G(int i) { return {true, i}; }

struct TableEntry {
    int line;
    int key;
    int value;  // a constant, or -1 for a (code, category, text) tuple
    int code = -1;
    int category = -1;
    Piece text[5] = {};
    int pieces = 0;
};

constexpr TableEntry entry(int line, int key, int value) { return {line, key, value}; }
constexpr TableEntry entry(int line, int key, int code, int category, Piece a, Piece b) {
    return {line, key, -1, code, category, {a, b}, 2};
}
constexpr TableEntry entry(int line, int key, int code, int category, Piece a, Piece b, Piece c, Piece d, Piece e) {
    return {line, key, -1, code, category, {a, b, c, d, e}, 5};
}

const TableEntry error_table[] = {
    entry(343, K::MissingSettingError, K::missing_setting_code, K::configuration, C(K::missing_setting_text), G(K::SETTINGS_HINT)),
    entry(344, K::InvalidSettingError, K::invalid_setting_code, K::configuration_2, C(K::invalid_setting_text), G(K::SETTINGS_HINT)),
    entry(345, K::HostEnvironmentError, K::host_environment_code, K::environment, C(K::host_environment_text), G(K::SETTINGS_HINT)),
    entry(346, K::DependencyMissingError, K::dependency_missing_code, K::environment_2, C(K::dependency_missing_text), G(K::SETTINGS_HINT)),
    entry(347, K::VersionMismatchError, K::version_mismatch_code, K::environment_3, C(K::version_mismatch_text), G(K::SETTINGS_HINT)),
    entry(348, K::ConfigurationError, K::configuration_error_code, K::configuration_3, C(K::configuration_error_text), G(K::SETTINGS_HINT)),
    entry(350, K::ListenerError, K::listener_code, K::transport, C(K::listener_text), G(K::SETTINGS_HINT)),
    entry(351, K::StateAccessError, K::state_access_entry),
    entry(352, K::SessionCloseError, K::session_close_entry),
    entry(353, K::ChannelSendError, K::channel_send_entry),
    entry(354, K::ChannelRequestError, K::channel_request_entry),
    entry(355, K::ChannelWatchError, K::channel_watch_entry),
    entry(356, K::TransportError, K::transport_entry),
    entry(358, K::DuplicateKeyError, K::duplicate_key_code, K::service, C(K::duplicate_key_text), G(K::RETRY_HINT)),
    entry(359, K::OperationFailedError, K::operation_failed_entry),
    entry(360, K::OperationTimeoutError, K::operation_timeout_entry),
    entry(361, K::CallbackFailedError, K::callback_failed_entry),
    entry(362, K::SourceUnavailableError, K::source_unavailable_entry),
    entry(363, K::LookupFailedError, K::lookup_failed_entry),
    entry(364, K::LookupRefusedError, K::lookup_refused_entry),
    entry(365, K::SourceConfigError, K::source_config_entry),
    entry(366, K::ExchangeError, K::exchange_entry),
    entry(367, K::ExchangeTimeoutError, K::exchange_timeout_entry),
    entry(368, K::ExchangeCancelledError, K::exchange_cancelled_entry),
    entry(369, K::ExchangeLimitError, K::exchange_limit_entry),
    entry(370, K::InvalidAmountError, K::invalid_amount_entry),
    entry(371, K::InvalidKindError, K::invalid_kind_entry),
    entry(372, K::BatchRefusedError, K::batch_refused_entry),
    entry(373, K::BatchFailedError, K::batch_failed_entry),
    entry(374, K::ServiceError, K::service_error_code, K::service_2, C(K::service_error_text), G(K::RETRY_HINT),
          C(K::service_error_join), G(K::SETTINGS_HINT), C(K::service_error_end)),
    entry(376, K::NotInitializedError, K::not_initialized_entry),
    entry(377, K::InitializationError, K::initialization_entry),
    entry(378, K::InitializationSkippedError, K::initialization_skipped_entry),
    entry(379, K::SessionStartError, K::session_start_entry),
    entry(380, K::BridgeAttachError, K::bridge_attach_entry),
    entry(381, K::MetricsStartError, K::metrics_start_entry),
    entry(382, K::TracerInstallError, K::tracer_install_entry),
    entry(383, K::InitializationAborted, K::initialization_aborted_entry),
    entry(384, K::RuntimeCheckError, K::runtime_check_entry),
    entry(385, K::ListenerStartError, K::listener_start_entry),
    entry(386, K::PoolError, K::pool_entry),
    entry(387, K::PoolReleaseError, K::pool_release_entry),
    entry(388, K::LifecycleError, K::lifecycle_entry),
    entry(390, K::ServiceCallError, K::service_call_entry),
    entry(391, K::ServiceAnswerError, K::service_answer_entry),
    entry(392, K::ServiceSetupError, K::service_setup_entry),
    entry(393, K::ServiceRequestError, K::service_request_entry),
    entry(394, K::ClientCallError, K::client_call_entry),
    entry(395, K::EmptyAnswerError, K::empty_answer_entry),
    entry(396, K::ClientSetupError, K::client_setup_entry),
    entry(397, K::ClientRequestError, K::client_request_entry),
    entry(398, K::RegistryError, K::registry_entry),
    entry(399, K::RecordError, K::record_entry),
    entry(400, K::DelegateSetupError, K::delegate_setup_entry),
    entry(401, K::DelegateCloseError, K::delegate_close_entry),
    entry(402, K::ServeLoopError, K::serve_loop_entry),
    entry(403, K::DelegateCallError, K::delegate_call_entry),
    entry(404, K::DelegateQueryError, K::delegate_query_entry),
    entry(405, K::DelegateReplaceError, K::delegate_replace_entry),
    entry(406, K::StatusReadError, K::status_read_entry),
    entry(407, K::OptionReadError, K::option_read_entry),
    entry(408, K::BatchLimitError, K::batch_limit_entry),
    entry(409, K::SessionShutdownError, K::session_shutdown_entry),
    entry(410, K::WrapperError, K::wrapper_entry),
    entry(411, K::SealError, K::seal_entry),
    entry(412, K::RegistrationConflictError, K::registration_conflict_entry),
    entry(413, K::SettingsMergeError, K::settings_merge_entry),
    entry(414, K::PluginInstallError, K::plugin_install_entry),
    entry(415, K::OperationError, K::operation_entry),
    entry(417, K::TokenError, K::token_code, K::security, C(K::token_text), G(K::SETTINGS_HINT)),
    entry(418, K::SignatureError, K::signature_code, K::security_2, C(K::signature_text), G(K::SETTINGS_HINT)),
    entry(419, K::PermissionDeniedError, K::permission_code, K::security_3, C(K::permission_text), G(K::SETTINGS_HINT)),
    entry(422, K::SecurityError, K::security_error_code, K::security_4, C(K::security_error_text), G(K::SETTINGS_HINT)),
    entry(426, K::UnexpectedError, K::unexpected_code, K::internal, C(K::unexpected_text), G(K::RETRY_HINT)),
};

// class PackageError(Exception): its body, in a frame of its own, stores
// the two methods; both close over the class cell.
int package_error_class(Frame& f) {
    f.line(58);
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::PackageError), k(K::exception_bases), nullptr));
    Ref cell = TRY(new_cell());
    CHECK(cls.standard_keys(k(K::PackageError)));
    CHECK(class_body(f, cls, codes::package_error, {cell.get()}, [&](Frame& f) -> int {
        f.line(64);
        Ref closure = TRY(tuple_of(cell.get()));
        Ref init = TRY(make_function(f, codes::package_error_init,
                                     {.defaults = k(K::init_defaults), .annotations = k(K::init_annotations),
                                      .closure = closure}));
        CHECK(PyObject_SetItem(cls.namespace_(), k(K::init), init));
        f.line(75);
        closure = TRY(tuple_of(cell.get()));
        Ref str = TRY(make_function(f, codes::package_error_str,
                                    {.annotations = k(K::str_annotations), .closure = closure}));
        CHECK(PyObject_SetItem(cls.namespace_(), k(K::str_method), str));
        CHECK(cls.store_classcell(cell));
        return 0;
    }));
    Ref created = TRY(cls.create(cell));
    CHECK(store_global(f, K::PackageError, PyCell_GET(cell.get())));
    return 0;
}

// class GroveError(Exception) and the family under it.
int class_family(Frame& f) {
    f.line(79);
    CHECK(define(f, K::GroveError, make_class(f, k(K::GroveError), k(K::exception_bases))));
    for (const FamilyClass& c : family) {
        f.line(c.line);  // class <name>(<base>): pass
        Ref base = TRY(load_global(f, c.base));
        Ref bases = TRY(tuple_of(base.get()));
        CHECK(define(f, c.name, make_class(f, k(c.name), bases)));
    }
    return 0;
}

// ERROR_TABLE = {MissingSettingError: (...), ...}
int build_error_table(Frame& f) {
    Ref table = TRY(Ref::steal(_PyDict_NewPresized(std::size(error_table))));
    for (const TableEntry& e : error_table) {
        f.line(e.line);  // <key>: <value>,
        Ref key = TRY(load_global(f, e.key));
        Ref value;
        if (e.value >= 0) {
            value = Ref::borrow(k(e.value));
        } else {
            Ref pieces[5];
            for (int i = 0; i < e.pieces; ++i)  // no periodic check: the entry's text pieces
                pieces[i] = e.text[i].is_global ? TRY(load_global(f, e.text[i].index)) : Ref::borrow(k(e.text[i].index));
            Ref list = TRY(Ref::steal(PyTuple_New(e.pieces)));
            // no periodic check: the entry's text pieces
            for (int i = 0; i < e.pieces; ++i) PyTuple_SET_ITEM(list.get(), i, pieces[i].release());
            Ref text = TRY(Ref::steal(PyUnicode_Join(k(K::empty), list)));
            value = TRY(tuple_of(k(e.code), k(e.category), text.get()));
        }
        CHECK(PyObject_SetItem(table, key, value));
    }
    CHECK(store_global(f, K::ERROR_TABLE, table));
    return 0;
}

// The optional imports that extend ERROR_TABLE (lines 429 to 446), each
// group in `try: ... except Exception: pass`.
int optional_entries(Frame& f) {
    CHECK(try_except(f, [&]() -> int {
        f.line(430);  // import json.decoder
        Ref json = TRY(import_name(f, k(K::json_decoder_module), Py_None, shared(S::zero)));
        CHECK(store_global(f, K::json, json));
        f.line(431);  // dict.update(ERROR_TABLE, {json.decoder.JSONDecodeError: ...})
        Ref table = TRY(load_global(f, K::ERROR_TABLE));
        f.line(432);
        Ref module = TRY(load_global(f, K::json));
        Ref decoder = TRY(getattr(module, K::decoder));
        Ref key = TRY(getattr(decoder, K::JSONDecodeError));
        Ref added = TRY(Ref::steal(PyDict_New()));
        CHECK(PyDict_SetItem(added, key, k(K::json_decode_entry)));
        f.line(431);
        if (!PyDict_Check(table.get())) {
            PyErr_Format(PyExc_TypeError, "descriptor 'update' for 'dict' objects doesn't apply to a '%.100s' object",
                         Py_TYPE(table.get())->tp_name);
            return f.fail();
        }
        CHECK(PyDict_Update(table, added));
        return 0;
    }, PyExc_Exception, pass));
    CHECK(try_except(f, [&]() -> int {
        f.line(438);  // import ssl
        Ref ssl = TRY(import_name(f, k(K::ssl), Py_None, shared(S::zero)));
        CHECK(store_global(f, K::ssl, ssl));
        return 0;
    }, PyExc_Exception, pass));
    CHECK(try_except(f, [&]() -> int {
        f.line(443);  // import http
        Ref http = TRY(import_name(f, k(K::http), Py_None, shared(S::zero)));
        CHECK(store_global(f, K::http, http));
        f.line(444);  // import http.client
        http = TRY(import_name(f, k(K::http_client_module), Py_None, shared(S::zero)));
        CHECK(store_global(f, K::http, http));
        f.line(445);  // ERROR_TABLE.update({http.client.HTTPException: ...})
        Ref table = TRY(load_global(f, K::ERROR_TABLE));
        Ref update = TRY(getattr(table, K::update));
        f.line(446);
        Ref module = TRY(load_global(f, K::http));
        Ref client = TRY(getattr(module, K::client));
        Ref key = TRY(getattr(client, K::HTTPException));
        Ref added = TRY(Ref::steal(PyDict_New()));
        CHECK(PyDict_SetItem(added, key, k(K::http_entry)));
        f.line(445);
        Ref done = TRY(call(update, added.get()));
        return 0;
    }, PyExc_Exception, pass));
    return 0;
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(56);  // from typing import Any, Tuple
    CHECK(bind_names(f, hard_import("typing"), {K::Any, K::Tuple}));

    CHECK(package_error_class(f));
    CHECK(class_family(f));

    CHECK(store_global(f, K::SETTINGS_HINT, k(K::settings_hint_text)));
    CHECK(store_global(f, K::RETRY_HINT, k(K::retry_hint_text)));
    CHECK(build_error_table(f));
    CHECK(optional_entries(f));

    f.line(452);  // ERROR_TABLE.update({GroveError: (...)})
    Ref table = TRY(load_global(f, K::ERROR_TABLE));
    Ref update = TRY(getattr(table, K::update));
    f.line(454);
    Ref root = TRY(load_global(f, K::GroveError));
    Ref added = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(added, root, k(K::root_entry)));
    f.line(452);
    Ref done = TRY(call(update, added.get()));

    f.line(457);  // ERROR_CLASSES = tuple(ERROR_TABLE.keys())
    table = TRY(load_global(f, K::ERROR_TABLE));
    Ref keys = TRY(call_method(table, K::keys));
    Ref classes = TRY(Ref::steal(PySequence_Tuple(keys)));
    CHECK(store_global(f, K::ERROR_CLASSES, classes));
    f.leave();

    return define(f, K::classify_error, codes::classify_error, {.annotations = k(K::classify_annotations)});
}

}  // namespace ulmo

// Module katsura: the module body and the class statement of SessionClient.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace katsura {

using namespace grove;

namespace {

// The class body: six defs, the first two closing over the class cell.
int class_body(Frame& f, PyObject* ns, PyObject* cell) {
    // @handle_errors(error_factory=<error>, message=<text>)
    auto policy = [](int error, int message) {
        return ClassDecorator::call(K::handle_errors, K::policy_keywords, error, k(message));
    };
    const ClassDecorator classmethod = ClassDecorator::namespace_or_builtin(K::classmethod);

    // def __init__(self, settings: Optional[dict] = None) -> None:
    CHECK(class_function(f, ns, K::init, 11, 12, policy(K::ClientCallError, K::init_message), codes::init,
                         {.defaults = k(K::none_default), .annotations = k(K::init_annotations)}, cell));
    // def close(self):
    CHECK(class_function(f, ns, K::close, 56, 57, policy(K::ClientRequestError, K::close_message), codes::close,
                         {}, cell));
    // def connect(cls, login, **options):
    CHECK(class_function(f, ns, K::connect, 61, 62, classmethod, codes::connect));
    // def connect_secure(cls, login, credential=None, **options):
    CHECK(class_function(f, ns, K::connect_secure, 69, 70, classmethod, codes::connect_secure,
                         {.defaults = k(K::none_default)}));
    // def read_pair(self, first, second=None):
    CHECK(class_function(f, ns, K::read_pair, 81, 82, policy(K::ClientSetupError, K::read_pair_message),
                         codes::read_pair, {.defaults = k(K::read_pair_defaults)}));
    // def read_status(self, values):
    CHECK(class_function(f, ns, K::read_status, 100, 101, policy(K::EmptyAnswerError, K::read_status_message),
                         codes::read_status));
    return 0;
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(3);  // import hostlib
    CHECK(define(f, K::hostlib, import_name(f, k(K::hostlib_module), Py_None, shared(S::zero))));
    f.line(4);  // from .host import make_service_config
    CHECK(import_names(f, k(K::host_config), k(K::config_names), k(K::relative), {K::make_service_config}));
    f.line(5);  // from .host import ServiceClient
    CHECK(import_names(f, k(K::host_client), k(K::client_names), shared(S::one), {K::ServiceClient}));
    f.line(6);  // from .viburnum import handle_errors, report_error
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::relative_2), {K::handle_errors, K::report_error}));
    f.line(7);  // from .ulmo import ClientCallError, EmptyAnswerError, ClientSetupError, ClientRequestError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::relative_2),
                       {K::ClientCallError, K::EmptyAnswerError, K::ClientSetupError, K::ClientRequestError}));

    f.line(10);  // class SessionClient(hostlib.ServiceBase):
    Ref host = TRY(load_global(f, K::hostlib));
    Ref base = TRY(getattr(host, K::ServiceBase));
    Ref bases = TRY(tuple_of(base.get()));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::SessionClient), bases, nullptr));
    Ref cell = TRY(new_cell());
    CHECK(cls.standard_keys(k(K::SessionClient)));
    PyObject* ns = cls.namespace_();
    Ref slots[1] = {cell.copy()};
    CHECK(run_in_frame(f, codes::session_client, slots, [&](Frame& f) { return class_body(f, ns, cell); }, ns));
    CHECK(define(f, K::SessionClient, cls.create(cell)));
    f.leave();
    return 0;
}

}  // namespace katsura

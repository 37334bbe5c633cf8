// Module larch: the module body and the class statement of ServiceAdapter.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace larch {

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
    CHECK(class_function(f, ns, K::init, 10, 11, policy(K::ServiceCallError, K::init_message), codes::init,
                         {.defaults = k(K::none_default), .annotations = k(K::init_annotations)}, cell));
    // def close(self):
    CHECK(class_function(f, ns, K::close, 50, 51, policy(K::ServiceRequestError, K::close_message), codes::close,
                         {}, cell));
    // def connect(cls, login, **options):
    CHECK(class_function(f, ns, K::connect, 55, 56, classmethod, codes::connect));
    // def connect_secure(cls, login, credential=None, **options):
    CHECK(class_function(f, ns, K::connect_secure, 63, 64, classmethod, codes::connect_secure,
                         {.defaults = k(K::none_default)}));
    // def query_pair(self, first, second=None):
    CHECK(class_function(f, ns, K::query_pair, 74, 75, policy(K::ServiceSetupError, K::query_pair_message),
                         codes::query_pair, {.defaults = k(K::query_pair_defaults)}));
    // def query_usage(self, values):
    CHECK(class_function(f, ns, K::query_usage, 90, 91, policy(K::ServiceAnswerError, K::query_usage_message),
                         codes::query_usage));
    return 0;
}

}  // namespace

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(3);  // from hostlib import ServiceBase
    CHECK(import_names(f, k(K::hostlib), k(K::hostlib_names), shared(S::zero), {K::ServiceBase}));
    f.line(4);  // from .host import make_service_config
    CHECK(import_names(f, k(K::host_config), k(K::config_names), k(K::relative), {K::make_service_config}));
    f.line(5);  // from .host import ServiceClient
    CHECK(import_names(f, k(K::host_client), k(K::client_names), shared(S::one), {K::ServiceClient}));
    f.line(6);  // from .viburnum import handle_errors, report_error
    CHECK(import_names(f, k(K::viburnum), k(K::viburnum_names), k(K::relative_2), {K::handle_errors, K::report_error}));
    f.line(7);  // from .ulmo import ServiceCallError, ServiceAnswerError, ServiceSetupError, ServiceRequestError
    CHECK(import_names(f, k(K::ulmo), k(K::ulmo_names), k(K::relative_2),
                       {K::ServiceCallError, K::ServiceAnswerError, K::ServiceSetupError, K::ServiceRequestError}));

    f.line(9);  // class ServiceAdapter(ServiceBase):
    Ref base = TRY(load_global(f, K::ServiceBase));
    Ref bases = TRY(tuple_of(base.get()));
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::ServiceAdapter), bases, nullptr));
    Ref cell = TRY(new_cell());
    CHECK(cls.standard_keys(k(K::ServiceAdapter)));
    PyObject* ns = cls.namespace_();
    Ref slots[1] = {cell.copy()};
    CHECK(run_in_frame(f, codes::service_adapter, slots, [&](Frame& f) { return class_body(f, ns, cell); }, ns));
    CHECK(define(f, K::ServiceAdapter, cls.create(cell)));
    f.leave();
    return 0;
}

}  // namespace larch

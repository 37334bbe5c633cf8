// RequestClient's set-up, its call-once start and the send of a request.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace maple {

using namespace grove;

// def __init__(self, service: Any, account: str, settings: dict = {}) -> None:
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    Ref& account = f[slot::account];
    Ref& settings = f[slot::settings];
    f.line(8);  // self.service = service
    CHECK(setattr(self, K::service, f[slot::service]));
    f.line(9);  // self.name = account
    CHECK(setattr(self, K::name, account));
    f.line(10);  // self.account = account
    CHECK(setattr(self, K::account, account));
    f.line(11);  // self.service.register(account)
    Ref register_method = TRY(getattr_chain(self, {K::service, K::register_method}));
    Ref done = TRY(call(register_method, account.get()));
    f.line(13);  // self.limit = settings.get("limit") or settings.get("max_items")
    {
        Ref limit = TRY(call_method(settings, K::get, k(K::limit_key)));
        if (!TRUTH(PyObject_IsTrue(limit))) limit = TRY(call_method(settings, K::get, k(K::max_items_key)));
        CHECK(setattr(self, K::limit, limit));
    }
    f.line(14);  // if self.limit is not None:
    Ref limit = TRY(getattr(self, K::limit));
    if (limit.get() != Py_None) {
        f.line(15);  // self.limit = int(self.limit)
        limit = TRY(getattr(self, K::limit));
        Ref number = TRY(Ref::steal(PyNumber_Long(limit)));
        CHECK(setattr(self, K::limit, number));
    }
    f.line(17);  // self.region = settings.get("region", settings.get("default_region"))
    {
        MethodRef get;
        CHECK(get.load(settings, K::get));
        Ref fallback = TRY(call_method(settings, K::get, k(K::default_region_key)));
        Ref region = TRY(get(k(K::region_key), fallback.get()));
        CHECK(setattr(self, K::region, region));
    }
    // self.zone, self.tier, self.format = settings.get("zone", "any"), ... (one line each)
    const struct {
        int line, attribute, lookup;
    } pairs[] = {{18, K::zone, K::zone_lookup}, {19, K::tier, K::tier_lookup}, {20, K::format, K::format_lookup}};
    for (const auto& pair : pairs) {
        f.line(pair.line);
        Ref value = TRY(call_method_tuple(settings, K::get, k(pair.lookup)));
        CHECK(setattr(self, pair.attribute, value));
    }
    f.line(22);  // self.min_value = settings.get("minimum")
    Ref value = TRY(call_method(settings, K::get, k(K::minimum)));
    CHECK(setattr(self, K::min_value, value));
    f.line(23);  // self.max_value = settings.get("maximum")
    value = TRY(call_method(settings, K::get, k(K::maximum)));
    CHECK(setattr(self, K::max_value, value));
    f.line(25);  // self.sent = 0
    CHECK(setattr(self, K::sent, shared(S::zero)));
    f.line(26);  // self.started = False
    CHECK(setattr(self, K::started, Py_False));
    f.line(29);  // self.settings = settings
    CHECK(setattr(self, K::settings, settings));
    f.line(30);  // self.label = str(account)
    Ref label = TRY(str(account));
    CHECK(setattr(self, K::label, label));
    Py_RETURN_NONE;
}

// def ensure_started(self):
PyObject* ensure_started(Frame& f) {
    namespace slot = slots::ensure_started;
    Ref& self = f[slot::self];
    f.line(33);  // if self.started: return
    Ref started = TRY(getattr(self, K::started));
    if (TRUTH(PyObject_IsTrue(started))) Py_RETURN_NONE;
    f.line(35);  // self.service.start(mode="batch", verbose=False)
    Ref start = TRY(getattr_chain(self, {K::service, K::start}));
    PyObject* values = k(K::start_values);
    Ref done = TRY(call_kw(start, K::start_keywords, PyTuple_GET_ITEM(values, 0), PyTuple_GET_ITEM(values, 1)));
    f.line(36);  // self.started = True
    CHECK(setattr(self, K::started, Py_True));
    Py_RETURN_NONE;
}

// def send_request(self, request: dict) -> Any:
PyObject* send_request(Frame& f) {
    namespace slot = slots::send_request;
    Ref& self = f[slot::self];
    f.line(41);  // request["account"] = self.account
    Ref account = TRY(getattr(self, K::account));
    CHECK(PyObject_SetItem(f[slot::request], k(K::account), account));
    f.line(42);  // return self.service.send(request)
    Ref service = TRY(getattr(self, K::service));
    return TRY(call_method(service, K::send, f[slot::request].get())).release();
}

}  // namespace maple

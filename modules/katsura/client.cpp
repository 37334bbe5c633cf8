// SessionClient's set-up, close and the two class-method constructors.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace katsura {

using namespace grove;

// def __init__(self, settings: Optional[dict] = None) -> None:
PyObject* init(Frame& f) {
    namespace slot = slots::init;
    Ref& self = f[slot::self];
    Ref& settings = f[slot::settings];
    Ref& count = f[slot::count];
    f.line(13);  // super().__init__()
    Ref done = TRY(call_super(f, f[slot::dunder_class], K::class_cell_name, self, K::init));
    // if settings is None: settings = {}
    // A step with no line of its own: only a failed allocation can stop it,
    // reported at line 13, the line the frame still holds.
    if (settings.get() == Py_None) settings = TRY(Ref::steal(PyDict_New()));

    f.line(18);  // self.endpoint = settings.get("endpoint")
    Ref endpoint = TRY(call_method_tuple(settings, K::get, k(K::endpoint_key)));
    CHECK(setattr(self, K::endpoint, endpoint));
    f.line(19);  // self.region = settings.get("region")
    Ref region = TRY(call_method_tuple(settings, K::get, k(K::region_key)));
    CHECK(setattr(self, K::region, region));
    f.line(20);  // self.name = settings.get("name", settings.get("service"))
    {
        Ref get = TRY(getattr(settings, K::get));
        Ref service = TRY(call_method_tuple(settings, K::get, k(K::service_key)));
        Ref name = TRY(call(get, k(K::name_key), service.get()));
        CHECK(setattr(self, K::name, name));
    }
    f.line(21);  // self.timeout = settings.get("timeout")
    Ref timeout = TRY(call_method_tuple(settings, K::get, k(K::timeout_key)));
    CHECK(setattr(self, K::timeout, timeout));
    f.line(22);  // self.retries = settings.get("retries")
    Ref retries = TRY(call_method_tuple(settings, K::get, k(K::retries_key)));
    CHECK(setattr(self, K::retries, retries));

    {
        // self.service = ServiceClient(make_service_config(kind="hostlib", endpoint=self.endpoint,
        //     region=self.region, retries=self.retries, name=self.name), self.name, settings)
        f.line(25);
        Ref client = TRY(load_global(f, K::ServiceClient));
        Ref make_config = TRY(load_global(f, K::make_service_config));
        f.line(27);
        Ref endpoint = TRY(getattr(self, K::endpoint));
        f.line(28);
        Ref region = TRY(getattr(self, K::region));
        f.line(29);
        Ref retries = TRY(getattr(self, K::retries));
        f.line(30);
        Ref name = TRY(getattr(self, K::name));
        f.line(25);
        Ref config = TRY(call_kw(make_config, K::config_keywords, k(K::hostlib), endpoint.get(), region.get(),
                                 retries.get(), name.get()));
        f.line(31);
        name = TRY(getattr(self, K::name));
        f.line(25);
        Ref service = TRY(call(client, config.get(), name.get(), settings.get()));
        CHECK(setattr(self, K::service, service));
    }
    f.line(33);  // count = self.service.capacity
    count = TRY(getattr_chain(self, {K::service, K::capacity}));
    f.line(34);  // if not count:
    if (!TRUTH(PyObject_IsTrue(count))) {
        f.line(35);  // raise ValueError("The service offers no capacity.")
        Ref error = TRY(call(PyExc_ValueError, k(K::no_capacity)));
        raise(error);
        return f.fail();
    }
    f.line(37);  // self.slot_names = [str(index) for index in range(0, count, 1)]
    Ref names = TRY(range_strings(f, count));
    CHECK(setattr(self, K::slot_names, names));
    f.line(38);  // self.free_slots = self.slot_names.copy()
    names = TRY(getattr(self, K::slot_names));
    Ref free = TRY(call_method(names, K::copy));
    CHECK(setattr(self, K::free_slots, free));
    f.line(39);  // self.label = str(self.name)
    Ref name = TRY(getattr(self, K::name));
    Ref label = TRY(str(name));
    CHECK(setattr(self, K::label, label));

    f.line(40);
    CHECK(try_except(f, [&]() -> int {
        f.line(41);  // if self.service.secure:
        Ref secure = TRY(getattr_chain(self, {K::service, K::secure}));
        if (TRUTH(PyObject_IsTrue(secure))) {
            // answer = self.service.open_secure(self.label, "hostlib", self.service.account,
            //                                   capacity=count, channel=self.service.channel)
            f.line(42);
            Ref open = TRY(getattr_chain(self, {K::service, K::open_secure}));
            Ref label = TRY(getattr(self, K::label));
            Ref account = TRY(getattr_chain(self, {K::service, K::account}));
            f.line(43);
            Ref channel = TRY(getattr_chain(self, {K::service, K::channel}));
            f.line(42);
            f[slot::answer] = TRY(call_kw(open, K::secure_keywords, label.get(), k(K::hostlib), account.get(),
                                          count.get(), channel.get()));
        } else {
            // answer = self.service.open_plain(self.label, "hostlib", self.service.account,
            //                                  client_id=self.service.client_id, channel=self.service.channel)
            f.line(45);
            Ref open = TRY(getattr_chain(self, {K::service, K::open_plain}));
            Ref label = TRY(getattr(self, K::label));
            Ref account = TRY(getattr_chain(self, {K::service, K::account}));
            Ref client_id = TRY(getattr_chain(self, {K::service, K::client_id}));
            f.line(46);
            Ref channel = TRY(getattr_chain(self, {K::service, K::channel}));
            f.line(45);
            f[slot::answer] = TRY(call_kw(open, K::plain_keywords, label.get(), k(K::hostlib), account.get(),
                                          client_id.get(), channel.get()));
        }
        f.line(47);  // self.label, self.limits, self.profile = answer
        Ref values[3];
        CHECK(unpack(f[slot::answer], values, 3));
        CHECK(setattr(self, K::label, values[0]));
        CHECK(setattr(self, K::limits, values[1]));
        CHECK(setattr(self, K::profile, values[2]));
        f.line(48);  // self.limits_version = self.limits.version
        Ref version = TRY(getattr_chain(self, {K::limits, K::version}));
        CHECK(setattr(self, K::limits_version, version));
        f.line(49);  // self.profile_version = self.profile.version
        version = TRY(getattr_chain(self, {K::profile, K::version}));
        CHECK(setattr(self, K::profile_version, version));
        return 0;
    }, PyExc_Exception, [&](Handler&) -> int {
        f.line(51);  // raise Exception("The service did not open a session.")
        Ref error = TRY(call(PyExc_Exception, k(K::no_session)));
        raise(error);
        return f.fail();
    }));
    f.line(53);  // self.stale = False
    CHECK(setattr(self, K::stale, Py_False));
    Py_RETURN_NONE;
}

// def close(self):
PyObject* close(Frame& f) {
    namespace slot = slots::close;
    f.line(58);  // self.service.close()
    Ref service = TRY(getattr(f[slot::self], K::service));
    Ref done = TRY(call_method(service, K::close));
    f.line(59);  // super().close()
    done = TRY(call_super(f, f[slot::dunder_class], K::class_cell_name, f[slot::self], K::close));
    Py_RETURN_NONE;
}

// def connect(cls, login, **options):
PyObject* connect(Frame& f) {
    namespace slot = slots::connect;
    Ref& settings = f[slot::settings];
    // settings = dict(options); if login is not None: settings["account"] = login
    // settings["secure"] = False
    settings = TRY(Ref::steal(PyDict_Copy(f[slot::options])));
    if (f[slot::login].get() != Py_None) CHECK(PyDict_SetItem(settings, k(K::account), f[slot::login]));
    CHECK(PyDict_SetItem(settings, k(K::secure), Py_False));
    f.line(67);  // return cls(settings)
    return TRY(call(f[slot::cls], settings.get())).release();
}

// def connect_secure(cls, login, credential=None, **options):
PyObject* connect_secure(Frame& f) {
    namespace slot = slots::connect_secure;
    Ref& settings = f[slot::settings];
    // settings = dict(options); settings["account"] = login; settings["secure"] = True
    // if credential is not None: settings["token"] = credential
    settings = TRY(Ref::steal(PyDict_Copy(f[slot::options])));
    CHECK(PyDict_SetItem(settings, k(K::account), f[slot::login]));
    CHECK(PyDict_SetItem(settings, k(K::secure), Py_True));
    if (f[slot::credential].get() != Py_None) CHECK(PyDict_SetItem(settings, k(K::token), f[slot::credential]));
    f.line(78);  // return cls(settings)
    return TRY(call(f[slot::cls], settings.get())).release();
}

}  // namespace katsura

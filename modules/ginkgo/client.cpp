// ServingClient: the constructor with its set-up coroutine, the methods
// that forward to the first delegate, and the progress report.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace ginkgo {

using namespace grove;

namespace {

// The instance that a method's cell holds.
Ref instance(PyObject* cell, CellKind kind) { return load_cell(cell, K::self, kind); }

// {name: {field: record[field], ...} for name, record in answer.items()}:
// the items() call runs with the frame at `items_line`; every other step
// reports `line`.
Ref records(Frame& f, PyObject* answer, std::initializer_list<int> fields, int line, int items_line) {
    f.line(line);
    Ref items_method = TRY(getattr(answer, K::items));
    f.line(items_line);
    Ref items = call(items_method);
    f.line(line);
    if (!items) return f.fail();
    ItemsIterator it;
    CHECK(it.start(items));
    Ref result = TRY(Ref::steal(PyDict_New()));
    for (;;) {
        Ref name, record;
        if (!TRUTH(it.next(name, record))) break;
        Ref fresh = TRY(Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(fields.size()))));
        for (int field : fields) {
            Ref value = TRY(Ref::steal(PyObject_GetItem(record, k(field))));
            CHECK(PyDict_SetItem(fresh, k(field), value));
        }
        CHECK(PyDict_SetItem(result, name, fresh));
        CHECK(f.tick());
    }
    return result;
}

// normalize(self.delegate.<attribute>)
Ref normalized(Frame& f, PyObject* self, int attribute) {
    Ref normalize = TRY(load_global(f, K::normalize));
    Ref delegate = TRY(getattr(self, K::delegate));
    Ref value = TRY(getattr(delegate, attribute));
    return call(normalize, value.get());
}

// The constructor's values and the attributes they go to.
struct Stored {
    int line;
    int attribute;
    int slot;
};

}  // namespace

// def __init__(self, account, server, channel, topic, mode, *, config=None):
PyObject* client_init(Frame& f) {
    namespace slot = slots::client_init;
    // self is shared with the set-up coroutine.
    f[slot::self] = TRY(new_cell(f[slot::self]));
    Ref self = TRY(instance(f[slot::self], CellKind::own));
    const Stored values[] = {{42, K::account, slot::account},
                             {43, K::server, slot::server},
                             {44, K::channel, slot::channel},
                             {45, K::topic, slot::topic},
                             {46, K::mode, slot::mode}};
    for (const Stored& v : values) {
        f.line(v.line);  // self.<attribute> = <parameter>
        CHECK(setattr(self, v.attribute, f[v.slot]));
    }
    f.line(48);  // self.session_id = None
    CHECK(setattr(self, K::session_id, Py_None));
    f.line(49);  // self.node_id = None
    CHECK(setattr(self, K::node_id, Py_None));
    {
        f.line(50);  // self.delegate = Delegate()
        Ref factory = TRY(load_global(f, K::Delegate));
        Ref delegate = TRY(call(factory));
        CHECK(setattr(self, K::delegate, delegate));
    }
    f.line(51);  // self.received = 0
    CHECK(setattr(self, K::received, shared(S::zero)));
    f.line(52);  // self.growth = 2
    CHECK(setattr(self, K::growth, k(K::initial_growth)));
    f.line(53);  // self.threshold = 1
    CHECK(setattr(self, K::threshold, shared(S::one)));
    f.line(54);  // self.limit = 1000
    CHECK(setattr(self, K::limit, k(K::initial_limit)));

    f.line(57);  // async def setup(): ...
    Ref closure = TRY(tuple_of(f[slot::self].get()));
    f[slot::setup] =
        TRY(make_function(f, codes::setup, {.annotations = k(K::setup_annotations), .closure = closure}));

    {
        f.line(73);  // self.peer = make_peer(name="grove", setup=setup, config=config or DEFAULT_CONFIG,
                     //                       loop=asyncio.get_event_loop())
        Ref make_peer = TRY(load_global(f, K::make_peer));
        f.line(76);
        Ref config = TRUTH(PyObject_IsTrue(f[slot::config])) ? f[slot::config].copy()
                                                              : TRY(load_global(f, K::DEFAULT_CONFIG));
        f.line(77);
        Ref asyncio = TRY(load_global(f, K::asyncio));
        Ref loop = TRY(call_method(asyncio, K::get_event_loop));
        f.line(73);
        Ref peer = TRY(call_kw(make_peer, K::peer_keywords, k(K::client_name), f[slot::setup].get(), config.get(),
                               loop.get()));
        CHECK(setattr(self, K::peer, peer));
    }
    {
        f.line(79);  // self.peer_address = self.peer.address
        Ref peer = TRY(getattr(self, K::peer));
        Ref address = TRY(getattr(peer, K::address));
        CHECK(setattr(self, K::peer_address, address));
    }
    f.line(80);  // self._shut_down = False
    CHECK(setattr(self, K::shut_down, Py_False));
    Py_RETURN_NONE;
}

// async def setup():
Body setup(Frame& f) {
    namespace slot = slots::setup;
    Ref& login = f[slot::login];
    {
        f.line(58);  // login = open_login(self.server)
        Ref open_login = CO_TRY(load_global(f, K::open_login));
        Ref self = CO_TRY(instance(f[slot::self], CellKind::free));
        Ref server = CO_TRY(getattr(self, K::server));
        login = CO_TRY(call(open_login, server.get()));
    }
    f.line(59);  // await login.login(self.account, **{"retries": 3})
    Ref awaitable = CO_TRY([&]() -> Ref {
        Ref method = TRY(getattr(login, K::login));
        Ref self = TRY(instance(f[slot::self], CellKind::free));
        Ref account = TRY(getattr(self, K::account));
        Ref args = TRY(tuple_of(account.get()));
        Ref options = TRY(Ref::steal(PyDict_Copy(k(K::login_options))));
        return call_ex(method, args, options);
    }());
    Ref done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    done.reset();

    f.line(60);  // await login.subscribe(name="grove", fields={...}, keys=["session_id", "node_id"])
    awaitable = CO_TRY([&]() -> Ref {
        Ref method = TRY(getattr(login, K::subscribe));
        Ref self = TRY(instance(f[slot::self], CellKind::free));
        Ref fields = TRY(Ref::steal(_PyDict_NewPresized(3)));
        const int lines[][2] = {{63, K::channel}, {64, K::topic}, {65, K::mode}};
        for (const auto& [line, name] : lines) {
            f.line(line);  // "<name>": self.<name>,
            Ref value = TRY(getattr(self, name));
            CHECK(PyDict_SetItem(fields, k(name), value));
        }
        Ref keys = TRY(Ref::steal(PyList_New(2)));
        PyList_SET_ITEM(keys.get(), 0, Py_NewRef(k(K::session_id)));
        PyList_SET_ITEM(keys.get(), 1, Py_NewRef(k(K::node_id)));
        f.line(60);
        return call_kw(method, K::subscribe_keywords, k(K::client_name), fields.get(), keys.get());
    }());
    done = co_await await_(f, std::move(awaitable));
    if (!done) co_return f.fail();
    done.reset();

    for (auto [line, name] : {std::pair{69, K::session_id}, std::pair{70, K::node_id}}) {
        f.line(line);  // self.<name> = str(login.state["<name>"])
        Ref state = CO_TRY(getattr(login, K::state));
        Ref item = CO_TRY(Ref::steal(PyObject_GetItem(state, k(name))));
        Ref text = CO_TRY(str(item));
        Ref self = CO_TRY(instance(f[slot::self], CellKind::free));
        CO_CHECK(setattr(self, name, text));
    }
    co_return login.copy();
}

// def report_progress(self, message):
PyObject* report_progress(Frame& f) {
    namespace slot = slots::report_progress;
    Ref& self = f[slot::self];
    Ref& message = f[slot::message];
    {
        f.line(102);  // if self.received < self.threshold:
        Ref received = TRY(getattr(self, K::received));
        Ref threshold = TRY(getattr(self, K::threshold));
        if (TRUTH(compare(received, threshold, Py_LT))) {
            f.line(103);  // return
            Py_RETURN_NONE;
        }
    }
    {
        f.line(104);  // self.threshold *= self.growth
        Ref threshold = TRY(getattr(self, K::threshold));
        Ref growth = TRY(getattr(self, K::growth));
        Ref grown = TRY(Ref::steal(PyNumber_InPlaceMultiply(threshold, growth)));
        CHECK(setattr(self, K::threshold, grown));
    }
    {
        f.line(105);  // reached = self.threshold >= self.limit
        Ref threshold = TRY(getattr(self, K::threshold));
        Ref limit = TRY(getattr(self, K::limit));
        f[slot::reached] = TRY(Ref::steal(PyObject_RichCompare(threshold, limit, Py_GE)));
    }
    f.line(106);  // suffix = " (limit reached)" if reached else ""
    f[slot::suffix] = Ref::borrow(k(TRUTH(PyObject_IsTrue(f[slot::reached])) ? K::limit_suffix : K::empty));
    f.line(107);  // kind = message.get("kind", "unknown")
    f[slot::kind] = TRY(call_method_tuple(message, K::get, k(K::kind_or_unknown)));
    {
        f.line(108);  // text = f"progress: {self.received} messages, last {kind}"
        Ref received = TRY(getattr(self, K::received));
        f[slot::text] = TRY(fstring(K::progress_head, received, K::progress_last, f[slot::kind]));
    }
    f.line(111);  // if kind in {"invoke", "relay"}:
    if (TRUTH(PySequence_Contains(k(K::targeted_kinds), f[slot::kind]))) {
        f.line(112);  // target = message.get("target", "?")
        f[slot::target] = TRY(call_method_tuple(message, K::get, k(K::target_or_unknown)));
        f.line(113);  // report = f"{text} on {target} at {self.node_id}{suffix}"
        Ref target = TRY(fstring(f[slot::target]));
        Ref node = TRY(getattr(self, K::node_id));
        f[slot::report] = TRY(fstring(f[slot::text], K::on_text, target, K::at_text, node, f[slot::suffix]));
    } else {
        f.line(115);  // report = f"{text} at {self.node_id}{suffix}"
        Ref node = TRY(getattr(self, K::node_id));
        f[slot::report] = TRY(fstring(f[slot::text], K::at_text, node, f[slot::suffix]));
    }
    f.line(117);  // print_info(report)
    Ref print_info = TRY(load_global(f, K::print_info));
    Ref done = TRY(call(print_info, f[slot::report].get()));
    Py_RETURN_NONE;
}

// def invoke(self, target, **kwargs):
//     return self.delegate.invoke(target, **kwargs)
PyObject* invoke(Frame& f) {
    namespace slot = slots::invoke;
    f.line(191);
    Ref delegate = TRY(getattr(f[slot::self], K::delegate));
    Ref method = TRY(getattr(delegate, K::invoke));
    Ref args = TRY(tuple_of(f[slot::target].get()));
    return TRY(call_star_star(method, args, f[slot::kwargs])).release();
}

// def relay(self, target, payload, **kwargs):
//     return self.delegate.relay(target, payload, **kwargs)
PyObject* relay(Frame& f) {
    namespace slot = slots::relay;
    f.line(195);
    Ref delegate = TRY(getattr(f[slot::self], K::delegate));
    Ref method = TRY(getattr(delegate, K::relay));
    Ref args = TRY(tuple_of(f[slot::target].get(), f[slot::payload].get()));
    return TRY(call_star_star(method, args, f[slot::kwargs])).release();
}

// def lookup(self, key):
PyObject* lookup(Frame& f) {
    namespace slot = slots::lookup;
    f.line(199);  // delegate = self.delegate
    f[slot::delegate] = TRY(getattr(f[slot::self], K::delegate));
    f.line(200);  // answer = delegate.lookup(key)
    f[slot::answer] = TRY(call_method(f[slot::delegate], K::lookup, f[slot::key].get()));
    // return {name: {"id": ..., "title": ..., "owner": ..., "state": ..., "updated": ...}
    //         for name, record in answer.items()}
    return records(f, f[slot::answer], {K::field_id, K::field_title, K::field_owner, K::field_state, K::field_updated},
                   202, 210)
        .release();
}

// def history(self, topic, limit=None):
PyObject* history(Frame& f) {
    namespace slot = slots::history;
    f.line(215);  // delegate = self.delegate
    f[slot::delegate] = TRY(getattr(f[slot::self], K::delegate));
    f.line(216);  // answer = delegate.history(topic=topic, limit=limit)
    f[slot::answer] =
        TRY(call_method_kw(f[slot::delegate], K::history, K::history_keywords, f[slot::topic].get(), f[slot::limit].get()));
    // return {name: {"id": record["id"], "updated": record["updated"]} for name, record in answer.items()}
    return records(f, f[slot::answer], {K::field_id, K::field_updated}, 217, 222).release();
}

// def status(self):
//     return normalize(self.delegate.status)
PyObject* status(Frame& f) {
    namespace slot = slots::status;
    f.line(227);
    return TRY(normalized(f, f[slot::self], K::status)).release();
}

// def options(self):
//     return normalize(self.delegate.options)
PyObject* options(Frame& f) {
    namespace slot = slots::options;
    f.line(231);
    return TRY(normalized(f, f[slot::self], K::options)).release();
}

// def close(self, names=None):
PyObject* close(Frame& f) {
    namespace slot = slots::close;
    Ref& self = f[slot::self];
    Ref& names = f[slot::names];
    Ref& selection = f[slot::selection];
    if (names.get() == Py_None) {
        selection = Ref::none();
    } else {
        f.line(242);  // elif isinstance(names, str):
        if (TRUTH(isinstance(names, reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
            selection = TRY(Ref::steal(PyList_New(1)));
            PyList_SET_ITEM(selection.get(), 0, Py_NewRef(names.get()));
        } else {
            f.line(245);  // selection = list(names)
            selection = TRY(Ref::steal(PySequence_List(names)));
        }
    }
    {
        f.line(247);  // self.delegate.close(selection)
        Ref delegate = TRY(getattr(self, K::delegate));
        Ref done = TRY(call_method(delegate, K::close, selection.get()));
    }
    if (selection.get() == Py_None) {
        f.line(250);  // self.delegate = Delegate()
        Ref factory = TRY(load_global(f, K::Delegate));
        Ref fresh = TRY(call(factory));
        CHECK(setattr(self, K::delegate, fresh));
        return TRY(Ref::steal(PyDict_Copy(k(K::closed_result)))).release();
    }
    f.line(254);  // return {"status": "partial", "detail": f"closed {selection} only"}
    Ref result = TRY(Ref::steal(_PyDict_NewPresized(2)));
    CHECK(PyDict_SetItem(result, k(K::status_key), k(K::partial_status)));
    Ref detail = TRY(fstring(K::closed_text, selection, K::only_text));
    CHECK(PyDict_SetItem(result, k(K::detail_key), detail));
    return result.release();
}

// def reset(self):
PyObject* reset(Frame& f) {
    namespace slot = slots::reset;
    Ref& self = f[slot::self];
    {
        f.line(259);  // self.delegate.close()
        Ref delegate = TRY(getattr(self, K::delegate));
        Ref done = TRY(call_method(delegate, K::close));
    }
    f.line(260);  // self.delegate = Delegate()
    Ref factory = TRY(load_global(f, K::Delegate));
    Ref fresh = TRY(call(factory));
    CHECK(setattr(self, K::delegate, fresh));
    return TRY(Ref::steal(PyDict_Copy(k(K::reset_result)))).release();  // return {"status": "reset"}
}

}  // namespace ginkgo

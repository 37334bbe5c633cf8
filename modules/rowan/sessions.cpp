// The module-level coroutines: an element registered with a session, and a
// session opened through a connector.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace rowan {

using namespace grove;

// async def register_element(session, element, scope):
//     await session.register(kind="runner", details={"scope": scope, "element": element}, tags=["element"])
//     return session
Body register_element(Frame& f) {
    namespace slot = slots::register_element;
    for (int cell : {slot::session, slot::element, slot::scope}) f[cell] = CO_TRY(new_cell(f[cell]));
    Ref registering;
    {
        f.line(25);
        Ref session = CO_TRY(load_cell(f[slot::session], K::session, CellKind::own));
        Ref register_ = CO_TRY(getattr(session, K::register_name));
        Ref details = CO_TRY(Ref::steal(_PyDict_NewPresized(2)));
        f.line(28);
        Ref scope = CO_TRY(load_cell(f[slot::scope], K::scope, CellKind::own));
        CO_CHECK(PyDict_SetItem(details, k(K::scope), scope));
        f.line(29);
        Ref element = CO_TRY(load_cell(f[slot::element], K::element, CellKind::own));
        CO_CHECK(PyDict_SetItem(details, k(K::element), element));
        f.line(25);
        Ref tags = CO_TRY(Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(tags.get(), 0, Py_NewRef(k(K::element_tag)));
        registering = CO_TRY(call_kw(register_, K::register_keywords, k(K::runner_kind), details.get(), tags.get()));
    }
    Ref registered = co_await await_(f, std::move(registering));
    if (!registered) co_return f.fail();
    registered.reset();
    f.line(33);  // return session
    co_return CO_TRY(load_cell(f[slot::session], K::session, CellKind::own));
}

// async def open_session(target, source):
//     connector = make_connector(target)
//     await connector.connect(source, **{"retries": 3})
//     return connector
Body open_session(Frame& f) {
    namespace slot = slots::open_session;
    for (int cell : {slot::target, slot::source}) f[cell] = CO_TRY(new_cell(f[cell]));
    Ref connecting;
    {
        f.line(44);
        Ref make = CO_TRY(load_global(f, K::make_connector));
        Ref target = CO_TRY(load_cell(f[slot::target], K::target, CellKind::own));
        f[slot::connector] = CO_TRY(call(make, target.get()));
        f.line(46);
        Ref connect = CO_TRY(getattr(f[slot::connector], K::connect));
        Ref source = CO_TRY(load_cell(f[slot::source], K::source, CellKind::own));
        Ref args = CO_TRY(tuple_of(source.get()));
        Ref options = CO_TRY(Ref::steal(PyDict_Copy(k(K::connect_options))));
        connecting = CO_TRY(call_ex(connect, args, options));
    }
    Ref connected = co_await await_(f, std::move(connecting));
    if (!connected) co_return f.fail();
    connected.reset();
    f.line(47);  // return connector
    co_return f[slot::connector].copy();
}

}  // namespace rowan

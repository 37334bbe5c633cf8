// Module spruce: the module body, the class body of HostSession and
// detect_endpoint().
#include <grove/grove.hpp>

#include "constants.hpp"

namespace spruce {

using namespace grove;

namespace {

// os.getenv(*args).strip().lower()
Ref read_environment(int args) {
    PyObject* os = hard_import("os");
    Ref getenv = getattr(os, K::getenv);
    if (!getenv) return {};
    Ref value = call_tuple(getenv, k(args));
    if (!value) return {};
    Ref stripped = call_method(value, K::strip);
    if (!stripped) return {};
    return call_method(stripped, K::lower);
}

// The decorator A(x, message=v) of the class body's methods:
// error_policy(x, message=v), called before the function is made.
Ref error_policy(const Frame& f, int error_class, int message) {
    Ref factory = load_global(f, K::error_policy);
    if (!factory) return {};
    Ref cls = load_global(f, error_class);
    if (!cls) return {};
    return call_kw(factory, K::message_keyword, cls.get(), k(message));
}

// namespace[key] = value (value empty: making it failed).
int store(PyObject* ns, int key, Ref value) {
    if (!value) return -1;
    return PyObject_SetItem(ns, k(key), value);
}

// How the class body stores a function it makes.
enum class Wrap { none, classmethod, property, policy };

// One method of the class body: made at `line` (a decorator factory,
// error_policy(error_class, message=text), at the line before).
struct Method {
    int line;
    int code_index;
    int name;
    FunctionInit init = {};
    Wrap wrap = Wrap::none;
    int error_class = -1;
    int message = -1;
};

Method policy(int line, int code_index, int name, int error_class, int message, FunctionInit init) {
    return {line, code_index, name, init, Wrap::policy, error_class, message};
}

// A method stored as the table says: classmethod and property are applied at
// the def line, error_policy(...) is evaluated and applied at the line before.
int define_method(Frame& f, PyObject* ns, const Method& m) {
    int decorator_line = m.wrap == Wrap::none ? 0 : m.wrap == Wrap::policy ? m.line - 1 : m.line;
    return class_def(
        f, ns, m.name, decorator_line, m.line,
        [&]() -> Ref {
            switch (m.wrap) {
            case Wrap::classmethod:
                return Ref::borrow(reinterpret_cast<PyObject*>(&PyClassMethod_Type));
            case Wrap::property:
                return Ref::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
            default:
                return error_policy(f, m.error_class, m.message);
            }
        },
        [&] { return make_function(f, m.code_index, m.init); });
}

// The namespace of class HostSession, filled in the class body's frame.
int class_body(Frame& f, PyObject* ns) {
    f.line(66);  // __module__ = __name__; __qualname__ = "HostSession"; __annotations__ = {}
    Ref module_name = TRY(load_global(f, K::dunder_name));
    CHECK(PyObject_SetItem(ns, shared(S::dunder_module), module_name));
    CHECK(PyObject_SetItem(ns, shared(S::dunder_qualname), k(K::HostSession)));
    CHECK(store(ns, K::annotations_key, Ref::steal(PyDict_New())));

    f.line(67);  // DEFAULT_ENDPOINT = detect_endpoint()
    Ref detect = TRY(load_global(f, K::detect_endpoint));
    CHECK(store(ns, K::DEFAULT_ENDPOINT, call(detect)));

    f.line(70);  // instance: Optional[HostSession] = None
    CHECK(store(ns, K::instance, Ref::none()));
    Ref annotations = TRY(load_class_name(f, ns, K::annotations_key));
    CHECK(PyObject_SetItem(annotations, k(K::instance), k(K::instance_annotation)));

    f.line(71);  // _lock = threading.RLock()
    Ref threading = TRY(load_global(f, K::threading));
    CHECK(store(ns, K::lock, call_method(threading, K::RLock)));
    f.line(72);  // _constructing = False
    CHECK(store(ns, K::constructing, Ref::boolean(false)));

    // The methods, in namespace order around HANDLERS (line 390).
    const Method methods_before_handlers[] = {
        {75, codes::get_instance, K::get_instance,
         {.defaults = k(K::none_default), .kwdefaults = k(K::instance_kwdefaults),
          .annotations = k(K::instance_annotations)},
         Wrap::classmethod},
        {90, codes::init, K::init, {.kwdefaults = k(K::init_kwdefaults), .annotations = k(K::init_annotations)}},
        {194, codes::send, K::send,
         {.defaults = k(K::text_default), .kwdefaults = k(K::send_kwdefaults), .annotations = k(K::send_annotations)}},
        {199, codes::send_async, K::send_async,
         {.defaults = k(K::text_default), .kwdefaults = k(K::send_async_kwdefaults),
          .annotations = k(K::send_async_annotations)}},
        {205, codes::messages, K::messages, {}, Wrap::property},
        {211, codes::settings, K::settings, {}, Wrap::property},
        {215, codes::run_loop, K::run_loop},
        {232, codes::enter, K::enter},
        {235, codes::exit, K::exit},
        {238, codes::start_listener, K::start_listener},
        {243, codes::stop_listener, K::stop_listener},
        policy(257, codes::on_progress, K::on_progress, K::ListenerError, K::progress_failed,
               {.annotations = k(K::on_progress_annotations)}),
        policy(272, codes::on_status, K::on_status, K::ListenerError, K::status_failed,
               {.annotations = k(K::on_status_annotations)}),
        policy(296, codes::listen, K::listen, K::ListenerError, K::listener_stopped,
               {.annotations = k(K::listen_annotations)}),
        {347, codes::add_handlers, K::add_handlers, {.annotations = k(K::add_handlers_annotations)}},
        {351, codes::remove_handlers, K::remove_handlers, {.annotations = k(K::remove_handlers_annotations)}},
        {356, codes::declare, K::declare, {.defaults = k(K::none_default), .annotations = k(K::declare_annotations)}},
        policy(367, codes::get_value, K::get_value, K::StateAccessError, K::read_failed,
               {.defaults = k(K::none_default), .annotations = k(K::get_value_annotations)}),
        policy(371, codes::set_value, K::set_value, K::StateAccessError, K::set_failed,
               {.annotations = k(K::set_value_annotations)}),
        {378, codes::load_values, K::load_values, {.annotations = k(K::load_values_annotations)}},
    };
    const Method methods_after_handlers[] = {
        policy(394, codes::start_task, K::start_task, K::StateAccessError, K::start_failed,
               {.annotations = k(K::start_task_annotations)}),
        {406, codes::cancel_task, K::cancel_task, {.annotations = k(K::cancel_task_annotations)}},
        policy(413, codes::close, K::close, K::SessionCloseError, K::close_failed,
               {.kwdefaults = k(K::close_kwdefaults), .annotations = k(K::close_annotations)}),
        {521, codes::wait, K::wait, {.defaults = k(K::wait_defaults), .annotations = k(K::wait_annotations)}},
    };
    for (const Method& m : methods_before_handlers) CHECK(define_method(f, ns, m));
    f.line(390);  // HANDLERS = {"state": load_values}
    Ref load_values = TRY(load_class_name(f, ns, K::load_values));
    Ref handlers = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(handlers, k(K::state_kind), load_values));
    CHECK(store(ns, K::HANDLERS, std::move(handlers)));
    for (const Method& m : methods_after_handlers) CHECK(define_method(f, ns, m));
    return 0;
}

}  // namespace

// def detect_endpoint() -> str:
PyObject* detect_endpoint(Frame& f) {
    namespace slot = slots::detect_endpoint;
    Ref& enabled = f[slot::enabled];
    Ref& environment = f[slot::environment];
    Ref& path = f[slot::path];
    Ref& override = f[slot::override];
    Ref& is_valid_fn = f[slot::is_valid];
    Ref& suffix = f[slot::suffix];
    Ref& joined = f[slot::joined];
    Ref& result = f[slot::result];
    Ref& message = f[slot::message];
    path = TRY(new_cell());
    f.line(35);  // enabled = {"1", "true", "yes", "on"}
    enabled = TRY(Ref::steal(PySet_New(k(K::enabled_values))));
    f.line(37);  // ... if os.getenv("GROVE_HOST_SELECT", "").strip().lower() in enabled
    Ref selector = TRY(read_environment(K::select_variable));
    if (TRUTH(PySequence_Contains(enabled, selector))) {
        f.line(36);  // environment = os.getenv("GROVE_HOST_ENV", "").strip().lower()
        environment = TRY(read_environment(K::environment_variable));
    } else {
        environment = Ref::borrow(k(K::production));
    }
    PyCell_Set(path, k(K::session_path));
    f.line(43);  // override = os.getenv("GROVE_HOST_ENDPOINT", "").strip().lower()
    override = TRY(read_environment(K::endpoint_variable));
    f.line(45);  // def is_valid(value): ...
    Ref closure = TRY(tuple_of(path.get()));
    is_valid_fn = TRY(make_function(f, codes::is_valid,
                                    {.annotations = k(K::is_valid_annotations), .closure = closure}));
    f.line(49);  // suffix = "" if environment == "production" else f"-{environment}"
    if (TRUTH(equal(environment, k(K::production)))) {
        suffix = Ref::borrow(k(K::empty));
    } else {
        f.line(50);
        suffix = TRY(fstring(K::suffix_dash, environment));
    }
    f.line(52);  // joined = f"wss://grove.invalid/host{suffix}{path}"
    Ref path_value = TRY(load_cell(path, K::path, CellKind::own));
    joined = TRY(fstring(K::endpoint_base, suffix, path_value));
    // result = override if is_valid(override) else joined
    Ref valid = TRY(call(is_valid_fn, override.get()));
    result = TRUTH(PyObject_IsTrue(valid)) ? override.copy() : joined.copy();
    f.line(55);  // if result != joined:
    if (TRUTH(PyObject_RichCompareBool(result, joined, Py_NE))) {
        message = Ref::borrow(k(K::custom));
    } else {
        f.line(57);  // elif environment != "production":
        if (TRUTH(PyObject_RichCompareBool(environment, k(K::production), Py_NE))) {
            f.line(58);  // message = environment.title()
            message = TRY(call_method(environment, K::title));
        } else {
            message = Ref::none();
        }
    }
    f.line(62);  // if message:
    if (!TRUTH(PyObject_IsTrue(message))) return result.copy().release();
    f.line(63);  // print_warning(f"Using the {message} host endpoint.")
    Ref warn = TRY(load_global(f, K::print_warning));
    Ref text = TRY(fstring(K::using_the, message, K::host_endpoint));
    Ref done = TRY(call(warn, text.get()));
    return result.copy().release();
}

// def is_valid(value): return value.startswith("wss://") and value.endswith(path)
PyObject* is_valid(Frame& f) {
    namespace slot = slots::is_valid;
    f.line(46);
    Ref starts = TRY(getattr(f[slot::value], K::startswith));
    Ref secure = TRY(call_tuple(starts, k(K::secure_scheme)));
    if (!TRUTH(PyObject_IsTrue(secure))) return secure.release();
    Ref ends = TRY(getattr(f[slot::value], K::endswith));
    Ref path = TRY(load_cell(f[slot::path], K::path, CellKind::free));
    return TRY(call(ends, path.get())).release();
}

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(18);  // from typing import Awaitable, Callable, Dict, Any, Optional, List
    CHECK(bind_names(f, hard_import("typing"), {K::Awaitable, K::Callable, K::Dict, K::Any, K::Optional, K::List}));

    f.line(19);  // import asyncio, socket, threading, json, traceback
    for (int name : {K::asyncio, K::socket, K::threading, K::json, K::traceback}) {
        Ref module = TRY(import_name(f, k(name), Py_None, shared(S::zero)));
        CHECK(store_global(f, name, module));
    }
    f.line(20);  // import time, os
    Ref time = TRY(import_name(f, k(K::time), Py_None, shared(S::zero)));
    CHECK(store_global(f, K::time, time));
    CHECK(store_global(f, K::os, hard_import("os")));

    struct FromImport {
        int line, module, fromlist;
        std::initializer_list<int> names;
    };
    const FromImport imports[] = {
        {21, K::host_module, K::connection_names, {K::open_connection}},
        {22, K::settings_module, K::settings_names, {K::SESSION_SETTINGS}},
        {23, K::host_module_2, K::connection_class_names, {K::HostConnection}},
        {24, K::cedar, K::cedar_names, {K::Progress, K::report_status, K::print_warning, K::print_plain}},
        {25, K::host_module_3, K::policy_names, {K::error_policy, K::ErrorPolicy}},
        {26, K::ulmo, K::ulmo_names,
         {K::NotInitializedError, K::DuplicateKeyError, K::ListenerError, K::StateAccessError, K::SessionCloseError}},
    };
    for (const FromImport& i : imports) {
        f.line(i.line);
        CHECK(import_names(f, k(i.module), k(i.fromlist), shared(S::one), i.names));
    }

    f.line(29);  // MessageHandler = Callable[[Dict[str, Any]], Awaitable[None]]
    Ref callable = TRY(load_global(f, K::Callable));
    Ref dict = TRY(load_global(f, K::Dict));
    Ref any = TRY(load_global(f, K::Any));
    Ref key_value = TRY(tuple_of(reinterpret_cast<PyObject*>(&PyUnicode_Type), any.get()));
    Ref mapping = TRY(Ref::steal(PyObject_GetItem(dict, key_value)));
    Ref arguments = TRY(Ref::steal(PyList_New(1)));
    PyList_SET_ITEM(arguments.get(), 0, mapping.release());
    Ref awaitable = TRY(load_global(f, K::Awaitable));
    Ref returned = TRY(Ref::steal(PyObject_GetItem(awaitable, Py_None)));
    Ref signature = TRY(tuple_of(arguments.get(), returned.get()));
    CHECK(define(f, K::MessageHandler, Ref::steal(PyObject_GetItem(callable, signature))));

    f.line(34);
    CHECK(define(f, K::detect_endpoint, codes::detect_endpoint, {.annotations = k(K::detect_annotations)}));

    f.line(66);  // class HostSession: (its body in a frame of its own, then type(...))
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    Ref ns = TRY(Ref::steal(PyDict_New()));
    Ref slots[1] = {ns.copy()};
    CHECK(run_in_frame(f, codes::host_session, slots, [&](Frame& f) { return class_body(f, ns); }, ns));
    CHECK(define(f, K::HostSession, make_type(k(K::HostSession), shared(S::empty_tuple), ns, keywords)));

    f.line(544);  // HostSession.HANDLERS = {"state": HostSession.load_values}
    Ref cls = TRY(load_global(f, K::HostSession));
    Ref load_values = TRY(getattr(cls, K::load_values));
    Ref handlers = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(handlers, k(K::state_kind), load_values));
    f.line(543);
    cls = TRY(load_global(f, K::HostSession));
    CHECK(setattr(cls, K::HANDLERS, handlers));
    f.leave();
    return 0;
}

}  // namespace spruce

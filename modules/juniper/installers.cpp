// The installers: _install_plugin_hooks with the three plugin hooks,
// _install_worker_hooks, _install_loader_hooks, and install / restore,
// which run and undo them.
#include "juniper.hpp"

#include "constants.hpp"

namespace juniper {

using namespace grove;

Ref import_member(const Frame& f, int module, int fromlist, PyObject* level, int name) {
    Ref imported = import_name(f, k(module), k(fromlist), level);
    if (!imported) return {};
    return import_from(imported, k(name));
}

Ref decorated(Frame& f, int names, int values, int code, const FunctionInit& init) {
    Ref factory = load_global(f, K::handle_errors);
    if (!factory) return {};
    PyObject* keywords = k(values);
    Ref decorator = Ref::steal(PyObject_Vectorcall(factory, &PyTuple_GET_ITEM(keywords, 0), 0, k(names)));
    if (!decorator) return {};
    Ref function = make_function(f, code, init);
    if (!function) return {};
    return call(decorator, function.get());
}

int replace_attribute(PyObject* owner, int name, PyObject* value, PyObject* records) {
    Ref own = Ref::steal(PyObject_GetAttr(owner, shared(S::dunder_dict)));
    if (!own) return -1;
    Ref old;
    if (item_or_absent(own, k(name), old) < 0) return -1;
    Ref record = old ? tuple_of(owner, k(name), old.get()) : tuple_of(owner, k(name));
    if (!record || setattr(owner, name, value) < 0) return -1;
    return PyList_Append(records, record);
}

int restore_attributes(PyObject* records, int name) {
    if (!PyList_Check(records)) {
        Ref kind = type_name(records);
        return kind ? refuse(PyExc_TypeError, k(K::not_a_list_text), k(name), kind.get()) : -1;
    }
    // Walked on a copy: putting an attribute back runs the owner's code,
    // which may change the list.
    Ref copy = Ref::steal(PyList_GetSlice(records, 0, PY_SSIZE_T_MAX));
    if (!copy) return -1;
    // no periodic check: the few attributes one installer replaced
    for (Py_ssize_t i = PyList_GET_SIZE(copy.get()) - 1; i >= 0; --i) {
        PyObject* record = PyList_GET_ITEM(copy.get(), i);
        if (!PyTuple_Check(record)) {
            Ref kind = type_name(record);
            return kind ? refuse(PyExc_TypeError, k(K::not_records_text), k(name), kind.get()) : -1;
        }
        Py_ssize_t size = PyTuple_GET_SIZE(record);
        if (size != 2 && size != 3) {
            Ref count = Ref::steal(PyLong_FromSsize_t(size));
            return count ? refuse(PyExc_TypeError, k(K::record_size_text), k(name), count.get()) : -1;
        }
        PyObject* owner = PyTuple_GET_ITEM(record, 0);
        PyObject* attribute = PyTuple_GET_ITEM(record, 1);
        if (size == 3) {
            if (PyObject_SetAttr(owner, attribute, PyTuple_GET_ITEM(record, 2)) < 0) return -1;
            continue;
        }
        Ref own = Ref::steal(PyObject_GetAttr(owner, shared(S::dunder_dict)));
        if (!own) return -1;
        int present = PySequence_Contains(own, attribute);
        if (present < 0 || (present && PyObject_DelAttr(owner, attribute) < 0)) return -1;
    }
    return 0;
}

Ref copy_display(PyObject* value) {
    if (PyDict_CheckExact(value)) {
        Ref copy = Ref::steal(_PyDict_NewPresized(PyDict_GET_SIZE(value)));
        if (!copy) return {};
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item)) {  // no periodic check: a constant display's copy
            Ref fresh = copy_display(item);
            if (!fresh || PyDict_SetItem(copy, key, fresh) < 0) return {};
        }
        return copy;
    }
    if (PyList_CheckExact(value)) {
        Py_ssize_t n = PyList_GET_SIZE(value);
        Ref copy = Ref::steal(PyList_New(n));
        if (!copy) return {};
        for (Py_ssize_t i = 0; i < n; ++i) {  // no periodic check: a constant display's copy
            Ref fresh = copy_display(PyList_GET_ITEM(value, i));
            if (!fresh) return {};
            PyList_SET_ITEM(copy.get(), i, fresh.release());
        }
        return copy;
    }
    if (PySet_CheckExact(value)) return Ref::steal(PySet_New(value));
    return Ref::borrow(value);
}

Ref call_forwarding(PyObject* callable, std::initializer_list<PyObject*> leading, PyObject* args, PyObject* kwargs) {
    size_t first = leading.size();
    size_t n = first + static_cast<size_t>(PyTuple_GET_SIZE(args));
    PyObject** argv = static_cast<PyObject**>(alloca(sizeof(PyObject*) * (n + 1))) + 1;
    size_t i = 0;
    for (PyObject* arg : leading) argv[i++] = arg;
    // no periodic check: the call's arguments
    for (; i < n; ++i) argv[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i - first));
    PyObject* keywords = PyDict_GET_SIZE(kwargs) != 0 ? kwargs : nullptr;
    return Ref::steal(PyObject_VectorcallDict(callable, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

namespace {

// The guard of an installer that failed part-way: what it replaced goes
// back and the guard is cleared, so that the next call installs afresh;
// the failure then passes on.
int undo_installation(Frame& f, Handler& h, PyObject* records, int name, int guard) {
    CHECK(restore_attributes(records, name));
    CHECK(store_global(f, guard, Py_None));
    return h.reraise();
}

// One plugin hook, collect (shift 0) or submit (shift 22):
//
//     if not self.enabled and not self.armed:
//         raise RuntimeError("plugin is neither enabled nor armed")
//     self.errors = []
//     self.armed = False
//     for name in self.required:
//         given = options.get(name)
//         if given is None:
//             raise ValueError(f"missing required option '{name}'")
//         self.options[name] = given
//
// then the caller's return statement on line 58 + shift.
int check_options(Frame& f, int shift, Ref& self, Ref& options, Ref& name, Ref& given) {
    f.line(46 + shift);
    Ref enabled = TRY(getattr(self, K::enabled));
    if (!TRUTH(PyObject_IsTrue(enabled))) {
        Ref armed = TRY(getattr(self, K::armed));
        if (!TRUTH(PyObject_IsTrue(armed))) {
            f.line(47 + shift);
            Ref exc = TRY(call(PyExc_RuntimeError, k(K::not_ready_text)));
            raise(exc);
            return f.fail();
        }
    }
    f.line(51 + shift);
    Ref errors = TRY(Ref::steal(PyList_New(0)));
    CHECK(setattr(self, K::errors, errors));
    f.line(52 + shift);
    CHECK(setattr(self, K::armed, Py_False));
    f.line(53 + shift);
    Ref required = TRY(getattr(self, K::required));
    Ref names = TRY(iterate(required));
    for (;;) {
        f.line(53 + shift);
        if (!TRUTH(next(names, name))) break;
        f.line(54 + shift);
        PyObject* value = PyDict_GetItemWithError(options, name);
        if (value == nullptr && PyErr_Occurred()) return f.fail();
        given = Ref::borrow(value != nullptr ? value : Py_None);
        f.line(55 + shift);
        if (given.get() == Py_None) {
            f.line(56 + shift);
            Ref message = TRY(fstring(K::missing_option_head, name, K::missing_option_tail));
            Ref exc = TRY(call(PyExc_ValueError, message.get()));
            raise(exc);
            return f.fail();
        }
        f.line(57 + shift);
        Ref mapping = TRY(getattr(self, K::options));
        CHECK(PyObject_SetItem(mapping, name, given));
        f.line(53 + shift);
        CHECK(f.tick());
    }
    return 0;
}

}  // namespace

// def collect(self, **options):
//     (check_options)
//     return self.session.collect()
PyObject* plugin_collect(Frame& f) {
    namespace slot = slots::plugin_collect;
    CHECK(check_options(f, 0, f[slot::self], f[slot::options], f[slot::name], f[slot::given]));
    f.line(58);
    Ref session = TRY(getattr(f[slot::self], K::session));
    return TRY(call_method(session, K::collect)).release();
}

// def submit(self, value, **options):
//     (check_options)
//     return self.session.submit(value)
PyObject* plugin_submit(Frame& f) {
    namespace slot = slots::plugin_submit;
    CHECK(check_options(f, 22, f[slot::self], f[slot::options], f[slot::name], f[slot::given]));
    f.line(80);
    Ref session = TRY(getattr(f[slot::self], K::session));
    return TRY(call_method(session, K::submit, f[slot::value].get())).release();
}

// def apply(self, value):
//     return hostlib.apply_plugin(self, value)
PyObject* plugin_apply(Frame& f) {
    namespace slot = slots::plugin_apply;
    f.line(84);
    Ref hostlib = TRY(load_cell(f[slot::hostlib], K::hostlib, CellKind::free));
    return TRY(call_method(hostlib, K::apply_plugin, f[slot::self].get(), f[slot::value].get())).release();
}

// def _install_plugin_hooks():
PyObject* install_plugin_hooks(Frame& f) {
    namespace slot = slots::install_plugin_hooks;
    f.line(28);  // from hostlib import plugins
    f[slot::plugins] = TRY(import_member(f, K::hostlib, K::plugins_fromlist, shared(S::zero), K::plugins));
    f.line(29);  // from hostlib.plugins import Plugin
    f[slot::Plugin] = TRY(import_member(f, K::hostlib_plugins, K::Plugin_fromlist, shared(S::zero), K::Plugin));
    f.line(30);  // from collections.abc import Mapping, Sequence
    Ref abc = TRY(import_name(f, k(K::collections_abc), k(K::abc_fromlist), shared(S::zero)));
    f[slot::Mapping] = TRY(import_from(abc, k(K::Mapping)));
    f[slot::Sequence] = TRY(import_from(abc, k(K::Sequence)));
    f.line(31);  // from typing import Iterable
    f[slot::Iterable] = TRY(import_from(hard_import("typing"), k(K::Iterable)));
    f.line(32);  // import hostlib
    Ref hostlib = TRY(import_name(f, k(K::hostlib_module), Py_None, shared(S::zero)));
    f[slot::hostlib] = TRY(new_cell(hostlib));
    f.line(34);  // if _plugin_saved is not None: return
    Ref saved = TRY(load_global(f, K::plugin_saved));
    if (saved.get() != Py_None) Py_RETURN_NONE;
    f.line(36);  // _plugin_saved = plugins.Plugin
    saved = TRY(getattr(f[slot::plugins], K::Plugin));
    CHECK(store_global(f, K::plugin_saved, saved));
    Ref replaced = TRY(Ref::steal(PyList_New(0)));
    CHECK(try_except(f, [&]() -> int {
        const struct {
            int line;
            int code;
            int init;
            int local;
        } hooks[] = {
            {38, codes::plugin_collect, K::plugin_hook_annotations, slot::collect},
            {60, codes::plugin_submit, K::plugin_hook_annotations, slot::submit},
            {82, codes::plugin_apply, K::apply_annotations, slot::apply},
        };
        for (const auto& hook : hooks) {
            f.line(hook.line);  // @handle_errors(message="plugin hook failed", report=True)
            Ref closure = hook.code == codes::plugin_apply ? TRY(tuple_of(f[slot::hostlib].get())) : Ref();
            f[hook.local] = TRY(decorated(f, K::hook_policy_names, K::hook_policy, hook.code,
                                         {.annotations = k(hook.init), .closure = closure.get()}));
        }
        const int attributes[][3] = {{113, K::collect, slot::collect}, {114, K::submit, slot::submit},
                                     {115, K::apply, slot::apply}};
        for (const auto& [line, name, local] : attributes) {
            f.line(line);  // Plugin.<name> = <hook>
            CHECK(replace_attribute(f[slot::Plugin], name, f[local], replaced));
        }
        return 0;
    }, PyExc_BaseException, [&](Handler& h) {
        return undo_installation(f, h, replaced, K::plugin_replaced, K::plugin_saved);
    }));
    CHECK(store_global(f, K::plugin_replaced, replaced));
    CHECK(store_global(f, K::plugin_hooks_installed, Py_True));
    Py_RETURN_NONE;
}

// def _install_worker_hooks():
PyObject* install_worker_hooks(Frame& f) {
    namespace slot = slots::install_worker_hooks;
    f.line(121);  // from copy import deepcopy
    Ref deepcopy = TRY(import_member(f, K::copy, K::deepcopy_fromlist, shared(S::zero), K::deepcopy));
    f[slot::deepcopy] = TRY(new_cell(deepcopy));
    f.line(122);  // from hostlib import runtime
    f[slot::runtime] = TRY(import_member(f, K::hostlib_name, K::runtime_fromlist, shared(S::zero), K::runtime));
    f.line(123);  // from .host import PluginSpec, TargetSpec
    Ref host = TRY(import_name(f, k(K::host), k(K::spec_fromlist), shared(S::one)));
    f[slot::PluginSpec] = TRY(import_from(host, k(K::PluginSpec)));
    f[slot::TargetSpec] = TRY(import_from(host, k(K::TargetSpec)));
    f.line(125);  // if _worker_saved is not None: return
    Ref saved = TRY(load_global(f, K::worker_saved));
    if (saved.get() != Py_None) Py_RETURN_NONE;
    f.line(127);  // _worker_saved = runtime.Worker
    saved = TRY(getattr(f[slot::runtime], K::Worker));
    CHECK(store_global(f, K::worker_saved, saved));
    Ref replaced = TRY(Ref::steal(PyList_New(0)));
    CHECK(try_except(f, [&]() -> int {
        f.line(129);  // from hostlib.runtime import Worker
        f[slot::Worker] = TRY(import_member(f, K::hostlib_runtime, K::Worker_fromlist, shared(S::zero), K::Worker));
        f[slot::timeout] = TRY(new_cell(k(K::run_timeout)));
        f.line(133);  // workers = int(WORKER_COUNT or 0)
        Ref count = TRY(load_global(f, K::WORKER_COUNT));
        if (!TRUTH(PyObject_IsTrue(count))) count = Ref::borrow(shared(S::zero));
        f[slot::workers] = TRY(Ref::steal(PyNumber_Long(count)));

        Ref batch = TRY(make_function(f, codes::run_batch, {.annotations = k(K::run_batch_annotations)}));
        f[slot::run_batch] = TRY(new_cell(batch));
        Ref made = TRY(make_function(f, codes::group_entries));
        f[slot::group_entries] = TRY(new_cell(made));
        Ref closure = TRY(tuple_of(f[slot::run_batch].get(), f[slot::timeout].get()));
        made = TRY(make_function(f, codes::run_groups, {.closure = closure}));
        f[slot::run_groups] = TRY(new_cell(made));
        closure = TRY(tuple_of(f[slot::deepcopy].get()));
        made = TRY(make_function(f, codes::write_back, {.closure = closure}));
        f[slot::write_back] = TRY(new_cell(made));
        f.line(261);  // @handle_errors(message="batch apply failed")
        closure = TRY(tuple_of(f[slot::group_entries].get(), f[slot::run_groups].get(), f[slot::write_back].get()));
        f[slot::apply] = TRY(decorated(f, K::message_names, K::apply_message, codes::worker_apply, {.closure = closure}));

        made = TRY(make_function(f, codes::group_ranges));
        f[slot::group_ranges] = TRY(new_cell(made));
        closure = TRY(tuple_of(f[slot::run_batch].get(), f[slot::timeout].get()));
        made = TRY(make_function(f, codes::run_collect, {.closure = closure}));
        f[slot::run_collect] = TRY(new_cell(made));
        made = TRY(make_function(f, codes::submit_results));
        f[slot::submit] = TRY(new_cell(made));
        f.line(330);  // @handle_errors(message="batch collect failed")
        closure = TRY(tuple_of(f[slot::group_ranges].get(), f[slot::run_collect].get(), f[slot::submit].get()));
        f[slot::collect] =
            TRY(decorated(f, K::message_names, K::collect_message, codes::worker_collect, {.closure = closure}));

        f.line(344);  // concurrency = max(1, int(WORKER_COUNT or 0))
        PyObject* max = TRY(builtin_only(f, K::max));
        count = TRY(load_global(f, K::WORKER_COUNT));
        if (!TRUTH(PyObject_IsTrue(count))) count = Ref::borrow(shared(S::zero));
        Ref workers = TRY(Ref::steal(PyNumber_Long(count)));
        Ref concurrency = TRY(call(max, shared(S::one), workers.get()));
        f.line(345);  // Worker.apply = apply
        CHECK(replace_attribute(f[slot::Worker], K::apply_attr, f[slot::apply], replaced));
        f.line(346);  // Worker.collect = collect
        CHECK(replace_attribute(f[slot::Worker], K::collect, f[slot::collect], replaced));
        f.line(347);  // Worker.concurrency = concurrency
        CHECK(replace_attribute(f[slot::Worker], K::concurrency, concurrency, replaced));

        f.line(349);  // import threading; Worker.start = start; Worker.stop = stop
        Ref threading = TRY(import_name(f, k(K::threading), Py_None, shared(S::zero)));
        f[slot::threading] = TRY(new_cell(threading));
        closure = TRY(tuple_of(f[slot::threading].get()));
        f[slot::start] = TRY(make_function(f, codes::start, {.closure = closure}));
        CHECK(replace_attribute(f[slot::Worker], K::start, f[slot::start], replaced));
        f[slot::stop] = TRY(make_function(f, codes::stop,
                                       {.kwdefaults = k(K::stop_kwdefaults), .annotations = k(K::stop_annotations)}));
        CHECK(replace_attribute(f[slot::Worker], K::stop, f[slot::stop], replaced));

        f.line(402);  // original_init = Worker.__init__
        Ref original = TRY(getattr(f[slot::Worker], K::init));
        f[slot::original_init] = TRY(new_cell(original));
        f.line(407);  // original_close = Worker.close
        original = TRY(getattr(f[slot::Worker], K::close));
        f[slot::original_close] = TRY(new_cell(original));
        f.line(410);  // @handle_errors(message="plugin hook failed", report=True)
        closure = TRY(tuple_of(f[slot::original_init].get()));
        f[slot::dunder_init] =
            TRY(decorated(f, K::hook_policy_names, K::hook_policy, codes::worker_init, {.closure = closure}));
        f.line(415);
        closure = TRY(tuple_of(f[slot::original_close].get()));
        f[slot::close] = TRY(decorated(f, K::hook_policy_names, K::hook_policy, codes::worker_close, {.closure = closure}));
        f.line(420);  // Worker.__init__ = __init__
        CHECK(replace_attribute(f[slot::Worker], K::init, f[slot::dunder_init], replaced));
        f.line(421);  // Worker.close = close
        CHECK(replace_attribute(f[slot::Worker], K::close, f[slot::close], replaced));
        return 0;
    }, PyExc_BaseException, [&](Handler& h) {
        return undo_installation(f, h, replaced, K::worker_replaced, K::worker_saved);
    }));
    CHECK(store_global(f, K::worker_replaced, replaced));
    CHECK(store_global(f, K::worker_hooks_installed, Py_True));
    Py_RETURN_NONE;
}

namespace {

// The body of _install_loader_hooks, which runs under _install_lock.
int install_loader_hooks_locked(Frame& f) {
    namespace slot = slots::install_loader_hooks;
    f.line(433);  // if _loader_hooks_installed: return
    Ref installed = TRY(load_global(f, K::loader_hooks_installed));
    if (TRUTH(PyObject_IsTrue(installed))) return 0;
    f.line(436);  // from hostlib import loader
    Ref loader = TRY(import_member(f, K::hostlib_name, K::loader_fromlist, shared(S::zero), K::loader));
    f[slot::loader] = TRY(new_cell(loader));
    f.line(437);  // import hostlib as host
    Ref host = TRY(import_name(f, k(K::hostlib_import), Py_None, shared(S::zero)));
    f[slot::host] = TRY(new_cell(host));
    f.line(438);  // from .host import make_builder
    Ref member = TRY(import_member(f, K::host_builder, K::make_builder_fromlist, k(K::level), K::make_builder));
    f[slot::make_builder] = TRY(new_cell(member));
    f.line(439);  // from .host import layout
    member = TRY(import_member(f, K::host_layout, K::layout_fromlist, k(K::level), K::layout));
    f[slot::layout] = TRY(new_cell(member));
    f.line(444);  // original_init = loader.Loader.__init__
    Ref loader_class = TRY(getattr(loader, K::Loader));
    Ref original = TRY(getattr(loader_class, K::init));
    f[slot::original_init] = TRY(new_cell(original));
    loader_class.reset();

    f.line(446);
    Ref made = TRY(make_function(f, codes::build_config, {.defaults = k(K::build_config_defaults),
                                                          .annotations = k(K::build_config_annotations)}));
    f[slot::build_config] = TRY(new_cell(made));
    f.line(460);
    Ref closure = TRY(tuple_of(f[slot::host].get()));
    made = TRY(make_function(f, codes::describe_source, {.closure = closure}));
    f[slot::describe_source] = TRY(new_cell(made));
    f.line(487);
    closure = TRY(tuple_of(f[slot::describe_source].get(), f[slot::config].get(), f[slot::layout].get(), f[slot::loader].get(),
                           f[slot::original_init].get(), f[slot::make_builder].get(), f[slot::build_config].get()));
    f[slot::dunder_init] =
        TRY(make_function(f, codes::loader_init, {.annotations = k(K::loader_init_annotations), .closure = closure}));

    f.line(570);  // loader.Loader.__init__ = __init__
    loader = TRY(load_cell(f[slot::loader], K::loader, CellKind::own));
    loader_class = TRY(getattr(loader, K::Loader));
    Ref replaced = TRY(Ref::steal(PyList_New(0)));
    CHECK(replace_attribute(loader_class, K::init, f[slot::dunder_init], replaced));
    CHECK(store_global(f, K::loader_replaced, replaced));
    CHECK(store_global(f, K::loader_saved, loader_class));
    CHECK(store_global(f, K::loader_hooks_installed, Py_True));
    return 0;
}

}  // namespace

// def _install_loader_hooks(config):
//     with _install_lock:
//         ...
PyObject* install_loader_hooks(Frame& f) {
    namespace slot = slots::install_loader_hooks;
    f[slot::config] = TRY(new_cell(f[slot::config]));
    Ref lock = TRY(load_global(f, K::install_lock));
    With with;
    Ref entered = TRY(with.enter(lock));
    if (install_loader_hooks_locked(f) < 0) {
        if (with.exit_with_exception() != 1) return f.fail();
        Py_RETURN_NONE;
    }
    CHECK(with.exit());
    Py_RETURN_NONE;
}

// def install(config):
//     if _installed:
//         print_info("grove hooks are already installed")
//         return
//     if _worker_hooks_installed and _loader_hooks_installed and _plugin_hooks_installed:
//         return
//     if not _plugin_hooks_installed:
//         _install_plugin_hooks()
//     if not _worker_hooks_installed:
//         _install_worker_hooks()
//     if not _loader_hooks_installed and _worker_hooks_installed:
//         _install_loader_hooks(config)
//     _installed = True
//     print_info("grove hooks installed")
PyObject* install(Frame& f) {
    namespace slot = slots::install;
    auto flag = [&](int name) -> int {
        Ref value = load_global(f, name);
        return value ? PyObject_IsTrue(value) : -1;
    };
    auto say = [&](int line, int text) -> int {
        f.line(line);
        Ref print_info = TRY(load_global(f, K::print_info));
        Ref done = TRY(call(print_info, PyTuple_GET_ITEM(k(text), 0)));
        return 0;
    };
    f.line(576);
    if (TRUTH(flag(K::installed))) {
        CHECK(say(577, K::already_installed_text));
        Py_RETURN_NONE;
    }
    f.line(581);
    if (TRUTH(flag(K::worker_hooks_installed)) && TRUTH(flag(K::loader_hooks_installed)) &&
        TRUTH(flag(K::plugin_hooks_installed)))
        Py_RETURN_NONE;
    f.line(584);
    if (!TRUTH(flag(K::plugin_hooks_installed))) {
        f.line(585);
        Ref installer = TRY(load_global(f, K::install_plugin_hooks));
        Ref done = TRY(call(installer));
    }
    f.line(586);
    if (!TRUTH(flag(K::worker_hooks_installed))) {
        f.line(587);
        Ref installer = TRY(load_global(f, K::install_worker_hooks));
        Ref done = TRY(call(installer));
    }
    f.line(588);
    if (!TRUTH(flag(K::loader_hooks_installed)) && TRUTH(flag(K::worker_hooks_installed))) {
        f.line(589);
        Ref installer = TRY(load_global(f, K::install_loader_hooks));
        Ref done = TRY(call(installer, f[slot::config].get()));
    }
    CHECK(store_global(f, K::installed, Py_True));
    CHECK(say(592, K::installed_text));
    Py_RETURN_NONE;
}

namespace {

// One group of restore():
//
//     if <flag>:
//         from hostlib import <member>
//         if <saved> (is not None):
//             <member>.<attribute> = <saved>
//             <saved> = None
//         _restore(<replaced>)
//         <replaced> = None
//         <flag> = False
struct RestoreGroup {
    int test_line;
    int flag;
    int module, fromlist, member;
    int saved, attribute;
    bool identity_test;  // `is not None` rather than a truth test
    int replaced;
    int local;           // the local that holds the imported member
};

int restore_group(Frame& f, const RestoreGroup& g) {
    Ref& imported = f[g.local];
    f.line(g.test_line);
    Ref flag = TRY(load_global(f, g.flag));
    if (!TRUTH(PyObject_IsTrue(flag))) return 0;
    f.line(g.test_line + 1);
    imported = TRY(import_member(f, g.module, g.fromlist, shared(S::zero), g.member));
    f.line(g.test_line + 2);
    Ref saved = TRY(load_global(f, g.saved));
    bool held = g.identity_test ? saved.get() != Py_None : TRUTH(PyObject_IsTrue(saved));
    if (held) {
        f.line(g.test_line + 3);
        saved = TRY(load_global(f, g.saved));
        CHECK(setattr(imported, g.attribute, saved));
        CHECK(store_global(f, g.saved, Py_None));
    }
    f.line(g.test_line + 4);
    Ref replaced = TRY(load_global(f, g.replaced));
    if (replaced.get() != Py_None) CHECK(restore_attributes(replaced, g.replaced));
    CHECK(store_global(f, g.replaced, Py_None));
    CHECK(store_global(f, g.flag, Py_False));
    return 0;
}

const RestoreGroup restore_groups[] = {
    {602, K::worker_hooks_installed, K::hostlib_name, K::runtime_fromlist, K::runtime, K::worker_saved, K::Worker,
     false, K::worker_replaced, slots::restore::runtime},
    {610, K::loader_hooks_installed, K::hostlib_name, K::loader_fromlist, K::loader, K::loader_saved, K::Loader,
     false, K::loader_replaced, slots::restore::loader},
    {618, K::plugin_hooks_installed, K::hostlib, K::plugins_fromlist, K::plugins, K::plugin_saved, K::Plugin, true,
     K::plugin_replaced, slots::restore::plugins},
};

}  // namespace

// def restore():
//     if not _installed:
//         return
//     (the worker, loader and plugin groups)
//     _installed = False
//     print_info("grove hooks restored")
PyObject* restore(Frame& f) {
    f.line(596);
    Ref installed = TRY(load_global(f, K::installed));
    if (!TRUTH(PyObject_IsTrue(installed))) Py_RETURN_NONE;
    for (const RestoreGroup& group : restore_groups) CHECK(restore_group(f, group));
    CHECK(store_global(f, K::installed, Py_False));
    f.line(626);
    Ref print_info = TRY(load_global(f, K::print_info));
    Ref done = TRY(call(print_info, PyTuple_GET_ITEM(k(K::restored_text), 0)));
    Py_RETURN_NONE;
}

}  // namespace juniper

// Module ilex: the module body and the serving call its functions share.
#include "ilex.hpp"

namespace ilex {

using namespace grove;

Ref serve(const Frame& f, PyObject* args, PyObject* keywords) {
    Ref adapter_class = load_global(f, K::ServingAdapter);
    Ref server = adapter_class ? load_global(f, K::server) : Ref();
    Ref adapter = server ? call(adapter_class, server.get()) : Ref();
    Ref method = adapter ? getattr(adapter, K::serve) : Ref();
    return method ? call_star_star(method, args, keywords) : Ref();
}

Ref own_global(const Frame& f, int name) {
    PyObject* value = PyDict_GetItemWithError(f.globals(), k(name));
    if (value == nullptr && PyErr_Occurred()) return {};
    return Ref::borrow(value != nullptr ? value : Py_None);
}

int body(Frame& f) {
    CHECK(module_prologue(f));
    CHECK(bind_names(f, hard_import("__future__"), {K::annotations}));

    f.line(2);  // import hostlib
    CHECK(define(f, K::hostlib, import_name(f, k(K::hostlib_module), Py_None, shared(S::zero))));
    f.line(3);  // from hostlib import register, entries
    CHECK(import_names(f, k(K::hostlib_registry), k(K::registry_names), shared(S::zero),
                       {K::register_call, K::entries}));
    f.line(4);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(5);  // from hostaccel import speedups; HAS_SPEEDUPS = True
        CHECK(import_names(f, k(K::hostaccel), k(K::speedup_names), shared(S::zero), {K::speedups}));
        return store_global(f, K::HAS_SPEEDUPS, Py_True);
    }, PyExc_ImportError, [&](Handler&) -> int {
        // except ImportError: HAS_SPEEDUPS = False; speedups = None
        if (store_global(f, K::HAS_SPEEDUPS, Py_False) < 0) return -1;
        return store_global(f, K::speedups, Py_None);
    }));
    const struct {
        int line, module, fromlist;
        PyObject* level;
        std::initializer_list<int> names;
    } siblings[] = {
        {11, K::quince, K::quince_names, shared(S::one), {K::ExchangeClient}},
        {12, K::spruce, K::spruce_names, k(K::sibling_level), {K::HostSession}},
        {13, K::cedar, K::cedar_names, k(K::sibling_level), {K::print_debug, K::print_info, K::print_error}},
    };
    for (const auto& i : siblings) {
        f.line(i.line);  // from .<sibling> import <names>
        CHECK(import_names(f, k(i.module), k(i.fromlist), i.level, i.names));
    }
    // The shared state, bound without a line of its own.
    CHECK(store_global(f, K::round, shared(S::zero)));
    CHECK(define(f, K::display_names, Ref::steal(PyDict_New())));
    CHECK(store_global(f, K::server, Py_None));
    CHECK(store_global(f, K::set_up_done, Py_False));
    for (int name : {K::saved_make, K::saved_make_pair, K::saved_registry_make, K::installed_make,
                     K::installed_make_pair, K::installed_registry_make})
        CHECK(store_global(f, name, Py_None));
    f.line(28);  // from .host import ServingAdapter, make_server
    CHECK(import_names(f, k(K::host), k(K::host_names), shared(S::one), {K::ServingAdapter, K::make_server}));
    f.leave();

    // The functions, made after the module frame: only memory can fail here.
    if (define(f, K::add_entry, codes::add_entry, {.annotations = k(K::add_entry_annotations)}) < 0 ||
        define(f, K::install_replacements, codes::install_replacements, {.annotations = k(K::install_annotations)}) < 0 ||
        define(f, K::set_up, codes::set_up, {.annotations = k(K::set_up_annotations)}) < 0 ||
        define(f, K::tear_down, codes::tear_down) < 0)
        return -1;
    return 0;
}

}  // namespace ilex

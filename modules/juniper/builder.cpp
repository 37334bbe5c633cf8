// The loader's replaced __init__ and what it builds: build_config,
// describe_source, builder_for and the build functions it returns.
#include "juniper.hpp"

#include "constants.hpp"

namespace juniper {

using namespace grove;

// def build_config(base, index, source=None, factory=None):
//     settings = base.copy()
//     settings.update({"index": index, "attempt": 0, "source": source, "factory": factory,
//                      "version": 1, "parent": None, "cursor": None, "debug": False})
//     return settings
PyObject* build_config(Frame& f) {
    namespace slot = slots::build_config;
    f.line(447);
    f[slot::settings] = TRY(call_method(f[slot::base], K::copy));
    f.line(448);
    const std::pair<int, PyObject*> items[] = {
        {K::index, f[slot::index]},   {K::attempt, shared(S::zero)}, {K::source, f[slot::source]},
        {K::factory, f[slot::factory]}, {K::version, shared(S::one)}, {K::parent, Py_None},
        {K::cursor, Py_None},      {K::debug, Py_False},
    };
    Ref update = TRY(Ref::steal(_PyDict_NewPresized(std::size(items))));
    for (const auto& [key, value] : items) CHECK(PyDict_SetItem(update, k(key), value));
    Ref done = TRY(call_method(f[slot::settings], K::update, update.get()));
    return Py_NewRef(f[slot::settings].get());
}

// def describe_source(builder):
//     source, factory = (None, None)
//     if hasattr(builder, "fields") and builder.fields:
//         for name, field in zip(builder.schema.names, builder.fields):
//             if name == "source":
//                 value = field.value
//                 if isinstance(value, str):
//                     source = value
//                 break
//     if source:
//         try:
//             factory = host.resolve(source).factory
//             if callable(factory):
//                 factory = f"{factory.__module__}.{factory.__name__}"
//         except host.errors.NotFound:
//             factory = None
//     return source, factory
PyObject* describe_source(Frame& f) {
    namespace slot = slots::describe_source;
    Ref& builder = f[slot::builder];
    f.line(466);
    Ref pair[2];
    CHECK(unpack(k(K::no_source), pair, 2));
    f[slot::source] = std::move(pair[0]);
    f[slot::factory] = std::move(pair[1]);
    f.line(469);
    bool described = TRUTH(hasattr(builder, K::fields));
    if (described) {
        Ref fields = TRY(getattr(builder, K::fields));
        described = TRUTH(PyObject_IsTrue(fields));
    }
    if (described) {
        f.line(470);
        Ref schema = TRY(getattr(builder, K::schema));
        Ref names = TRY(getattr(schema, K::field_names));
        Ref fields = TRY(getattr(builder, K::fields));
        Ref zipped = TRY(call(reinterpret_cast<PyObject*>(&PyZip_Type), names.get(), fields.get()));
        Ref it = TRY(iterate(zipped));
        for (;;) {
            f.line(470);
            Ref item;
            if (!TRUTH(next(it, item))) break;
            CHECK(unpack(item, pair, 2));
            f[slot::name] = std::move(pair[0]);
            f[slot::field] = std::move(pair[1]);
            f.line(471);
            if (TRUTH(equal(f[slot::name], k(K::source)))) {
                f.line(472);
                f[slot::value] = TRY(getattr(f[slot::field], K::field_value));
                f.line(473);
                if (PyUnicode_Check(f[slot::value].get())) f[slot::source] = f[slot::value].copy();
                break;
            }
            f.line(470);
            CHECK(f.tick());
        }
    }
    f.line(478);
    if (TRUTH(PyObject_IsTrue(f[slot::source]))) {
        f.line(479);
        CHECK(try_except(f, [&]() -> int {
            f.line(480);
            Ref host = TRY(load_cell(f[slot::host], K::host_name, CellKind::free));
            Ref resolved = TRY(call_method(host, K::resolve, f[slot::source].get()));
            f[slot::factory] = TRY(getattr(resolved, K::factory));
            f.line(481);
            PyObject* callable = TRY(builtin_only(f, K::callable));
            Ref is_callable = TRY(call(callable, f[slot::factory].get()));
            if (TRUTH(PyObject_IsTrue(is_callable))) {
                f.line(482);
                Ref module = TRY(getattr(f[slot::factory], K::dunder_module));
                Ref name = TRY(getattr(f[slot::factory], K::dunder_name));
                f[slot::factory] = TRY(fstring(module, K::dot, name));
            }
            return 0;
        }, [&](Handler& h) -> int {
            f.line(483);
            Ref host = TRY(load_cell(f[slot::host], K::host_name, CellKind::free));
            Ref errors = TRY(getattr(host, K::errors_module));
            Ref not_found = TRY(getattr(errors, K::NotFound));
            if (!TRUTH(h.match(not_found))) return h.reraise();
            f.line(484);
            f[slot::factory] = Ref::none();
            return 0;
        }));
    }
    return TRY(tuple_of(f[slot::source].get(), f[slot::factory].get())).release();
}

// def __init__(self, builders, *args, **kwargs):
//     source, factory = describe_source(builders[0])
//     chosen = config.get("layout", "default")
//     count = len(builders)
//     row, column, span = layout.select(chosen).place(
//         config, 1, count, "host")
//     settings = config.copy()
//     settings["row"] = row
//     settings["column"] = column
//     settings["span"] = span
//     def builder_for(index): ...
//     builders = [builder_for(index) for index, _ in enumerate(builders)]
//     saved_defer = loader.defer
//     loader.defer = lambda func: func()
//     try:
//         original_init(self, builders, *args, **kwargs)
//     finally:
//         loader.defer = saved_defer
PyObject* loader_init(Frame& f) {
    namespace slot = slots::loader_init;
    f[slot::builders] = TRY(new_cell(f[slot::builders]));
    f[slot::source] = TRY(new_cell());
    f[slot::factory] = TRY(new_cell());
    f[slot::settings] = TRY(new_cell());
    auto builders = [&] { return load_cell(f[slot::builders], K::builders, CellKind::own); };
    auto config = [&] { return load_cell(f[slot::config], K::config, CellKind::free); };

    f.line(488);
    Ref describe = TRY(load_cell(f[slot::describe_source], K::describe_source, CellKind::free));
    Ref sequence = TRY(builders());
    Ref first = TRY(Ref::steal(PyObject_GetItem(sequence, shared(S::zero))));
    Ref described = TRY(call(describe, first.get()));
    Ref pair[2];
    CHECK(unpack(described, pair, 2));
    PyCell_Set(f[slot::source], pair[0]);
    PyCell_Set(f[slot::factory], pair[1]);
    f.line(490);
    Ref settings = TRY(config());
    PyObject* key = k(K::layout_key);
    f[slot::chosen] = TRY(call_method(settings, K::get, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1)));
    f.line(491);
    sequence = TRY(builders());
    Py_ssize_t count = PyObject_Length(sequence);
    if (count < 0) return f.fail();
    f[slot::count] = TRY(Ref::steal(PyLong_FromSsize_t(count)));
    f.line(492);
    Ref layout = TRY(load_cell(f[slot::layout], K::layout, CellKind::free));
    Ref selected = TRY(call_method(layout, K::select, f[slot::chosen].get()));
    Ref place = TRY(getattr(selected, K::place));
    f.line(493);
    settings = TRY(config());
    f.line(492);
    Ref placed = TRY(call(place, settings.get(), shared(S::one), f[slot::count].get(), k(K::host_name)));
    Ref position[3];
    CHECK(unpack(placed, position, 3));
    f[slot::row] = std::move(position[0]);
    f[slot::column] = std::move(position[1]);
    f[slot::span] = std::move(position[2]);
    f.line(494);
    settings = TRY(config());
    Ref copied = TRY(call_method(settings, K::copy));
    PyCell_Set(f[slot::settings], copied);
    const int keys[][3] = {{496, K::row, slot::row}, {497, K::column, slot::column}, {498, K::span, slot::span}};
    for (const auto& [line, name, local] : keys) {
        f.line(line);  // settings[<name>] = <name>
        Ref target = TRY(load_cell(f[slot::settings], K::settings, CellKind::own));
        CHECK(PyObject_SetItem(target, k(name), f[local]));
    }
    f.line(500);
    Ref closure = TRY(Ref::steal(PyTuple_Pack(6, f[slot::builders].get(), f[slot::make_builder].get(),
                                              f[slot::build_config].get(), f[slot::factory].get(), f[slot::source].get(),
                                              f[slot::settings].get())));
    f[slot::builder_for] =
        TRY(make_function(f, codes::builder_for, {.annotations = k(K::builder_for_annotations), .closure = closure}));
    f.line(563);
    sequence = TRY(builders());
    Ref made = TRY(Ref::steal(PyList_New(0)));
    Ref it = TRY(iterate(sequence));
    sequence.reset();
    for (long index = 0;; ++index) {
        Ref item;
        if (!TRUTH(next(it, item))) break;
        Ref position_index = TRY(Ref::steal(PyLong_FromLong(index)));
        Ref build = TRY(call(f[slot::builder_for], position_index.get()));
        CHECK(PyList_Append(made, build));
        CHECK(f.tick());
    }
    PyCell_Set(f[slot::builders], made);
    f.line(565);
    Ref loader = TRY(load_cell(f[slot::loader], K::loader_cell, CellKind::free));
    f[slot::saved_defer] = TRY(getattr(loader, K::defer));
    f.line(566);
    Ref call_now = TRY(make_function(f, codes::call_now));
    CHECK(setattr(loader, K::defer, call_now));
    // The hook goes back whether the wrapped call returns or raises.
    int called = [&]() -> int {
        f.line(567);
        Ref original = TRY(load_cell(f[slot::original_init], K::original_loader_init, CellKind::free));
        Ref replaced = TRY(builders());
        Ref done = TRY(call_forwarding(original, {f[slot::self].get(), replaced.get()}, f[slot::args], f[slot::kwargs]));
        return 0;
    }();
    auto put_back = [&]() -> int {
        f.line(568);
        Ref module = TRY(load_cell(f[slot::loader], K::loader_cell, CellKind::free));
        CHECK(setattr(module, K::defer, f[slot::saved_defer]));
        return 0;
    };
    if (called < 0) {
        Handler h;
        CHECK(put_back());
        return h.reraise();
    }
    CHECK(put_back());
    Py_RETURN_NONE;
}

// lambda func: func()
PyObject* call_now(Frame& f) {
    f.line(566);
    return TRY(call(f[slots::call_now::func])).release();
}

namespace {

// The entries of builders[0] that builder_for keeps, each in a cell of its
// own: the entry's name and the cell.
struct KeptEntry {
    int line;
    int name;
    int cell;
};

}  // namespace

// def builder_for(index):
//     directory, plugin_options, hook, hook_options, offset, base = None, {}, None, {}, None, 0
//     if hasattr(builders[0], "fields") and builders[0].fields:
//         for name, field in zip(builders[0].schema.names,
//                                builders[0].fields):
//             if name == "directory": directory = field.value
//             elif name == "plugin_options": plugin_options = field.value
//             elif name == "hook": hook = field.value          (refused unless None or callable)
//             elif name == "hook_options": hook_options = field.value
//             elif name == "offset": offset = field.value
//             elif name == "base": base = field.value
//     def build(): ...
//     return build
PyObject* builder_for(Frame& f) {
    namespace slot = slots::builder_for;
    f[slot::index] = TRY(new_cell(f[slot::index]));
    Ref empty = TRY(Ref::steal(PyDict_New()));
    f[slot::directory] = TRY(new_cell(Py_None));
    f[slot::plugin_options] = TRY(new_cell(empty));
    empty = TRY(Ref::steal(PyDict_New()));
    f[slot::hook] = TRY(new_cell(Py_None));
    f[slot::hook_options] = TRY(new_cell(empty));
    f[slot::offset] = TRY(new_cell(Py_None));
    f[slot::base] = TRY(new_cell(shared(S::zero)));
    auto first = [&]() -> Ref {
        Ref builders = load_cell(f[slot::builders], K::builders, CellKind::free);
        return builders ? Ref::steal(PyObject_GetItem(builders, shared(S::zero))) : Ref();
    };

    f.line(517);
    Ref item = TRY(first());
    bool described = TRUTH(hasattr(item, K::fields));
    if (described) {
        item = TRY(first());
        Ref fields = TRY(getattr(item, K::fields));
        described = TRUTH(PyObject_IsTrue(fields));
    }
    if (described) {
        f.line(518);
        item = TRY(first());
        Ref schema = TRY(getattr(item, K::schema));
        Ref names = TRY(getattr(schema, K::field_names));
        f.line(519);
        item = TRY(first());
        Ref fields = TRY(getattr(item, K::fields));
        f.line(518);
        Ref zipped = TRY(call(reinterpret_cast<PyObject*>(&PyZip_Type), names.get(), fields.get()));
        Ref it = TRY(iterate(zipped));
        static const KeptEntry kept[] = {
            {520, K::directory_entry, slot::directory}, {521, K::plugin_options_entry, slot::plugin_options},
            {522, K::hook_entry, slot::hook},           {523, K::hook_options_entry, slot::hook_options},
            {524, K::offset, slot::offset},             {525, K::base_entry, slot::base},
        };
        for (;;) {
            f.line(518);
            Ref entry;
            if (!TRUTH(next(it, entry))) break;
            Ref pair[2];
            CHECK(unpack(entry, pair, 2));
            f[slot::name] = std::move(pair[0]);
            f[slot::field] = std::move(pair[1]);
            for (const KeptEntry& e : kept) {
                f.line(e.line);  // (el)if name == <entry>: <cell> = field.value
                if (!TRUTH(equal(f[slot::name], k(e.name)))) continue;
                Ref value = TRY(getattr(f[slot::field], K::field_value));
                // The hook comes from data: only a callable (or None) is taken.
                if (e.cell == slot::hook && value.get() != Py_None && !PyCallable_Check(value)) {
                    Ref kind = TRY(type_name(value));
                    refuse(PyExc_TypeError, k(K::not_callable_text), kind.get());
                    return f.fail();
                }
                PyCell_Set(f[e.cell], value);
                break;
            }
            f.line(518);
            CHECK(f.tick());
        }
    }
    f.line(527);
    Ref closure = TRY(Ref::steal(PyTuple_Pack(12, f[slot::build_config].get(), f[slot::settings].get(), f[slot::index].get(),
                                              f[slot::source].get(), f[slot::factory].get(), f[slot::make_builder].get(),
                                              f[slot::base].get(), f[slot::offset].get(), f[slot::directory].get(),
                                              f[slot::plugin_options].get(), f[slot::hook].get(),
                                              f[slot::hook_options].get())));
    f[slot::build] = TRY(make_function(f, codes::build, {.annotations = k(K::build_annotations), .closure = closure}));
    return Py_NewRef(f[slot::build].get());
}

namespace {

// `part` (the text of an offset) names an entry directly inside
// `directory`: not empty, not "." or "..", no separator, not absolute.
// ValueError otherwise.
int check_plain_name(PyObject* os, PyObject* path_module, PyObject* part, PyObject* directory) {
    bool plain = PyUnicode_GET_LENGTH(part) > 0 && PyUnicode_Compare(part, k(K::curdir)) != 0 &&
                 PyUnicode_Compare(part, k(K::pardir)) != 0;
    for (int separator : {K::sep, K::altsep}) {
        if (!plain) break;
        Ref value = getattr(os, separator);
        if (!value) return -1;
        if (value.get() == Py_None) continue;
        int found = PySequence_Contains(part, value);
        if (found < 0) return -1;
        plain = !found;
    }
    if (plain) {
        Ref absolute = call_method(path_module, K::isabs, part);
        if (!absolute) return -1;
        int is = PyObject_IsTrue(absolute);
        if (is < 0) return -1;
        plain = !is;
    }
    if (plain) return 0;
    return refuse(PyExc_ValueError, k(K::not_inside_text), part, directory);
}

// callable(first, **mapping) with the host's rules for the ** merge, plus
// the keywords already in `keywords`.
Ref call_merged(PyObject* callable, PyObject* first, Ref keywords, PyObject* mapping) {
    if (merge_keywords(callable, keywords, mapping, k(K::duplicate_keyword_text), k(K::not_mapping_text)) < 0)
        return {};
    Ref args = tuple_of(first);
    if (!args) return {};
    return call_ex(callable, args, keywords);
}

}  // namespace

// def build():
//     built = build_config(
//         settings,
//         index=index,
//         source=source,
//         factory=factory)
//     builder = make_builder(built)
//     start = base + index
//     if offset is not None:
//         builder.cursor.offset(offset + start)
//     import os
//     from hostlib.plugins import Plugin
//     path = (os.path.join(directory, str(start))      (a plain name inside directory)
//             if directory is not None else None)
//     if path is not None and directory is not None:
//         os.makedirs(directory, exist_ok=True)
//     builder = Plugin(builder, path=path, **plugin_options)
//     if hook is not None:
//         builder = hook(builder, **hook_options)
//     return builder
PyObject* build(Frame& f) {
    namespace slot = slots::build;
    auto cell = [&](int local, int name) { return load_cell(f[local], name, CellKind::free); };
    f.line(529);
    Ref make_config = TRY(cell(slot::build_config, K::build_config));
    f.line(530);
    Ref settings = TRY(cell(slot::settings, K::settings));
    f.line(531);
    Ref index = TRY(cell(slot::index, K::index));
    f.line(532);
    Ref source = TRY(cell(slot::source, K::source));
    f.line(533);
    Ref factory = TRY(cell(slot::factory, K::factory));
    f.line(529);
    f[slot::built] = TRY(call_kw(make_config, K::build_config_keywords, settings.get(), index.get(), source.get(),
                              factory.get()));
    f.line(535);
    Ref make_builder = TRY(cell(slot::make_builder, K::make_builder));
    f[slot::builder] = TRY(call(make_builder, f[slot::built].get()));
    f.line(538);
    Ref base = TRY(cell(slot::base, K::base));
    index = TRY(cell(slot::index, K::index));
    f[slot::start] = TRY(add(base, index));
    f.line(539);
    Ref offset = TRY(cell(slot::offset, K::offset_name));
    if (offset.get() != Py_None) {
        f.line(541);
        Ref cursor = TRY(getattr(f[slot::builder], K::cursor));
        Ref seek = TRY(getattr(cursor, K::offset));
        offset = TRY(cell(slot::offset, K::offset_name));
        Ref position = TRY(add(offset, f[slot::start]));
        Ref done = TRY(call(seek, position.get()));
    }
    f[slot::os] = Ref::borrow(hard_import("os"));
    f.line(545);
    f[slot::Plugin] = TRY(import_member(f, K::hostlib_plugins, K::Plugin_fromlist, shared(S::zero), K::Plugin));
    f.line(548);
    Ref directory = TRY(cell(slot::directory, K::directory));
    if (directory.get() != Py_None) {
        f.line(547);
        Ref path_module = TRY(getattr(f[slot::os], K::path_module));
        Ref join = TRY(getattr(path_module, K::join));
        directory = TRY(cell(slot::directory, K::directory));
        Ref part = TRY(str(f[slot::start]));
        CHECK(check_plain_name(f[slot::os], path_module, part, directory));
        f[slot::path] = TRY(call(join, directory.get(), part.get()));
    } else {
        f[slot::path] = Ref::none();
    }
    f.line(551);
    if (f[slot::path].get() != Py_None) {
        directory = TRY(cell(slot::directory, K::directory));
        if (directory.get() != Py_None) {
            f.line(552);
            Ref makedirs = TRY(getattr(f[slot::os], K::makedirs));
            Ref args = TRY(tuple_of(directory.get()));
            Ref keywords = TRY(Ref::steal(PyDict_Copy(k(K::makedirs_keywords))));
            Ref done = TRY(call_ex(makedirs, args, keywords));
        }
    }
    f.line(553);
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(keywords, k(K::path), f[slot::path]));
    Ref options = TRY(cell(slot::plugin_options, K::plugin_options));
    f[slot::builder] = TRY(call_merged(f[slot::Plugin], f[slot::builder], std::move(keywords), options));
    f.line(556);
    Ref hook = TRY(cell(slot::hook, K::hook));
    if (hook.get() != Py_None) {
        f.line(557);
        hook = TRY(cell(slot::hook, K::hook));
        Ref hook_options = TRY(cell(slot::hook_options, K::hook_options));
        Ref empty = TRY(Ref::steal(PyDict_New()));
        f[slot::builder] = TRY(call_merged(hook, f[slot::builder], std::move(empty), hook_options));
    }
    return Py_NewRef(f[slot::builder].get());
}

}  // namespace juniper

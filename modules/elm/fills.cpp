// The registry's two fills, create() and create_pair(), and
// create_with_options(), the callback that the watched path binds.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace elm {

using namespace grove;

namespace {

// What differs between the two fills: the frame slots of their locals and
// the source lines of their steps (-1: a step the fill does not have).
struct Fill {
    bool pair;  // create_pair: a companion value per key, no settings option, no key type check
    // slots
    int self, entries, companions = -1, result, backend, watch, settings = -1, position, key, value, companion = -1,
        key_backend, key_watch, key_settings = -1, entry, fallback, callback, watchers, error;
    // lines: the loop and the options of a key
    int keys, value_line, companion_line = -1, backend_line, watch_line, settings_line = -1, key_type = -1,
        key_type_raise = -1;
    // a known key; the primary path: the watch, then creation with SecondaryProvider
    int contains, take, primary, watch_test, partial, watch_try, watch_import, watch_call, watch_except, watch_text,
        watch_fallback, create_try, create_call, create_except, create_raise;
    // the fallback path: registration with hostlib, then creation
    int register_test, register_try, register_call, register_except, options_try, options_call, options_except,
        options_text, options_raise, fallback_try, fallback_test, secondary_call, host_call, fallback_except,
        fallback_raise;
    // the stores, the summary and the return
    int store_entry, store_config, store_metadata, summary, summary_config, summary_metadata, returned;
};

namespace create_slot = slots::create;
namespace pair_slot = slots::create_pair;

const Fill create_fill = {
    .pair = false,
    .self = create_slot::self, .entries = create_slot::entries, .result = create_slot::result,
    .backend = create_slot::backend, .watch = create_slot::watch, .settings = create_slot::settings,
    .position = create_slot::position, .key = create_slot::key, .value = create_slot::value,
    .key_backend = create_slot::key_backend, .key_watch = create_slot::key_watch,
    .key_settings = create_slot::key_settings, .entry = create_slot::entry, .fallback = create_slot::fallback,
    .callback = create_slot::callback, .watchers = create_slot::watchers, .error = create_slot::error, .keys = 129,
    .value_line = 130, .backend_line = 131, .watch_line = 132, .settings_line = 133, .key_type = 134,
    .key_type_raise = 135, .contains = 137, .take = 138, .primary = 141, .watch_test = 143, .partial = 144,
    .watch_try = 145, .watch_import = 146, .watch_call = 147, .watch_except = 148, .watch_text = 149,
    .watch_fallback = 150, .create_try = 153, .create_call = 154, .create_except = 155, .create_raise = 156,
    .register_test = 159, .register_try = 160, .register_call = 161, .register_except = 162, .options_try = 163,
    .options_call = 164, .options_except = 165, .options_text = 166, .options_raise = 167, .fallback_try = 168,
    .fallback_test = 169, .secondary_call = 170, .host_call = 172, .fallback_except = 173, .fallback_raise = 174,
    .store_entry = 177, .store_config = 178, .store_metadata = 179, .summary = 181, .summary_config = 182,
    .summary_metadata = 183, .returned = 186,
};

const Fill pair_fill = {
    .pair = true,
    .self = pair_slot::self, .entries = pair_slot::entries, .companions = pair_slot::companions,
    .result = pair_slot::result, .backend = pair_slot::backend, .watch = pair_slot::watch,
    .position = pair_slot::position, .key = pair_slot::key, .value = pair_slot::value,
    .companion = pair_slot::companion, .key_backend = pair_slot::key_backend, .key_watch = pair_slot::key_watch,
    .entry = pair_slot::entry, .fallback = pair_slot::fallback, .callback = pair_slot::callback,
    .watchers = pair_slot::watchers, .error = pair_slot::error, .keys = 199, .value_line = 200, .companion_line = 201,
    .backend_line = 202, .watch_line = 203, .contains = 205, .take = 206, .primary = 209, .watch_test = 210,
    .partial = 211, .watch_try = 212, .watch_import = 213, .watch_call = 214, .watch_except = 215, .watch_text = 216,
    .watch_fallback = 217, .create_try = 220, .create_call = 221, .create_except = 222, .create_raise = 223,
    .register_test = 225, .register_try = 226, .register_call = 227, .register_except = 228, .options_try = 229,
    .options_call = 230, .options_except = 233, .options_text = 234, .options_raise = 235, .fallback_try = 236,
    .fallback_test = 237, .secondary_call = 238, .host_call = 240, .fallback_except = 241, .fallback_raise = 242,
    .store_entry = 244, .store_config = 245, .store_metadata = 246, .summary = 248, .summary_config = 249,
    .summary_metadata = 250, .returned = 253,
};

// option[key] (subscript) or option.get(key) for a dict option, else the
// option itself.
Ref per_key(PyObject* option, PyObject* key, bool subscript) {
    int is_dict = isinstance(option, reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is_dict < 0) return {};
    if (!is_dict) return Ref::borrow(option);
    if (subscript) return Ref::steal(PyObject_GetItem(option, key));
    return call_method(option, K::get, key);
}

// raise RegistryError(f"{prefix}{value} with watch={watch}")
Failure registry_error(Frame& f, int prefix, PyObject* value, PyObject* watch) {
    Ref error_class = TRY(load_global(f, K::RegistryError));
    Ref text = TRY(fstring(prefix, value, K::watch_text, watch));
    Ref error = TRY(call(error_class, text.get()));
    raise(error);
    return f.fail();
}

// Whether the text of an exception (str()) holds "already registered":
// 1, 0, or -1 when str() fails.
int already_registered(PyObject* exc) {
    Ref text = str(exc);
    return text ? PySequence_Contains(text, k(K::already_registered)) : -1;
}

// The key's new object from a provider: provider.create(value,
// settings=<settings>), or provider.create_pair(value, companion).
Ref make_entry(Frame& f, const Fill& fill, PyObject* provider) {
    if (fill.pair) return call_method(provider, K::create_pair, f[fill.value].get(), f[fill.companion].get());
    return call_method_kw(provider, K::create, K::settings_keyword, f[fill.value].get(), f[fill.key_settings].get());
}

// try: entry = <provider>.create(...) except Exception: raise RegistryError(...)
// The primary path creates with SecondaryProvider; the fallback path
// chooses the provider by the backend, inside the try.
int create_entry(Frame& f, const Fill& fill, bool fallback_path) {
    return try_except(f, [&]() -> int {
        int provider = K::SecondaryProvider;
        int line = fill.create_call;
        if (fallback_path) {
            f.line(fill.fallback_test);  // if key_backend in {"secondary", "watched"}:
            bool secondary = TRUTH(PySequence_Contains(k(K::secondary_backends), f[fill.key_backend]));
            provider = secondary ? K::SecondaryProvider : K::hostlib;
            line = secondary ? fill.secondary_call : fill.host_call;
        }
        f.line(line);  // entry = <provider>.create(value, settings=key_settings)
        Ref source = TRY(load_global(f, provider));
        f[fill.entry] = TRY(make_entry(f, fill, source));
        return 0;
    }, PyExc_Exception, [&](Handler&) -> int {
        f.line(fallback_path ? fill.fallback_except : fill.create_except);  // except Exception:
        f.line(fallback_path ? fill.fallback_raise : fill.create_raise);
        return registry_error(f, K::create_failed_text, f[fill.value], f[fill.key_watch]);
    });
}

// The watched path: a callback that creates the object with the options
// it is given, registered with hostlib.watchers; a failure whose text does
// not say "already registered" sets the fallback flag.
int watch(Frame& f, const Fill& fill) {
    f.line(fill.partial);  // callback = functools.partial(create_with_options, value)
    {
        Ref partial = TRY(getattr(hard_import("functools"), K::partial));
        Ref forward = TRY(load_global(f, K::create_with_options));
        f[fill.callback] = TRY(call(partial, forward.get(), f[fill.value].get()));
    }
    f.line(fill.watch_try);  // try:
    return try_except(f, [&]() -> int {
        f.line(fill.watch_import);  // from hostlib import watchers
        Ref module = TRY(import_name(f, k(K::watchers_package), k(K::watchers_names), shared(S::zero)));
        f[fill.watchers] = TRY(import_from(module, k(K::watchers)));
        f.line(fill.watch_call);  // watchers.watch(value, callback)
        Ref done = TRY(call_method(f[fill.watchers], K::watch, f[fill.value].get(), f[fill.callback].get()));
        return 0;
    }, PyExc_Exception, [&](Handler& h) -> int {
        f.line(fill.watch_except);  // except Exception as error:
        h.bind(f[fill.error]);
        f.line(fill.watch_text);  // if "already registered" not in str(error):
        if (!TRUTH(already_registered(f[fill.error]))) {
            f.line(fill.watch_fallback);  // fallback = True
            f[fill.fallback] = Ref::boolean(true);
        }
        return 0;
    });
}

// except host_errors.RegistrationError: the class is read when an
// exception is to be matched.
int registration_error(Frame& f, Handler& h) {
    Ref errors = TRY(load_global(f, K::host_errors));
    Ref cls = TRY(getattr(errors, K::RegistrationError));
    return h.match(cls);
}

// Registration with hostlib: register_fallback(value), and when that is
// refused, register_options(value, watch=...); a second refusal whose text
// does not say "already registered" is raised again as RegistryError.
int register_with_host(Frame& f, const Fill& fill) {
    f.line(fill.register_try);  // try:
    return try_except(f, [&]() -> int {
        f.line(fill.register_call);  // hostlib.register_fallback(value)
        Ref host = TRY(load_global(f, K::hostlib));
        Ref done = TRY(call_method(host, K::register_fallback, f[fill.value].get()));
        return 0;
    }, [&](Handler& h) -> int {
        f.line(fill.register_except);  // except host_errors.RegistrationError:
        if (!TRUTH(registration_error(f, h))) return h.reraise();
        f.line(fill.options_try);  // try:
        return try_except(f, [&]() -> int {
            f.line(fill.options_call);  // hostlib.register_options(value, watch=key_watch[, notify=key_watch])
            Ref host = TRY(load_global(f, K::hostlib));
            PyObject* value = f[fill.value];
            PyObject* watch = f[fill.key_watch];
            Ref done = fill.pair ? TRY(call_method_kw(host, K::register_options, K::watch_notify_keywords, value,
                                                      watch, watch))
                                 : TRY(call_method_kw(host, K::register_options, K::watch_keyword, value, watch));
            return 0;
        }, [&](Handler& h) -> int {
            f.line(fill.options_except);  // except host_errors.RegistrationError as error:
            if (!TRUTH(registration_error(f, h))) return h.reraise();
            h.bind(f[fill.error]);
            f.line(fill.options_text);  // if "already registered" not in str(error):
            if (!TRUTH(already_registered(f[fill.error]))) {
                f.line(fill.options_raise);
                return registry_error(f, K::register_failed_text, f[fill.value], f[fill.key_watch]);
            }
            return 0;
        });
    });
}

// The object of a key that the entry table lacks.
int new_entry(Frame& f, const Fill& fill) {
    f[fill.fallback] = Ref::boolean(false);
    f.line(fill.primary);  // if key_backend in {"secondary", "watched"} and HAS_WATCHERS:
    bool primary = TRUTH(PySequence_Contains(k(K::secondary_backends), f[fill.key_backend]));
    if (primary) {
        Ref available = TRY(load_global(f, K::HAS_WATCHERS));
        primary = TRUTH(PyObject_IsTrue(available));
    }
    if (primary) {
        f.line(fill.watch_test);  // if key_watch:
        if (TRUTH(PyObject_IsTrue(f[fill.key_watch]))) CHECK(watch(f, fill));
        if (f[fill.fallback].get() != Py_True) {  // if not fallback:
            f.line(fill.create_try);  // try:
            return create_entry(f, fill, false);
        }
    }
    // The fallback path: registration with hostlib, then creation.
    f.line(fill.register_test);  // if key_watch and (key_backend in {"hostlib", "registered"} or fallback):
    if (TRUTH(PyObject_IsTrue(f[fill.key_watch])) &&
        (TRUTH(PySequence_Contains(k(K::registered_backends), f[fill.key_backend])) ||
         f[fill.fallback].get() == Py_True))
        CHECK(register_with_host(f, fill));
    f.line(fill.fallback_try);  // try:
    return create_entry(f, fill, true);
}

// The body both fills share, from the loop over the keys on; the options
// are already taken out of the keyword mapping.
PyObject* fill_entries(Frame& f, const Fill& fill) {
    Ref& self = f[fill.self];
    Ref& key = f[fill.key];
    f.line(fill.keys);  // for position, key in enumerate(entries.keys()):
    Ref keys = TRY(call_method(f[fill.entries], K::keys));
    Ref it = TRY(iterate(keys));
    for (long position = 0;; ++position) {
        f.line(fill.keys);
        if (!TRUTH(next(it, key))) break;
        f[fill.position] = TRY(Ref::steal(PyLong_FromLong(position)));
        f.line(fill.value_line);  // value = entries[key]
        f[fill.value] = TRY(Ref::steal(PyObject_GetItem(f[fill.entries], key)));
        if (fill.pair) {
            f.line(fill.companion_line);  // companion = companions[key]
            f[fill.companion] = TRY(Ref::steal(PyObject_GetItem(f[fill.companions], key)));
        }
        f.line(fill.backend_line);  // key_backend = backend[key] if isinstance(backend, dict) else backend
        f[fill.key_backend] = TRY(per_key(f[fill.backend], key, true));
        f.line(fill.watch_line);  // key_watch = watch.get(key) if isinstance(watch, dict) else watch
        f[fill.key_watch] = TRY(per_key(f[fill.watch], key, false));
        if (!fill.pair) {
            f.line(fill.settings_line);  // key_settings = settings.get(key) if isinstance(settings, dict) else settings
            f[fill.key_settings] = TRY(per_key(f[fill.settings], key, false));
            f.line(fill.key_type);  // if not isinstance(key, str):
            if (!TRUTH(isinstance(key, reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
                f.line(fill.key_type_raise);  // raise ValueError(f"entry keys must be str, not {type(key)}")
                Ref text = TRY(fstring(K::key_type_text, reinterpret_cast<PyObject*>(Py_TYPE(key.get()))));
                Ref error = TRY(call(PyExc_ValueError, text.get()));
                raise(error);
                return f.fail();
            }
        }
        f.line(fill.contains);  // if key in self.entries:
        bool known;
        {
            Ref entries = TRY(getattr(self, K::entries));
            known = TRUTH(PySequence_Contains(entries, key));
        }
        if (known) {
            f.line(fill.take);  // entry = self.entries[key]
            Ref entries = TRY(getattr(self, K::entries));
            f[fill.entry] = TRY(Ref::steal(PyObject_GetItem(entries, key)));
        } else {
            CHECK(new_entry(f, fill));
            // The entry's two values are read before anything is stored, so
            // a failing read leaves the key in none of the three tables.
            f.line(fill.store_config);
            Ref config = TRY(getattr(f[fill.entry], K::config));
            f.line(fill.store_metadata);
            Ref metadata = TRY(getattr(f[fill.entry], K::metadata));
            const struct {
                int line;
                int table;
                PyObject* value;
            } stores[] = {{fill.store_entry, K::entries, f[fill.entry]},
                          {fill.store_config, K::configs, config},
                          {fill.store_metadata, K::metadata_table, metadata}};
            for (const auto& store : stores) {
                f.line(store.line);  // self.<table>[key] = <value>
                Ref table = TRY(getattr(self, store.table));
                CHECK(PyObject_SetItem(table, key, store.value));
            }
        }
        // result[key] = {"config": summarize(self._configs[key]), "metadata": summarize(self._metadata[key])}
        Ref summary = TRY(Ref::steal(_PyDict_NewPresized(2)));
        const int parts[][3] = {{fill.summary_config, K::configs, K::config},
                                {fill.summary_metadata, K::metadata_table, K::metadata}};
        for (const auto& [line, table_name, field] : parts) {
            f.line(line);
            Ref summarize = TRY(load_global(f, K::summarize));
            Ref table = TRY(getattr(self, table_name));
            Ref held = TRY(Ref::steal(PyObject_GetItem(table, key)));
            Ref summed = TRY(call(summarize, held.get()));
            CHECK(PyDict_SetItem(summary, k(field), summed));
        }
        f.line(fill.summary);
        CHECK(PyObject_SetItem(f[fill.result], key, summary));
        f.line(fill.keys);
        CHECK(f.tick());
    }
    f.line(fill.returned);  // return result
    return f[fill.result].copy().release();
}

// <option> = options.pop(*<key and default>)
Ref pop_option(Frame& f, int slot, int line, int option) {
    f.line(line);
    return call_method_tuple(f[slot], K::pop, k(option));
}

}  // namespace

// def create_with_options(value, options):
//     return hostlib.create(value, **options)
PyObject* create_with_options(Frame& f) {
    namespace slot = slots::create_with_options;
    f.line(33);
    Ref host = TRY(load_global(f, K::hostlib));
    Ref create = TRY(getattr(host, K::create));
    Ref args = TRY(tuple_of(f[slot::value].get()));
    PyObject* options = f[slot::options];
    if (PyDict_CheckExact(options)) return TRY(call_ex(create, args, options)).release();
    // Not a dict: a mapping by its keys() and items, as a ** argument is.
    // The type's name is what the not-a-mapping text shows.
    if (!TRUTH(hasattr(options, K::keys))) {
        Ref description = TRY(Ref::steal(_PyObject_FunctionStr(create)));
        Ref type_name = TRY(getattr(reinterpret_cast<PyObject*>(Py_TYPE(options)), K::dunder_name));
        Ref pair = TRY(tuple_of(description.get(), type_name.get()));
        Ref text = TRY(Ref::steal(PyUnicode_Format(k(K::not_mapping_error), pair)));
        PyErr_SetObject(PyExc_TypeError, text);
        return f.fail();
    }
    Ref keywords = TRY(Ref::steal(PyDict_New()));
    CHECK(merge_keywords(create, keywords, options, k(K::duplicate_keyword_error), k(K::not_mapping_error)));
    return TRY(call_ex(create, args, keywords)).release();
}

// def create(self, entries, **options):
PyObject* create(Frame& f) {
    namespace slot = slots::create;
    f[slot::result] = TRY(Ref::steal(PyDict_New()));  // result = {}
    // backend = options.pop("backend", "hostlib")
    f[slot::backend] = TRY(Ref::steal(_PyDict_Pop(f[slot::options], k(K::backend_key), k(K::hostlib))));
    f[slot::watch] = TRY(pop_option(f, slot::options, 126, K::watch_option));        // watch = options.pop("watch", False)
    f[slot::settings] = TRY(pop_option(f, slot::options, 127, K::settings_option));  // settings = options.pop("settings", None)
    return fill_entries(f, create_fill);
}

// def create_pair(self, entries, companions, **options):
PyObject* create_pair(Frame& f) {
    namespace slot = slots::create_pair;
    // backend = options.pop("backend", "hostlib")
    f[slot::backend] = TRY(Ref::steal(_PyDict_Pop(f[slot::options], k(K::backend_key), k(K::hostlib))));
    f[slot::watch] = TRY(pop_option(f, slot::options, 196, K::watch_option));  // watch = options.pop("watch", False)
    f[slot::result] = TRY(Ref::steal(PyDict_New()));                         // result = {}
    return fill_entries(f, pair_fill);
}

}  // namespace elm

// The environment and the settings gathered from it: optional_module_present,
// detect_variant_name, mentions_variant (with their generator expressions),
// gather_settings and merge_settings.
#include "alder.hpp"

namespace alder {

using namespace grove;

namespace {

// any(generator): 1 at its first true item, 0 when it ends first, -1 on
// error.
int any_true(PyObject* generator) {
    for (;;) {  // no periodic check: any() has none (the generator's loop checks)
        Ref item;
        int got = next(generator, item);
        if (got <= 0) return got;
        int truth = PyObject_IsTrue(item);
        if (truth != 0) return truth;
    }
}

// The generator expression of code table entry `code_index` over
// iter(iterable), with the cells of its free variables.
Ref genexpr_over(const Frame& f, int code_index, PyObject* iterable, std::initializer_list<PyObject*> cells = {}) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    return it ? make_genexpr(f, code_index, it, cells) : Ref();
}

// {"library_path": str(directory)}
Ref library_path(PyObject* directory) {
    Ref text = str(directory);
    Ref settings = text ? Ref::steal(PyDict_New()) : Ref();
    if (!settings || PyDict_SetItem(settings, k(K::library_path), text) < 0) return {};
    return settings;
}

}  // namespace

// def optional_module_present():
PyObject* optional_module_present(Frame& f) {
    namespace slot = slots::optional_module_present;
    bool present = false;
    f.line(178);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(179);  // import hostaccel
        f[slot::hostaccel] = TRY(import_name(f, k(K::hostaccel), Py_None, shared(S::zero)));
        present = true;
        return 0;
    }, PyExc_ModuleNotFoundError, pass));
    return Ref::boolean(present).release();
}

// def detect_variant_name():
PyObject* detect_variant_name(Frame& f) {
    namespace slot = slots::detect_variant_name;
    Ref& selected = f[slot::selected];
    Ref& v = f[slot::v];
    Ref& name = f[slot::name];
    v = TRY(new_cell());
    f.line(194);  // selected = os.getenv("GROVE_HOSTLIB_VARIANT")
    selected = TRY(call_method_tuple(hard_import("os"), K::getenv, k(K::variant_variable)));
    f.line(195);  // if selected is not None:
    if (selected.get() != Py_None) {
        f.line(196);  // v = selected.strip()
        Ref stripped = TRY(call_method(selected, K::strip));
        PyCell_Set(v, stripped);
        f.line(197);  // if v.lower() in {"", "default", "hostlib"}: return "hostlib"
        Ref value = TRY(load_cell(v, K::v, CellKind::own));
        Ref lowered = TRY(call_method(value, K::lower));
        if (TRUTH(PySet_Contains(k(K::plain_variants), lowered))) return Ref::borrow(k(K::variant)).release();
        f.line(199);  // if any(x in v for x in (":", "@")) or v.startswith("hostlib"): return v
        Ref marked = TRY(genexpr_over(f, codes::detect_variant_name_genexpr, k(K::qualified_markers), {v.get()}));
        bool qualified = TRUTH(any_true(marked));
        marked.reset();
        if (!qualified) {
            value = TRY(load_cell(v, K::v, CellKind::own));
            Ref prefixed = TRY(call_method_tuple(value, K::startswith, k(K::variant_prefix)));
            qualified = TRUTH(PyObject_IsTrue(prefixed));
        }
        if (qualified) return TRY(load_cell(v, K::v, CellKind::own)).release();
        f.line(201);  // if re.fullmatch(r"[A-Za-z0-9_.-]+", v):
        Ref re = TRY(load_global(f, K::re));
        value = TRY(load_cell(v, K::v, CellKind::own));
        Ref matched = TRY(call_method(re, K::fullmatch, k(K::variant_pattern), value.get()));
        if (TRUTH(PyObject_IsTrue(matched))) {
            f.line(202);  // return f"hostlib-{v}"
            return TRY(fstring(K::variant_dash, value)).release();
        }
        f.line(203);  // return v
        return TRY(load_cell(v, K::v, CellKind::own)).release();
    }

    f.line(205);  // try:
    CHECK(try_except(f, [&]() -> int {
        f.line(206);  // name = getattr(hostlib, "__variant__", "") or "default"
        Ref hostlib = TRY(load_global(f, K::variant));
        name = TRY(getattr_default(hostlib, K::dunder_variant, k(K::empty)));
        if (!TRUTH(PyObject_IsTrue(name))) name = Ref::borrow(k(K::default_variant));
        return 0;
    }, [&](Handler& h) -> int {
        f.line(207);  // except importlib.metadata.PackageNotFoundError:
        Ref missing = TRY(getattr(hard_import("importlib.metadata"), K::PackageNotFoundError));
        int matched = h.match(missing);
        if (matched < 0) return f.fail();
        if (matched == 0) return h.reraise();
        f.line(208);  // name = ""
        name = Ref::borrow(k(K::empty));
        return 0;
    }));
    f.line(209);  // return "hostlib" if name in KNOWN_VARIANTS else f"hostlib-{name}"
    Ref known = TRY(load_global(f, K::KNOWN_VARIANTS));
    if (TRUTH(PySequence_Contains(known, name))) return Ref::borrow(k(K::variant)).release();
    return TRY(fstring(K::variant_dash, name)).release();
}

// (x in v for x in (":", "@"))
Body detect_variant_name_genexpr(Frame& f) {
    namespace slot = slots::detect_variant_name_genexpr;
    for (;;) {
        f.line(199);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::x] = std::move(item);
        bool found;
        {
            Ref v = CO_TRY(load_cell(f[slot::v], K::v, CellKind::free));
            found = CO_TRUTH(PySequence_Contains(v, f[slot::x]));
        }
        Ref sent = co_yield Ref::boolean(found);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// def mentions_variant(p):
PyObject* mentions_variant(Frame& f) {
    namespace slot = slots::mentions_variant;
    PyObject* p = f[slot::p];
    Ref& s = f[slot::s];
    Ref& r = f[slot::r];
    f.line(215);  // if any("hostlib" in str(x) for x in p.get("requires", [])): return True
    Ref empty = TRY(Ref::steal(PyList_New(0)));
    Ref required = TRY(call_method(p, K::get, k(K::requires_key), empty.get()));
    Ref named = TRY(genexpr_over(f, codes::mentions_variant_first_genexpr, required));
    if (TRUTH(any_true(named))) return Ref::boolean(true).release();
    named.reset();
    f.line(218);  // s = str(p.get("backend", ""))
    Ref backend = TRY(call_method_tuple(p, K::get, k(K::backend_lookup)));
    s = TRY(str(backend));
    f.line(219);  // if "hostlib" in s: return True
    if (TRUTH(PySequence_Contains(s, k(K::variant)))) return Ref::boolean(true).release();
    f.line(222);  // r = p.get("variants", [])
    empty = TRY(Ref::steal(PyList_New(0)));
    r = TRY(call_method(p, K::get, k(K::variants_key), empty.get()));
    f.line(223);  // if isinstance(r, str): r = [r]
    if (TRUTH(isinstance(r, reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
        Ref listed = TRY(Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(listed.get(), 0, r.release());
        r = std::move(listed);
    }
    f.line(225);  // return any("hostlib" in x for x in r)
    named = TRY(genexpr_over(f, codes::mentions_variant_second_genexpr, r));
    return Ref::boolean(TRUTH(any_true(named))).release();
}

// ("hostlib" in str(x) for x in ...)
Body mentions_variant_first_genexpr(Frame& f) {
    namespace slot = slots::mentions_variant_first_genexpr;
    for (;;) {
        f.line(215);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::x] = std::move(item);
        bool found;
        {
            Ref text = CO_TRY(str(f[slot::x]));
            found = CO_TRUTH(PySequence_Contains(text, k(K::variant)));
        }
        Ref sent = co_yield Ref::boolean(found);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// ("hostlib" in x for x in r)
Body mentions_variant_second_genexpr(Frame& f) {
    namespace slot = slots::mentions_variant_second_genexpr;
    for (;;) {
        f.line(225);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::x] = std::move(item);
        bool found = CO_TRUTH(PySequence_Contains(f[slot::x], k(K::variant)));
        Ref sent = co_yield Ref::boolean(found);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// def gather_settings(settings):
PyObject* gather_settings(Frame& f) {
    namespace slot = slots::gather_settings;
    Ref& spec = f[slot::spec];
    Ref& path = f[slot::path];
    Ref& directory = f[slot::directory];
    f.line(230);  // if mentions_variant(settings):
    Ref mentioned = TRY(call_global(f, K::mentions_variant, f[slot::settings].get()));
    if (TRUTH(PyObject_IsTrue(mentioned))) {
        f.line(231);  // print_info("settings already name a hostlib variant")
        Ref shown = TRY(inform(f, K::variant_named));
        f.line(232);  // return {}
        return TRY(Ref::steal(PyDict_New())).release();
    }
    f.line(235);  // if optional_module_present():
    Ref present = TRY(call_global(f, K::optional_module_present));
    if (TRUTH(PyObject_IsTrue(present))) {
        f.line(236);  // return {"variants": [detect_variant_name()]}
        Ref variant = TRY(call_global(f, K::detect_variant_name));
        Ref variants = TRY(Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(variants.get(), 0, variant.release());
        Ref settings = TRY(Ref::steal(PyDict_New()));
        CHECK(PyDict_SetItem(settings, k(K::variants_key), variants));
        return settings.release();
    }
    f.line(239);  // spec = util.find_spec("hostlib")
    Ref util = TRY(load_global(f, K::util));
    spec = TRY(call_method(util, K::find_spec, PyTuple_GET_ITEM(k(K::variant_prefix), 0)));
    f.line(240);  // if spec and spec.origin:
    bool found = TRUTH(PyObject_IsTrue(spec));
    if (found) {
        Ref origin = TRY(getattr(spec, K::origin));
        found = TRUTH(PyObject_IsTrue(origin));
    }
    if (found) {
        f.line(241);  // path = pathlib.Path(spec.origin).resolve()
        Ref pathlib = TRY(load_global(f, K::pathlib));
        Ref make_path = TRY(getattr(pathlib, K::Path));
        Ref origin = TRY(getattr(spec, K::origin));
        Ref made = TRY(call(make_path, origin.get()));
        path = TRY(call_method(made, K::resolve));
        f.line(242);  // directory = path.parent
        directory = TRY(getattr(path, K::parent));
        f.line(243);  // if (directory / "lib").is_dir() and "site-packages" not in directory.parts:
        Ref library = TRY(Ref::steal(PyNumber_TrueDivide(directory, k(K::lib))));
        Ref is_dir = TRY(call_method(library, K::is_dir));
        if (TRUTH(PyObject_IsTrue(is_dir))) {
            Ref parts = TRY(getattr(directory, K::parts));
            if (!TRUTH(PySequence_Contains(parts, k(K::site_packages)))) {
                f.line(244);  // return {"library_path": str(directory)}
                return TRY(library_path(directory)).release();
            }
        }
    }
    f.line(246);  // directory = pathlib.Path(hostlib.__file__).parent.resolve()
    Ref pathlib = TRY(load_global(f, K::pathlib));
    Ref make_path = TRY(getattr(pathlib, K::Path));
    Ref hostlib = TRY(load_global(f, K::variant));
    Ref file = TRY(getattr(hostlib, K::dunder_file));
    Ref made = TRY(call(make_path, file.get()));
    Ref parent = TRY(getattr(made, K::parent));
    directory = TRY(call_method(parent, K::resolve));
    f.line(247);  // print_info("using the hostlib installation beside its module")
    Ref shown = TRY(inform(f, K::using_installation));
    f.line(251);  // return {"library_path": str(directory)}
    return TRY(library_path(directory)).release();
}

// def merge_settings(settings=None):
PyObject* merge_settings(Frame& f) {
    namespace slot = slots::merge_settings;
    Ref& merged = f[slot::merged];
    Ref& gathered = f[slot::gathered];
    Ref& key = f[slot::key];
    Ref& value = f[slot::value];
    Ref& current = f[slot::current];
    Ref& item = f[slot::item];
    f.line(256);  // merged = copy.deepcopy(settings if settings else {})
    Ref copy = TRY(load_global(f, K::copy));
    Ref deepcopy = TRY(getattr(copy, K::deepcopy));
    Ref source = TRUTH(PyObject_IsTrue(f[slot::settings])) ? f[slot::settings].copy()
                                                           : TRY(Ref::steal(PyDict_New()));
    merged = TRY(call(deepcopy, source.get()));
    source.reset();
    f.line(257);  // gathered = gather_settings(merged)
    gathered = TRY(call_global(f, K::gather_settings, merged.get()));

    f.line(259);  // for key, value in gathered.items():
    Ref items = TRY(call_method(gathered, K::items));
    Ref pairs = TRY(Ref::steal(PyObject_GetIter(items)));
    for (;;) {
        f.line(259);
        Ref pair;
        if (!TRUTH(next(pairs, pair))) break;
        Ref parts[2];
        CHECK(unpack(pair, parts, 2));
        key = std::move(parts[0]);
        value = std::move(parts[1]);
        f.line(260);  // if key == "library_path":
        if (TRUTH(equal(key, k(K::library_path)))) {
            f.line(261);  // merged.setdefault(key, value); continue
            Ref kept = TRY(call_method(merged, K::setdefault, key.get(), value.get()));
            f.line(259);
            CHECK(f.tick());
            continue;
        }
        f.line(264);  // current = merged.setdefault(key, [])
        Ref empty = TRY(Ref::steal(PyList_New(0)));
        current = TRY(call_method(merged, K::setdefault, key.get(), empty.get()));
        f.line(265);  // if isinstance(current, str):
        if (TRUTH(isinstance(current, reinterpret_cast<PyObject*>(&PyUnicode_Type)))) {
            f.line(266);  // current = merged[key] = [current]
            Ref listed = TRY(Ref::steal(PyList_New(1)));
            PyList_SET_ITEM(listed.get(), 0, current.release());
            current = std::move(listed);
            CHECK(PyObject_SetItem(merged, key, current));
        }
        f.line(267);  // for item in value:
        Ref values = TRY(Ref::steal(PyObject_GetIter(value)));
        for (;;) {
            f.line(267);
            Ref next_item;
            if (!TRUTH(next(values, next_item))) break;
            item = std::move(next_item);
            f.line(268);  // if item not in current:
            if (!TRUTH(PySequence_Contains(current, item))) {
                f.line(269);  // current.append(item)
                Ref appended = TRY(call_method(current, K::append, item.get()));
            }
            f.line(267);
            CHECK(f.tick());
        }
        f.line(259);
        CHECK(f.tick());
    }
    f.line(271);  // return merged
    return merged.copy().release();
}

}  // namespace alder

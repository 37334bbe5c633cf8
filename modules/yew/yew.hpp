// The steps yew's walkers share: the comprehensions over a list, a
// dictionary's items and a tuple (through a generator expression) that
// apply a module function, looked up as a global at each element.
#pragma once

#include <grove/grove.hpp>

#include "constants.hpp"

namespace yew {

using namespace grove;

// isinstance(value, <global module>.<attribute>), the attribute read at
// each test: 1, 0, or -1 on failure.
[[gnu::always_inline]] inline int is_instance_of(const Frame& f, PyObject* value, int module, int attribute) {
    Ref owner = load_global(f, module);
    if (!owner) return -1;
    Ref cls = getattr(owner, attribute);
    if (!cls) return -1;
    return isinstance(value, cls);
}

// <global module>.<names...>: the global, then each attribute in turn.
inline Ref global_attribute(const Frame& f, int module, std::initializer_list<int> names) {
    Ref owner = load_global(f, module);
    if (!owner) return {};
    return getattr_chain(owner, names);
}

// [fn(item) for item in iterable], with fn the global `fn`, at the frame's
// current line.
Ref map_list(Frame& f, int fn, PyObject* iterable);

// {key: fn(element) for key, element in mapping.items()}
Ref map_items(Frame& f, int fn, PyObject* mapping);

// tuple(<genexpr>(iter(value))): the generator expression `genexpr`, whose
// body is a map_genexpr, consumed whole.
Ref map_tuple(Frame& f, int genexpr, PyObject* value);

// The body of the generator expression (fn(item) for item in .0) at
// `Line`: `Iterator` and `Item` are its two slots.
template <int Fn, int Line, int Iterator, int Item>
Body map_genexpr(Frame& f) {
    for (;;) {
        f.line(Line);
        Ref item;
        if (!CO_TRUTH(next(f[Iterator], item))) break;
        f[Item] = std::move(item);
        Ref result;
        {
            Ref fn = CO_TRY(load_global(f, Fn));
            result = CO_TRY(call(fn, f[Item].get()));
        }
        Ref sent = co_yield std::move(result);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// method(*args, **<a fresh copy of the dict constant `options`>)
template <typename... A>
Ref call_with_options(PyObject* method, int options, A... args) {
    Ref positional = tuple_of(args...);
    if (!positional) return {};
    Ref keywords = Ref::steal(PyDict_Copy(k(options)));
    if (!keywords) return {};
    return call_ex(method, positional, keywords);
}

}  // namespace yew

"""The compiled function object: attributes, code object, setters, method
binding, introspection, copying and pickling, each as the Python twin has it."""
import builtins
import copy
import functools
import gc
import importlib.util
import inspect
import pickle
import re
import weakref

import pytest

import grove_probe
import probe

from .twins import MODULES, outcome

TOP_LEVEL = [name for name, value in vars(probe).items() if inspect.isfunction(value)]


def nested(m):
    """The nested functions of module m, made anew: name -> function."""
    try:
        m.fail_with_locals(1, 2)
    except ValueError as exc:
        reader = exc.__traceback__.tb_next.tb_frame.f_locals["reader"]
    ns = vars(m.make_class((), {}))
    return {
        "reader": reader,
        "greet": ns["greet"],
        "__new__": ns["__new__"].__func__,
        "__init_subclass__": ns["__init_subclass__"].__func__,
        "type_greet": vars(m.make_type("T"))["greet"],
    }


def fresh(m):
    """A function object of m that no other test shares."""
    return vars(m.make_type("T"))["greet"]


def pairs():
    for name in TOP_LEVEL:
        yield pytest.param(lambda m, name=name: getattr(m, name), id=name)
    for name in nested(probe):
        yield pytest.param(lambda m, name=name: nested(m)[name], id=name)


def test_module_holds_the_twins_functions():
    compiled = type(grove_probe.p0)
    assert {name for name, value in vars(grove_probe).items() if type(value) is compiled} == set(TOP_LEVEL)


@pytest.mark.parametrize("get", pairs())
def test_attributes(get):
    native, twin = (get(m) for m in MODULES)
    attrs = ["__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__",
             "__dict__"]
    assert {a: getattr(native, a) for a in attrs} == {a: getattr(twin, a) for a in attrs}
    assert native.__module__ == "grove_probe"
    assert native.__globals__ is vars(grove_probe)
    assert native.__builtins__ is twin.__builtins__ is builtins.__dict__
    if twin.__closure__ is None:
        assert native.__closure__ is None
    else:
        assert [type(c) for c in native.__closure__] == [type(c) for c in twin.__closure__]
    assert inspect.signature(native) == inspect.signature(twin)


def local_names(code):
    """The names of a code object's own locals, cells included."""
    return set(code.co_varnames) | set(code.co_cellvars)


@pytest.mark.parametrize("get", pairs())
def test_code_object(get):
    native, twin = (get(m).__code__ for m in MODULES)
    attrs = ["co_filename", "co_name", "co_qualname", "co_firstlineno", "co_argcount", "co_posonlyargcount",
             "co_kwonlyargcount", "co_freevars"]
    assert {a: getattr(native, a) for a in attrs} == {a: getattr(twin, a) for a in attrs}
    assert native.co_filename == probe.__file__
    # Compiled code lists every local, cells too, among its varnames (its
    # frames record cell contents there), and its flags are the code table's,
    # which do not mark nested functions.
    assert native.co_cellvars == ()
    assert local_names(native) == local_names(twin)
    assert native.co_varnames[:native.co_argcount] == twin.co_varnames[:twin.co_argcount]
    assert native.co_flags == twin.co_flags & ~inspect.CO_NESTED


def test_defaults_are_shared_and_keyword_defaults_copied():
    # A second instance of the module: new function objects of the same code.
    spec = importlib.util.find_spec("grove_probe")
    other = importlib.util.module_from_spec(spec)
    saved = grove_probe.kw.__kwdefaults__.copy()
    grove_probe.kw.__kwdefaults__["m"] = "changed"
    try:
        spec.loader.exec_module(other)
        assert other.pd is not grove_probe.pd and other.pd.__code__ is grove_probe.pd.__code__
        assert other.pd.__defaults__ is grove_probe.pd.__defaults__ == (2, 3)
        assert other.kw.__kwdefaults__ == {"m": 5} and other.kw.__kwdefaults__ is not grove_probe.kw.__kwdefaults__
        assert other.kw(1, k=2) == (1, 2, 5)
        assert grove_probe.kw(1, k=2) == (1, 2, "changed")
        assert other.full.__kwdefaults__ is not grove_probe.full.__kwdefaults__
        assert other.pd.__globals__ is vars(other)
    finally:
        grove_probe.kw.__kwdefaults__.clear()
        grove_probe.kw.__kwdefaults__.update(saved)


@pytest.mark.parametrize("change", [
    pytest.param(lambda f: setattr(f, "__defaults__", [1]), id="set __defaults__ = [1]"),
    pytest.param(lambda f: setattr(f, "__defaults__", (1,)), id="set __defaults__ = (1,)"),
    pytest.param(lambda f: setattr(f, "__defaults__", None), id="set __defaults__ = None"),
    pytest.param(lambda f: setattr(f, "__kwdefaults__", [1]), id="set __kwdefaults__ = [1]"),
    pytest.param(lambda f: setattr(f, "__kwdefaults__", {"k": 1}), id="set __kwdefaults__ = {k: 1}"),
    pytest.param(lambda f: setattr(f, "__annotations__", 1), id="set __annotations__ = 1"),
    pytest.param(lambda f: setattr(f, "__annotations__", {"a": int}), id="set __annotations__ = {a: int}"),
    pytest.param(lambda f: setattr(f, "__name__", 1), id="set __name__ = 1"),
    pytest.param(lambda f: setattr(f, "__name__", "other"), id="set __name__ = other"),
    pytest.param(lambda f: setattr(f, "__qualname__", None), id="set __qualname__ = None"),
    pytest.param(lambda f: setattr(f, "__qualname__", "Q.other"), id="set __qualname__ = Q.other"),
    pytest.param(lambda f: setattr(f, "__doc__", "text"), id="set __doc__ = text"),
    pytest.param(lambda f: setattr(f, "__module__", "elsewhere"), id="set __module__ = elsewhere"),
    pytest.param(lambda f: setattr(f, "__dict__", 1), id="set __dict__ = 1"),
    pytest.param(lambda f: setattr(f, "__dict__", {"x": 1}), id="set __dict__ = {x: 1}"),
    pytest.param(lambda f: setattr(f, "__globals__", {}), id="set __globals__ = {}"),
    pytest.param(lambda f: setattr(f, "__closure__", ()), id="set __closure__ = ()"),
    pytest.param(lambda f: setattr(f, "__builtins__", {}), id="set __builtins__ = {}"),
    pytest.param(lambda f: delattr(f, "__name__"), id="del __name__"),
    pytest.param(lambda f: delattr(f, "__qualname__"), id="del __qualname__"),
    pytest.param(lambda f: delattr(f, "__defaults__"), id="del __defaults__"),
    pytest.param(lambda f: delattr(f, "__kwdefaults__"), id="del __kwdefaults__"),
    pytest.param(lambda f: delattr(f, "__annotations__"), id="del __annotations__"),
    pytest.param(lambda f: delattr(f, "__doc__"), id="del __doc__"),
    pytest.param(lambda f: delattr(f, "__module__"), id="del __module__"),
    pytest.param(lambda f: delattr(f, "__dict__"), id="del __dict__"),
])
def test_setters(change):
    results = []
    for m in MODULES:
        f = fresh(m)
        done = outcome(change, f)
        state = {a: getattr(f, a) for a in ("__defaults__", "__kwdefaults__", "__annotations__", "__name__",
                                            "__qualname__", "__doc__", "__module__", "__dict__")}
        results.append((done[:2], state, re.sub(r" at 0x[0-9a-f]+", "", repr(f))))
    native, twin = results
    if native[1]["__module__"] == "grove_probe":
        native[1]["__module__"] = "probe"
    assert native == twin


def test_repr():
    f = fresh(grove_probe)
    assert repr(f) == f"<function make_type.<locals>.greet at {id(f):#x}>"
    f.__qualname__ = "Renamed"
    assert repr(f) == f"<function Renamed at {id(f):#x}>"


def test_dict_and_weakref():
    f = fresh(grove_probe)
    f.marker = 1
    assert f.__dict__ == {"marker": 1} and f.marker == 1
    ref = weakref.ref(f)
    cache = weakref.WeakValueDictionary({"f": f})
    assert ref() is f and cache["f"] is f
    del f
    gc.collect()
    assert ref() is None and "f" not in cache


def test_method_binding():
    results = []
    for m in MODULES:
        class Holder:
            pair = m.p2
            many = m.va
            keyed = m.kw
            cls = classmethod(m.p2)
            static = staticmethod(m.p2)

        h = Holder()
        bound = h.pair
        results.append([
            outcome(lambda: h.pair(5)),                   # a method call from Python code
            outcome(lambda: bound(5)),                    # through the bound method object
            outcome(lambda: h.many(1, 2)),
            outcome(lambda: h.keyed(k=3)),
            outcome(lambda: h.pair(1, 2)),
            outcome(lambda: h.pair(a=1)),
            outcome(lambda: h.pair()),
            outcome(lambda: Holder.pair(1, 2)),
            outcome(lambda: h.cls(3)),
            outcome(lambda: Holder.cls(3)),
            outcome(lambda: h.static(1, 2)),
            outcome(lambda: Holder.static(1)),
        ])
        assert bound.__func__ is m.p2 and bound.__self__ is h
        assert Holder.pair is m.p2
        assert m.p2.__get__(None, Holder) is m.p2
        assert m.p2.__get__(h)(7) == (h, 7)
        assert functools.partial(m.pd, 1, c=5)(2) == (1, 2, 5)
    native, twin = results

    def anonymous(results):
        # The instances and classes differ; what was bound where must not.
        return [(o[0], tuple(type(x).__name__ for x in o[1])) if o[0] == "returned" else o[:2] for o in results]

    assert anonymous(native) == anonymous(twin)


def test_wraps_both_ways():
    results = []
    for m in MODULES:
        def wrapper(*args, **kwargs):
            return m.pd(*args, **kwargs)

        wrapped = functools.wraps(m.pd)(wrapper)

        def target(x, y=1):
            "target's doc"

        native_wrapper = functools.wraps(target)(fresh(m))
        results.append((
            wrapped.__name__, wrapped.__qualname__, wrapped.__doc__, wrapped.__module__.replace("grove_", ""),
            wrapped.__wrapped__ is m.pd, str(inspect.signature(wrapped)), wrapped(1),
            native_wrapper.__name__, native_wrapper.__qualname__, native_wrapper.__doc__,
            native_wrapper.__wrapped__ is target, str(inspect.signature(native_wrapper)),
            native_wrapper.__module__ == target.__module__,
        ))
    assert results[0] == results[1]


@pytest.mark.parametrize("name", TOP_LEVEL)
def test_copied_and_pickled_by_reference(name):
    f = getattr(grove_probe, name)
    assert copy.copy(f) is f
    assert copy.deepcopy([f])[0] is f
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f


def test_local_function_pickles_as_the_twin_does():
    native, twin = (outcome(pickle.dumps, fresh(m)) for m in MODULES)
    assert native[:2] == twin[:2]

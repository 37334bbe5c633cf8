"""Python twin of the test-only native module grove_probe.

Each function here has the same source lines as its native counterpart, so
tests can compare results, messages and traceback lines one to one, and
tracebacks of the native module show these lines."""
import warnings

LABEL = "global label"


def p0():
    return ()


def p2(a, b):
    return (a, b)


def pd(a, b=2, c=3):
    return (a, b, c)


def po(a, b, /, c):
    return (a, b, c)


def kw(a, *, k, m=5):
    return (a, k, m)


def va(a, *args):
    return (a, args)


def vk(a, **kw):
    return (a, kw)


def full(a, b=2, /, c=3, *args, k, m=9, **kw):
    return (a, b, c, args, k, m, kw)


def add(a, b):
    return a + b


def add_frameless(a, b):
    return a + b


def call_back(fn, x):
    return fn(x)


def fail_with_locals(a, b):
    cell = a
    flag = bool(b)
    def reader():
        return cell
    raise ValueError(a)
    later = 0


def with_block(manager, fail):
    with manager as value:
        if fail:
            raise ValueError(value)
    return value


def star_call(fn, args, kwargs):
    return fn(*args, x=1, **kwargs)


def unpack3(v):
    a, b, c = v
    return (c, b, a)


def fstring(x, y):
    return f"<{x}|{y:>5}|{x!r}|{y!s:>3}|{x!a}>"


def closure_reader():
    def inner():
        return late
    first = inner()
    late = 1
    return first


def unbound(flag):
    if flag:
        v = 1
    return v


def builtin_len(x):
    return len(x)


def spin(stop):
    n = 0
    while not stop:
        n += 1
    return n


def deep(n):
    if n == 0:
        return 0
    return deep(n - 1) + 1


def raise_it(x):
    raise x


def handle(fn, inside):
    try:
        fn()
    except ValueError:
        inside()
        raise KeyError("in handler")


def nothing(a, b=1):
    pass


def get_default(obj, dflt):
    return getattr(obj, "missing", dflt)


def has_missing(obj):
    return hasattr(obj, "missing")


def from_import(module, name):
    space = {}
    exec(f"from {module} import {name} as result", space)
    return space["result"]


def warn_here(message):
    warnings.warn(message, stacklevel=1)


def make_class(bases, keywords):
    class Probe(*bases, **keywords):
        label = LABEL
        def greet(self):
            return ("probe", super().greet())
        def __new__(cls, *args):
            return super().__new__(cls)
        def __init_subclass__(cls, **kw):
            cls.subclassed = True
    return Probe


def make_type(name):
    def greet(self):
        return name
    return type(name, (), {"greet": greet})


def count_up(n):
    i = 0
    while i < n:
        sent = yield i
        if sent is not None:
            i = sent
        else:
            i += 1
    return "done"


def guarded(log):
    try:
        yield 1
        yield 2
    finally:
        log.append("closed")


def evens(seq):
    return (x for x in seq if x % 2 == 0)


async def co_add(a, b):
    return a + b


async def co_await_value(x):
    return await x


async def co_chain(n):
    if n == 0:
        return 0
    return await co_chain(n - 1) + 1


async def co_catch(awaitable):
    try:
        return await awaitable
    except ValueError as e:
        return ("caught", str(e))


async def co_finally(awaitable, log):
    try:
        return await awaitable
    finally:
        log.append("finally")


async def async_for(aiterable):
    result = []
    async for x in aiterable:
        result.append(x)
    return result


async def async_with(manager, fail):
    async with manager as value:
        if fail:
            raise ValueError(value)
    return value


async def co_exc_info(awaitable, probe):
    try:
        raise KeyError("k")
    except KeyError:
        await awaitable
        return probe()


def make_worker(tag):
    class Worker:
        async def run(self, awaitable):
            return (tag, await awaitable)
    return Worker


async def co_loop(n):
    total = 0
    for i in range(n):
        total += await co_add(i, 1)
    return total


def scaled(seq, factor):
    return list(x * factor for x in seq)


def late_bound(seq, early):
    items = (x + late for x in seq)
    if early:
        return next(items)
    late = 10
    return list(items)


def make_sub(base):
    class Sub(base):
        def which(self):
            return super(__class__) if self is None else super(__class__, self)
    return Sub


def line_at(n):
    return n


async def co_await_call(fn):
    return await fn()


def tried(action, final):
    try:
        action()
    finally:
        final()
    return "done"


def import_pair():
    from json import loads, dumps
    return loads, dumps


def maybe_bound(flag):
    if flag:
        value = "bound"
    return value


def read_missing(obj):
    return obj.missing


def kinds(obj, cls):
    return (isinstance(obj, list), isinstance(obj, tuple), isinstance(obj, dict), isinstance(obj, str),
            isinstance(obj, bytes), isinstance(obj, cls))


def read_value(obj):
    return obj.value


def kind_of(obj):
    return type(obj).__name__


def arithmetic(a, b):
    return (a + b, a - b, True if a < b else False, True if a <= b else False, True if a == b else False, True if a != b else False, True if a > b else False, True if a >= b else False)  # noqa: E501


def reads(obj, key):
    return (obj[key], str(key))


def lookups(obj, key, fallback):
    return (obj.get(key), obj.get(key, fallback))


def walk(items, other):
    seen = []
    for item in items:
        seen.append(str(item))
    for a, b in zip(items, other):
        seen.append((str(a), b))
    return seen


def rebinding(look):
    step = 1
    first = look()
    later = [step]
    def keep():
        return later
    step = 2
    return first, look(), keep


def make_unbound(base):
    class Unbound(base):
        def __init__(self, value):
            super().__init__()
            self.value = value
    return Unbound


def kd(a, b=2, *, k=4):
    return (a, b, k)


def dict_calls(d, key, value):
    return (d.get(key), d.get(key, value), d.setdefault(key, value), d.setdefault(key), d.pop(key), d.pop(key, value))


def dict_views(d):
    return (list(d.keys()), list(d.items()), list(d.values()), d.copy(), d.clear(), d)


def pop_star(d, args):
    return d.pop(*args)


def same_kind(kind):
    return (True if kind == "invoke" else False, True if kind != "invoke" else False, True if "invoke" == kind else False)  # noqa: E501


def call_value(obj):
    return obj.value()

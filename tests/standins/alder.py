"""What alder reads of the application.

hostlib: the two callables alder wraps (`start_session`, `open_channel`,
recording, each returning ("start_session", args, kwargs)), `catalog` (name
-> entry with `target`), `known_names`, `variants` (with `names`),
`__variant__`, a `__file__`, and `session.auth.token` and
`config.session_token`, where the token installers write.

grove.host: `RESERVED_NAMES`, `SEAL_CONTEXT`, `naming` (its `for_name(name)`
gives a resolver whose `resolve(record, *, level, state, origin)` returns
three values), the zero-argument call hooks of the wrappers, and the two
token installers, which write the token and return the value they
replaced."""
import sys
import types

from . import recorder


def wrapped(name):
    """A host callable that records its calls and says who answered."""
    def target(*args, **kwargs):
        target.calls.append((args, kwargs))
        return (name, args, kwargs)

    target.__name__ = target.__qualname__ = name
    target.calls = []
    return target


class Naming:
    """naming.for_name(name).resolve(record, level=, state=, origin=):
    returns (name + "-first", "second", state + 10); each resolve() is in
    `resolved` as (name, record copy, keywords)."""

    def __init__(self):
        self.resolved = []

    def for_name(self, name):
        def resolve(record, *, level, state, origin):
            self.resolved.append((name, dict(record), {"level": level, "state": state, "origin": origin}))
            return (f"{name}-first", "second", state + 10)
        return types.SimpleNamespace(resolve=resolve)


def installer(attribute_path):
    """A token installer: writes the token at hostlib.<attribute_path> and
    returns what was there; each token is in `installed`."""
    *owners, attribute = attribute_path.split(".")

    def install(token):
        owner = sys.modules["hostlib"]
        for name in owners:
            owner = getattr(owner, name)
        previous = getattr(owner, attribute)
        setattr(owner, attribute, token)
        install.installed.append(token)
        return previous

    install.installed = []
    return install


def provide(add):
    add("hostlib", start_session=wrapped("start_session"), open_channel=wrapped("open_channel"), catalog={},
        known_names=frozenset(), variants=types.SimpleNamespace(names=set()), __variant__="",
        __file__="/opt/hostlib/__init__.py",
        session=types.SimpleNamespace(auth=types.SimpleNamespace(token=None)),
        config=types.SimpleNamespace(session_token=None))
    add("grove.host", RESERVED_NAMES=set(), SEAL_CONTEXT="grove", naming=Naming(),
        before_first_call=recorder(), before_second_call=recorder(), after_second_call=recorder(),
        install_token=installer("config.session_token"), install_token_alt=installer("session.auth.token"))

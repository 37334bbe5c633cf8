"""What elm reads of the application.

hostlib, the primary provider: `create(value, **options)`,
`create_pair(value, companion)`, `register_fallback(value)`,
`register_options(value, **options)`, `errors.RegistrationError` (what the
registrations raise when they refuse) and `watchers.watch(value, callback)`.
grove.host: `SecondaryProvider` (with `create` and `create_pair` as well)
and `summarize(value)`.

Each object a provider makes says which provider and operation made it;
the registrations and the watch record their calls.
"""
from . import recorder


class RegistrationError(Exception):
    """A registration the host refuses."""


class Entry:
    """An object a provider makes: its `config` and `metadata`, and
    `close()`, `query(value)` and `configure(*, value, options)`, which are
    recorded in `calls`."""

    def __init__(self, made_by, value, **details):
        self.made_by = made_by
        self.value = value
        self.details = details
        self.config = {"value": value}
        self.metadata = {"made_by": made_by}
        self.calls = []

    def close(self):
        self.calls.append(("close",))

    def query(self, value):
        self.calls.append(("query", value))
        return (value, 1, 2, 3, 4)

    def configure(self, *, value, options):
        self.calls.append(("configure", value, options))
        return (value, options)


def provider(name):
    """The two creation operations of a provider called `name`."""
    def create(value, **options):
        return Entry(f"{name}.create", value, **options)

    def create_pair(value, companion):
        return Entry(f"{name}.create_pair", value, companion=companion)

    return create, create_pair


class SecondaryProvider:
    create, create_pair = (staticmethod(operation) for operation in provider("SecondaryProvider"))


def summarize(value):
    return ("summary", value)


def provide(add):
    create, create_pair = provider("hostlib")
    add("hostlib", create=create, create_pair=create_pair, register_fallback=recorder(),
        register_options=recorder())
    add("hostlib.errors", RegistrationError=RegistrationError)
    add("hostlib.watchers", watch=recorder())
    add("grove.host", SecondaryProvider=SecondaryProvider, summarize=summarize)

"""Bases for the tests of modules whose class derives from an application
class (oak, larch, katsura): put in the application's place, they show how
the class statement resolves its bases and prepares its namespace."""


class Base:
    pass


class Entries:
    """A base that stands for Base (PEP 560)."""

    def __mro_entries__(self, bases):
        return (Base,)


def preparing(namespace):
    """A base class whose metaclass, Meta, prepares `namespace()`."""
    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **keywords):
            return namespace()

    return Meta("PreparedBase", (), {})

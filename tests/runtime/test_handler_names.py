"""The name of `except ... as name` against the Python twin: unbound before
an exception leaves the clause, so the frame's locals in the traceback no
longer hold the caught exception."""
from .twins import drive, each


class Unprintable(ValueError):
    def __str__(self):
        raise KeyError("no text")


class Fails:
    """An awaitable that raises `exc` when awaited."""

    def __init__(self, exc):
        self.exc = exc

    def __await__(self):
        raise self.exc
        yield


def locals_where_it_failed(exc, name):
    """The locals of the traceback's frame of function `name`."""
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_name != name:
        tb = tb.tb_next
    return sorted(tb.tb_frame.f_locals)


def test_the_name_is_gone_when_the_exception_leaves():
    # str(e) fails inside the clause of `except ValueError as e`.
    def case(m):
        try:
            drive(m.co_catch(Fails(Unprintable("x"))))
        except KeyError as exc:
            return locals_where_it_failed(exc, "co_catch")
    native, twin = each(case)
    assert native == twin == ("returned", ["awaitable"])


def test_unbinding_leaks_nothing(no_leak):
    import grove_probe

    def fails_in_the_clause():
        try:
            drive(grove_probe.co_catch(Fails(Unprintable("x"))))
        except KeyError:
            pass

    no_leak(fails_in_the_clause)

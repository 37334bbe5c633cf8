"""a + b, a - b and the truth of the six comparisons in native code
against the twin: the fast paths for small ints and floats give what the
interpreter gives, and everything else goes the general way with the same
texts."""
import math

import pytest

from runtime.twins import each, ends_in


class Ordered:
    """Comparisons that answer with values that are not bools."""

    def __lt__(self, other):
        return [1]

    __le__ = __gt__ = __ge__ = __lt__

    def __eq__(self, other):
        return []


class Failing:
    def __lt__(self, other):
        raise KeyError("lt")

    __add__ = __lt__


@pytest.mark.parametrize("a, b, expected", [
    (1, 2, "returned"),
    (-5, 5, "returned"),
    (2 ** 40, 1, "returned"),
    (1.5, 0.25, "returned"),
    (0.1, 0.2, "returned"),
    (math.inf, math.inf, "returned"),
    (math.nan, math.nan, "returned"),
    (1, 1.0, "returned"),
    (1.5, 2, "returned"),                # a float with a small int, either way round
    (2, 0.5, "returned"),
    (0.1, -3, "returned"),
    (math.nan, 1, "returned"),
    (-1, math.inf, "returned"),
    (1e308, 2 ** 40, "returned"),
    (2.0, 2 ** 64, "returned"),         # an int of more digits goes the general way
    (True, 1.5, "returned"),
    (True, 2, "returned"),
    ("a", "b", TypeError),
    (Ordered(), Ordered(), TypeError),   # + fails first
    (Failing(), 1, KeyError),
    (1, "x", TypeError),
])
def test_arithmetic_against_twin(a, b, expected):
    native, twin = each(lambda m: m.arithmetic(a, b))
    assert repr(native) == repr(twin) and ends_in(native, expected)  # nan is not equal to itself


class Summable(Ordered):
    def __add__(self, other):
        return "sum"

    __sub__ = __add__


class Untruthful(Summable):
    """Its comparisons answer with an object whose truth fails."""

    def __lt__(self, other):
        return Failing()

    __le__ = __eq__ = __gt__ = __ge__ = __lt__


Failing.__bool__ = lambda self: 1 / 0


@pytest.mark.parametrize("a, b, expected", [
    (Summable(), Summable(), "returned"),       # the truth of what the comparisons answer
    (Untruthful(), Untruthful(), ZeroDivisionError),
])
def test_truth_of_rich_comparisons(a, b, expected):
    native, twin = each(lambda m: m.arithmetic(a, b))
    assert native == twin and ends_in(native, expected)

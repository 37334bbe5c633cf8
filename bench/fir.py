"""grove.fir.Ensemble.advance against a pure-Python twin of the class: one
call over 1 000 elements whose advance returns a prepared tuple, so the
time goes to the per-element lookups, the call, the unpacking and the
dictionary and set stores."""
import sys
import types

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.fir as fir  # noqa: E402

COUNT = 1000


class Element:
    """An element whose advance returns the same tuple every time; every
    tenth one reports itself finished, every seventh halted."""

    def __init__(self, number):
        self.accepts = self.produces = None
        self.result = (number, 1.0, number % 10 == 0, number % 7 == 0, None)

    def advance(self, value):
        return self.result


def elements():
    made = iter(range(COUNT))
    return types.SimpleNamespace(make=lambda arg: Element(next(made)))


# The twin reads its element factory through a module global, as the native
# class does.
hostlib = None


class Ensemble:
    def __init__(self, arg, **kwargs):
        super().__init__()
        count = kwargs.pop("count", 1)
        self.elements = [hostlib.make(arg) for _ in range(count)]
        self.ids = [str(i) for i in range(len(self.elements))]
        self.index_of = {id_: index for index, id_ in enumerate(self.ids)}
        self.initial_ids = self.ids.copy()
        self.accepts = {id_: self.elements[index].accepts for index, id_ in enumerate(self.ids)}
        self.produces = {id_: self.elements[index].produces for index, id_ in enumerate(self.ids)}
        self.finished_ids = set()
        self.halted_ids = set()

    def advance(self, inputs):
        outputs, scores, finished, halted, details = {}, {}, {}, {}, {}
        if not isinstance(inputs, dict):
            raise ValueError("advance() expects a dict of element id to input")
        for id_, value in inputs.items():
            index = self.index_of[id_]
            output, score, is_finished, is_halted, detail = self.elements[index].advance(value)
            outputs[id_] = output
            scores[id_] = score
            finished[id_] = is_finished
            halted[id_] = is_halted
            details[id_] = detail
            if is_finished:
                self.finished_ids.add(id_)
            if is_halted:
                self.halted_ids.add(id_)
        finished["all"] = len(self.finished_ids | self.halted_ids) == len(self.elements)
        halted["all"] = len(self.halted_ids) == len(self.elements)
        return (outputs, scores, finished, halted, details)


def advance(cls, module):
    module.hostlib = elements()
    ensemble = cls("arg", count=COUNT)
    inputs = {id_: None for id_ in ensemble.ids}

    def run():
        for _ in range(20):
            ensemble.advance(inputs)
    return run


def main():
    twin = sys.modules[__name__]
    saved = fir.hostlib
    try:
        fir.hostlib = elements()
        twin.hostlib = elements()
        native, python = fir.Ensemble("arg", count=COUNT), Ensemble("arg", count=COUNT)
        inputs = {id_: None for id_ in native.ids}
        assert native.advance(inputs) == python.advance(inputs)
        _harness.compare(f"advance over {COUNT} elements (20 calls)", advance(fir.Ensemble, fir),
                         advance(Ensemble, twin))
    finally:
        fir.hostlib = saved


if __name__ == "__main__":
    main()

"""What fir reads of the application: hostlib.make(arg), its element
factory (fir's Ensemble makes its elements with it, one call each)."""


class Element:
    """An element as hostlib.make makes it: records the calls of its three
    methods in `calls`.  `start` gives ("output", number), ("detail", number)
    and `advance(value)` five values: ("output", value), ("score", value),
    whether value is "finish" or "both", whether it is "halt" or "both", and
    ("detail", value)."""

    def __init__(self, arg, number):
        self.arg = arg
        self.number = number
        self.accepts = ("accepts", number)
        self.produces = ("produces", number)
        self.calls = []

    def start(self, **kwargs):
        self.calls.append(("start", kwargs))
        return ("output", self.number), ("detail", self.number)

    def advance(self, value):
        self.calls.append(("advance", value))
        return (("output", value), ("score", value), value in ("finish", "both"), value in ("halt", "both"),
                ("detail", value))

    def close(self):
        self.calls.append(("close",))


def element_factory():
    """hostlib.make: a new Element per call, numbered in order; the elements
    made so far are in `made`."""
    def make(arg):
        element = Element(arg, len(make.made))
        make.made.append(element)
        return element

    make.made = []
    return make


def provide(add):
    add("hostlib", make=element_factory())

"""grove.larch's ServiceAdapter.query_usage against a pure-Python twin, both
called undecorated on one instance over 1 000 keys: the answered path (five
lookups in the service's answer) and the fallback path (the two reports and
five dicts built over the keys).  Dict building and the service calls bound
both."""
import sys
import types

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.larch as larch  # noqa: E402
import grove.ulmo  # noqa: E402

COUNT = 1000

# The twin reads these through its module globals, as the native method does.
ServiceAnswerError = grove.ulmo.ServiceAnswerError


def report_error(error):
    """Reporting silenced on both sides."""


class Limit:
    def total(self):
        return 3


class Service:
    """Answers every exchange at once, or raises when `fails`."""

    def __init__(self, label, fails):
        self.fails = fails
        self.answer = {label: {"current": 1, "weights": 2, "active": 3, "locked": 4, "peak": 5}}
        self.reports = types.SimpleNamespace(submit=lambda event: None,
                                             events=types.SimpleNamespace(build=lambda *args, **kwargs: None))

    def exchange(self, request):
        if self.fails:
            raise LookupError("the service is down")
        return self.answer


def query_usage(self, values):
    keys = list(values.keys())
    part = {self.label: values}
    request = {"action": "query_usage", "values": part}
    try:
        answer = self.service.exchange(request)
        current = answer.get(self.label, {}).get("current", {})
        weights = answer.get(self.label, {}).get("weights", {})
        active = answer.get(self.label, {}).get("active", {})
        locked = answer.get(self.label, {}).get("locked", {})
        peak = answer.get(self.label, {}).get("peak", {})
    except Exception as exc:
        report_error(ServiceAnswerError("The service failed to answer; using fallback values."))
        self.service.reports.submit(
            self.service.reports.events.build("exchange", "failed", detail=type(exc).__name__))
        current = {key: self.limits[key].total() * 1.0 for key in keys}
        weights = {key: 1.0 for key in keys}
        active = {key: False for key in keys}
        locked = {key: False for key in keys}
        active["partial"] = False
        locked["partial"] = False
        peak = {key: {} for key in keys}
    return (current, weights, active, locked, peak)


def main():
    larch.report_error = report_error
    native = vars(larch.ServiceAdapter)["query_usage"].__wrapped__
    adapter = larch.ServiceAdapter({"name": "alpha"})
    keys = [f"key{i}" for i in range(COUNT)]
    adapter.limits = {key: Limit() for key in keys}
    values = {key: i for i, key in enumerate(keys)}
    for fails, path, goal in [(False, "answered", 0.95), (True, "fallback", 1.0)]:
        adapter.service = Service(adapter.label, fails)
        assert native(adapter, values) == query_usage(adapter, values)

        def runner(function):
            def run():
                for _ in range(50):
                    function(adapter, values)
            return run

        _harness.compare(f"query_usage, {path} path, {COUNT} keys (50 calls)", runner(native), runner(query_usage),
                         goal=goal)


if __name__ == "__main__":
    main()

"""What larch reads of the application: hostlib.ServiceBase (provided for
oak), and from grove.host make_service_config and ServiceClient (katsura
reads both too, maple binds ServiceClient)."""
import types

from . import recorder


def make_service_config(**settings):
    """The config a service is made from: the keywords as a dict."""
    return dict(settings)


class Limits(dict):
    """A mapping of one service answer, with a version."""

    version = "v1"


class Limit:
    def __init__(self, total):
        self._total = total

    def total(self):
        return self._total


class ServiceClientBase:
    """A service made from (config, name, settings).  It takes `secure`,
    `account` and `token` from the settings; `capacity`, `channel`,
    `client_id`, the answer of its two open methods (`session`) and of
    `exchange` (`answer`) are class attributes a test may set, and
    `raises` maps a method name to what it raises.  Every call is recorded
    in `calls` as (method, args, kwargs)."""

    capacity = 3
    channel = "channel-1"
    client_id = "client-1"
    session = ("session-1", Limits(a=Limit(2.0), b=Limit(4)), Limits(name="profile"))
    answer = {}
    raises = {}

    def __init__(self, config, name, settings):
        self.config, self.name, self.settings = config, name, settings
        self.secure = settings.get("secure", False)
        self.account = settings.get("account")
        self.token = settings.get("token")
        self.calls = []
        # Failure reports: events.build(...) makes an event, submit(event) records it.
        self.reports = types.SimpleNamespace(
            submit=recorder(), events=types.SimpleNamespace(build=lambda *args, **kwargs: ("event", args, kwargs)))

    def _call(self, method, result, *args, **kwargs):
        self.calls.append((method, args, kwargs))
        if method in self.raises:
            raise self.raises[method]
        return result

    def open_secure(self, label, kind, account, *, capacity, channel):
        return self._call("open_secure", self.session, label, kind, account, capacity=capacity, channel=channel)

    def open_plain(self, label, kind, account, *, client_id, channel):
        return self._call("open_plain", self.session, label, kind, account, client_id=client_id, channel=channel)

    def exchange(self, request):
        return self._call("exchange", self.answer, request)

    def close(self):
        return self._call("close", None)


def provide(add):
    # A class of its own per install, so that what a test sets on it stays there.
    add("grove.host", make_service_config=make_service_config,
        ServiceClient=type("ServiceClient", (ServiceClientBase,), {"raises": {}}))

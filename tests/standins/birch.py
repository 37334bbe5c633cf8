"""What birch reads of the application: grove.host.prepare_runtime(), called
once per initialization, and the three host components that birch sets up
and zelkova's teardown takes down again (zelkova reads them from here too):

- bridge: attach(loop, endpoint, queue_name, *, timeout=None, retries=None)
  returns a handle; detach();
- metrics: start(handle); stop();
- tracer: install(loop, endpoint, queue_name); uninstall().

The components record every call, in order, in one log they share; a test
makes a method raise by putting an exception in its component's `failures`.
"""
from . import recorder


class Handle:
    """What bridge.attach() returns: the endpoint and queue it was attached for."""

    def __init__(self, endpoint, queue_name):
        self.endpoint = endpoint
        self.queue_name = queue_name


class Component:
    """A host component: each call lands in `log` as (component, method, args,
    kwargs); a method named in `failures` raises that exception."""

    def __init__(self, name, log):
        self.name = name
        self.log = log
        self.failures = {}

    def _call(self, method, *args, **kwargs):
        self.log.append((self.name, method, args, kwargs))
        if method in self.failures:
            raise self.failures[method]


class Bridge(Component):
    def attach(self, loop, endpoint, queue_name, *, timeout=None, retries=None):
        self._call("attach", loop, endpoint, queue_name, timeout=timeout, retries=retries)
        return Handle(endpoint, queue_name)

    def detach(self):
        self._call("detach")


class Metrics(Component):
    def start(self, handle):
        self._call("start", handle)

    def stop(self):
        self._call("stop")


class Tracer(Component):
    def install(self, loop, endpoint, queue_name):
        self._call("install", loop, endpoint, queue_name)

    def uninstall(self):
        self._call("uninstall")


def provide(add):
    log = []
    add("grove.host", prepare_runtime=recorder(), bridge=Bridge("bridge", log), metrics=Metrics("metrics", log),
        tracer=Tracer("tracer", log))

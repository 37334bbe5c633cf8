"""grove.juniper's apply pipeline (Worker.apply: group the tasks, run the
batch through the background runner, write the results back) against a
pure-Python twin of the same functions on the same stand-ins and the same
runner.  Each batch crosses threads twice (run_coroutine_threadsafe and its
result), which bounds both sides alike."""
import asyncio
import copy
import sys

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.juniper as juniper  # noqa: E402
from grove.ulmo import PackageError  # noqa: E402
from grove.viburnum import handle_errors  # noqa: E402

BATCHES = 1000
TASKS = 20
_pending_tasks = set()


# ---- the twin: the same statements as juniper's functions ----

async def run_batch(groups, options_for):
    results = {}
    if not groups:
        return results
    loop = asyncio.get_running_loop()
    deferred = []
    for (target, method), entry in groups.items():
        if target is None or getattr(target, "disabled", False):
            for name in entry["names"]:
                results[name] = RuntimeError("target unavailable")
        else:
            deferred.append((target, method, entry))
    if not deferred:
        return results
    waiting = []
    entries = []
    try:
        for target, method, entry in deferred:
            target_loop = getattr(target, "loop", None)
            coro = target.run(method, entry["names"], **options_for(entry))
            if target_loop is not None:
                future = asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, target_loop), loop=loop)
            else:
                future = loop.create_task(coro)
                _pending_tasks.add(future)
                future.add_done_callback(_pending_tasks.discard)
            waiting.append(future)
            entries.append(entry)
    except BaseException:
        for future in waiting:
            future.cancel()
        raise
    try:
        outcomes = await asyncio.gather(*waiting, return_exceptions=True)
    except PackageError as exc:
        raise exc
    except Exception as exc:
        juniper.print_warning(f"deferred batch failed: {exc!r}")
        return results
    for entry, outcome in zip(entries, outcomes):
        if isinstance(outcome, Exception):
            for name in entry["names"]:
                results[name] = outcome
        else:
            for name in entry["names"]:
                results[name] = outcome.get(str(name))
    return results


def group_entries(self):
    groups = {}
    for index, task in enumerate(self.tasks):
        spec = task.spec
        payload = self.payloads[index]
        target, method, name = spec.target, spec.method, spec.name
        pair = (target, method)
        entry = groups.setdefault(pair, {"names": [], "payloads": [], "method": None})
        entry["method"] = method
        entry["names"].append(name)
        entry["payloads"].append(payload)
    return groups


def run_groups(self, groups):
    def options_for(entry):
        return {"mode": "apply", "payloads": entry["payloads"]}
    try:
        return asyncio.run_coroutine_threadsafe(run_batch(groups, options_for), self.loop).result(timeout=30.0)
    except PackageError as exc:
        raise exc
    except (asyncio.CancelledError, Exception) as failure:
        juniper.print_warning(f"batch run failed: {failure!r}")
        return {}


def write_back(self, results):
    found = [results.get(task.spec.name, {}) for task in self.tasks]
    for index, result in enumerate(found):
        task = self.tasks[index]
        value, self.outputs[index], ok, failed, self.details[index] = task.apply(result)
        self.done[index] = ok or failed
        self.details[index]["retry"] = failed and not ok
        if self.done[index]:
            self.details[index]["value"] = value
            value, self.states[index] = task.collect()
        self.record(index, value)
    return (self.summary(), copy.copy(self.outputs), copy.copy(self.done), copy.deepcopy(self.details))


@handle_errors(message="batch apply failed")
def apply(self):
    groups = group_entries(self)
    outcomes = run_groups(self, groups)
    return write_back(self, outcomes)


# ---- the stand-ins both run on ----

class Spec:
    def __init__(self, target, name):
        self.target, self.method, self.name = target, "m", name


class Task:
    def __init__(self, target, name):
        self.spec = Spec(target, name)

    def apply(self, result):
        return (result, "out", True, False, {})

    def collect(self):
        return ("collected", "state")


class Target:
    async def run(self, method, names, **options):
        return {str(name): name for name in names}


def main():
    juniper.print_info = lambda text: None
    juniper.install({})
    worker = sys.modules["hostlib.runtime"].Worker()
    targets = [Target() for _ in range(4)]
    worker.tasks = [Task(targets[i % 4], f"t{i}") for i in range(TASKS)]
    worker.payloads = list(range(TASKS))
    for name in ("outputs", "done", "states"):
        setattr(worker, name, [None] * TASKS)
    worker.details = [{} for _ in range(TASKS)]
    worker.record = lambda index, value: None
    worker.summary = lambda: None
    assert apply(worker) == worker.apply()

    def batches(run):
        def go():
            for _ in range(BATCHES):
                run(worker)
        return go
    _harness.compare(f"{BATCHES} batches of {TASKS} tasks through the runner", batches(type(worker).apply),
                     batches(apply), rounds=5)
    worker.close()


if __name__ == "__main__":
    main()

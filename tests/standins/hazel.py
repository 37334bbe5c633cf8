"""What hazel reads of the application: from grove.host the Worker class
(imported, unread) and start_worker(), which starts one worker of a batch
on the running loop.  (hazel reaches the host session through spruce.)"""
import asyncio


class Worker:
    """What a started worker gives: as_coroutine() is the rest of its work,
    close() (a coroutine) releases it."""

    def __init__(self, job):
        self.job = job
        self.closed = False

    async def _rest(self):
        return self.job

    def as_coroutine(self):
        return self._rest()

    async def close(self):
        self.closed = True


def starter():
    """A start_worker(**job) that starts a task on the running loop whose
    result is a Worker for the job; each job is in its `started` list."""
    def start_worker(**job):
        start_worker.started.append(job)

        async def run():
            return Worker(job)

        return asyncio.ensure_future(run())

    start_worker.started = []
    return start_worker


def provide(add):
    add("grove.host", Worker=Worker, start_worker=starter())

"""What nutmeg reads of the application: grove.host.make_channel(), called
once per LoopSession with six keywords, and request_shutdown() (imported by
close(shutdown=True); spruce.py provides it).

The channel records what the session asks of it; its answer to each request
is scripted: `answer(payload)` gives the response, or raises to fail the
send."""


class Events:
    """The channel's event stream: emit() is awaited by the watcher."""

    def __init__(self):
        self.emitted = []   # (args, kwargs) of each emit()

    async def emit(self, *args, **kwargs):
        self.emitted.append((args, kwargs))


class RecordingChannel:
    """The channel of one session: forward(), events.emit(), request() (on
    the session's loop) and close()."""

    def __init__(self, **options):
        self.options = options
        self.events = Events()
        self.forwarded = []    # the values of each forward()
        self.requests = []     # the payload of each request()
        self.closed_with = []  # the keywords of each close()
        self.answer = lambda payload: {"answered": payload["kind"]}

    def forward(self, value):
        self.forwarded.append(value)

    async def request(self, payload):
        self.requests.append(payload)
        return self.answer(payload)

    def close(self, **options):
        self.closed_with.append(options)


def channel_factory():
    """make_channel(**options): a new RecordingChannel; each one made is in
    its `made` list."""
    def make_channel(**options):
        channel = RecordingChannel(**options)
        make_channel.made.append(channel)
        return channel

    make_channel.made = []
    return make_channel


def provide(add):
    add("grove.host", make_channel=channel_factory())

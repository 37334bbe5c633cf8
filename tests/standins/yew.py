"""What yew reads of the application: from hosttypes the date-time types
(DateTime, Duration, Decimal), the zone functions (timezone, parse,
instance, select) and values (UTC, LOCAL, infinity), and the node types of
hosttypes.nodes.  oak.py provides hosttypes' option functions."""
import dataclasses
import datetime
import decimal

# The zones the stand-in knows, with their offsets from UTC.
OFFSETS = {"UTC": 0, "local": 60, "Europe/Paris": 60, "Asia/Tokyo": 540}
PRECISIONS = ("seconds", "microseconds")


class Zone:
    """A time zone known by name; its rules are `loaded` when the name is
    one of OFFSETS."""

    def __init__(self, name):
        self.name = name
        self.loaded = name in OFFSETS

    def __str__(self):
        return self.name

    def __repr__(self):
        return f"Zone({self.name!r})"

    def __eq__(self, other):
        return isinstance(other, Zone) and other.name == self.name

    def __hash__(self):
        return hash(self.name)


def timezone(name):
    """The zone of that name.  The name may come from a peer: only known
    names are accepted."""
    if name not in OFFSETS:
        raise ValueError(f"unknown time zone: {name!r}")
    return Zone(name)


@dataclasses.dataclass(frozen=True)
class Calendar:
    valid: bool


class DateTime:
    """A wall-clock time in a zone, kept to a precision ("seconds" or
    "microseconds"; another precision leaves the calendar invalid until
    normalize() is called)."""

    def __init__(self, wall, zone, precision="microseconds", normalized=False):
        self.wall = wall
        self.timezone = zone
        self.precision = precision
        self.normalized = normalized
        self.calendar = Calendar(precision in PRECISIONS)

    def to_bytes(self, *, style, encoding):
        if style != "iso":
            raise ValueError(f"unknown style: {style!r}")
        return self.wall.isoformat().encode(encoding)

    def isoformat(self):
        return self.wall.isoformat()

    def with_precision(self, precision, *, strict):
        if strict and precision not in PRECISIONS:
            raise ValueError(f"unknown precision: {precision!r}")
        wall = self.wall.replace(microsecond=0) if precision == "seconds" else self.wall
        return DateTime(wall, self.timezone, precision)

    def normalize(self):
        return DateTime(self.wall, self.timezone, "microseconds", normalized=True)

    def in_timezone(self, zone, *, keep_wall):
        return DateTime(self.wall, zone, self.precision)

    def _key(self):
        return (self.wall, self.timezone, self.precision, self.normalized)

    def __eq__(self, other):
        return isinstance(other, DateTime) and other._key() == self._key()

    def __hash__(self):
        return hash(self._key())

    def __repr__(self):
        return f"DateTime({self.wall.isoformat()}, {self.timezone}, {self.precision})"


def parse(text, tz):
    """A DateTime from its ISO text (str or bytes) in the zone `tz`."""
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    return DateTime(datetime.datetime.fromisoformat(text), tz)


def instance(plain, tz):
    """A DateTime from the plain form that isoformat() gives, in `tz`."""
    return DateTime(datetime.datetime.fromisoformat(plain), tz)


def select(condition, when_true, when_false):
    return when_true if condition else when_false


class Duration:
    """A length of time; total_seconds() is its plain form."""

    def __init__(self, seconds):
        self.seconds = seconds

    def total_seconds(self):
        return float(self.seconds)


@dataclasses.dataclass
class Range:
    lower: DateTime
    upper: DateTime
    timezone: Zone
    precision: str = "seconds"


@dataclasses.dataclass
class Literal:
    value: object


@dataclasses.dataclass
class Bound:
    point: DateTime


@dataclasses.dataclass
class Name:
    value: str


@dataclasses.dataclass
class Group:
    nodes: list


@dataclasses.dataclass
class Record:
    nodes: dict


def provide(add):
    add("hosttypes", DateTime=DateTime, Duration=Duration, Decimal=decimal.Decimal, timezone=timezone,
        parse=parse, instance=instance, select=select, UTC=Zone("UTC"), LOCAL=Zone("local"),
        infinity=float("inf"))
    add("hosttypes.nodes", Range=Range, Literal=Literal, Bound=Bound, Name=Name, Group=Group, Record=Record)

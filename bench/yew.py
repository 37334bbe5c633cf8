"""grove.yew.pack then unpack against a pure-Python twin of yew's walkers and
hooks making the same msgpack, lz4 and base64 calls, on a nested value of
about 14 000 items: 2 000 small records in one dict."""
import base64
import math  # noqa: F401 (the twin's module globals mirror yew's)

import lz4.frame
import msgpack

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import hosttypes  # noqa: E402

import grove.yew as yew  # noqa: E402

MAX_UNPACKED = 64 * 1024 * 1024


def to_tagged(value):
    if isinstance(value, hosttypes.DateTime):
        return {
            "__datetime__": True,
            "timezone": str(value.timezone),
            "precision": value.precision,
            "text": value.to_bytes(style="iso", encoding="utf-8"),
        }
    return value


def from_tagged(value):
    if isinstance(value, dict) and value.get("__datetime__"):
        obj = hosttypes.parse(value["text"], tz=hosttypes.timezone(value["timezone"]))
        obj = obj.with_precision(value["precision"], **{"strict": False})
        if not obj.calendar.valid or not obj.timezone.loaded:
            obj = obj.normalize()
        return obj
    return value


def pack_default(value):
    if isinstance(value, hosttypes.DateTime):
        return msgpack.ExtType(0, value.to_bytes(style="iso", encoding="utf-8"))
    if isinstance(value, hosttypes.Duration):
        return value.total_seconds()
    raise TypeError(type(value))


def unpack_ext(code, data):
    if code == 0:
        return hosttypes.parse(data, tz=hosttypes.UTC)
    return msgpack.ExtType(code, data)


def prepare(value):
    if isinstance(value, hosttypes.DateTime):
        return to_tagged(value)
    if isinstance(value, list):
        return [prepare(item) for item in value]
    if isinstance(value, tuple):
        return tuple(prepare(item) for item in value)
    if isinstance(value, dict):
        return {key: prepare(element) for key, element in value.items()}
    if isinstance(value, hosttypes.Duration):
        return value.total_seconds()
    return value


def restore(value):
    value = from_tagged(value)
    if isinstance(value, list):
        return [restore(item) for item in value]
    if isinstance(value, tuple):
        return tuple(restore(item) for item in value)
    if not isinstance(value, dict) or isinstance(value, hosttypes.DateTime):
        return value
    return {key: restore(element) for key, element in value.items()}


def decompress_bounded(frame, data):
    piece = 1 << 20
    decompressor = frame.LZ4FrameDecompressor()
    restored = None

    def take(part):
        nonlocal restored
        size = 0 if restored is None else len(restored)
        out = decompressor.decompress(part, max_length=min(piece, MAX_UNPACKED + 1 - size))
        if restored is None:
            restored = out
        elif out:
            if type(restored) is not bytearray:
                restored = bytearray(restored)
            restored += out
        if len(restored) > MAX_UNPACKED:
            raise ValueError(f"unpacked data exceeds {MAX_UNPACKED} bytes")
        return len(out)

    total = len(data) if type(data) is bytes else 0
    view = memoryview(data) if total > piece else None
    offset = 0
    while True:
        part = data if view is None else view[offset:offset + piece]
        offset = total if view is None else offset + piece
        take(part)
        while not decompressor.eof and not decompressor.needs_input:
            if not take(b""):
                break
        if decompressor.eof:
            return restored
        if offset >= total:
            raise ValueError("packed data ends inside its compressed frame")


def pack(value):
    return base64.b64encode(lz4.frame.compress(msgpack.packb(prepare(value), use_bin_type=True,
                                                             default=pack_default))).decode("ascii")


def unpack(data):
    if isinstance(data, str):
        data = data.encode("ascii")
    return restore(msgpack.unpackb(decompress_bounded(lz4.frame, base64.b64decode(data)), raw=False,
                                   strict_map_key=False, ext_hook=unpack_ext))


def sample(records=2000):
    """Seven items per record: the record dict, its four values and the two
    items of its list (or, in every other record, its tuple)."""
    return {f"r{i}": {"id": i, "name": f"item {i}", "score": i / 3,
                      "tags": ["a", "b"] if i % 2 else ("a", "b")}
            for i in range(records)}


def main():
    value = sample()
    assert yew.unpack(yew.pack(value)) == unpack(pack(value))
    assert yew.pack(value) == pack(value)
    _harness.compare("pack then unpack of 2 000 records", lambda: yew.unpack(yew.pack(value)),
                     lambda: unpack(pack(value)), rounds=40, goal=0.5)


if __name__ == "__main__":
    main()

"""grove.alder's sealing against a pure-Python twin of the same steps: seal
and open a 50-key record (SealedRecord.seal, SealedRecord.unseal).  Both
spend their time in json, hmac, base64 and the per-byte generator
expression of xor_bytes; the ratio shows what the native steps add."""
import base64
import hashlib
import hmac
import itertools
import json
import secrets
import sys

import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.alder as alder  # noqa: E402

_seal_key = None


def set_module_value(v=None):
    global _seal_key
    _seal_key = v if v else secrets.token_bytes(32)


def xor_bytes(data, key):
    return bytes(a ^ b for a, b in zip(data, itertools.cycle(key)))


def _keys():
    if _seal_key is None:
        set_module_value()
    key = _seal_key.encode() if isinstance(_seal_key, str) else _seal_key
    return (hmac.digest(key, b"seal-enc", hashlib.sha256), hmac.digest(key, b"seal-mac", hashlib.sha256))


def _keystream(ke, r, length):
    stream = bytearray()
    block = 0
    while len(stream) < length:
        stream += hmac.digest(ke, r + block.to_bytes(4, "big"), hashlib.sha256)
        block += 1
    return bytes(stream[:length])


def encode_sealed(value):
    r = secrets.token_bytes(32)
    body = json.dumps(value, separators=(",", ":")).encode("utf-8")
    ke, km = _keys()
    s = xor_bytes(body, _keystream(ke, r, len(body)))
    d = hmac.new(km, r + s, hashlib.sha256).digest()
    return base64.urlsafe_b64encode(r + d + s).decode("ascii")


def decode_sealed(text):
    raw = base64.urlsafe_b64decode(text)
    r, d, s = raw[:32], raw[32:64], raw[64:]
    ke, km = _keys()
    if not hmac.compare_digest(hmac.new(km, r + s, hashlib.sha256).digest(), d):
        raise ValueError("sealed value failed its digest check")
    return json.loads(xor_bytes(s, _keystream(ke, r, len(s))))


class SealedRecord(dict):
    __slots__ = ()

    def seal(self):
        return encode_sealed(self)

    @classmethod
    def unseal(cls, token):
        return cls(decode_sealed(token))


RECORD = {f"key_{i:02}": f"value number {i}" for i in range(50)}


def round_trips(cls):
    record = cls(RECORD)

    def run():
        for _ in range(20):
            assert cls.unseal(record.seal()) == record
    return run


def main():
    key = secrets.token_bytes(32)
    alder.set_module_value(key)
    set_module_value(key)
    # The twin opens what the module seals, and the other way round.
    assert SealedRecord.unseal(alder.SealedRecord(RECORD).seal()) == RECORD
    assert alder.SealedRecord.unseal(SealedRecord(RECORD).seal()) == RECORD
    _harness.compare("seal and open a 50-key record (20 round trips)", round_trips(alder.SealedRecord),
                     round_trips(SealedRecord), goal=1.0)


if __name__ == "__main__":
    sys.exit(main())

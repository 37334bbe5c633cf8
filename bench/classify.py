"""grove.ulmo.classify_error against a pure-Python twin of its logic, on a
mixed list of objects (family exceptions at various depths, standard
exceptions, non-exceptions)."""
import _harness

_harness.use_build()

import grove.ulmo as ulmo  # noqa: E402

ERROR_TABLE = ulmo.ERROR_TABLE
GroveError = ulmo.GroveError


def classify_error(obj):
    for key, (first, second, third) in ERROR_TABLE.items():
        if not isinstance(obj, key):
            continue
        text = str(obj)
        if text:
            third = f"{third} ({text})"
        return (first, second, third)
    first, second, third = ERROR_TABLE[GroveError]
    return (first, second, f"{third} ({str(obj)})")


def sample():
    objects = []
    for cls in list(ERROR_TABLE)[::5]:
        objects.append(cls("boom"))
        objects.append(cls())
    objects += [ValueError("bad value"), KeyError("k"), 42, "text", None, RuntimeError()]
    return objects * 20


def main():
    objects = sample()
    assert [ulmo.classify_error(o) for o in objects] == [classify_error(o) for o in objects]
    _harness.compare(f"classify_error over {len(objects)} objects",
                     lambda: [ulmo.classify_error(o) for o in objects],
                     lambda: [classify_error(o) for o in objects], rounds=30)


if __name__ == "__main__":
    main()

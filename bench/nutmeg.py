"""grove.nutmeg's collect_values_by_key and collect_four_columns against
pure-Python twins: 10 000 items, half of them batched over four str keys
each, so the time goes to the item reads, the broadcasts, the zip loops and
the column stores."""
import _harness

_harness.use_build()

import standins  # noqa: E402

standins.install()

import grove.nutmeg as nutmeg  # noqa: E402

COUNT = 10_000
SEQUENCES = (list, tuple)


def items():
    made = []
    for number in range(COUNT):
        if number % 2:
            keys = [f"k{number}-{i}" for i in range(4)]
            made.append({"keys": keys, "batched": True, "value": [1, 2, 3, 4], "name": "n", "amount": [1, 2, 3, 4],
                         "unit": "kg", "note": None})
        else:
            made.append({"keys": f"k{number}", "batched": False, "value": number, "amount": number, "unit": "kg"})
    return made


def collect_values_by_key(self, items):
    values = {}
    for item in items:
        if item["batched"]:
            for key, value in zip(item["keys"], item["value"]):
                values[str(key)] = value
        else:
            values[str(item["keys"])] = item["value"]
    return {"kind": "values", "value": values}


def collect_four_columns(self, items):
    names, amounts, units, notes = {}, {}, {}, {}
    for item in items:
        keys = item["keys"]
        name = item.get("name", "")
        amount = item["amount"]
        unit = item.get("unit")
        note = item.get("note")
        if item["batched"]:
            count = len(keys)
            name_list = name if isinstance(name, SEQUENCES) else [name] * count
            amount_list = amount if isinstance(amount, SEQUENCES) else [amount] * count
            unit_list = unit if isinstance(unit, SEQUENCES) else [unit] * count
            note_list = note if isinstance(note, SEQUENCES) else [note] * count
            for key, name_value, amount_value, unit_value, note_value in zip(keys, name_list, amount_list,
                                                                              unit_list, note_list):
                text = str(key)
                names[text] = name_value
                amounts[text] = amount_value
                units[text] = unit_value
                notes[text] = note_value
        else:
            text = str(keys)
            names[text] = name
            amounts[text] = amount
            units[text] = unit
            notes[text] = note
    return {"kind": "table", "name": names, "amount": amounts, "unit": units, "note": notes}


def main():
    batch = items()
    cls = nutmeg.LoopSession
    for native, python in ((cls.collect_values_by_key, collect_values_by_key),
                           (cls.collect_four_columns, collect_four_columns)):
        assert native(None, batch) == python(None, batch)
        _harness.compare(f"{python.__name__} over {COUNT} items", lambda: native(None, batch),
                         lambda: python(None, batch))


if __name__ == "__main__":
    main()

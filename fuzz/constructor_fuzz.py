#!/usr/bin/env python3
"""Fuzz target for the constructor's argument path: bytes become a positional tuple and a keyword
dictionary of every kind of value the generated tests use and of every argument of the constructor
table (tests/python/constructor_calls.py), and each call must do exactly what the rules say
(tests/python/construction_rules.py works that out), or the input is kept as a crash.

Run by `make fuzz` under the sanitizers, with the module built for them; any arguments are
libFuzzer's (a corpus directory first).
"""

import sys
from datetime import timedelta
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

# The branches of the oracle (which rule applied, which message was made) and of the decoding below
# are the coverage that guides the search: the module's own code is built by GCC, whose coverage
# libFuzzer cannot read.
with atheris.instrument_imports(
    include=["argument_kinds", "construction_rules", "constructor_calls", "messages"]
):
    import argument_kinds as kinds
    from construction_rules import PARAMETERS, check_construction
    from constructor_calls import CALLS


def arguments_of_the_table():
    """Every value and every keyword that a row of the constructor table passes."""
    values, keys = [], []
    for call in CALLS:
        args, kwargs = call.arguments()
        values += [*args, *kwargs.values()]
        keys += [key for key in kwargs if key not in keys]
    return values, keys


TABLE_VALUES, TABLE_KEYS = arguments_of_the_table()
# Plain strings only: a key of this list may be made into a str subclass below.
PARAMETER_KEYS = [
    *PARAMETERS,
    "x",
    "\udc80",
    "access_time",
    "per_period\x00",
    *(key for key in TABLE_KEYS if type(key) is str and key not in PARAMETERS),
]
OTHER_VALUES = [
    kinds.Outer.Inner(),
    kinds.Nameless(),
    kinds.Numbered(),
    object(),
    b"",
    [1],
    *TABLE_VALUES,
]
# Only C code can pass keys that are not strings.
OTHER_KEYS = [
    5,
    None,
    b"access_times",
    (1,),
    kinds.Outer.Inner(),
    *(key for key in TABLE_KEYS if type(key) is not str),
]


@atheris.instrument_func
def integer(data):
    """An integer of up to 80 bits either side of zero, or one of the boundaries."""
    if data.ConsumeBool():
        return data.PickValueInList(
            [0, 1, -1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 10**40]
        )
    return data.ConsumeInt(data.ConsumeIntInRange(1, 10))


@atheris.instrument_func
def timedelta_value(data):
    if data.ConsumeBool():
        return data.PickValueInList(kinds.EDGE_TIMEDELTAS)
    return timedelta(
        days=data.ConsumeIntInRange(-999_999_999, 999_999_999),
        seconds=data.ConsumeIntInRange(0, 86_399),
        microseconds=data.ConsumeIntInRange(0, 999_999),
    )


@atheris.instrument_func
def text(data):
    return data.ConsumeUnicode(data.ConsumeIntInRange(0, 12))


@atheris.instrument_func
def value(data):
    kind = data.ConsumeIntInRange(0, 12)
    if kind == 0:
        return integer(data)
    if kind == 1:
        return data.ConsumeBool()
    if kind == 2:
        return data.ConsumeFloat()
    if kind == 3:
        return text(data)
    if kind == 4:
        return None
    if kind == 5:
        return kinds.Index(integer(data))
    if kind == 6:
        return kinds.Index(data.PickValueInList([1.5, "7", None, b"1"]))
    if kind == 7:
        return kinds.CallingIndex(data.PickValueInList(kinds.RAISERS))
    if kind == 8:
        return data.PickValueInList(kinds.STR_SUBCLASSES)(text(data))
    if kind in (9, 10):
        return timedelta_value(data)
    if kind == 11:
        return kinds.period_like(timedelta_value(data))
    return data.PickValueInList(OTHER_VALUES)


@atheris.instrument_func
def key(data, raw):
    kind = data.ConsumeIntInRange(0, 4 if raw else 3)
    if kind == 0:
        return data.PickValueInList(PARAMETER_KEYS)
    if kind == 1:
        return data.PickValueInList(kinds.STR_SUBCLASSES)(data.PickValueInList(PARAMETER_KEYS))
    if kind == 2:
        return text(data)
    if kind == 3:
        return data.PickValueInList(kinds.STR_SUBCLASSES)(text(data))
    return data.PickValueInList(OTHER_KEYS)


@atheris.instrument_func
def test_one_input(raw_bytes):
    data = atheris.FuzzedDataProvider(raw_bytes)
    raw = data.ConsumeBool()
    args = tuple(value(data) for _ in range(data.ConsumeIntInRange(0, 3)))
    kwargs = {}
    for _ in range(data.ConsumeIntInRange(0, 3)):
        name = key(data, raw)
        kwargs[name] = value(data)
    check_construction(args, kwargs, raw=raw)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

"""The table of constructor calls: each row a way to call `Semaphore` and exactly what it gives.

The message test checks every row against the module and against the rules of
construction_rules.py, the leak test repeats every row, the churn script runs them all under
memcheck, and the fuzzer draws arguments from them. Each row builds its own objects, so that their
reference counts belong to the row alone.
"""

import operator
from collections.abc import Callable
from dataclasses import dataclass
from datetime import timedelta

from argument_kinds import (
    CallingIndex,
    Index,
    Loud,
    Mute,
    Nameless,
    NarrowTypeError,
    Outer,
    Period,
    narrow_type_error,
    type_error,
    type_error_from_key_error,
    unprintable_type_error,
    value_error,
)
from construction_rules import (
    CALL_WAYS,
    DELTA_IS_NEGATIVE_ERROR,
    EXCESS_VERBOSITY_ERROR,
    Built,
    Failed,
    Refused,
    check_outcome,
    period_seconds,
)
from construction_rules import type_error as refused_with
from messages import (
    FORMAT_FAILURE,
    NEGATIVE_SECONDS,
    NEGATIVE_UNSIGNED,
    NO_DELAY,
    UNKNOWN_TYPE_NAME,
    UNSIGNED_TOO_BIG,
    for_argument,
    missing,
    multiple_values,
    not_convertible,
    raised_by,
    too_many_positional,
    unexpected_keyword,
)

SECOND = timedelta(seconds=1)


@dataclass(frozen=True)
class Call:
    """`arguments()` gives a fresh (args, kwargs); `way` is a key of CALL_WAYS: Python's call
    syntax ("call"), `Semaphore.__new__` called directly ("new"), or C's PyObject_Call with the
    keyword dictionary as it is ("raw")."""

    id: str
    arguments: Callable[[], tuple[tuple, dict]]
    expected: object
    way: str = "call"

    def prepared(self):
        """Fresh arguments, and a function calling the constructor with them in this row's way."""
        args, kwargs = self.arguments()
        way = CALL_WAYS[self.way]
        return args, kwargs, lambda: way(args, kwargs)

    def check(self):
        """Calls the constructor and asserts that exactly the row's outcome happens."""
        return check_outcome(self.prepared()[2], self.expected)


def built(period):
    return Built(period_seconds(period))


def not_integer(type_name):
    return refused_with(
        for_argument("access_times", f"'{type_name}' object cannot be interpreted as an integer")
    )


def not_timedelta(type_name):
    return refused_with(for_argument("per_period", not_convertible(type_name, "PyDelta")))


NEGATIVE_PERIOD = Refused(DELTA_IS_NEGATIVE_ERROR, (NEGATIVE_SECONDS,))
# The interpreter's own refusals, read from the running one: a keyword that is no string in a
# call of a type's __new__ (dict's ignores its arguments, so any refusal is the interpreter's),
# None where it lets the call through; and an __index__ that gives a float.
NEW_STOPS_INT_KEYWORD = raised_by(lambda: dict.__new__(dict, **{1: 2}))
INDEX_GAVE_FLOAT = raised_by(lambda: operator.index(Index(2.5)))
# The rows that the interpreter refuses before the module sees them.
STOPPED_BEFORE_THE_MODULE = {"int keyword through __new__"} if NEW_STOPS_INT_KEYWORD else set()

CALLS = [
    # --- Made
    Call("positional", lambda: ((7, SECOND), {}), built(SECOND)),
    Call("mixed", lambda: ((1,), {"per_period": SECOND}), built(SECOND)),
    Call("keywords", lambda: ((), {"access_times": 1, "per_period": SECOND}), built(SECOND)),
    Call(
        "reversed keywords", lambda: ((), {"per_period": SECOND, "access_times": 7}), built(SECOND)
    ),
    Call(
        "keywords of other types",
        lambda: ((), {"per_period": Period(days=2, seconds=3), "access_times": Index(2**64 - 1)}),
        built(timedelta(days=2, seconds=3)),
    ),
    Call("zero count", lambda: ((0, SECOND), {}), built(SECOND)),
    Call(
        "bool count",
        lambda: ((True, timedelta(days=2, seconds=3)), {}),
        built(timedelta(days=2, seconds=3)),
    ),
    Call(
        "index count",
        lambda: ((Index(10**6), timedelta(microseconds=1)), {}),
        built(timedelta(microseconds=1)),
    ),
    Call("largest count", lambda: ((2**64 - 1, timedelta.max), {}), built(timedelta.max)),
    Call("timedelta subclass", lambda: ((7, Period(seconds=5)), {}), built(timedelta(seconds=5))),
    Call("longest period", lambda: ((1, timedelta.max), {}), built(timedelta.max)),
    Call("one day", lambda: ((1, timedelta(days=1)), {}), built(timedelta(days=1))),
    Call("new called directly", lambda: ((1, SECOND), {}), built(SECOND), way="new"),
    Call(
        "str subclass keyword matched by its characters",
        lambda: ((1,), {Loud("per_period"): SECOND}),
        built(SECOND),
    ),
    Call(
        "string keys passed as they are",
        lambda: ((), {"access_times": 7, "per_period": SECOND}),
        built(SECOND),
        way="raw",
    ),
    # --- Binding
    Call("nothing", lambda: ((), {}), refused_with(missing(["access_times", "per_period"]))),
    Call("no period", lambda: ((7,), {}), refused_with(missing(["per_period"]))),
    Call("no count", lambda: ((), {"per_period": SECOND}), refused_with(missing(["access_times"]))),
    Call("three positional", lambda: ((1, SECOND, 3), {}), refused_with(too_many_positional(2, 3))),
    Call(
        "three positional before keywords",
        lambda: ((7, SECOND, 3), {"x": 2}),
        refused_with(too_many_positional(2, 3)),
    ),
    Call(
        "unexpected keyword",
        lambda: ((7,), {"per_period": SECOND, "x": 2}),
        refused_with(unexpected_keyword("x")),
    ),
    Call(
        "unexpected before missing", lambda: ((), {"x": 2}), refused_with(unexpected_keyword("x"))
    ),
    Call(
        "count twice",
        lambda: ((7, SECOND), {"access_times": 2}),
        refused_with(multiple_values("access_times")),
    ),
    Call(
        "count twice with keyword period",
        lambda: ((1,), {"per_period": SECOND, "access_times": 2}),
        refused_with(multiple_values("access_times")),
    ),
    Call(
        "first keyword decides: multiple",
        lambda: ((1, SECOND), {"access_times": 2, "x": 3}),
        refused_with(multiple_values("access_times")),
    ),
    Call(
        "first keyword decides: unexpected",
        lambda: ((1, SECOND), {"x": 3, "access_times": 2}),
        refused_with(unexpected_keyword("x")),
    ),
    Call(
        "names compared exactly",
        lambda: ((1, SECOND), {"Access_times": 2}),
        refused_with(unexpected_keyword("Access_times")),
    ),
    Call(
        "keyword without UTF-8",
        lambda: ((7, SECOND), {"\udc80": 70_001}),
        refused_with(unexpected_keyword("\ufffd\ufffd\ufffd")),
    ),
    Call(
        "keyword shown by its str()",
        lambda: ((1, SECOND), {Loud("y"): 0}),
        refused_with(unexpected_keyword("Y!")),
    ),
    Call(
        "int keyword",
        lambda: ((1, SECOND), {1: 2}),
        refused_with(not_convertible("int", "PyString")),
    ),
    Call(
        "int keyword through __new__",
        lambda: ((1, SECOND), {1: 2}),
        # From 3.15 the interpreter refuses it before the module is called.
        refused_with(NEW_STOPS_INT_KEYWORD or not_convertible("int", "PyString")),
        way="new",
    ),
    Call(
        "int key passed as it is",
        lambda: ((), {5: 1}),
        refused_with(not_convertible("int", "PyString")),
        way="raw",
    ),
    Call(
        "object key passed as it is",
        lambda: ((), {Outer.Inner(): 1}),
        refused_with(not_convertible("Outer.Inner", "PyString")),
        way="raw",
    ),
    Call(
        "binding before conversion",
        lambda: ((1, 5), {"x": 1}),
        refused_with(unexpected_keyword("x")),
    ),
    # --- The count
    Call(
        "negative count", lambda: ((-1, SECOND), {}), Refused(OverflowError, (NEGATIVE_UNSIGNED,))
    ),
    Call(
        "count far below zero",
        lambda: ((-(2**70), SECOND), {}),
        Refused(OverflowError, (NEGATIVE_UNSIGNED,)),
    ),
    Call(
        "count too big", lambda: ((2**64, SECOND), {}), Refused(OverflowError, (UNSIGNED_TOO_BIG,))
    ),
    Call(
        "count far too big",
        lambda: ((2**100, SECOND), {}),
        Refused(OverflowError, (UNSIGNED_TOO_BIG,)),
    ),
    Call("float count", lambda: ((1.5, SECOND), {}), not_integer("float")),
    Call("str count", lambda: (("3", SECOND), {}), not_integer("str")),
    Call("None count", lambda: ((None, SECOND), {}), not_integer("NoneType")),
    Call(
        "__index__ returns a float",
        lambda: ((Index(2.5), SECOND), {}),
        refused_with(for_argument("access_times", INDEX_GAVE_FLOAT)),
    ),
    Call(
        "__index__ raises TypeError",
        lambda: ((CallingIndex(type_error), SECOND), {}),
        refused_with(for_argument("access_times", "bad")),
    ),
    Call(
        "__index__ raises TypeError from a cause",
        lambda: ((CallingIndex(type_error_from_key_error), SECOND), {}),
        refused_with(for_argument("access_times", "bad"), cause=(KeyError, ("k",))),
    ),
    Call(
        "__index__ raises a TypeError subclass",
        lambda: ((CallingIndex(narrow_type_error), SECOND), {}),
        Refused(NarrowTypeError, ("narrow",)),
    ),
    Call(
        "__index__ raises ValueError",
        lambda: ((CallingIndex(value_error), SECOND), {}),
        Refused(ValueError, ("value",)),
    ),
    Call("count reported before period", lambda: ((1.5, 5), {}), not_integer("float")),
    Call("bad count with zero period", lambda: ((1.5, timedelta(0)), {}), not_integer("float")),
    # --- The period
    Call("int period", lambda: ((1, 5), {}), not_timedelta("int")),
    Call("float period", lambda: ((1, 1.0), {}), not_timedelta("float")),
    Call("nested class period", lambda: ((7, Outer.Inner()), {}), not_timedelta("Outer.Inner")),
    Call(
        "period type without a name",
        lambda: ((7, Nameless()), {}),
        not_timedelta(UNKNOWN_TYPE_NAME),
    ),
    Call(
        "zero period", lambda: ((7, timedelta(0)), {}), Refused(EXCESS_VERBOSITY_ERROR, (NO_DELAY,))
    ),
    Call("negative period", lambda: ((7, timedelta(seconds=-1)), {}), NEGATIVE_PERIOD),
    Call("negative day", lambda: ((1, timedelta(days=-1)), {}), NEGATIVE_PERIOD),
    Call("negative microsecond", lambda: ((1, timedelta(microseconds=-1)), {}), NEGATIVE_PERIOD),
    Call("smallest period", lambda: ((7, timedelta.min), {}), NEGATIVE_PERIOD),
    # --- Internal failures while a refusal's message is made; each writes a report to fd 2
    Call(
        "keyword whose str() raises",
        lambda: ((7, SECOND), {Mute("x"): 1}),
        Failed(FORMAT_FAILURE),
    ),
    Call(
        "__index__ raises TypeError whose str() raises",
        lambda: ((CallingIndex(unprintable_type_error), SECOND), {}),
        Failed(FORMAT_FAILURE),
    ),
]

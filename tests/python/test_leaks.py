"""Nothing accumulates on any path: each call, repeated a few thousand times, leaves every reference
count, the interpreter's allocated blocks and the native allocator's bytes where they were."""

import sys
from datetime import timedelta

import pytest
from _reliability import (
    CONTINUED_WITHOUT_MESSAGE,
    DAMAGED,
    FORMAT_FAILURE,
    NEGATIVE_SECONDS,
    NO_DELAY,
    CallingIndex,
    Index,
    Mute,
    Nameless,
    Outer,
    Period,
    assert_steady,
    call_raw,
    narrow_type_error,
    type_error_from_key_error,
    unprintable_type_error,
    value_error,
)

from quorvanix import Semaphore

SECOND = timedelta(seconds=1)


def outcome(make):
    """What a call gave: ("Semaphore", None) for a new semaphore, else the qualified name of the
    exception's type and its args."""
    try:
        made = make()
    except BaseException as error:  # every outcome is compared by the caller
        return type(error).__qualname__, error.args
    return type(made).__qualname__, None


def type_error(message):
    return ("TypeError", (message,))


# (id, a function giving the positional and keyword arguments, what the call gives). Each row
# builds its own objects, so that their reference counts belong to the row alone.
CONSTRUCTIONS = [
    ("positional", lambda: ((7, SECOND), {}), ("Semaphore", None)),
    ("keywords", lambda: ((), {"per_period": SECOND, "access_times": 7}), ("Semaphore", None)),
    ("largest count", lambda: ((2**64 - 1, timedelta.max), {}), ("Semaphore", None)),
    ("bool count", lambda: ((True, timedelta(days=2, seconds=3)), {}), ("Semaphore", None)),
    ("index count", lambda: ((Index(10**6), timedelta(microseconds=1)), {}), ("Semaphore", None)),
    ("timedelta subclass", lambda: ((7, Period(seconds=5)), {}), ("Semaphore", None)),
]

REFUSALS = [
    (
        "missing both",
        lambda: ((), {}),
        type_error(
            "Semaphore.__new__() missing 2 required positional arguments: "
            "'access_times' and 'per_period'"
        ),
    ),
    (
        "missing period",
        lambda: ((7,), {}),
        type_error("Semaphore.__new__() missing 1 required positional argument: 'per_period'"),
    ),
    (
        "missing count",
        lambda: ((), {"per_period": SECOND}),
        type_error("Semaphore.__new__() missing 1 required positional argument: 'access_times'"),
    ),
    (
        "too many",
        lambda: ((7, SECOND, 3), {"x": 2}),
        type_error("Semaphore.__new__() takes 2 positional arguments but 3 were given"),
    ),
    (
        "unexpected keyword",
        lambda: ((7,), {"per_period": SECOND, "x": 2}),
        type_error("Semaphore.__new__() got an unexpected keyword argument 'x'"),
    ),
    (
        "keyword without UTF-8",
        lambda: ((7, SECOND), {"\udc80": 70_001}),
        type_error("Semaphore.__new__() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    ),
    (
        "multiple values",
        lambda: ((7, SECOND), {"access_times": 2}),
        type_error("Semaphore.__new__() got multiple values for argument 'access_times'"),
    ),
    (
        "negative count",
        lambda: ((-1, SECOND), {}),
        ("OverflowError", ("can't convert negative int to unsigned",)),
    ),
    (
        "count too big",
        lambda: ((2**64, SECOND), {}),
        ("OverflowError", ("int too big to convert",)),
    ),
    (
        "float count",
        lambda: ((1.5, SECOND), {}),
        type_error("argument 'access_times': 'float' object cannot be interpreted as an integer"),
    ),
    (
        "str count",
        lambda: (("3", SECOND), {}),
        type_error("argument 'access_times': 'str' object cannot be interpreted as an integer"),
    ),
    (
        "__index__ returns a float",
        lambda: ((Index(2.5), SECOND), {}),
        type_error("argument 'access_times': __index__ returned non-int (type float)"),
    ),
    (
        "__index__ raises TypeError from a cause",
        lambda: ((CallingIndex(type_error_from_key_error), SECOND), {}),
        type_error("argument 'access_times': bad"),
    ),
    (
        "__index__ raises a TypeError subclass",
        lambda: ((CallingIndex(narrow_type_error), SECOND), {}),
        ("NarrowTypeError", ("narrow",)),
    ),
    (
        "__index__ raises ValueError",
        lambda: ((CallingIndex(value_error), SECOND), {}),
        ("ValueError", ("value",)),
    ),
    (
        "int period",
        lambda: ((7, 5), {}),
        type_error("argument 'per_period': 'int' object cannot be converted to 'PyDelta'"),
    ),
    (
        "nested class period",
        lambda: ((7, Outer.Inner()), {}),
        type_error(
            "argument 'per_period': 'Outer.Inner' object cannot be converted to 'PyDelta'"
        ),
    ),
    (
        "period type without a name",
        lambda: ((7, Nameless()), {}),
        type_error(
            "argument 'per_period': '<failed to extract type name>' object cannot be converted "
            "to 'PyDelta'"
        ),
    ),
    (
        "zero period",
        lambda: ((7, timedelta(0)), {}),
        ("ExcessVerbosityError", (NO_DELAY,)),
    ),
    (
        "negative period",
        lambda: ((7, timedelta(seconds=-1)), {}),
        ("DeltaIsNegativeError", (NEGATIVE_SECONDS,)),
    ),
    (
        "smallest period",
        lambda: ((7, timedelta.min), {}),
        ("DeltaIsNegativeError", (NEGATIVE_SECONDS,)),
    ),
]

# Internal failures while a refusal's message is made; each writes a report to fd 2.
FAILURES = [
    (
        "keyword whose str() raises",
        lambda: ((7, SECOND), {Mute("x"): 1}),
        ("InternalFailureException", (FORMAT_FAILURE,)),
    ),
    (
        "__index__ raises TypeError whose str() raises",
        lambda: ((CallingIndex(unprintable_type_error), SECOND), {}),
        ("InternalFailureException", (FORMAT_FAILURE,)),
    ),
]


def involved(args, kwargs):
    """The objects a call handles: its arguments, keyword names and their types."""
    objects = [*args, *kwargs, *kwargs.values()]
    return objects + [type(obj) for obj in objects] + [Semaphore]


def check_steady(make, expected, watched, calls=5_000):
    """Every call gives `expected`, and calls leave nothing behind."""

    def call():
        got = outcome(make)
        assert got == expected

    call()
    assert_steady(call, watched, calls)


def rows(table):
    return pytest.mark.parametrize(
        "arguments, expected", [(row[1], row[2]) for row in table], ids=[row[0] for row in table]
    )


@rows(CONSTRUCTIONS + REFUSALS)
def test_construction_and_every_refusal(arguments, expected):
    args, kwargs = arguments()
    check_steady(lambda: Semaphore(*args, **kwargs), expected, involved(args, kwargs))


@rows(FAILURES)
def test_internal_failures_while_refusing(arguments, expected):
    args, kwargs = arguments()
    check_steady(lambda: Semaphore(*args, **kwargs), expected, involved(args, kwargs), calls=2_000)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({5: 1}, type_error("'int' object cannot be converted to 'PyString'")),
        ({Outer.Inner(): 1}, type_error("'Outer.Inner' object cannot be converted to 'PyString'")),
        ({"access_times": 7, "per_period": SECOND}, ("Semaphore", None)),
    ],
    ids=["int key", "object key", "string keys"],
)
def test_keyword_dictionary_passed_as_it_is(kwargs, expected):
    check_steady(lambda: call_raw((), kwargs), expected, involved((), kwargs))


def test_calc_delay_on_one_semaphore():
    semaphore = Semaphore(3, timedelta(milliseconds=1))
    assert_steady(semaphore.calc_delay, [semaphore, Semaphore], calls=50_000)


def test_semaphores_made_used_and_dropped():
    period = timedelta(seconds=2)

    def churn():
        semaphore = Semaphore(2, period)
        assert semaphore.calc_delay() == 0.0
        assert semaphore.calc_delay() > 0.0

    assert_steady(churn, [period, Semaphore])


def test_damaged_semaphore(damaged_semaphore):
    semaphore, failure = damaged_semaphore
    failure_type = type(failure)
    expected = ("InternalFailureException", (DAMAGED,))
    check_steady(semaphore.calc_delay, expected, [semaphore, Semaphore, failure_type], calls=2_000)


def test_failure_that_came_back_through_index(damaged_semaphore):
    """__index__ lets out the failure of a nested call: the constructor carries it on, with its
    text, after printing how it travelled."""
    semaphore, failure = damaged_semaphore
    args = (CallingIndex(semaphore.calc_delay), SECOND)
    # From 3.12 the interpreter keeps only exception instances, so the text stays behind.
    carried = DAMAGED if sys.version_info < (3, 12) else CONTINUED_WITHOUT_MESSAGE
    expected = ("InternalFailureException", (carried,))
    watched = [semaphore, Semaphore, type(failure), *involved(args, {})]
    check_steady(lambda: Semaphore(*args), expected, watched, calls=2_000)


def test_caught_failure_raised_again_from_index(damaged_semaphore):
    """__index__ raises an instance caught earlier: it comes back without a message of its own."""
    _, failure = damaged_semaphore

    def raise_caught():
        # A fresh traceback each time: raising one instance again and again would otherwise
        # lengthen its traceback, which is the interpreter's doing and not a leak of ours.
        raise failure.with_traceback(None)

    args = (CallingIndex(raise_caught), SECOND)
    expected = ("InternalFailureException", (CONTINUED_WITHOUT_MESSAGE,))
    watched = [failure, type(failure), *involved(args, {})]
    check_steady(lambda: Semaphore(*args), expected, watched, calls=2_000)

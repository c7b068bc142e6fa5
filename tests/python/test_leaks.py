"""Nothing accumulates on any path: each call, repeated a few thousand times, leaves every reference
count, the interpreter's allocated blocks and the native allocator's bytes where they were."""

import sys
from datetime import timedelta

import pytest
from argument_kinds import CallingIndex
from construction_rules import Failed
from constructor_calls import CALLS, SECOND
from leak_check import assert_steady
from messages import CONTINUED_WITHOUT_MESSAGE, DAMAGED, INTERNAL_FAILURE

from quorvanix import Semaphore

FAILURE_NAME = INTERNAL_FAILURE[1]


def outcome(make):
    """What a call gave: ("Semaphore", None) for a new semaphore, else the qualified name of the
    exception's type and its args."""
    try:
        made = make()
    except BaseException as error:  # every outcome is compared by the caller
        return type(error).__qualname__, error.args
    return type(made).__qualname__, None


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


@pytest.mark.parametrize("call", CALLS, ids=[call.id for call in CALLS])
def test_every_call_of_the_table(call):
    args, kwargs, make = call.prepared()
    # An internal failure writes a report to fd 2 on every call: fewer of those.
    calls = 2_000 if isinstance(call.expected, Failed) else 5_000
    check_steady(make, call.expected.brief(), involved(args, kwargs), calls=calls)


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
    expected = (FAILURE_NAME, (DAMAGED,))
    check_steady(semaphore.calc_delay, expected, [semaphore, Semaphore, failure_type], calls=2_000)


def test_failure_that_came_back_through_index(damaged_semaphore):
    """__index__ lets out the failure of a nested call: the constructor carries it on, with its
    text, after printing how it travelled."""
    semaphore, failure = damaged_semaphore
    args = (CallingIndex(semaphore.calc_delay), SECOND)
    # From 3.12 the interpreter keeps only exception instances, so the text stays behind.
    carried = DAMAGED if sys.version_info < (3, 12) else CONTINUED_WITHOUT_MESSAGE
    expected = (FAILURE_NAME, (carried,))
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
    expected = (FAILURE_NAME, (CONTINUED_WITHOUT_MESSAGE,))
    watched = [failure, type(failure), *involved(args, {})]
    check_steady(lambda: Semaphore(*args), expected, watched, calls=2_000)

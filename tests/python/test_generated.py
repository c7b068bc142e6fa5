"""Generated constructor calls: every one builds a working semaphore or raises exactly the
exception the rules name, with exactly their message, and nothing else happens."""

import os

from argument_kinds import (
    EDGE_TIMEDELTAS,
    RAISERS,
    STR_SUBCLASSES,
    CallingIndex,
    Index,
    Loud,
    Nameless,
    Numbered,
    Outer,
    Text,
    period_like,
)
from construction_rules import (
    MAX_ACCESS_TIMES,
    PARAMETERS,
    Built,
    Failed,
    check_construction,
)
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

# Examples per test. The sanitized run of `make check` scales them down: each call costs more
# there, and the plain run has already covered the larger number.
SCALE = float(os.environ.get("QUORVANIX_EXAMPLE_SCALE", "1"))


def outcome(expected):
    """A label for the statistics (--hypothesis-show-statistics): which outcomes were walked."""
    if isinstance(expected, Built):
        return "built"
    if isinstance(expected, Failed):
        return "internal failure"
    return f"refused: {expected.type!r}"


def generated(examples):
    return settings(
        max_examples=max(20, int(examples * SCALE)),
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow],
    )


# --- Values of every kind --------------------------------------------------------------------

integers = st.one_of(
    st.integers(),
    st.integers(-3, 3),
    st.integers(-(2**70), 2**70),
    st.integers(MAX_ACCESS_TIMES - 2, MAX_ACCESS_TIMES + 2),
    st.sampled_from([2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 10**40, -(10**40)]),
)

index_objects = st.one_of(
    st.builds(Index, integers),
    st.builds(Index, st.one_of(st.floats(), st.text(max_size=5), st.none())),
    st.builds(CallingIndex, st.sampled_from(RAISERS)),
)

surrogates = st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF)
texts = st.text(st.one_of(st.characters(), surrogates), max_size=12)
str_subclasses = st.builds(lambda cls, text: cls(text), st.sampled_from(STR_SUBCLASSES), texts)

edge_timedeltas = st.sampled_from(EDGE_TIMEDELTAS)
timedeltas = st.one_of(st.timedeltas(), edge_timedeltas)
period_subclasses = timedeltas.map(period_like)

other_objects = st.one_of(
    st.none(),
    st.booleans(),
    st.floats(),
    texts,
    st.builds(Outer.Inner),
    st.builds(lambda: Nameless()),
    st.builds(lambda: Numbered()),
    st.builds(object),
    st.binary(max_size=4),
    st.lists(st.integers(), max_size=2),
)

anything = st.one_of(
    integers, index_objects, str_subclasses, timedeltas, period_subclasses, other_objects
)
# Arguments that usually pass, so that the success path is walked as often as the refusals.
plausible_counts = st.one_of(st.integers(0, 2**64 + 1), st.builds(Index, st.integers(-1, 2**65)))
plausible_periods = st.one_of(timedeltas, period_subclasses)


def mostly(usual, other):
    """Three draws in four from `usual`: one_of would weigh each of the many kinds of `other` as
    much as `usual`, and the success path would hardly be walked."""
    return st.integers(0, 3).flatmap(lambda pick: other if pick == 0 else usual)


access_times_values = mostly(plausible_counts, anything)
per_period_values = mostly(plausible_periods, anything)

keys = st.one_of(
    st.sampled_from(PARAMETERS),
    st.sampled_from(PARAMETERS).map(Text),
    st.sampled_from(PARAMETERS).map(Loud),
    texts,
    str_subclasses,
)


# --- Properties ------------------------------------------------------------------------------


@st.composite
def well_formed_calls(draw):
    """Both arguments, given in one of the ways the signature allows."""
    access_times = draw(access_times_values)
    per_period = draw(per_period_values)
    shape = draw(st.sampled_from(["positional", "keywords", "reversed", "mixed"]))
    if shape == "positional":
        return (access_times, per_period), {}
    if shape == "keywords":
        return (), {"access_times": access_times, "per_period": per_period}
    if shape == "reversed":
        return (), {"per_period": per_period, "access_times": access_times}
    return (access_times,), {"per_period": per_period}


@given(well_formed_calls())
@generated(600)
def test_any_arguments_in_any_allowed_shape(call):
    args, kwargs = call
    event(outcome(check_construction(args, kwargs)))


@given(
    st.lists(mostly(st.one_of(plausible_counts, plausible_periods), anything), max_size=4),
    st.dictionaries(
        keys, mostly(st.one_of(plausible_counts, plausible_periods), anything), max_size=4
    ),
)
@generated(600)
def test_any_positional_tuple_and_keyword_dictionary(args, kwargs):
    event(outcome(check_construction(tuple(args), kwargs)))


# Keys that Python's call syntax refuses before the constructor runs; C code can pass them.
non_string_keys = st.one_of(
    st.integers(),
    st.none(),
    st.binary(max_size=3),
    st.tuples(st.integers()),
    st.builds(Outer.Inner),
)


@given(
    st.lists(st.one_of(plausible_counts, plausible_periods), max_size=3),
    st.dictionaries(
        st.one_of(non_string_keys, keys), st.one_of(plausible_counts, plausible_periods), max_size=3
    ),
)
@generated(300)
def test_keyword_dictionary_passed_as_it_is(args, kwargs):
    event(outcome(check_construction(tuple(args), kwargs, raw=True)))

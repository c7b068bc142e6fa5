"""What a constructor call must give, and the check that it gave it.

* `Built`, `Refused` and `Failed` are the outcomes a call can have; the table of calls
  (constructor_calls.py) names one for each of its rows.
* `expected_construction` is an independent account of what `Semaphore(*args, **kwargs)` must do
  for any arguments, worked out from the rules alone; the generated tests and the fuzzer use it.
* `check_outcome` makes a real call and asserts that exactly the expected outcome happened.
"""

import ctypes
import operator
from dataclasses import dataclass
from datetime import timedelta

import messages
from standard_error import standard_error_fd

from quorvanix import Semaphore

PARAMETERS = ("access_times", "per_period")
MAX_ACCESS_TIMES = 2**64 - 1
SECONDS_PER_DAY = 86_400


# --- Outcomes --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Built:
    """A semaphore must be made; `period` is its period in seconds."""

    period: float

    def brief(self):
        return "Semaphore", None


@dataclass(frozen=True)
class PeriodErrorName:
    """Stands for a period exception type, which the module does not expose: matched by its name,
    its module and its one base."""

    name: str

    def matches(self, cls):
        return (
            cls.__name__ == self.name
            and cls.__qualname__ == self.name
            and cls.__module__ == "brendolin"
            and cls.__bases__ == (ValueError,)
        )

    def __repr__(self):
        return f"brendolin.{self.name}"


DELTA_IS_NEGATIVE_ERROR = PeriodErrorName("DeltaIsNegativeError")
EXCESS_VERBOSITY_ERROR = PeriodErrorName("ExcessVerbosityError")


@dataclass(frozen=True)
class Refused:
    """Exactly this exception must be raised: its type, its `args`, and the type and args of its
    `__cause__` (None: it has none)."""

    type: type
    args: tuple
    cause: tuple = None

    def brief(self):
        name = self.type.name if isinstance(self.type, PeriodErrorName) else self.type.__qualname__
        return name, self.args


@dataclass(frozen=True)
class Failed:
    """A native internal failure must be raised with this text, after a report on fd 2."""

    message: str

    def brief(self):
        return messages.INTERNAL_FAILURE[1], (self.message,)


def period_seconds(delta):
    """A timedelta in seconds as the module takes it: days and seconds together, then the
    microseconds."""
    return delta.days * SECONDS_PER_DAY + delta.seconds + delta.microseconds / 1e6


def type_error(message, cause=None):
    return Refused(TypeError, (message,), cause)


def cause_of(error):
    """The type and args of an exception's __cause__, or None."""
    cause = error.__cause__
    return None if cause is None else (type(cause), cause.args)


# --- What a call must give, from the rules ---------------------------------------------------


def shown(text):
    """A string as a message shows it: lone surrogates become U+FFFD, one per ill-formed byte
    sequence of their UTF-8 form."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def object_text(obj):
    """str() of an object as a message shows it, or None when str() raises."""
    try:
        text = str(obj)
    except Exception:
        return None
    return shown(text)


def type_name(obj):
    try:
        name = type(obj).__qualname__
    except Exception:
        return messages.UNKNOWN_TYPE_NAME
    if not isinstance(name, str):
        return messages.UNKNOWN_TYPE_NAME
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return messages.UNKNOWN_TYPE_NAME
    return name


NAMES = tuple(name.encode() for name in PARAMETERS)


def _utf8(key):
    """A keyword's UTF-8 form, which the binder compares with the names; None when it has none."""
    try:
        return str.encode(key, "utf-8")
    except UnicodeEncodeError:
        return None


def _not_a_string(key):
    return type_error(messages.not_convertible(type_name(key), "PyString"))


def _bound_twice(key):
    return type_error(messages.multiple_values(_utf8(key).decode()))


def _unknown_keyword(key):
    text = object_text(key)
    if text is None:
        return Failed(messages.FORMAT_FAILURE)
    return type_error(messages.unexpected_keyword(text))


# What the binder makes of each keyword in turn, given the UTF-8 names bound so far: the outcome
# of the first row that holds, where None binds the keyword's parameter.
KEYWORD_OUTCOMES = (
    (lambda key, bound: not isinstance(key, str), _not_a_string),
    (lambda key, bound: _utf8(key) in bound, _bound_twice),
    (lambda key, bound: _utf8(key) in NAMES, None),
    (lambda key, bound: True, _unknown_keyword),
)


def _bind(args, kwargs):
    """The values the call binds, in the order of PARAMETERS, or the binding error."""
    if len(args) > len(PARAMETERS):
        return type_error(messages.too_many_positional(len(PARAMETERS), len(args)))
    bound = dict(zip(NAMES, args, strict=False))
    for key, value in kwargs.items():
        outcome = next(make for holds, make in KEYWORD_OUTCOMES if holds(key, bound))
        if outcome is not None:
            return outcome(key)
        bound[_utf8(key)] = value
    if absent := [name for name, utf8 in zip(PARAMETERS, NAMES, strict=True) if utf8 not in bound]:
        return type_error(messages.missing(absent))
    return [bound[utf8] for utf8 in NAMES]


def _prefixed(name, error):
    """A conversion's exception as the call must show it: exactly a TypeError gains the name of
    the parameter and keeps its cause; anything else passes as it is."""
    if type(error) is not TypeError:
        return Refused(type(error), error.args, cause_of(error))
    text = object_text(error)
    if text is None:
        return Failed(messages.FORMAT_FAILURE)
    return type_error(messages.for_argument(name, text), cause_of(error))


def expected_construction(args, kwargs):
    """What `Semaphore(*args, **kwargs)` must give, worked out from the rules alone.

    An `__index__` is called here once more than in the real call, so the arguments must behave
    the same on every call.
    """
    bound = _bind(args, kwargs)
    if not isinstance(bound, list):
        return bound
    access_times, per_period = bound
    try:
        count = operator.index(access_times)
    except Exception as error:  # whatever the conversion raises, the call must show
        return _prefixed("access_times", error)
    if count < 0:
        return Refused(OverflowError, (messages.NEGATIVE_UNSIGNED,))
    if count > MAX_ACCESS_TIMES:
        return Refused(OverflowError, (messages.UNSIGNED_TOO_BIG,))
    if not issubclass(type(per_period), timedelta):
        mismatch = messages.not_convertible(type_name(per_period), "PyDelta")
        return _prefixed("per_period", TypeError(mismatch))
    # The sign is the whole timedelta's: days and seconds together, then the microseconds.
    seconds = per_period.days * SECONDS_PER_DAY + per_period.seconds
    if seconds < 0:
        return Refused(DELTA_IS_NEGATIVE_ERROR, (messages.NEGATIVE_SECONDS,))
    if seconds == 0 and per_period.microseconds == 0:
        return Refused(EXCESS_VERBOSITY_ERROR, (messages.NO_DELAY,))
    return Built(period_seconds(per_period))


# --- The real call, and the check ------------------------------------------------------------


_raw_call = ctypes.pythonapi.PyObject_Call
_raw_call.restype = ctypes.py_object
_raw_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def call_raw(args, kwargs):
    """Calls Semaphore the way C code can: the keyword dictionary reaches the constructor as it
    is, keys that are not strings included (Python's own call syntax refuses those first)."""
    return _raw_call(Semaphore, tuple(args), dict(kwargs))


# The ways a row of the table calls the constructor.
CALL_WAYS = {
    "call": lambda args, kwargs: Semaphore(*args, **kwargs),
    "new": lambda args, kwargs: Semaphore.__new__(Semaphore, *args, **kwargs),
    "raw": call_raw,
}


def check_outcome(call, expected):
    """Runs `call` and asserts that exactly `expected` happens: a working semaphore and nothing on
    fd 2, or exactly the expected exception and nothing on fd 2, or an internal failure with its
    report. Gives `expected`."""
    raised = made = None
    with standard_error_fd() as written:
        try:
            made = call()
        except BaseException as error:  # every outcome is compared below
            raised = error
    report = written[0]

    if isinstance(expected, Built):
        assert raised is None, f"expected a semaphore, got {raised!r}"
        assert type(made) is Semaphore
        assert report == ""
        first = made.calc_delay()
        assert type(first) is float
        assert first == 0.0
        second = made.calc_delay()
        assert type(second) is float
        assert 0.0 <= second <= expected.period * (1 + 1e-12) + 1e-9
        # Well within a minute of the first call, the second has to wait.
        if expected.period >= 60:
            assert second > 0.0
        return expected

    assert made is None, f"expected {expected}, got a semaphore"
    if isinstance(expected, Failed):
        assert (type(raised).__module__, type(raised).__name__) == messages.INTERNAL_FAILURE, raised
        assert not isinstance(raised, Exception)
        assert raised.args == (expected.message,)
        # One report, for this failure; a note or a stack trace may follow it.
        lines = report.splitlines()
        head = f"{messages.REPORT_HEAD}'{expected.message}', src/"
        assert lines and lines[0].startswith(head), report
        assert not any(line.startswith(messages.REPORT_HEAD) for line in lines[1:]), report
        return expected

    if isinstance(expected.type, PeriodErrorName):
        assert expected.type.matches(type(raised)), f"expected {expected}, got {raised!r}"
    else:
        assert type(raised) is expected.type, f"expected {expected}, got {raised!r}"
    assert raised.args == expected.args, f"expected {expected}, got {raised!r}"
    # The cause is compared by type and text: an __index__ makes a fresh one on each call.
    assert cause_of(raised) == expected.cause, f"expected {expected}, got {raised.__cause__!r}"
    assert report == "", report
    return expected


def check_construction(args, kwargs, raw=False):
    """Calls Semaphore(*args, **kwargs) (through `call_raw` when `raw`) and checks it against
    `expected_construction`. Gives the outcome."""
    call = CALL_WAYS["raw" if raw else "call"]
    return check_outcome(lambda: call(args, kwargs), expected_construction(args, kwargs))

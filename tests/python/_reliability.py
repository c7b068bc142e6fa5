"""Shared checks for the leak, stress and generated-input tests, and for the fuzz target.

Two pieces live here because more than one caller needs each:

* `assert_steady` runs a callable many times and checks that nothing it touches accumulates:
  reference counts, the interpreter's own blocks, and the bytes held by the native allocator.
* `expected_construction` is an independent account of what `Semaphore(*args, **kwargs)` must do
  for any arguments, and `check_construction` holds a real call to it.
"""

import ctypes
import gc
import operator
import os
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import timedelta

from quorvanix import Semaphore

PARAMETERS = ("access_times", "per_period")
CALL = "Semaphore.__new__()"
MAX_ACCESS_TIMES = 2**64 - 1
SECONDS_PER_DAY = 86_400

NEGATIVE_SECONDS = "Timedelta seconds cannot be negative"
NO_DELAY = (
    "Rate limit semaphore does not make any sense with no required delay. "
    "Set a delay for datetime.timdelta"
)
FORMAT_FAILURE = "formatting a value into an error message failed: FormatError"
DAMAGED = (
    "taking the semaphore lock failed: "
    "DamagedLock { an earlier computation failed while holding it }"
)
CONTINUED_WITHOUT_MESSAGE = "an internal failure came back from Python code without a message"
UNKNOWN_TYPE_NAME = "<failed to extract type name>"
REPORT_HEAD = "internal failure in thread '<unnamed>': "


# --- Steady state ----------------------------------------------------------------------------


def _native_counter():
    """A function giving the bytes the native allocator holds for the program right now.

    Under AddressSanitizer every malloc goes to its allocator, which glibc's statistics never see,
    so ask the sanitizer; otherwise glibc's own totals (all arenas, plus mmapped chunks).
    """
    process = ctypes.CDLL(None)
    try:
        sanitizer = process.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        pass
    else:
        sanitizer.restype = ctypes.c_size_t
        sanitizer.argtypes = []
        return sanitizer

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in (
                "arena", "ordblks", "smblks", "hblks", "hblkhd",
                "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost",
            )
        ]

    mallinfo2 = process.mallinfo2
    mallinfo2.restype = MallInfo2
    mallinfo2.argtypes = []

    def glibc_in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return glibc_in_use


native_allocated_bytes = _native_counter()

# A malloc'd block costs at least 16 bytes of payload, so a path that leaks one block per call
# grows by at least twice this in every round.
LEAK_BYTES_PER_CALL = 8


def assert_steady(action, watched=(), calls=5_000, warmup=200):
    """Runs `action` many times and fails if anything it touches accumulates.

    `watched` are the objects a call handles (its arguments, their types, the exception types it
    raises); each must end with the reference count it had. The interpreter's allocated blocks
    (pymalloc's count; zero under PYTHONMALLOC=malloc) and the native allocator's bytes must stay
    flat too: a leaked object or native block per call shows in one of them.

    The warm-up fills every cache a first call fills (exception types, interned names, the
    datetime interface). Memory is then measured over two rounds of `calls` calls, and only growth
    in both rounds counts: with every object in malloc (the sanitized run), the interpreter's own
    free lists and caches settle by steps of tens of kilobytes at times of their choosing, which
    shows in one round; a leak grows every round by the same amount.
    """
    for _ in range(warmup):
        action()
    gc.collect()
    counts_before = [sys.getrefcount(obj) for obj in watched]
    blocks, held = [sys.getallocatedblocks()], [native_allocated_bytes()]
    for _ in range(2):
        for _ in range(calls):
            action()
        gc.collect()
        blocks.append(sys.getallocatedblocks())
        held.append(native_allocated_bytes())
    counts_after = [sys.getrefcount(obj) for obj in watched]

    changed = [
        f"{obj!r}: {before} -> {after}"
        for obj, before, after in zip(watched, counts_before, counts_after, strict=True)
        if before != after
    ]
    assert not changed, "reference counts moved: " + "; ".join(changed)
    blocks_grown = min(blocks[1] - blocks[0], blocks[2] - blocks[1])
    bytes_grown = min(held[1] - held[0], held[2] - held[1])
    assert blocks_grown < calls // 20, f"interpreter blocks by round: {blocks}"
    assert bytes_grown < calls * LEAK_BYTES_PER_CALL, f"native bytes by round: {held}"


@contextmanager
def standard_error_fd():
    """Collects what is written to file descriptor 2 itself (where failure reports go, past
    sys.stderr) while the block runs; the list yielded holds the text afterwards."""
    written = []
    with tempfile.TemporaryFile() as sink:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            yield written
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            written.append(sink.read().decode("utf-8", "replace"))


# --- Arguments of unusual kinds ---------------------------------------------------------------


class Index:
    """An object whose __index__ gives a fixed value, an integer or not."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class CallingIndex:
    """An object whose __index__ gives what a callable gives; mostly, it raises."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        return self.call()

    def __repr__(self):
        return f"CallingIndex({getattr(self.call, '__name__', self.call)!r})"


class NarrowTypeError(TypeError):
    pass


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def type_error():
    raise TypeError("bad")


def type_error_from_key_error():
    raise TypeError("bad") from KeyError("k")


def type_error_from_none():
    raise TypeError("bad") from None


def empty_type_error():
    raise TypeError()


def two_argument_type_error():
    raise TypeError("two", 2)


def surrogate_type_error():
    raise TypeError("lone \udc80 surrogate")


def unprintable_type_error():
    raise TypeError(Unprintable())


def narrow_type_error():
    raise NarrowTypeError("narrow")


def value_error():
    raise ValueError("value")


def overflow_error():
    raise OverflowError("made up")


def zero_division():
    return 1 // 0


# What an __index__ may raise: each kind of message and each rule of the prefix.
RAISERS = [
    type_error,
    type_error_from_key_error,
    type_error_from_none,
    empty_type_error,
    two_argument_type_error,
    surrogate_type_error,
    unprintable_type_error,
    narrow_type_error,
    value_error,
    overflow_error,
    zero_division,
]


class Text(str):
    pass


class Loud(str):
    """Shown in messages other than it binds: a message uses str(), a match the bytes."""

    def __str__(self):
        return self.upper() + "!"


class Mute(str):
    def __str__(self):
        raise LookupError("no text")


class NotText(str):
    def __str__(self):
        return 5


STR_SUBCLASSES = [Text, Loud, Mute, NotText]


class Period(timedelta):
    pass


def period_like(delta):
    """The same span as a timedelta subclass."""
    return Period(days=delta.days, seconds=delta.seconds, microseconds=delta.microseconds)


class Outer:
    class Inner:
        pass


class NamelessMeta(type):
    """Classes whose __qualname__ cannot be read (Nameless), or is not a string (Numbered)."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            if type.__getattribute__(cls, "__name__") == "Nameless":
                raise AttributeError(name)
            return 42
        return super().__getattribute__(name)


class Nameless(metaclass=NamelessMeta):
    pass


class Numbered(metaclass=NamelessMeta):
    pass


EDGE_TIMEDELTAS = [
    timedelta.min,
    timedelta.max,
    timedelta(0),
    timedelta(microseconds=1),
    timedelta(microseconds=-1),
    timedelta(seconds=1),
    timedelta(seconds=-1),
    timedelta(days=1),
    timedelta(days=-1),
    timedelta(days=2, seconds=3),
    timedelta(days=-1, seconds=86_399),
    timedelta(seconds=86_399, microseconds=999_999),
    timedelta.max - timedelta(microseconds=1),
]


# --- What a constructor call must do ---------------------------------------------------------


@dataclass(frozen=True)
class Built:
    """A semaphore must be made; `period` is its period in seconds."""

    period: float


@dataclass(frozen=True)
class Refused:
    """Exactly this exception must be raised: its type, its `args`, and for a prefixed TypeError
    the cause it must carry over (`cause_of` is None when the cause is not checked)."""

    type: type
    args: tuple
    cause_of: BaseException = None


@dataclass(frozen=True)
class Failed:
    """A native internal failure must be raised with this text, after a report on fd 2."""

    message: str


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
        return UNKNOWN_TYPE_NAME
    if not isinstance(name, str):
        return UNKNOWN_TYPE_NAME
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return UNKNOWN_TYPE_NAME
    return name


def mismatch(obj, target):
    return f"'{type_name(obj)}' object cannot be converted to '{target}'"


def _type_error(message):
    return Refused(TypeError, (message,))


def _bind(args, kwargs):
    """The slots the call binds, or the binding error."""
    if len(args) > len(PARAMETERS):
        return _type_error(
            f"{CALL} takes {len(PARAMETERS)} positional arguments but {len(args)} were given"
        )
    slots = list(args) + [None] * (len(PARAMETERS) - len(args))
    filled = [index < len(args) for index in range(len(PARAMETERS))]
    for key, value in kwargs.items():
        if not isinstance(key, str):
            return _type_error(mismatch(key, "PyString"))
        try:
            keyword = str.encode(key, "utf-8")
        except UnicodeEncodeError:
            keyword = None
        names = [name.encode() for name in PARAMETERS]
        if keyword in names:
            index = names.index(keyword)
            if filled[index]:
                return _type_error(
                    f"{CALL} got multiple values for argument '{keyword.decode()}'"
                )
            slots[index], filled[index] = value, True
            continue
        text = object_text(key)
        if text is None:
            return Failed(FORMAT_FAILURE)
        return _type_error(f"{CALL} got an unexpected keyword argument '{text}'")
    missing = [name for name, done in zip(PARAMETERS, filled, strict=True) if not done]
    if missing:
        noun = "argument" if len(missing) == 1 else "arguments"
        names = " and ".join(f"'{name}'" for name in missing)
        return _type_error(f"{CALL} missing {len(missing)} required positional {noun}: {names}")
    return slots


def _prefixed(name, error):
    """A conversion's exception as the call must show it: exactly a TypeError gains the name of
    the parameter and keeps its cause; anything else passes as it is."""
    if type(error) is not TypeError:
        return Refused(type(error), error.args)
    text = object_text(error)
    if text is None:
        return Failed(FORMAT_FAILURE)
    return Refused(TypeError, (f"argument '{name}': {text}",), cause_of=error)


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
        return Refused(OverflowError, ("can't convert negative int to unsigned",))
    if count > MAX_ACCESS_TIMES:
        return Refused(OverflowError, ("int too big to convert",))
    if not issubclass(type(per_period), timedelta):
        return _prefixed("per_period", TypeError(mismatch(per_period, "PyDelta")))
    # The period is the whole timedelta: days and seconds together, then the microseconds.
    seconds = per_period.days * SECONDS_PER_DAY + per_period.seconds
    if seconds < 0:
        return Refused(PeriodErrorName("DeltaIsNegativeError"), (NEGATIVE_SECONDS,))
    if seconds == 0 and per_period.microseconds == 0:
        return Refused(PeriodErrorName("ExcessVerbosityError"), (NO_DELAY,))
    return Built(seconds + per_period.microseconds / 1e6)


class PeriodErrorName:
    """Stands for a period exception type, which the module does not expose: matched by its name,
    its module and its one base."""

    def __init__(self, name):
        self.name = name

    def matches(self, cls):
        return (
            cls.__name__ == self.name
            and cls.__module__ == "brendolin"
            and cls.__bases__ == (ValueError,)
        )

    def __repr__(self):
        return f"brendolin.{self.name}"


_raw_call = ctypes.pythonapi.PyObject_Call
_raw_call.restype = ctypes.py_object
_raw_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def call_raw(args, kwargs):
    """Calls Semaphore the way C code can: the keyword dictionary reaches the constructor as it
    is, keys that are not strings included (Python's own call syntax refuses those first)."""
    return _raw_call(Semaphore, tuple(args), dict(kwargs))


def check_construction(args, kwargs, raw=False):
    """Calls Semaphore(*args, **kwargs) (through `call_raw` when `raw`) and asserts that exactly
    the expected outcome happens: a working semaphore and nothing on fd 2, or exactly the expected
    exception and nothing on fd 2, or an internal failure with its report. Gives the outcome."""
    expected = expected_construction(args, kwargs)
    raised = made = None
    with standard_error_fd() as written:
        try:
            made = call_raw(args, kwargs) if raw else Semaphore(*args, **kwargs)
        except BaseException as error:  # every outcome is compared below
            raised = error
    report = written[0]

    if isinstance(expected, Built):
        assert raised is None, f"expected a semaphore, got {raised!r}"
        assert type(made) is Semaphore
        assert report == ""
        assert made.calc_delay() == 0.0
        second = made.calc_delay()
        assert type(second) is float
        assert 0.0 <= second <= expected.period * (1 + 1e-12) + 1e-9
        # Well within a minute of the first call, the second has to wait.
        if expected.period >= 60:
            assert second > 0.0
        return expected

    assert made is None, f"expected {expected}, got a semaphore"
    if isinstance(expected, Failed):
        assert type(raised).__name__ == "InternalFailureException"
        assert type(raised).__module__ == "native_runtime"
        assert raised.args == (expected.message,)
        # One report, for this failure; a note or a stack trace may follow it.
        lines = report.splitlines()
        assert lines and lines[0].startswith(f"{REPORT_HEAD}'{expected.message}', src/"), report
        assert not any(line.startswith(REPORT_HEAD) for line in lines[1:]), report
        return expected

    if isinstance(expected.type, PeriodErrorName):
        assert expected.type.matches(type(raised)), f"expected {expected}, got {raised!r}"
    else:
        assert type(raised) is expected.type, f"expected {expected}, got {raised!r}"
    assert raised.args == expected.args, f"expected {expected}, got {raised!r}"
    if expected.cause_of is not None:
        # The cause is carried over by type and text; the instances differ, since __index__
        # made a fresh one for each call.
        want = expected.cause_of.__cause__
        got = raised.__cause__
        assert (type(got), getattr(got, "args", None)) == (type(want), getattr(want, "args", None))
    assert report == "", report
    return expected

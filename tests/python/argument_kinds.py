"""Arguments of unusual kinds, each defined once: what the tests, the churn script and the fuzzer
pass to the constructor besides plain integers and timedeltas."""

from datetime import timedelta


class Index:
    """An object whose __index__ gives a fixed value, an integer or not; an exception given as the
    value is raised instead, the same instance on every call."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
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

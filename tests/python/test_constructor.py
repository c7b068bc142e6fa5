import array
import operator
from datetime import timedelta

import pytest

from quorvanix import Semaphore

d = timedelta(seconds=1)

EXCESS_VERBOSITY = (
    "Rate limit semaphore does not make any sense with no required delay. "
    "Set a delay for datetime.timdelta"
)
SECONDS_NEGATIVE = "Timedelta seconds cannot be negative"
INTERNAL_FAILURE = ("native_runtime", "InternalFailureException")


def interpreter_message(convert, value):
    """The interpreter's own message when `convert` refuses `value`."""
    with pytest.raises(Exception) as raised:
        convert(value)
    return str(raised.value)


def index_message(value):
    return interpreter_message(operator.index, value)


def unsigned_64_message(value):
    # Array items of type code 'Q' go through the same unsigned 64-bit conversion.
    return interpreter_message(lambda v: array.array("Q", [v]), value)


class Index:
    def __init__(self, outcome):
        self.outcome = outcome

    def __index__(self):
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


class Outer:
    class Inner:
        pass


class KeyShownAs(str):
    """A keyword name whose str() differs from the characters it matches by."""

    def __str__(self):
        return "shown"


class KeyWithoutText(str):
    def __str__(self):
        raise ValueError("no text for this key")


class Period(timedelta):
    pass


class TestAcceptedCalls:
    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda: Semaphore(1, d), id="positional"),
            pytest.param(lambda: Semaphore(1, per_period=d), id="mixed"),
            pytest.param(lambda: Semaphore(access_times=1, per_period=d), id="keywords"),
            pytest.param(lambda: Semaphore(per_period=d, access_times=1), id="reversed-keywords"),
            pytest.param(lambda: Semaphore(0, d), id="zero-times"),
            pytest.param(lambda: Semaphore(True, d), id="bool"),
            pytest.param(lambda: Semaphore(Index(5), d), id="index-method"),
            pytest.param(lambda: Semaphore(2**64 - 1, d), id="largest-unsigned-64"),
            pytest.param(lambda: Semaphore(1, Period(seconds=1)), id="timedelta-subclass"),
            pytest.param(lambda: Semaphore.__new__(Semaphore, 1, d), id="new-called-directly"),
            pytest.param(
                lambda: Semaphore(1, **{KeyShownAs("per_period"): d}),
                id="str-subclass-keyword-matched-by-its-characters",
            ),
        ],
    )
    def test_constructs_and_first_delay_is_zero(self, call):
        semaphore = call()
        assert type(semaphore) is Semaphore
        delay = semaphore.calc_delay()
        assert type(delay) is float
        assert delay == 0.0


class TestBindingErrors:
    @pytest.mark.parametrize(
        "call, message",
        [
            pytest.param(
                lambda: Semaphore(),
                "Semaphore.__new__() missing 2 required positional arguments: "
                "'access_times' and 'per_period'",
                id="nothing",
            ),
            pytest.param(
                lambda: Semaphore(1),
                "Semaphore.__new__() missing 1 required positional argument: 'per_period'",
                id="no-period",
            ),
            pytest.param(
                lambda: Semaphore(per_period=d),
                "Semaphore.__new__() missing 1 required positional argument: 'access_times'",
                id="no-times",
            ),
            pytest.param(
                lambda: Semaphore(1, d, 3),
                "Semaphore.__new__() takes 2 positional arguments but 3 were given",
                id="three-positional",
            ),
            pytest.param(
                lambda: Semaphore(1, d, 3, x=2),
                "Semaphore.__new__() takes 2 positional arguments but 3 were given",
                id="three-positional-before-keywords",
            ),
            pytest.param(
                lambda: Semaphore(1, per_period=d, x=2),
                "Semaphore.__new__() got an unexpected keyword argument 'x'",
                id="unexpected-keyword",
            ),
            pytest.param(
                lambda: Semaphore(x=2),
                "Semaphore.__new__() got an unexpected keyword argument 'x'",
                id="unexpected-before-missing",
            ),
            pytest.param(
                lambda: Semaphore(1, d, access_times=2),
                "Semaphore.__new__() got multiple values for argument 'access_times'",
                id="times-twice",
            ),
            pytest.param(
                lambda: Semaphore(1, per_period=d, access_times=2),
                "Semaphore.__new__() got multiple values for argument 'access_times'",
                id="times-twice-with-keyword-period",
            ),
            pytest.param(
                lambda: Semaphore(1, d, access_times=2, x=3),
                "Semaphore.__new__() got multiple values for argument 'access_times'",
                id="first-keyword-decides-multiple",
            ),
            pytest.param(
                lambda: Semaphore(1, d, x=3, access_times=2),
                "Semaphore.__new__() got an unexpected keyword argument 'x'",
                id="first-keyword-decides-unexpected",
            ),
            pytest.param(
                lambda: Semaphore(1, d, **{"Access_times": 2}),
                "Semaphore.__new__() got an unexpected keyword argument 'Access_times'",
                id="names-compared-exactly",
            ),
            pytest.param(
                lambda: Semaphore(1, d, **{"\udc80": 0}),
                "Semaphore.__new__() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
                id="lone-surrogate-keyword",
            ),
            pytest.param(
                lambda: Semaphore(1, d, **{KeyShownAs("y"): 0}),
                "Semaphore.__new__() got an unexpected keyword argument 'shown'",
                id="keyword-shown-by-its-str",
            ),
            pytest.param(
                lambda: Semaphore(1, d, **{1: 2}),
                "'int' object cannot be converted to 'PyString'",
                id="int-keyword",
            ),
            pytest.param(
                lambda: Semaphore.__new__(Semaphore, 1, d, **{1: 2}),
                "'int' object cannot be converted to 'PyString'",
                id="int-keyword-through-new",
            ),
            pytest.param(
                lambda: Semaphore(1.5, d),
                "argument 'access_times': " + index_message(1.5),
                id="float-times",
            ),
            pytest.param(
                lambda: Semaphore("3", d),
                "argument 'access_times': " + index_message("3"),
                id="str-times",
            ),
            pytest.param(
                lambda: Semaphore(1, 5),
                "argument 'per_period': 'int' object cannot be converted to 'PyDelta'",
                id="int-period",
            ),
            pytest.param(
                lambda: Semaphore(1, Outer.Inner()),
                "argument 'per_period': 'Outer.Inner' object cannot be converted to 'PyDelta'",
                id="nested-class-period",
            ),
            pytest.param(
                lambda: Semaphore(1, 1.0),
                "argument 'per_period': 'float' object cannot be converted to 'PyDelta'",
                id="seconds-as-float-period",
            ),
            pytest.param(
                lambda: Semaphore(1.5, 5),
                "argument 'access_times': " + index_message(1.5),
                id="times-reported-before-period",
            ),
            pytest.param(
                lambda: Semaphore(1.5, timedelta(0)),
                "argument 'access_times': " + index_message(1.5),
                id="bad-times-with-zero-period",
            ),
            pytest.param(
                lambda: Semaphore(1, 5, x=1),
                "Semaphore.__new__() got an unexpected keyword argument 'x'",
                id="binding-before-conversion",
            ),
        ],
    )
    def test_type_error(self, call, message):
        with pytest.raises(TypeError) as raised:
            call()
        assert type(raised.value) is TypeError
        assert raised.value.args == (message,)
        assert raised.value.__cause__ is None

    @pytest.mark.parametrize("value", [-1, -(2**70), 2**64, 2**100])
    def test_out_of_range_times_raise_interpreter_overflow_error_unprefixed(self, value):
        with pytest.raises(OverflowError) as raised:
            Semaphore(value, d)
        assert type(raised.value) is OverflowError
        assert str(raised.value) == unsigned_64_message(value)
        assert not str(raised.value).startswith("argument")

    def test_str_subclass_keyword_without_text_is_an_internal_failure(self):
        with pytest.raises(BaseException) as raised:
            Semaphore(1, d, **{KeyWithoutText("x"): 0})
        failure = raised.value
        assert (type(failure).__module__, type(failure).__name__) == INTERNAL_FAILURE
        assert not isinstance(failure, Exception)
        assert failure.args == ("formatting a value into an error message failed: FormatError",)

    def test_str_subclass_keyword_without_text_writes_report(self, run_python):
        returncode, stdout, stderr = run_python(
            """
            class KeyWithoutText(str):
                def __str__(self):
                    raise ValueError("no text for this key")

            try:
                Semaphore(1, timedelta(seconds=1), **{KeyWithoutText("x"): 0})
            except BaseException as failure:
                print(type(failure).__name__)
            """
        )
        assert (returncode, stdout) == (0, "InternalFailureException\n")
        lines = stderr.splitlines()
        assert lines[0].startswith(
            "internal failure in thread '<unnamed>': "
            "'formatting a value into an error message failed: FormatError', src/binding/"
        )
        assert "ValueError" not in stderr


class TestIndexMethodErrors:
    def test_plain_type_error_is_prefixed_and_keeps_its_cause(self):
        cause = KeyError()

        class ChainedIndex:
            def __index__(self):
                raise TypeError("bad") from cause

        try:
            raise LookupError("being handled")
        except LookupError:
            with pytest.raises(TypeError) as raised:
                Semaphore(ChainedIndex(), d)
        assert type(raised.value) is TypeError
        assert raised.value.args == ("argument 'access_times': bad",)
        assert raised.value.__cause__ is cause
        assert raised.value.__context__ is None

    def test_prefixed_error_without_cause_has_none(self):
        with pytest.raises(TypeError) as raised:
            Semaphore(Index(TypeError("plain")), d)
        assert raised.value.args == ("argument 'access_times': plain",)
        assert raised.value.__cause__ is None

    class TypeErrorSubclass(TypeError):
        pass

    @pytest.mark.parametrize(
        "error",
        [TypeErrorSubclass("subclass"), ValueError("value"), OverflowError("overflow")],
        ids=lambda error: type(error).__name__,
    )
    def test_other_errors_pass_through_unchanged(self, error):
        with pytest.raises(type(error)) as raised:
            Semaphore(Index(error), d)
        assert raised.value is error
        assert raised.value.args == error.args


class TestPeriod:
    @pytest.mark.parametrize(
        "period",
        [
            timedelta(microseconds=1),
            timedelta(seconds=1),
            timedelta(days=1),
            timedelta(days=2, seconds=3),
            timedelta.max,
        ],
        ids=str,
    )
    def test_accepted(self, period):
        assert Semaphore(1, period).calc_delay() == 0.0

    @pytest.mark.parametrize(
        "period, type_name, message",
        [
            (timedelta(0), "ExcessVerbosityError", EXCESS_VERBOSITY),
            (timedelta(seconds=-1), "DeltaIsNegativeError", SECONDS_NEGATIVE),
            (timedelta(days=-1), "DeltaIsNegativeError", SECONDS_NEGATIVE),
            (timedelta(microseconds=-1), "DeltaIsNegativeError", SECONDS_NEGATIVE),
            (timedelta.min, "DeltaIsNegativeError", SECONDS_NEGATIVE),
        ],
        ids=str,
    )
    def test_refused(self, period, type_name, message):
        # Raised inside a handler: an implicit __context__ would show up here.
        try:
            raise LookupError("being handled")
        except LookupError:
            with pytest.raises(ValueError) as first:
                Semaphore(1, period)
        with pytest.raises(ValueError) as second:
            Semaphore(1, period)
        refusal = first.value
        assert type(refusal).__module__ == "brendolin"
        assert type(refusal).__name__ == type_name
        assert type(refusal).__qualname__ == type_name
        assert type(refusal).__bases__ == (ValueError,)
        assert refusal.args == (message,)
        assert refusal.__context__ is None
        assert refusal.__cause__ is None
        assert type(second.value) is type(refusal)

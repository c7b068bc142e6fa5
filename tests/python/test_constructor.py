"""Every call of the table (constructor_calls.py) gives exactly its outcome, which is also what the
rules of construction_rules.py work out; then what a row cannot show: the identity of an exception
passed on, the context of a refusal, and the interpreter's own messages."""

import array
import operator
from pathlib import Path

import pytest
from argument_kinds import Index, NarrowTypeError
from construction_rules import PeriodErrorName, Refused, check_outcome, expected_construction
from constructor_calls import CALLS, SECOND, STOPPED_BEFORE_THE_MODULE
from messages import FORMAT_FAILURE, REPORT_HEAD, for_argument

from quorvanix import Semaphore

HERE = Path(__file__).resolve().parent


def rows(calls):
    return pytest.mark.parametrize("call", calls, ids=[call.id for call in calls])


def refusals_of(kind):
    return [
        call for call in CALLS if isinstance(call.expected, Refused) and kind(call.expected.type)
    ]


class TestTable:
    @rows(CALLS)
    def test_call_gives_exactly_its_outcome(self, call):
        call.check()

    # The rules work out what the module does; a call that the interpreter refuses first never
    # reaches it.
    @rows([call for call in CALLS if call.id not in STOPPED_BEFORE_THE_MODULE])
    def test_call_gives_what_the_rules_give(self, call):
        _, _, made = call.prepared()
        check_outcome(made, expected_construction(*call.arguments()))


def unsigned_64_message(value):
    """The interpreter's own message when an unsigned 64-bit conversion refuses `value`: array
    items of type code 'Q' go through the same conversion."""
    with pytest.raises(OverflowError) as raised:
        array.array("Q", [value])
    return str(raised.value)


@rows(refusals_of(lambda kind: kind is OverflowError))
def test_out_of_range_count_gets_the_interpreters_message_unprefixed(call):
    args, _, made = call.prepared()
    with pytest.raises(OverflowError) as raised:
        made()
    assert raised.value.args == (unsigned_64_message(operator.index(args[0])),)


def raised_while_handling(call, expected_type):
    """What `call` raises inside an exception handler, where an implicit __context__ is set."""
    try:
        raise LookupError("being handled")
    except LookupError:
        with pytest.raises(expected_type) as raised:
            call()
    return raised.value


class TestIndexMethodErrors:
    def test_plain_type_error_is_prefixed_and_keeps_its_cause(self):
        cause = KeyError()

        class ChainedIndex:
            def __index__(self):
                raise TypeError("bad") from cause

        refusal = raised_while_handling(lambda: Semaphore(ChainedIndex(), SECOND), TypeError)
        assert type(refusal) is TypeError
        assert refusal.args == (for_argument("access_times", "bad"),)
        assert refusal.__cause__ is cause
        assert refusal.__context__ is None

    # Every raise of the one instance rewrites its traceback, which threads raising it at once race
    # on inside the interpreter.
    @pytest.mark.thread_unsafe(reason="threads would raise one exception instance at once")
    @pytest.mark.parametrize(
        "error",
        [NarrowTypeError("narrow"), ValueError("value"), OverflowError("overflow")],
        ids=lambda error: type(error).__name__,
    )
    def test_other_errors_pass_through_unchanged(self, error):
        with pytest.raises(type(error)) as raised:
            Semaphore(Index(error), SECOND)
        assert raised.value is error


@rows(refusals_of(lambda kind: isinstance(kind, PeriodErrorName)))
def test_period_refusal_has_no_context_and_one_type(call):
    args, kwargs = call.arguments()
    first = raised_while_handling(lambda: Semaphore(*args, **kwargs), ValueError)
    with pytest.raises(ValueError) as second:
        Semaphore(*args, **kwargs)
    assert first.__context__ is None
    assert first.__cause__ is None
    assert type(second.value) is type(first)


def test_keyword_whose_str_raises_reports_from_the_binding(run_python):
    returncode, stdout, stderr = run_python(
        f"""
        sys.path.insert(0, {str(HERE)!r})
        from argument_kinds import Mute

        try:
            Semaphore(1, timedelta(seconds=1), **{{Mute("x"): 0}})
        except BaseException as failure:
            print(type(failure).__name__)
        """
    )
    assert (returncode, stdout) == (0, "InternalFailureException\n")
    lines = stderr.splitlines()
    assert lines[0].startswith(f"{REPORT_HEAD}'{FORMAT_FAILURE}', src/binding/")
    # What str() raised stays behind: only the failure is reported.
    assert "LookupError" not in stderr

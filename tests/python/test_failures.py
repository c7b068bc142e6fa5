import re
import signal
import sys
from datetime import timedelta

import pytest
from argument_kinds import Mute
from messages import (
    CONTINUED_WITHOUT_MESSAGE,
    CONTINUING,
    DAMAGED,
    FATAL,
    FORMAT_FAILURE,
    INTERNAL_FAILURE,
    NOTE,
    OVERFLOW,
    REPORT_HEAD,
)

import quorvanix
from quorvanix import Semaphore

REPORT = re.compile(
    re.escape(REPORT_HEAD)
    + r"'(?P<message>.*)', (?P<file>src/[\w/]+\.[ch]pp):(?P<line>[1-9]\d*):(?P<column>[1-9]\d*)"
)
MARK = "-- mark --"


def report(line):
    """The failure message of a report line, or None when the line is not a report."""
    matched = REPORT.fullmatch(line)
    return matched and matched["message"]


def after_mark(stderr):
    lines = stderr.splitlines()
    return lines[lines.index(MARK) + 1 :]


def reports_shown(lines):
    """The lines, each report line replaced by ("report", its message)."""
    return [("report", report(line)) if report(line) is not None else line for line in lines]


class TestInternalFailureException:
    def test_overflow_raises_it_with_the_message_alone(self, damaged_semaphore):
        _, failure = damaged_semaphore
        assert failure.args == (OVERFLOW,)
        assert str(failure) == OVERFLOW

    def test_type(self, damaged_semaphore):
        failure_type = type(damaged_semaphore[1])
        assert (failure_type.__module__, failure_type.__name__) == INTERNAL_FAILURE
        assert failure_type.__qualname__ == INTERNAL_FAILURE[1]
        assert failure_type.__bases__ == (BaseException,)

    def test_doc_is_two_paragraphs_between_line_breaks(self, damaged_semaphore):
        doc = type(damaged_semaphore[1]).__doc__
        assert doc.startswith("\n") and doc.endswith("\n")
        first, second = doc[1:-1].split("\n\n")
        assert first == "Raised when native code called from Python fails internally."
        assert second.startswith("Like SystemExit, this exception is derived from BaseException")
        assert not second.endswith("\n")

    def test_passes_except_exception_and_stops_at_except_base_exception(self, damaged_semaphore):
        semaphore, _ = damaged_semaphore
        caught_by = None
        try:
            try:
                semaphore.calc_delay()
            except Exception:
                caught_by = Exception
        except BaseException:
            caught_by = BaseException
        assert caught_by is BaseException

    def test_every_later_call_raises_damaged_lock(self, damaged_semaphore):
        semaphore, overflow = damaged_semaphore
        raised = []
        for _ in range(3):
            with pytest.raises(BaseException) as later:
                semaphore.calc_delay()
            raised.append(later.value)
        assert [failure.args for failure in raised] == [(DAMAGED,)] * 3
        assert len({id(failure) for failure in raised + [overflow]}) == 4

    def test_other_semaphores_keep_working(self, damaged_semaphore, one_second):
        other = Semaphore(1, one_second)
        assert other.calc_delay() == 0.0
        assert other.calc_delay() > 0.0

    def test_one_type_object_for_every_failure_and_not_in_module(self, damaged_semaphore):
        semaphore, overflow = damaged_semaphore
        with pytest.raises(BaseException) as damaged:
            semaphore.calc_delay()
        with pytest.raises(BaseException) as formatting:
            Semaphore(1, timedelta(seconds=1), **{Mute("x"): 0})
        assert formatting.value.args == (FORMAT_FAILURE,)
        assert type(damaged.value) is type(overflow)
        assert type(formatting.value) is type(overflow)
        assert all(value is not type(overflow) for value in vars(quorvanix).values())


class TestReports:
    def test_one_report_per_failure_written_before_it_is_raised(self, run_python):
        returncode, _, stderr = run_python(
            """
            print("-- mark --", file=sys.stderr, flush=True)
            semaphore, failure = overflow_failure()
            print("raised", failure.args[0], file=sys.stderr, flush=True)
            for _ in range(3):
                try:
                    semaphore.calc_delay()
                except BaseException as again:
                    print("raised", again.args[0], file=sys.stderr, flush=True)
            """
        )
        assert returncode == 0
        damaged = [("report", DAMAGED), f"raised {DAMAGED}"]
        assert reports_shown(after_mark(stderr)) == [
            ("report", OVERFLOW),
            NOTE,
            f"raised {OVERFLOW}",
        ] + damaged * 3

    @pytest.mark.parametrize(
        "message, source",
        [(OVERFLOW, "src/core/duration.hpp"), (DAMAGED, "src/core/shared_core.hpp")],
    )
    def test_report_names_the_failing_operation(self, run_python, message, source):
        _, _, stderr = run_python(
            """
            semaphore, _ = overflow_failure()
            try:
                semaphore.calc_delay()
            except BaseException:
                pass
            """
        )
        reports = [REPORT.fullmatch(line) for line in stderr.splitlines()]
        assert [(r["message"], r["file"]) for r in reports if r and r["message"] == message] == [
            (message, source)
        ]

    def test_thread_is_unnamed_on_any_thread(self, run_python):
        returncode, stdout, stderr = run_python(
            """
            import threading

            results = []
            worker = threading.Thread(
                target=lambda: results.append(overflow_failure()), name="worker"
            )
            worker.start()
            worker.join()
            semaphore, failure = results[0]
            try:
                semaphore.calc_delay()
            except BaseException as again:
                print(failure.args[0], again.args[0], sep="\\n")
            """
        )
        assert (returncode, stdout) == (0, f"{OVERFLOW}\n{DAMAGED}\n")
        assert reports_shown(stderr.splitlines()) == [
            ("report", OVERFLOW),
            NOTE,
            ("report", DAMAGED),
        ]
        assert "worker" not in stderr

    def test_redirected_sys_stderr_does_not_capture_reports(self, run_python):
        returncode, stdout, stderr = run_python(
            """
            import io

            sys.stderr = io.StringIO()
            overflow_failure()
            captured, sys.stderr = sys.stderr.getvalue(), sys.__stderr__
            print(repr(captured))
            """
        )
        assert (returncode, stdout) == (0, "''\n")
        assert reports_shown(stderr.splitlines()) == [("report", OVERFLOW), NOTE]

    def test_closed_standard_error_still_raises(self, run_python):
        returncode, stdout, stderr = run_python(
            """
            os.close(2)
            semaphore, failure = overflow_failure()
            try:
                semaphore.calc_delay()
            except BaseException as again:
                print(type(failure).__name__, failure.args[0], again.args[0], sep="\\n")
            """
        )
        assert (returncode, stderr) == (0, "")
        assert stdout.splitlines() == ["InternalFailureException", OVERFLOW, DAMAGED]


class TestStackTraces:
    SNIPPET = """
        semaphore, _ = overflow_failure()
        os.environ["QUORVANIX_BACKTRACE"] = LATER
        try:
            semaphore.calc_delay()
        except BaseException:
            pass
        """

    @staticmethod
    def trace_after_each_report(stderr):
        """For each report line: whether a stack trace follows it."""
        starts = [n for n, line in enumerate(stderr.splitlines()) if report(line) is not None]
        lines = stderr.splitlines() + [None]
        traces = []
        for start, end in zip(starts, starts[1:] + [len(lines) - 1], strict=True):
            follows = lines[start + 1] == "stack trace:"
            if follows:
                assert any("quorvanix" in frame for frame in lines[start + 2 : end])
            traces.append(follows)
        return traces

    @pytest.mark.parametrize(
        "setting, traces",
        [("1", True), ("yes", True), ("0", False), ("", False), (None, False)],
    )
    def test_switch(self, run_python, setting, traces):
        environment = {} if setting is None else {"QUORVANIX_BACKTRACE": setting}
        returncode, _, stderr = run_python(self.SNIPPET.replace("LATER", "'0'"), **environment)
        assert returncode == 0
        assert self.trace_after_each_report(stderr) == [traces, traces]
        assert stderr.count(NOTE) == (0 if traces else 1)

    @pytest.mark.parametrize("first, later", [("1", "0"), ("0", "1")])
    def test_switch_read_once_at_first_report(self, run_python, first, later):
        snippet = self.SNIPPET.replace("LATER", repr(later))
        _, _, stderr = run_python(snippet, QUORVANIX_BACKTRACE=first)
        assert self.trace_after_each_report(stderr) == [first == "1"] * 2


class TestFailureComingBackThroughPython:
    # A damaged semaphore, the InternalFailureException that damaged it (caught), and an
    # access_times whose __index__ raises that exception again.
    RAISES_CAUGHT = """
        semaphore, caught = overflow_failure()

        class RaisesCaught:
            def __index__(self):
                raise caught
        """

    def test_raising_a_caught_instance_continues_with_fallback_and_no_report(self, run_python):
        returncode, stdout, stderr = run_python(
            self.RAISES_CAUGHT
            + """
        print("-- mark --", file=sys.stderr, flush=True)
        try:
            Semaphore(RaisesCaught(), timedelta(seconds=1))
        except BaseException as failure:
            print(failure.args, failure is caught, type(failure) is type(caught), sep="\\n")
        """
        )
        assert returncode == 0
        assert stdout.splitlines() == [f"{(CONTINUED_WITHOUT_MESSAGE,)}", "False", "True"]
        lines = after_mark(stderr)
        assert lines[:3] == CONTINUING
        assert any(line.endswith(", in __index__") for line in lines)
        assert lines[-1] == f"{'.'.join(INTERNAL_FAILURE)}: {OVERFLOW}"
        assert [line for line in lines if report(line) is not None] == []

    def test_nested_failure_reports_once_and_continues_with_its_text(self, run_python):
        # Up to 3.11 an exception set from C stays a bare message string while it passes through
        # a Python frame, so the continued failure still has that string to carry; from 3.12 the
        # interpreter keeps only exception instances, and an instance gives the fallback text.
        expected = DAMAGED if sys.version_info < (3, 12) else CONTINUED_WITHOUT_MESSAGE
        returncode, stdout, stderr = run_python(
            """
            semaphore, _ = overflow_failure()

            class CallsDamaged:
                def __index__(self):
                    semaphore.calc_delay()
                    return 1

            print("-- mark --", file=sys.stderr, flush=True)
            try:
                Semaphore(CallsDamaged(), timedelta(seconds=1))
            except BaseException as failure:
                print(type(failure).__name__, failure.args[0], sep="\\n")
            """
        )
        assert returncode == 0
        assert stdout.splitlines() == ["InternalFailureException", expected]
        lines = after_mark(stderr)
        assert report(lines[0]) == DAMAGED
        assert lines[1:4] == CONTINUING
        assert lines[-1] == f"{'.'.join(INTERNAL_FAILURE)}: {DAMAGED}"
        assert [report(line) for line in lines[1:]] == [None] * (len(lines) - 1)

    # Composing "argument 'access_times': ..." needs str() of the TypeError, which fails; dropping
    # that TypeError on the way out runs __del__, which calls into the module (DROPPED) while the
    # formatting failure unwinds. continued() makes a call that continues a failure coming back
    # through Python code.
    WHILE_ONE_UNWINDS = (
        RAISES_CAUGHT
        + """
        def continued():
            try:
                Semaphore(RaisesCaught(), timedelta(seconds=1))
            except BaseException as inner:
                print("inner:", inner.args[0], file=sys.stderr, flush=True)

        class Unprintable:
            def __str__(self):
                raise ValueError("no text")

            def __del__(self):
                DROPPED

        class RaisesUnprintable:
            def __index__(self):
                raise TypeError(Unprintable())

        print("-- mark --", file=sys.stderr, flush=True)
        try:
            Semaphore(RaisesUnprintable(), timedelta(seconds=1))
        except BaseException as outer:
            print("outer:", outer.args[0])
        """
    )

    def test_failure_continued_while_one_unwinds_lets_both_raise(self, run_python):
        # The later call shows that both guards took their failure out of the count: its failure
        # is a single one again.
        returncode, stdout, stderr = run_python(
            self.WHILE_ONE_UNWINDS.replace("DROPPED", "continued()")
            + """
        try:
            semaphore.calc_delay()
        except BaseException as later:
            print("later:", later.args[0])
        """
        )
        assert (returncode, stdout) == (0, f"outer: {FORMAT_FAILURE}\nlater: {DAMAGED}\n")
        lines = after_mark(stderr)
        assert report(lines[0]) == FORMAT_FAILURE
        assert lines[1:4] == CONTINUING
        inner = lines.index(f"inner: {CONTINUED_WITHOUT_MESSAGE}")
        assert lines[inner - 1] == f"{'.'.join(INTERNAL_FAILURE)}: {OVERFLOW}"
        assert [report(line) for line in lines[1:inner]] == [None] * (inner - 1)
        assert reports_shown(lines[inner + 1 :]) == [("report", DAMAGED)]

    @pytest.mark.parametrize(
        "dropped",
        [
            "semaphore.calc_delay()",
            # The continued failure is caught by its own guard; the formatting failure is still
            # propagating when the damaged lock fails.
            "continued(); semaphore.calc_delay()",
        ],
    )
    def test_failure_raised_while_one_unwinds_aborts_the_process(self, run_python, dropped):
        returncode, stdout, stderr = run_python(self.WHILE_ONE_UNWINDS.replace("DROPPED", dropped))
        assert returncode == -signal.SIGABRT
        assert stdout == ""
        lines = after_mark(stderr)
        reports = [n for n, line in enumerate(lines) if report(line) is not None]
        assert [report(lines[n]) for n in reports] == [FORMAT_FAILURE, DAMAGED]
        assert lines[reports[1] + 1] == "stack trace:"
        assert any("quorvanix" in frame for frame in lines[reports[1] + 2 : -1])
        assert lines[-1] == FATAL

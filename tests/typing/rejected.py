"""Wrong uses of quorvanix that the type checkers must reject.

Every wrong line carries an ignore comment for the exact error it must raise, and the checks run
with unused ignores reported as errors (mypy --strict; pyright with `# type: ignore` switched off
and reportUnnecessaryTypeIgnoreComment on), so a line that stops being rejected fails the check.
"""

from __future__ import annotations

from datetime import timedelta

import quorvanix
from quorvanix import Semaphore

period = timedelta(seconds=1)

Semaphore("3", period)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
Semaphore(3.0, period)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
Semaphore(3, 1.5)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
Semaphore(3)  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
Semaphore(3, period, 1)  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
Semaphore(3, period, per_period=period)  # type: ignore[misc]  # pyright: ignore[reportCallIssue]
Semaphore(3, period).calc_delay(1)  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
whole: int = Semaphore(3, period).calc_delay()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]


class Derived(Semaphore):  # type: ignore[misc]  # pyright: ignore[reportGeneralTypeIssues]
    pass


# What the module does not export is unknown to the checkers too.
quorvanix.DeltaIsNegativeError  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue, reportUnknownMemberType]
quorvanix.__version__  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue, reportUnknownMemberType]

"""Typed use of quorvanix as a caller writes it: mypy --strict and pyright (strict) accept it.

Each assert_type fails the check if the stub was not found, since the names would then be
untyped or unresolved.
"""

from __future__ import annotations

import operator
import time
from datetime import timedelta
from typing import TYPE_CHECKING

import quorvanix
from quorvanix import Semaphore

if TYPE_CHECKING:
    from typing_extensions import assert_type


class Quota:
    """Any object with __index__ serves as access_times."""

    def __index__(self) -> int:
        return 5


def wait_for_turn(semaphore: Semaphore) -> float:
    delay = semaphore.calc_delay()
    if delay > 0.0:
        time.sleep(delay)
    return delay


def main() -> None:
    by_position = Semaphore(10, timedelta(seconds=1))
    by_keyword = Semaphore(access_times=Quota(), per_period=timedelta(minutes=1))
    mixed = Semaphore(operator.index(3), per_period=timedelta(days=1))
    names: list[str] = quorvanix.__all__
    if TYPE_CHECKING:
        assert_type(by_position, Semaphore)
        assert_type(by_keyword.calc_delay(), float)
        assert_type(wait_for_turn(mixed), float)
    print(names, wait_for_turn(by_position), by_keyword.calc_delay(), mixed.calc_delay())


if __name__ == "__main__":
    main()

"""What is timed: one statement per case, run in a loop whose names are the loop function's own
locals, so every case pays the same loop overhead as the floor, `monotonic()`.

A case's `setup` builds the names its statement uses; it raises `Unavailable` when a rate limiter
from PyPI cannot be imported, and the harness then prints a note and leaves the case out.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import timedelta

# Unavailable is named here too, for the modules that take it with the cases.
from harness import Unavailable as Unavailable
from harness import import_peer

# Groups, in table order.
FLOOR = "floor"
NATIVE = "quorvanix"
REFERENCE = "reference"
PEER = "peer"

# Configurations shared with the C++ core benchmark: a day-long period in which every call after
# the first waits (the end moves once every hundred calls), and the shortest period there is, in
# which a call opens a window whenever the clock has passed the end in force.
COUNTING = (100, timedelta(days=1))
OPENING = (2**64 - 1, timedelta(microseconds=1))


@dataclass
class Case:
    key: str
    label: str
    group: str
    stmt: str
    setup: Callable[[], dict]
    # Called before every timed batch with the names; gives the names to use (the same or new).
    fresh: Callable[[dict], dict] | None = None
    # Called after every timed batch, outside the timing, to let background work finish.
    settle: Callable[[dict], None] | None = None
    # Calls per batch when the case's cost depends on how many calls came before.
    fixed_batch: int | None = None
    note: str = ""
    # Calls per batch for the allocation count (peers are slow: fewer calls).
    alloc_calls: int = 1_000_000
    extra: dict = field(default_factory=dict)


def _quorvanix():
    import quorvanix

    return quorvanix


def _native_counting() -> dict:
    return {"calc_delay": _quorvanix().Semaphore(*COUNTING).calc_delay}


def _native_opening() -> dict:
    return {"calc_delay": _quorvanix().Semaphore(*OPENING).calc_delay}


def _construction() -> dict:
    return {"Semaphore": _quorvanix().Semaphore, "access_times": COUNTING[0], "period": COUNTING[1]}


def _python_rule() -> dict:
    from python_rule import PythonRule

    return {"calc_delay": PythonRule(*COUNTING).calc_delay}


def _python_rule_construction() -> dict:
    from python_rule import PythonRule

    return {"PythonRule": PythonRule, "access_times": COUNTING[0], "period": COUNTING[1]}


def _token_bucket() -> dict:
    token_bucket = import_peer("token_bucket")
    # A rate and capacity so large that every call is granted: the check itself is timed.
    limiter = token_bucket.Limiter(1e9, 10**9, token_bucket.MemoryStorage())
    return {"consume": limiter.consume, "key": b"bench"}


def _ratelimit() -> dict:
    ratelimit = import_peer("ratelimit")

    @ratelimit.limits(calls=sys.maxsize, period=86_400)
    def call() -> None:
        pass

    return {"call": call, "RateLimitException": ratelimit.RateLimitException}


def _limits_storage():
    limits = import_peer("limits")
    from limits.storage import MemoryStorage
    from limits.strategies import FixedWindowRateLimiter, MovingWindowRateLimiter

    return limits, MemoryStorage(), FixedWindowRateLimiter, MovingWindowRateLimiter


def _limits_fixed() -> dict:
    limits, storage, fixed, _ = _limits_storage()
    return {"hit": fixed(storage).hit, "item": limits.parse("1000000000/day"), "storage": storage}


LIMITS_FILLED = 50_000


def _limits_moving_filled() -> dict:
    limits, storage, _, moving = _limits_storage()
    hit = moving(storage).hit
    item = limits.parse("1000000000/day")
    # The window keeps every hit of the day; it is filled before timing starts, and the batches
    # below add only a few thousand more.
    for _ in range(LIMITS_FILLED):
        hit(item, "filled")
    return {"hit": hit, "item": item, "key": "filled", "storage": storage}


def _limits_moving_empty() -> dict:
    limits, storage, _, moving = _limits_storage()
    return {
        "hit": moving(storage).hit,
        "item": limits.parse("1000000000/day"),
        "key": "",
        "storage": storage,
        "round": 0,
    }


def _limits_new_window(names: dict) -> dict:
    # Each batch starts on a key with an empty window; the last batch's window is dropped.
    names["storage"].events.pop(names["key"], None)
    names["round"] += 1
    names["key"] = f"round-{names['round']}"
    return names


def _limits_settle(names: dict) -> None:
    # The storage expires entries on a timer thread that a hit re-arms 10 ms ahead; waiting for
    # it keeps it from running inside the next case's timing.
    names["storage"].timer.join()


def _throttled(using: str) -> Callable[[], dict]:
    def setup() -> dict:
        throttled = import_peer("throttled")
        # timeout -1: answer at once with the state (retry_after), never wait.
        limiter = throttled.Throttled(
            key="bench",
            using=using,
            timeout=-1,
            quota=throttled.rate_limiter.per_sec(10**9),
            store=throttled.MemoryStore(),
        )
        return {"limit": limiter.limit}

    return setup


def _pyrate() -> dict:
    pyrate_limiter = import_peer("pyrate_limiter")
    limiter = pyrate_limiter.Limiter(pyrate_limiter.Rate(10**9, pyrate_limiter.Duration.DAY))
    return {"try_acquire": limiter.try_acquire}


def _clock(clock_name: str) -> Callable[[], dict]:
    def setup() -> dict:
        return {"clock_gettime": time.clock_gettime, "clock": getattr(time, clock_name)}

    return setup


FLOOR_CASE = Case(
    "floor", "monotonic() (the floor)", FLOOR, "monotonic()", lambda: {"monotonic": time.monotonic}
)

CASES: list[Case] = [
    FLOOR_CASE,
    Case(
        "counting",
        "calc_delay(), counting path (1 day)",
        NATIVE,
        "calc_delay()",
        _native_counting,
        note="every call waits",
    ),
    Case("opening", "calc_delay(), opening path (1 us)", NATIVE, "calc_delay()", _native_opening),
    Case(
        "construct",
        "Semaphore(100, 1 day) made and dropped",
        NATIVE,
        "Semaphore(access_times, period)",
        _construction,
        alloc_calls=100_000,
    ),
    Case(
        "python_rule", "same rule in Python under a Lock", REFERENCE, "calc_delay()", _python_rule
    ),
    Case(
        "python_rule_construct",
        "same rule in Python: made and dropped",
        REFERENCE,
        "PythonRule(access_times, period)",
        _python_rule_construction,
        alloc_calls=100_000,
    ),
    Case(
        "clock_monotonic",
        "clock_gettime(CLOCK_MONOTONIC)",
        REFERENCE,
        "clock_gettime(clock)",
        _clock("CLOCK_MONOTONIC"),
    ),
    Case(
        "clock_boottime",
        "clock_gettime(CLOCK_BOOTTIME)",
        REFERENCE,
        "clock_gettime(clock)",
        _clock("CLOCK_BOOTTIME"),
    ),
    Case(
        "token_bucket",
        "token-bucket Limiter.consume()",
        PEER,
        "consume(key)",
        _token_bucket,
        alloc_calls=10_000,
    ),
    Case(
        "ratelimit",
        "ratelimit @limits decorated call",
        PEER,
        "try:\n    call()\nexcept RateLimitException:\n    pass",
        _ratelimit,
        alloc_calls=10_000,
    ),
    Case(
        "limits_fixed",
        "limits fixed window hit()",
        PEER,
        "hit(item)",
        _limits_fixed,
        settle=_limits_settle,
        alloc_calls=10_000,
    ),
    Case(
        "limits_moving_empty",
        "limits moving window hit(), window 0-1k",
        PEER,
        "hit(item, key)",
        _limits_moving_empty,
        fresh=_limits_new_window,
        settle=_limits_settle,
        fixed_batch=1_000,
        note="each batch fills a new window",
        alloc_calls=1_000,
    ),
    Case(
        "limits_moving_filled",
        f"limits moving window hit(), window ~{LIMITS_FILLED // 1000}k",
        PEER,
        "hit(item, key)",
        _limits_moving_filled,
        settle=_limits_settle,
        fixed_batch=200,
        note=f"window filled to {LIMITS_FILLED} first",
        alloc_calls=1_000,
    ),
    Case(
        "throttled_token_bucket",
        "throttled-py token bucket, retry_after",
        PEER,
        "limit().state.retry_after",
        _throttled("token_bucket"),
        alloc_calls=10_000,
    ),
    Case(
        "throttled_gcra",
        "throttled-py GCRA, retry_after",
        PEER,
        "limit().state.retry_after",
        _throttled("gcra"),
        alloc_calls=10_000,
    ),
    Case(
        "pyrate",
        "pyrate-limiter try_acquire(blocking=False)",
        PEER,
        "try_acquire('bench', blocking=False)",
        _pyrate,
        alloc_calls=10_000,
    ),
]

BY_KEY = {case.key: case for case in CASES}


def make_loop(stmt: str, names: dict) -> Callable:
    """A function `loop(iterable, clock)` that runs `stmt` once per item and gives the clock's
    difference across the loop. The names are bound as defaults, so they are fast locals."""
    body = "\n".join("        " + line for line in stmt.splitlines())
    params = "".join(f", {name}=__names[{name!r}]" for name in names)
    source = (
        f"def loop(__iterable, __clock{params}):\n"
        f"    __start = __clock()\n"
        f"    for _ in __iterable:\n{body}\n"
        f"    return __clock() - __start\n"
    )
    scope: dict = {"__names": names}
    exec(compile(source, f"<loop {stmt.splitlines()[0]}>", "exec"), scope)
    return scope["loop"]


# Cases that only the loops for callgrind and the allocation counter run.
LOOP_ONLY = {"empty": Case("empty", "empty loop (pass)", "baseline", "pass", lambda: {})}


def loop_case(key: str) -> Case:
    return LOOP_ONLY.get(key) or BY_KEY[key]

"""A local service that counts its quota strictly, and the clients that call it.

The service admits a request only while fewer than `limit` admitted requests arrived in the
`period` before it, the stretch (t - period, t], and answers 429 to the rest; a refused request
uses none of the quota. It runs in a process of its own (this file run as a script), listening on
127.0.0.1 on a port the system picks, so that its clock stamps arrivals apart from the clients'
threads and their interpreter lock, as a remote service would. `StrictService` starts and stops it.

The clients are worker threads with `http.client` keep-alive connections, or asyncio tasks with a
small keep-alive HTTP/1.1 client of their own. Every worker waits its turn as its rate limiter
says, then sends one request; each send is kept with the moment the limiter named, when it names
one, so that how late sends go out can be measured.

`make demo` (shared_quota.py), `make bench-field` and the tests use this module.
"""

from __future__ import annotations

import argparse
import asyncio
import http.client
import itertools
import json
import statistics
import subprocess
import sys
import threading
import time
from collections import deque
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from datetime import timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from math import ceil

HOST = "127.0.0.1"
ADMITTED = 200
REFUSED = 429


# How late a send may go out after the moment it was told: a sleep that wakes late, a thread that
# waits for a CPU, a service that stamps late. On a 2-core machine shared with compiler jobs, sends
# went out up to about 20 ms late, though their p99 in quiet spells stayed under 1 ms: measure
# yours with `make bench-field`. Over a network, add the jitter of its round trips.
LATENESS = timedelta(milliseconds=20)
# What one request takes to go out while the others told the same moment queue behind it.
SEND_TIME = timedelta(microseconds=250)


def padded_period(
    per_period: timedelta, access_times: int, lateness: timedelta = LATENESS
) -> timedelta:
    """The period to give the Semaphore for a service that counts `access_times` per `per_period`
    strictly: the period, plus how late a send may go out, plus the time a window's worth of
    requests takes to go out one after another."""
    return per_period + lateness + access_times * SEND_TIME


# ---------------------------------------------------------------------------------------------
# The service


class StrictWindow:
    """Admits an arrival while fewer than `limit` admitted arrivals lie in (at - period, at].

    Times are integer nanoseconds, so an arrival exactly one period after another is not counted
    with it, and arrivals are given in the order they happened.
    """

    def __init__(self, limit: int, period_ns: int) -> None:
        if limit < 1 or period_ns < 1:
            raise ValueError("a strict window needs a limit and a period of at least 1")
        self._limit = limit
        self._period_ns = period_ns
        self._admitted: deque[int] = deque()

    def admit(self, at_ns: int) -> bool:
        admitted = self._admitted
        while admitted and admitted[0] <= at_ns - self._period_ns:
            admitted.popleft()
        if len(admitted) < self._limit:
            admitted.append(at_ns)
            return True
        return False


class _Counter:
    """The service's record: every arrival, in the order the window saw them."""

    def __init__(self, limit: int, period_ns: int, max_requests: int) -> None:
        self._window = StrictWindow(limit, period_ns)
        self._lock = threading.Lock()
        self._max_requests = max_requests
        self.arrivals: list[tuple[int, bool]] = []

    def arrive(self) -> int | None:
        """The status to answer, or None once the service has taken as many as it may."""
        # The clock is read under the lock, so arrivals reach the window in the order of their
        # stamps even when handler threads race.
        with self._lock:
            if len(self.arrivals) >= self._max_requests:
                return None
            at_ns = time.monotonic_ns()
            admitted = self._window.admit(at_ns)
            self.arrivals.append((at_ns, admitted))
        return ADMITTED if admitted else REFUSED

    def record(self) -> list[tuple[int, bool]]:
        with self._lock:
            return list(self.arrivals)


def _handler(counter: _Counter) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive: one connection carries a worker's requests
        disable_nagle_algorithm = True
        timeout = 30  # an idle connection is closed, so no handler thread waits forever

        def do_GET(self) -> None:
            status = counter.arrive()
            if status is None:
                self.close_connection = True
                status = 503
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, format: str, *args: object) -> None:
            pass

    return Handler


class _Server(ThreadingHTTPServer):
    request_queue_size = 128  # every worker connects at once
    daemon_threads = True


def serve(limit: int, period_ns: int, max_seconds: float, max_requests: int) -> None:
    """Runs the service until standard input closes or `max_seconds` pass, then writes every
    arrival to standard output as JSON: [[monotonic ns, admitted], ...]."""
    counter = _Counter(limit, period_ns, max_requests)
    server = _Server((HOST, 0), _handler(counter))
    print(server.server_address[1], flush=True)

    def stop_when_told() -> None:
        sys.stdin.read()
        server.shutdown()

    threading.Thread(target=stop_when_told, daemon=True).start()
    timer = threading.Timer(max_seconds, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever(poll_interval=0.05)
    timer.cancel()
    server.server_close()
    json.dump(counter.record(), sys.stdout)
    sys.stdout.flush()


class StrictService:
    """The service in a child process, for a `with` block: `port` while it runs, `arrivals`
    (monotonic ns, admitted) after it ends. The monotonic clock is the system's, so the child's
    stamps and this process's compare."""

    def __init__(
        self,
        access_times: int,
        per_period: timedelta,
        max_seconds: float = 60.0,
        max_requests: int = 100_000,
    ) -> None:
        self._command = [
            sys.executable,
            __file__,
            "--limit",
            str(access_times),
            "--period-ns",
            str(per_period // timedelta(microseconds=1) * 1000),
            "--max-seconds",
            str(max_seconds),
            "--max-requests",
            str(max_requests),
        ]
        self._max_seconds = max_seconds
        self._process: subprocess.Popen[str] | None = None
        self.port = 0
        self.arrivals: list[tuple[int, bool]] = []

    def __enter__(self):
        self._process = subprocess.Popen(
            self._command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self._process.stdout.readline() if self._process.stdout else ""
        if not line.strip().isdigit():
            self._process.kill()
            _, err = self._process.communicate()
            raise RuntimeError(f"the service did not start: {line!r} {err}")
        self.port = int(line)
        return self

    def __exit__(self, *exc: object) -> None:
        process = self._process
        if process is None:
            return
        try:
            out, err = process.communicate(timeout=self._max_seconds + 10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise
        if process.returncode != 0:
            raise RuntimeError(f"the service failed ({process.returncode}): {err}")
        self.arrivals = [(int(at), bool(ok)) for at, ok in json.loads(out)]


# ---------------------------------------------------------------------------------------------
# The clients


@dataclass(frozen=True)
class Send:
    told: float | None  # the monotonic moment the limiter named, when it names one
    sent: float  # monotonic, just before the request was written
    status: int


# A limiter's way of waiting, for one request: it blocks (or awaits) until the limiter lets the
# request go and returns the moment it named, or None when it names none.
WaitTurn = Callable[[], "float | None"]
AsyncWaitTurn = Callable[[], Awaitable["float | None"]]


def semaphore_turn(semaphore, sleep: Callable[[float], object] = time.sleep) -> WaitTurn:
    """Waits as `calc_delay()` tells: the way a thread uses a quorvanix Semaphore."""
    calc_delay = semaphore.calc_delay
    monotonic = time.monotonic

    def wait_turn() -> float:
        delay = calc_delay()
        told = monotonic() + delay
        sleep(delay)
        return told

    return wait_turn


def semaphore_turn_async(semaphore) -> AsyncWaitTurn:
    """Awaits what `calc_delay()` tells: the way a task uses a quorvanix Semaphore."""
    calc_delay = semaphore.calc_delay
    monotonic = time.monotonic

    async def wait_turn() -> float:
        delay = calc_delay()
        told = monotonic() + delay
        await asyncio.sleep(delay)
        return told

    return wait_turn


def call_from_threads(
    port: int, workers: int, requests: int, seconds: float, wait_turn: WaitTurn
) -> list[Send]:
    """`workers` threads share `wait_turn` and send at most `requests` requests in all, each
    thread on one keep-alive connection; none starts a request after `seconds`."""
    budget = itertools.count()
    stop = time.monotonic() + seconds
    sends: list[Send] = []
    failures: list[BaseException] = []
    start = threading.Barrier(workers)

    def worker() -> None:
        connection = http.client.HTTPConnection(HOST, port, timeout=30)
        try:
            connection.connect()
            start.wait()
            while next(budget) < requests:
                told = wait_turn()
                sent = time.monotonic()
                if sent > stop:
                    break
                connection.request("GET", "/")
                response = connection.getresponse()
                response.read()
                sends.append(Send(told, sent, response.status))
        except BaseException as failure:  # reported by the caller, not lost with the thread
            failures.append(failure)
            start.abort()
        finally:
            connection.close()

    threads = [threading.Thread(target=worker, name=f"worker-{n}") for n in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return sends


class AsyncConnection:
    """One keep-alive HTTP/1.1 connection to the service, for asyncio: GET / and the status."""

    REQUEST = f"GET / HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._reader = reader
        self._writer = writer

    @classmethod
    async def open(cls, port: int) -> AsyncConnection:
        return cls(*await asyncio.open_connection(HOST, port))

    async def get(self) -> int:
        self._writer.write(self.REQUEST)
        status_line = await self._reader.readline()
        status = int(status_line.split()[1])
        length = 0
        while (line := await self._reader.readline()) not in (b"\r\n", b""):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        await self._reader.readexactly(length)
        return status

    async def close(self) -> None:
        self._writer.close()
        await self._writer.wait_closed()


def call_from_tasks(
    port: int, workers: int, requests: int, seconds: float, wait_turn: Callable[[], AsyncWaitTurn]
) -> list[Send]:
    """As `call_from_threads`, with `workers` asyncio tasks on one event loop; `wait_turn` is
    called inside the loop to make the awaitable way of waiting."""

    async def run() -> list[Send]:
        turn = wait_turn()
        budget = itertools.count()
        stop = time.monotonic() + seconds
        sends: list[Send] = []
        connections = [await AsyncConnection.open(port) for _ in range(workers)]

        async def worker(connection: AsyncConnection) -> None:
            while next(budget) < requests:
                told = await turn()
                sent = time.monotonic()
                if sent > stop:
                    break
                sends.append(Send(told, sent, await connection.get()))

        try:
            await asyncio.gather(*(worker(connection) for connection in connections))
        finally:
            for connection in connections:
                await connection.close()
        return sends

    return asyncio.run(run())


# ---------------------------------------------------------------------------------------------
# What the service saw


@dataclass(frozen=True)
class Tally:
    admitted: int
    refused: int
    span: float  # seconds from the first arrival to the last
    share: float  # the pace of admitted arrivals, as a share of access_times per period

    @classmethod
    def of(
        cls, arrivals: Sequence[tuple[int, bool]], access_times: int, per_period: timedelta
    ) -> Tally:
        """The pace is the least-squares slope of the count of admitted arrivals against their
        times. A run that sends a window's worth at each period has a slope of exactly
        access_times per period wherever its ends fall, where admitted over span would favour a
        run that bursts at both ends; a margin of m on a period P brings the share to P / (P + m).
        """
        times = [at / 1e9 for at, ok in arrivals if ok]
        admitted = len(times)
        refused = len(arrivals) - admitted
        span = (arrivals[-1][0] - arrivals[0][0]) / 1e9 if arrivals else 0.0
        mean_time = statistics.fmean(times) if times else 0.0
        spread = sum((t - mean_time) ** 2 for t in times)
        if spread == 0:
            return cls(admitted, refused, span, 0.0)
        mean_count = (admitted + 1) / 2
        slope = sum((t - mean_time) * (n - mean_count) for n, t in enumerate(times, 1)) / spread
        return cls(admitted, refused, span, slope * per_period.total_seconds() / access_times)


def per_second(arrivals: Sequence[tuple[int, bool]]) -> list[tuple[int, int]]:
    """(admitted, refused) in each second counted from the first arrival."""
    if not arrivals:
        return []
    first = arrivals[0][0]
    counts: list[list[int]] = []
    for at, ok in arrivals:
        second = (at - first) // 1_000_000_000
        while len(counts) <= second:
            counts.append([0, 0])
        counts[second][0 if ok else 1] += 1
    return [(admitted, refused) for admitted, refused in counts]


def lateness(sends: Sequence[Send]) -> list[float]:
    """Seconds from each named moment to the send, for the sends whose limiter named one."""
    return sorted(send.sent - send.told for send in sends if send.told is not None)


def percentile(ordered: Sequence[float], q: float) -> float | None:
    """The nearest-rank percentile of sorted values (q from 0 to 100); None when empty."""
    if not ordered:
        return None
    rank = max(1, ceil(q / 100 * len(ordered)))
    return ordered[rank - 1]


def _main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Runs the strictly counting service.")
    parser.add_argument("--limit", type=int, required=True)
    parser.add_argument("--period-ns", type=int, required=True)
    parser.add_argument("--max-seconds", type=float, required=True)
    parser.add_argument("--max-requests", type=int, required=True)
    args = parser.parse_args(argv)
    serve(args.limit, args.period_ns, args.max_seconds, args.max_requests)


if __name__ == "__main__":
    _main()

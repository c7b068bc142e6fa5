"""The service: admits a request only while fewer than `limit` admitted requests arrived in the
`period` before it, the stretch (t - period, t], and answers 429 to the rest; a refused request
uses none of the quota. It runs in a process of its own (this file run as a script), listening on
127.0.0.1 on a port the system picks, so that its clock stamps arrivals apart from the clients'
threads and their interpreter lock, as a remote service would. `StrictService` starts and stops it.
A 429 carries `Retry-After`: the whole seconds until the window admits again.

Every GET is counted but `GET /warm-up`, which is answered 204 and neither counted nor
recorded: clients open their keep-alive connections with it before a run, so that a run measures
sends on open connections, as in a program that has been running for a while. A client may name
the moment its limiter told the request, `GET /?told=NS` (monotonic nanoseconds): the service keeps
it beside the arrival, so how late each request landed is measured where the quota is counted.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse
from collections import deque
from collections.abc import Sequence
from datetime import timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
ADMITTED = 200
REFUSED = 429
WARM_UP_PATH = "/warm-up"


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

    def retry_after_ns(self, at_ns: int) -> int:
        """How long after `at_ns`, refused, the window admits again: when its oldest admitted
        arrival leaves it."""
        return self._admitted[0] + self._period_ns - at_ns if self._admitted else 0


class _Counter:
    """The service's record: every arrival, in the order the window saw them, with the moment
    its client was told, when it named one."""

    def __init__(self, limit: int, period_ns: int, max_requests: int) -> None:
        self._window = StrictWindow(limit, period_ns)
        self._lock = threading.Lock()
        self._max_requests = max_requests
        self.arrivals: list[tuple[int, bool, int | None]] = []

    def arrive(self, told_ns: int | None) -> tuple[int, int] | None:
        """The status to answer with the seconds of its Retry-After (0 when admitted), or None
        once the service has taken as many as it may."""
        # The clock is read under the lock, so arrivals reach the window in the order of their
        # stamps even when handler threads race.
        with self._lock:
            if len(self.arrivals) >= self._max_requests:
                return None
            at_ns = time.monotonic_ns()
            admitted = self._window.admit(at_ns)
            self.arrivals.append((at_ns, admitted, told_ns))
            if admitted:
                return ADMITTED, 0
            return REFUSED, -(-self._window.retry_after_ns(at_ns) // 1_000_000_000)

    def record(self) -> list[tuple[int, bool, int | None]]:
        with self._lock:
            return list(self.arrivals)


def _told_ns(path: str) -> int | None:
    told = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query).get("told")
    return int(told[0]) if told else None


def _handler(counter: _Counter) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive: one connection carries a worker's requests
        disable_nagle_algorithm = True
        timeout = 30  # an idle connection is closed, so no handler thread waits forever

        def do_GET(self) -> None:
            answer = (204, 0) if self.path == WARM_UP_PATH else counter.arrive(_told_ns(self.path))
            if answer is None:
                self.close_connection = True
                answer = (503, 0)
            status, retry_after = answer
            self.send_response(status)
            if status == REFUSED:
                self.send_header("Retry-After", str(retry_after))
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, format: str, *args: object) -> None:
            pass

    return Handler


class _Server(ThreadingHTTPServer):
    request_queue_size = 512  # every worker connects at once
    daemon_threads = True


def serve(limit: int, period_ns: int, max_seconds: float, max_requests: int) -> None:
    """Runs the service until standard input closes or `max_seconds` pass, then writes every
    arrival to standard output as JSON: [[monotonic ns, admitted, told ns or null], ...]."""
    # The service stands in for a remote one, whose stamps do not wait for the CPUs that the
    # clients and whatever else runs on this host compete for: where the system lets it, it runs
    # ahead of them.
    with contextlib.suppress(OSError):
        os.nice(-10)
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
    """The service in a child process, for a `with` block: `port` while it runs; after it ends,
    `arrivals` (monotonic ns, admitted) and, for each, `told`: the moment its client named, in
    monotonic ns, or None. The monotonic clock is the system's, so the child's stamps and this
    process's compare."""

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
        self.told: list[int | None] = []

    @property
    def url(self) -> str:
        """The URL whose GETs are counted, while the service runs."""
        return f"http://{HOST}:{self.port}/"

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
        record = json.loads(out)
        self.arrivals = [(int(at), bool(ok)) for at, ok, _ in record]
        self.told = [told for _, _, told in record]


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

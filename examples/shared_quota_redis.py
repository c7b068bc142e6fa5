"""Worker processes share one quota of a service that counts it strictly, 10 requests per 200 ms,
through a Redis server that all of them reach.

A local redis-server (local_redis.py of tests/servers/) and the service (the strict_service package
there, in a process of its own on 127.0.0.1) are started here and stopped at the end. Each worker
process runs a few threads, each with its own keep-alive connection to the service; before every
request a thread waits its slot of `Quota(N, P, redis=client, key=key)`, one quota for all the
processes: every caller is told a slot of its own, one after another across them, and a send may
go out up to the lateness late without breaking the service's count. The service's counts are
printed second by second, then in all; the exit status is 1 when it refused any request or a
worker failed.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
from datetime import timedelta

import redis
from local_redis import SOCKET_TIMEOUT, running_server
from strict_service.clients import call_from_threads
from strict_service.service import StrictService
from strict_service.tally import report

from quorvanix_pacing import Quota

LIMIT = 10
PERIOD = timedelta(milliseconds=200)
PROCESSES = 4
THREADS = 2  # per process, so that a request is always waiting when a slot comes
SECONDS = 10.0
KEY = "demo:shared-quota"


def worker(socket: str, port: int, seconds: float) -> None:
    """One worker process: its threads send until `seconds` have passed, then it prints how many
    requests it sent."""
    client = redis.Redis(unix_socket_path=socket, socket_timeout=SOCKET_TIMEOUT)
    quota = Quota(LIMIT, PERIOD, redis=client, key=KEY)
    requests = int(seconds / quota.slot.total_seconds()) + 1

    def wait_turn() -> float:
        return time.monotonic() + quota.wait()

    sends = call_from_threads(port, THREADS, requests, seconds, wait_turn)
    print(json.dumps(len(sends)))


def main(seconds: float = SECONDS) -> int:
    print(
        f"{PROCESSES} processes of {THREADS} threads share {LIMIT} requests per "
        f"{PERIOD / timedelta(milliseconds=1):g} ms of a service that counts strictly, through "
        f"one Quota on a local redis-server, a slot of "
        f"{Quota(LIMIT, PERIOD).slot / timedelta(milliseconds=1):g} ms each"
    )
    failed = 0
    with running_server() as server:
        with StrictService(LIMIT, PERIOD, max_seconds=seconds + 30) as service:
            children = [
                subprocess.Popen(
                    [sys.executable, __file__, "--worker", server.unix_socket]
                    + [str(service.port), str(seconds)],
                    stdout=subprocess.PIPE,
                    text=True,
                )
                for _ in range(PROCESSES)
            ]
            for number, child in enumerate(children):
                try:
                    out, _ = child.communicate(timeout=seconds + 60)
                except subprocess.TimeoutExpired:
                    child.kill()
                    out, _ = child.communicate()
                if child.returncode != 0:
                    failed += 1
                    print(f"  process {number} failed ({child.returncode})")
                else:
                    print(f"  process {number}: {json.loads(out)} requests sent")

    tally = report(service.arrivals, LIMIT, PERIOD)
    return 1 if tally.refused or failed else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        sys.exit(0)
    sys.exit(main())

"""Worker processes share one quota of a service that counts it strictly, 10 requests per 200 ms,
through a Redis server that all of them reach.

A local redis-server (local_redis.py of tests/servers/) and the service (the strict_service package
there, in a process of its own on 127.0.0.1) are started here and stopped at the end. Each worker
process runs a few threads, each with its own keep-alive connection to the service; before every
request a thread asks `RedisSemaphore(client, key, 1, (P + L) / N).calc_delay()` and sleeps that
long. That is the paced form of the quota: N per P becomes one per (P + L) / N, so every caller is
told a slot of its own, one after another across all the processes, and a send may go out up to L
late without breaking the service's count. The service's counts are printed second by second, then
in all; the exit status is 1 when it refused any request or a worker failed.
"""

from __future__ import annotations

import json
import subprocess
import sys
from datetime import timedelta

import redis
from local_redis import SOCKET_TIMEOUT, running_server
from pacing import QUIET_LATENESS, paced_period
from strict_service.clients import call_from_threads, semaphore_turn
from strict_service.service import StrictService
from strict_service.tally import report

from quorvanix_redis import RedisSemaphore

LIMIT = 10
PERIOD = timedelta(milliseconds=200)
# How late a send may go out after its slot: a quiet host's, as for the one-process demo.
PACE = paced_period(PERIOD, LIMIT, QUIET_LATENESS)
PROCESSES = 4
THREADS = 2  # per process, so that a request is always waiting when a slot comes
SECONDS = 10.0
KEY = "demo:shared-quota"


def worker(socket: str, port: int, seconds: float) -> None:
    """One worker process: its threads send until `seconds` have passed, then it prints how many
    requests it sent."""
    client = redis.Redis(unix_socket_path=socket, socket_timeout=SOCKET_TIMEOUT)
    quota = RedisSemaphore(client, KEY, 1, PACE)
    requests = int(seconds / PACE.total_seconds()) + 1
    sends = call_from_threads(port, THREADS, requests, seconds, semaphore_turn(quota))
    print(json.dumps(len(sends)))


def main(seconds: float = SECONDS) -> int:
    milliseconds = PACE / timedelta(milliseconds=1)
    print(
        f"{PROCESSES} processes of {THREADS} threads share {LIMIT} requests per "
        f"{PERIOD / timedelta(milliseconds=1):g} ms of a service that counts strictly, through "
        f"RedisSemaphore(client, {KEY!r}, 1, {milliseconds:g} ms) on a local redis-server"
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

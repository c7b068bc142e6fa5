"""Works one process's semaphores from many threads at once, for ThreadSanitizer: the threads are
released together and each one's first call is a different row of the constructor table
(tests/python/constructor_calls.py), so that the process-wide caches are first filled while other
threads fill them too; then each makes semaphores, shares them through one list, calls shared ones
and drops them, and runs more rows of the table.

Every outcome is checked as in the suite. Run by `make test-tsan` under a ThreadSanitizer build of
the free-threaded interpreter; the report count is read from its logs there.
"""

import random
import sys
import threading
from datetime import timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

from constructor_calls import CALLS  # noqa: E402

from quorvanix import Semaphore  # noqa: E402

THREADS = 10
ROUNDS = 300


def work(n, barrier, shared, lock, errors):
    choose = random.Random(n)
    try:
        barrier.wait()
        CALLS[n % len(CALLS)].check()
        for round_ in range(ROUNDS):
            semaphore = Semaphore(round_ % 4, timedelta(microseconds=choose.choice([50, 500])))
            assert semaphore.calc_delay() == 0.0
            with lock:
                shared.append(semaphore)
                picked = choose.choice(shared)
                if len(shared) > 32:
                    del shared[choose.randrange(len(shared))]
            for _ in range(20):
                assert picked.calc_delay() >= 0.0
            CALLS[(n + round_) % len(CALLS)].check()
    except BaseException as error:  # reported by the main thread
        errors.append((n, error))


def main():
    barrier = threading.Barrier(THREADS)
    shared, lock, errors = [], threading.Lock(), []
    threads = [
        threading.Thread(target=work, args=(n, barrier, shared, lock, errors))
        for n in range(THREADS)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        for n, error in errors:
            print(f"thread {n}: {error!r}", file=sys.stderr)
        sys.exit(1)
    for semaphore in shared:
        assert semaphore.calc_delay() >= 0.0
    print(f"{THREADS} threads x {ROUNDS} rounds: every outcome as expected")


if __name__ == "__main__":
    main()

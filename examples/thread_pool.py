"""A pool of threads shares one quota, through urllib.request: the loop's own decorated `get`,
called from a ThreadPoolExecutor, since one Quota serves a loop and a pool alike."""

from concurrent.futures import ThreadPoolExecutor

from sequential_loop import get, quota

__all__ = ["fetch_all", "quota"]


def fetch_all(url: str, count: int, threads: int = 20) -> list[int]:
    """GETs `url` `count` times from a pool of `threads` threads; the status of each."""
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(get, [url] * count))


if __name__ == "__main__":
    import sys
    from collections import Counter

    print(Counter(fetch_all(sys.argv[1], count=20 * int(sys.argv[2]))))

# The module is a single extension without a package directory, and mypy reads no stub placed
# beside an extension module in site-packages, so the types ship as a stub-only distribution
# directory (quorvanix-stubs) inside the same wheel, which mypy and pyright both find.
#
# At runtime Semaphore.__module__ is "builtins" and the exception types the module raises are not
# attributes of it; the stub declares only what `import quorvanix` really gives.
import datetime
from typing import SupportsIndex, final

__all__ = ["Semaphore"]

@final
class Semaphore:
    """A rate limit: at most `access_times` accesses per `per_period`, shared by any number of
    threads.

    Ask `calc_delay()` just before each access and wait the seconds it returns; it never sleeps
    or blocks itself. A server that counts arrivals strictly may see two sends closer together
    than the period, because threads wake late: add a small margin to `per_period`.
    """

    def __new__(cls, access_times: SupportsIndex, per_period: datetime.timedelta) -> Semaphore:
        """Makes a semaphore; its first `calc_delay()` returns `0.0`.

        Args:
            access_times: accesses allowed per period, an int or any object with `__index__`,
                0 to 2**64 - 1 (0 and 1 both allow one).
            per_period: the length of the period, a `datetime.timedelta` (or a subclass),
                greater than zero; the whole timedelta counts, days included.

        Raises:
            TypeError: a wrong number or name of arguments; `access_times` without
                `__index__`; `per_period` not a `timedelta`. An error that `__index__` raises
                passes through, a `TypeError` prefixed with the argument's name.
            OverflowError: `access_times` negative or 2**64 and above.
            ValueError: `per_period` negative (`brendolin.DeltaIsNegativeError`) or zero
                (`brendolin.ExcessVerbosityError`). Neither class is an attribute of this
                module: catch them as `ValueError`.
        """

    def calc_delay(self) -> float:
        """Counts one access and tells how long to wait before making it.

        Returns:
            The delay in seconds, as a float: `0.0` means go now.

        Raises:
            native_runtime.InternalFailureException: the deadline has passed what the clock can
                count (a period of `timedelta.max`, after about 213,000 waiting calls). It derives
                from `BaseException`; the semaphore stays failed and raises it on every later
                call.
        """

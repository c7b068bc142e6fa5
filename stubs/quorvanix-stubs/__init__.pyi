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
    def __new__(cls, access_times: SupportsIndex, per_period: datetime.timedelta) -> Semaphore: ...
    def calc_delay(self) -> float: ...

"""What the module writes to file descriptor 2 itself (where failure reports go, past sys.stderr),
read back within the process."""

import os
import sys
import tempfile
import threading
from contextlib import contextmanager

# File descriptor 2 belongs to the whole process: threads that collect it take turns.
_collecting = threading.RLock()


@contextmanager
def standard_error_fd():
    """Collects what is written to file descriptor 2 while the block runs; the list yielded holds
    the text afterwards."""
    written = []
    with _collecting, tempfile.TemporaryFile() as sink:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            yield written
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            written.append(sink.read().decode("utf-8", "replace"))

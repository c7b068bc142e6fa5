"""Every text the module shows, each under one name: the messages of its exceptions, the lines of
its failure reports, and the interpreter's own messages that it passes on.

The functions fill the templates of the argument-binding messages.
"""

CALL = "Semaphore.__new__()"

# --- Refusals of a period --------------------------------------------------------------------

NEGATIVE_SECONDS = "Timedelta seconds cannot be negative"
NO_DELAY = (
    "Rate limit semaphore does not make any sense with no required delay. "
    "Set a delay for datetime.timdelta"
)

# --- Argument binding ------------------------------------------------------------------------

UNKNOWN_TYPE_NAME = "<failed to extract type name>"
# The interpreter's messages for a count outside 0 to 2**64 - 1, which the module passes on.
NEGATIVE_UNSIGNED = "can't convert negative int to unsigned"
UNSIGNED_TOO_BIG = "int too big to convert"


def raised_by(call):
    """The text of the TypeError that the running interpreter raises in `call`, or None when it
    raises none: for the interpreter's own messages that change between its versions, read from it
    once here rather than written down for each."""
    try:
        call()
    except TypeError as error:
        return str(error)
    return None


def missing(names):
    noun = "argument" if len(names) == 1 else "arguments"
    listed = " and ".join(f"'{name}'" for name in names)
    return f"{CALL} missing {len(names)} required positional {noun}: {listed}"


def too_many_positional(allowed, given):
    return f"{CALL} takes {allowed} positional arguments but {given} were given"


def unexpected_keyword(shown):
    return f"{CALL} got an unexpected keyword argument '{shown}'"


def multiple_values(name):
    return f"{CALL} got multiple values for argument '{name}'"


def not_convertible(type_name, target):
    return f"'{type_name}' object cannot be converted to '{target}'"


def for_argument(name, text):
    """A conversion's TypeError as the call shows it."""
    return f"argument '{name}': {text}"


# --- Internal failures -----------------------------------------------------------------------

OVERFLOW = "overflow when adding durations"
DAMAGED = (
    "taking the semaphore lock failed: "
    "DamagedLock { an earlier computation failed while holding it }"
)
FORMAT_FAILURE = "formatting a value into an error message failed: FormatError"
CONTINUED_WITHOUT_MESSAGE = "an internal failure came back from Python code without a message"
INTERNAL_FAILURE = ("native_runtime", "InternalFailureException")

# What is written to file descriptor 2: a report line starts with REPORT_HEAD, then the quoted
# message and the place in src/.
REPORT_HEAD = "internal failure in thread '<unnamed>': "
NOTE = (
    "note: set the environment variable QUORVANIX_BACKTRACE=1 to add a stack trace to these reports"
)
CONTINUING = [
    "continuing an internal failure whose exception was fetched from Python code",
    "Python stack trace below:",
    "Traceback (most recent call last):",
]
FATAL = "fatal: internal failure while another internal failure was being handled; aborting"

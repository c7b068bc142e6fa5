/*
 * Creates the exception type for internal failures once per process, and turns a C API call that
 * gave no object into such a failure. The two meet when the type itself cannot be created.
 */
#include "binding/python_failures.hpp"

#include "binding/keep_first.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {
namespace {

constexpr const char* internal_failure_doc =
    "\n"
    "Raised when native code called from Python fails internally.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that it will typically\n"
    "propagate all the way through the stack and make the interpreter exit.\n";

// Null until the type is first needed; it is read and published through the atomic helpers only.
PyObject* internal_failure_cache = nullptr;

}  // namespace

PyObject* internal_failure_type() {
  if (PyObject* standing = cached_value(internal_failure_cache)) return standing;
  PyObject* made = PyErr_NewExceptionWithDoc("native_runtime.InternalFailureException",
                                             internal_failure_doc, PyExc_BaseException, nullptr);
  // Not through fetch_python_error: that compares with this very type.
  if (made == nullptr) api_call_failed();
  return keep_first(internal_failure_cache, OwnedRef::consuming(made));
}

void api_call_failed() {
  // Printing also clears the pending exception, so it cannot linger while the failure unwinds.
  PyErr_Print();
  raise_failure(api_call_failed_message);
}

}  // namespace quorvanix

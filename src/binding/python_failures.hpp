#pragma once

#include <Python.h>

namespace quorvanix {

// Where internal failures meet the interpreter: the exception type that Python code sees, and the
// failure of a C API call that gave no object.

// native_runtime.InternalFailureException, made on first need; borrowed, alive until the process
// ends.
PyObject* internal_failure_type();

// For a C API call that must give an object and gave none: prints the pending exception (if any)
// and throws InternalFailure "Python API call failed".
[[noreturn]] void api_call_failed();

inline constexpr const char* api_call_failed_message = "Python API call failed";

}  // namespace quorvanix

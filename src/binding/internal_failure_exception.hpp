#pragma once

#include <Python.h>

#include <optional>

#include "binding/python_error.hpp"

namespace quorvanix {

// native_runtime.InternalFailureException, made on first need; borrowed, alive until the process
// ends.
PyObject* internal_failure_type();

// A caught failure's payload as the error its entry point raises.
PythonError failure_to_python_error(std::optional<String> text);

// The message of a caught failure that carries no text.
inline constexpr const char* failure_fallback_message = "native code failed";

}  // namespace quorvanix

#pragma once

#include <Python.h>

namespace quorvanix {

// native_runtime.InternalFailureException, made on first need; borrowed, alive until the process
// ends.
PyObject* internal_failure_type();

}  // namespace quorvanix

/*
 * Turns a failed Python call into a C++ exception.
 */
#include "binding/api_call_failed.hpp"

#include <Python.h>

#include "support/internal_failure.hpp"

namespace quorvanix {

void api_call_failed() {
  // Printing also clears Python's error indicator.
  PyErr_Print();
  raise_failure(api_call_failed_message);
}

}  // namespace quorvanix

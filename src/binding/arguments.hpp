#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "binding/guard.hpp"
#include "binding/python_error.hpp"
#include "support/expected.hpp"

namespace quorvanix {

// The parameters of one callable: each may be given by position or by keyword; the first
// `required_positional_count` must be given. Nothing beyond the listed parameters is accepted.
struct ArgumentSpec {
  std::string_view class_name;
  std::string_view function_name;
  std::span<const std::string_view> positional_names;
  std::size_t required_positional_count;
};

// Matches the positional tuple and the keyword dictionary (or null) to `spec`, filling `slots`
// (one per parameter, empty on entry) with borrowed references. Keys and values taken from the
// dictionary are held in `temporaries` until the entry point returns.
Expected<Success, PythonError> bind_arguments(const ArgumentSpec& spec, PyObject* args,
                                              PyObject* kwargs, std::span<PyObject*> slots,
                                              Temporaries& temporaries);

// TypeError "'{type}' object cannot be converted to '{target}'", with {type} the __qualname__ of
// the object's type, composed only when the exception is made.
PythonError type_mismatch_error(PyObject* object, std::string_view target);

// Any integer or object with __index__ that fits in 64 unsigned bits, as that integer.
Expected<std::uint64_t, PythonError> convert_unsigned(PyObject* object);

// A TypeError (exactly; not a subclass) becomes "argument '{name}': {message}" with the same
// cause; any other error passes unchanged.
PythonError prefix_argument_error(std::string_view name, PythonError error);

}  // namespace quorvanix

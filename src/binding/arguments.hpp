#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "binding/expected.hpp"
#include "binding/guard.hpp"
#include "binding/python_error.hpp"

namespace quorvanix {

// The parameters of one callable: each may be given by position or by keyword; the first
// `required_positional_count` must be given. Nothing beyond the listed parameters is accepted.
struct ArgumentSpec {
  std::string_view class_name;
  std::string_view function_name;
  std::span<const std::string_view> positional_names;
  std::size_t required_positional_count;
};

inline constexpr std::array<std::string_view, 2> constructor_parameters = {"access_times",
                                                                           "per_period"};
inline constexpr ArgumentSpec constructor_spec = {"Semaphore", "__new__", constructor_parameters,
                                                  2};

// Matches the positional tuple and the keyword dictionary (or null) to `spec`, filling `slots`
// (one per parameter, empty on entry) with borrowed references. Keys and values taken from the
// dictionary are held in `temporaries` until the entry point returns.
Expected<Success, PythonError> bind_arguments(const ArgumentSpec& spec, PyObject* args,
                                              PyObject* kwargs, std::span<PyObject*> slots,
                                              Temporaries& temporaries);

// access_times: any integer or object with __index__ that fits in 64 unsigned bits.
Expected<std::uint64_t, PythonError> convert_unsigned(PyObject* object);

// per_period: a datetime.timedelta or an instance of a subclass; gives the object itself.
Expected<PyObject*, PythonError> convert_timedelta(PyObject* object);

// The period of a timedelta known to be one: days and seconds as whole seconds (negative for a
// negative timedelta), and the microseconds.
struct TimedeltaFields {
  std::int64_t seconds;
  std::int32_t microseconds;
};
TimedeltaFields timedelta_fields(PyObject* timedelta) noexcept;

// TypeError "'{type}' object cannot be converted to '{target}'", with {type} the __qualname__ of
// the object's type, composed only when the exception is made.
PythonError type_mismatch_error(PyObject* object, std::string_view target);

// A TypeError (exactly; not a subclass) becomes "argument '{name}': {message}" with the same
// cause; any other error passes unchanged.
PythonError prefix_argument_error(std::string_view name, PythonError error);

// "Semaphore.__new__()"
std::string call_name(const ArgumentSpec& spec);
// 'a', or 'a' and 'b'
std::string join_quoted_names(std::span<const std::string_view> names);
// str() of an object as UTF-8 text for a message; InternalFailure when str() raises.
std::string object_text(PyObject* object);

struct ConstructorArguments {
  std::uint64_t access_times;
  PyObject* per_period;  // Borrowed for the call.
};

// Binds and converts the constructor's arguments; only the first failing step is reported.
Expected<ConstructorArguments, PythonError> bind_constructor_arguments(PyObject* args,
                                                                       PyObject* kwargs,
                                                                       Temporaries& temporaries);

}  // namespace quorvanix

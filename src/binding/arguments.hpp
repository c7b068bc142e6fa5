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
#include "semaphore/semaphore_name.hpp"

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
inline constexpr ArgumentSpec constructor_spec = {semaphore_class_name, "__new__",
                                                  constructor_parameters, 2};
// The binder holds the key and the value of each keyword it reads, and reads at most one keyword
// past the parameters before it refuses the call.
static_assert(Temporaries::capacity >= 2 * (constructor_parameters.size() + 1));

// Matches the positional tuple and the keyword dictionary (or null) to `spec`, filling `slots`
// (one per parameter, empty on entry) with borrowed references. Keys and values taken from the
// dictionary are held in `temporaries` until the entry point returns.
Expected<Success, PythonError> bind_arguments(const ArgumentSpec& spec, PyObject* args,
                                              PyObject* kwargs, std::span<PyObject*> slots,
                                              Temporaries& temporaries);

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

struct ConstructorArguments {
  std::uint64_t access_times;
  PyObject* per_period;  // Borrowed for the call.
};

// Binds and converts the constructor's arguments; only the first failing step is reported.
Expected<ConstructorArguments, PythonError> bind_constructor_arguments(PyObject* args,
                                                                       PyObject* kwargs,
                                                                       Temporaries& temporaries);

}  // namespace quorvanix

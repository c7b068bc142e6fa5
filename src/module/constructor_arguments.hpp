#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/guard.hpp"
#include "binding/python_error.hpp"
#include "module/semaphore_name.hpp"
#include "support/expected.hpp"

namespace quorvanix {

inline constexpr std::array<std::string_view, 2> constructor_parameters = {"access_times",
                                                                           "per_period"};
inline constexpr ArgumentSpec constructor_spec = {semaphore_class_name, "__new__",
                                                  constructor_parameters, 2};
// The binder holds the key and the value of each keyword it reads, and reads at most one keyword
// past the parameters before it refuses the call.
static_assert(Temporaries::capacity >= 2 * (constructor_parameters.size() + 1));

// A timedelta's period: days and seconds as whole seconds (negative for a negative timedelta), and
// the microseconds.
struct TimedeltaFields {
  std::int64_t seconds;
  std::int32_t microseconds;
};

struct ConstructorArguments {
  std::uint64_t access_times;
  TimedeltaFields per_period;
};

// per_period: a datetime.timedelta or an instance of a subclass, as its fields.
Expected<TimedeltaFields, PythonError> convert_timedelta(PyObject* object);

// Binds and converts the constructor's arguments; only the first failing step is reported.
Expected<ConstructorArguments, PythonError> bind_constructor_arguments(PyObject* args,
                                                                       PyObject* kwargs,
                                                                       Temporaries& temporaries);

}  // namespace quorvanix

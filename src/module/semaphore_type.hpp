#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/guard.hpp"
#include "binding/keep_first.hpp"
#include "binding/python_error.hpp"
#include "core/period.hpp"
#include "core/shared_core.hpp"
#include "support/expected.hpp"

namespace quorvanix {

// The name of the type as its spec gives it: "builtins." in front, since the class declares no
// module of its own.
inline constexpr const char* semaphore_spec_name = "builtins.Semaphore";

// The class's own name: the module's attribute, and the class that messages name.
inline constexpr std::string_view semaphore_class_name = [] {
  const std::string_view spec_name = semaphore_spec_name;
  return spec_name.substr(spec_name.rfind('.') + 1);
}();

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

// The layout of every Semaphore instance.
struct SemaphoreObject {
  PyObject_HEAD
  // 0: not borrowed; n > 0: n shared borrows in progress; -1: exclusively borrowed. Changed only
  // through SharedBorrow, which says what makes each change safe on each kind of interpreter.
  Py_ssize_t borrow_flag;
  // The instance's one owner of its block: taken at construction, released at deallocation.
  SharedCore core;
};

// The Semaphore type, made once per process; borrowed, alive until the process ends. The cached
// case is inline: every calc_delay asks for it.
PyTypeObject* make_semaphore_type();
extern PyTypeObject* semaphore_type_cache;
inline PyTypeObject* semaphore_type() {
  if (PyTypeObject* type = cached_value(semaphore_type_cache)) [[likely]]
    return type;
  return make_semaphore_type();
}

// The exception types of a refused period, each made when first raised.
PyObject* delta_is_negative_error_type();
PyObject* excess_verbosity_error_type();

// A refused period as the error the constructor raises.
PythonError period_python_error(const PeriodError& error);

}  // namespace quorvanix

/*
 * Turns the constructor's Python arguments into plain integers for semaphore_new. Binding comes
 * first, then the count is converted, then the period, and the first failure returns at once with
 * its Python error. A negative or zero period passes through here, because check_period refuses it
 * later, when the core is created.
 */
#include "module/constructor_arguments.hpp"

#include <datetime.h>

#include <utility>

#include "binding/keep_first.hpp"

namespace quorvanix {

Expected<TimedeltaFields, PythonError> convert_timedelta(PyObject* object) {
  // PyDateTimeAPI is this file's cache of the interface, filled on first need. The interface
  // lives in the datetime module, which is never unloaded.
  PyDateTime_CAPI* api = cached_value(PyDateTimeAPI);
  if (api == nullptr) {
    auto* imported = static_cast<PyDateTime_CAPI*>(PyCapsule_Import("datetime.datetime_CAPI", 1));
    if (imported == nullptr) return Unexpected(fetch_python_error());
    api = keep_first(PyDateTimeAPI, imported);
  }
  // The field macros below read the object's memory directly without checking its type, so this
  // test must come before them.
  PyTypeObject* timedelta = api->DeltaType;
  if (Py_TYPE(object) != timedelta && !PyType_IsSubtype(Py_TYPE(object), timedelta)) {
    return Unexpected(type_mismatch_error(object, "PyDelta"));
  }
  // days lie within ±999,999,999, so days × 86,400 + seconds fits in 64 bits with room to spare.
  const std::int64_t days = PyDateTime_DELTA_GET_DAYS(object);
  const std::int64_t seconds = PyDateTime_DELTA_GET_SECONDS(object);
  // Python keeps only days negative: timedelta(microseconds=-1) is stored as -1 day, 86,399 s and
  // 999,999 µs, which gives seconds = -1 and microseconds = 999,999.
  return TimedeltaFields{days * 86'400 + seconds,
                         static_cast<std::int32_t>(PyDateTime_DELTA_GET_MICROSECONDS(object))};
}

Expected<ConstructorArguments, PythonError> bind_constructor_arguments(PyObject* args,
                                                                       PyObject* kwargs,
                                                                       Temporaries& temporaries) {
  // Plain pointers that own nothing; the caller's temporaries outlive both conversions.
  std::array<PyObject*, constructor_parameters.size()> slots{};
  if (auto bound = bind_arguments(constructor_spec, args, kwargs, slots, temporaries); !bound) {
    return Unexpected(std::move(bound).error());
  }
  Expected<std::uint64_t, PythonError> access_times = convert_unsigned(slots[0]);
  if (!access_times) {
    return Unexpected(
        prefix_argument_error(constructor_parameters[0], std::move(access_times).error()));
  }
  Expected<TimedeltaFields, PythonError> per_period = convert_timedelta(slots[1]);
  if (!per_period) {
    return Unexpected(
        prefix_argument_error(constructor_parameters[1], std::move(per_period).error()));
  }
  return ConstructorArguments{*access_times, *per_period};
}

}  // namespace quorvanix

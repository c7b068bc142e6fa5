#include "module/semaphore_type.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "embedded_python.hpp"
#include "platform/standard_error.hpp"

namespace quorvanix {
namespace {

using testing::PendingException;
using testing::take_pending_exception;
using testing::text_of;

// Writes what convert_timedelta gives while the datetime module cannot be imported, and then
// once it can again: the interface is cached only when its import succeeded.
void convert_without_then_with_datetime() {
  PyObject* modules = PySys_GetObject("modules");
  if (PyDict_SetItemString(modules, "datetime", Py_None) < 0) std::abort();
  const OwnedRef number = OwnedRef::consuming(PyLong_FromLong(1));
  Expected<TimedeltaFields, PythonError> refused = convert_timedelta(number.get());
  if (refused) {
    write_standard_error("accepted without datetime\n");
  } else {
    restore_python_error(std::move(refused.error()));
    const PendingException pending = take_pending_exception();
    write_standard_error(std::string(Py_TYPE(pending.value.get())->tp_name) + ": " +
                         text_of(pending.value.get()) + "\n");
  }

  if (PyDict_DelItemString(modules, "datetime") < 0) std::abort();
  const OwnedRef datetime = OwnedRef::consuming(PyImport_ImportModule("datetime"));
  if (!datetime) std::abort();
  const OwnedRef delta =
      OwnedRef::consuming(PyObject_CallMethod(datetime.get(), "timedelta", "iii", -1, 2, 3));
  if (!delta) std::abort();
  Expected<TimedeltaFields, PythonError> accepted = convert_timedelta(delta.get());
  const bool fields = accepted && accepted->seconds == -86'398 && accepted->microseconds == 3;
  write_standard_error(fields ? "then accepted\n" : "then refused\n");
}

// The interpreter's error for the blocked import, passed on as it is: 3.11 and later replace the
// import's own error with one of the capsule import's.
#if PY_VERSION_HEX >= 0x030B0000
constexpr const char* kDatetimeImportFailure =
    "ImportError: PyCapsule_Import could not import module \"datetime\"";
#else
constexpr const char* kDatetimeImportFailure =
    "ModuleNotFoundError: import of datetime halted; None in sys\\.modules";
#endif

// In a freshly executed child (see binding_main.cpp): the datetime interface is a process-wide
// cache that the first successful conversion fills for good.
TEST(ConstructorArgumentsDeathTest, FailedImportOfTheDatetimeInterfaceIsAnErrorValue) {
  EXPECT_EXIT(
      {
        convert_without_then_with_datetime();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string("^") + kDatetimeImportFailure + "\nthen accepted\n$");
}

}  // namespace
}  // namespace quorvanix

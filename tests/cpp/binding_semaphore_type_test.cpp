/*
 * Calls the C function behind calc_delay directly, first with a Semaphore and then with a plain
 * object, and checks the float and the TypeError that come back. The function pointer comes from
 * the type's method table. The fixture supplies the interpreter, the evaluation of Python
 * expressions and the check that no exception is left pending.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "embedded_python.hpp"
#include "module/semaphore_type.hpp"

namespace quorvanix {
namespace {

using testing::EmbeddedPython;
using testing::PendingException;
using testing::take_pending_exception;
using testing::text_of;

using BindingSemaphoreType = EmbeddedPython;

// The function behind calc_delay, as C code may call it. From Python the method descriptor
// refuses a receiver of another type before the module is reached.
PyCFunction calc_delay_function() {
  // The table ends at an entry whose name is null, so the loop needs no length.
  for (const PyMethodDef* method = semaphore_type()->tp_methods; method->ml_name != nullptr;
       ++method) {
    if (std::string_view(method->ml_name) == "calc_delay") return method->ml_meth;
  }
  return nullptr;
}

TEST_F(BindingSemaphoreType, CalcDelayChecksItsReceiverItself) {
  const PyCFunction calc_delay = calc_delay_function();
  ASSERT_NE(calc_delay, nullptr);
  const OwnedRef args = eval("(1, __import__('datetime').timedelta(seconds=1))");
  ASSERT_TRUE(args);
  const OwnedRef semaphore = OwnedRef::consuming(
      PyObject_Call(reinterpret_cast<PyObject*>(semaphore_type()), args.get(), nullptr));
  ASSERT_TRUE(semaphore) << text_of(take_pending_exception().value.get());
  const OwnedRef delay = OwnedRef::consuming(calc_delay(semaphore.get(), nullptr));
  ASSERT_TRUE(delay) << text_of(take_pending_exception().value.get());
  EXPECT_EQ(PyFloat_AsDouble(delay.get()), 0.0);

  const OwnedRef foreign = eval("object()");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(calc_delay(foreign.get(), nullptr), nullptr);
  // Taking the exception also clears it; left pending, it would fail the fixture's TearDown.
  const PendingException pending = take_pending_exception();
  EXPECT_EQ(pending.type.get(), PyExc_TypeError);
  EXPECT_EQ(text_of(pending.value.get()), "'object' object cannot be converted to 'Semaphore'");
}

}  // namespace
}  // namespace quorvanix

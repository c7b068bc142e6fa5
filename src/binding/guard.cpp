/*
 * Turns the error a guarded body left behind into the pending Python exception, falling back to
 * MemoryError when raising it fails, and fills the guard's fixed array of references.
 */
#include "binding/guard.hpp"

#include "binding/python_failures.hpp"
#include "support/failure_report.hpp"

namespace quorvanix {

void Temporaries::hold(PyObject* borrowed) {
  if (count_ == capacity)
    raise_failure("an entry point held more temporary references than it has room for");
  // The room check comes first, so a throw never leaves a reference taken that the destructor
  // cannot find.
  Py_INCREF(borrowed);
  items_[count_++] = borrowed;
}

void raise_held_error(PythonError error) noexcept {
  try {
    restore_python_error(std::move(error));
    return;
  } catch (InternalFailure&) {
    failure_caught();
  } catch (...) {
    foreign_exception_at_guard();
  }
  PyErr_NoMemory();
}

PythonError failure_to_python_error(std::optional<String> text) {
  return PythonError::lazy(internal_failure_type,
                           text ? std::move(*text) : String(failure_without_text_message));
}

void foreign_exception_at_guard() noexcept {
  fatal_error("an unexpected native exception reached a Python entry point");
}

}  // namespace quorvanix

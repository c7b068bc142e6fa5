#pragma once

#include <Python.h>

#include "binding/keep_first.hpp"
#include "binding/python_error.hpp"
#include "core/period.hpp"
#include "core/shared_core.hpp"

namespace quorvanix {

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

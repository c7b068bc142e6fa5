#pragma once

#include <Python.h>

#include <utility>

namespace quorvanix {

// Ownership rules for Python references in this project:
//  1. A function that gives a new reference gives an OwnedRef; one that gives a borrowed
//     reference gives a plain PyObject*, valid only while its owner keeps it alive.
//  2. OwnedRef::consuming() takes over a reference the caller already owns (the result of a C API
//     call that returns a new reference); OwnedRef::owning() adds a reference of its own.
//  3. relinquish_ownership() hands the reference to the caller, for the interpreter or an API
//     that steals it; the OwnedRef is empty afterwards.
//  4. Every OwnedRef releases what it still holds when destroyed, on every way out, including
//     an InternalFailure unwinding through it.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;

  static OwnedRef consuming(PyObject* object) noexcept { return OwnedRef(object); }
  static OwnedRef owning(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    OwnedRef(std::move(other)).swap(*this);
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  [[nodiscard]] PyObject* relinquish_ownership() noexcept {
    return std::exchange(object_, nullptr);
  }
  void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace quorvanix

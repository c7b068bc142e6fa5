#pragma once

// Helpers for the binding tests, which run against an interpreter embedded in the test binary
// (started once by binding_main.cpp).

#include <Python.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/internal_failure.hpp"
#include "binding/references.hpp"

namespace quorvanix::testing {

// The exception pending in the interpreter, taken and normalised; every field empty when none was.
struct PendingException {
  OwnedRef type, value, traceback;
};

inline PendingException take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
  return {OwnedRef::consuming(type), OwnedRef::consuming(value), OwnedRef::consuming(traceback)};
}

// ValueError, as an accessor for lazily described errors.
inline PyObject* value_error_type() { return PyExc_ValueError; }

// str() of an object as UTF-8; "<str() failed>" (with the exception dropped) when it cannot be had.
inline std::string text_of(PyObject* object) {
  OwnedRef text = OwnedRef::consuming(PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return "<str() failed>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Python's sys.stderr buffers what it writes; flushed before standard error changes hands, so
// that every byte lands in the descriptor it was meant for. A pending exception is set aside
// meanwhile and put back untouched.
inline void flush_python_stderr() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyObject* stream = PySys_GetObject("stderr"); stream != nullptr && stream != Py_None) {
    OwnedRef flushed = OwnedRef::consuming(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// Runs `action` with file descriptor 2 redirected to a temporary file and gives back everything
// written to it, by native code directly or by the interpreter through sys.stderr.
template <class Action>
std::string capture_standard_error(Action&& action) {
  flush_python_stderr();
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile() failed");
  const int saved = ::dup(STDERR_FILENO);
  if (saved < 0 || ::dup2(::fileno(file), STDERR_FILENO) < 0) {
    std::fclose(file);
    throw std::runtime_error("redirecting standard error failed");
  }
  struct Restore {
    int saved;
    ~Restore() {
      flush_python_stderr();
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  };
  {
    const Restore restore{saved};
    std::forward<Action>(action)();
  }
  std::string captured;
  std::rewind(file);
  char buffer[4096];
  while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, file)) {
    captured.append(buffer, read);
  }
  std::fclose(file);
  return captured;
}

// Escapes text for a POSIX extended regular expression (the death tests' matchers).
inline std::string regex_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A test with a fresh module-level namespace for the Python code it runs. Afterwards no exception
// may be left pending and no InternalFailure left counted in flight on this thread: either would
// leak into the next test.
class EmbeddedPython : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_ = OwnedRef::consuming(PyDict_New());
    ASSERT_TRUE(globals_);
    OwnedRef name = OwnedRef::consuming(PyUnicode_FromString("binding_test"));
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__name__", name.get()), 0);
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
  }

  void TearDown() override {
    if (PyErr_Occurred() != nullptr) {
      ADD_FAILURE() << "an exception was left pending: "
                    << text_of(take_pending_exception().value.get());
    }
    EXPECT_EQ(failures_in_flight(), 0U);
  }

  // Runs statements in this test's namespace; null with the exception pending when they raise.
  OwnedRef run(const char* source) {
    return OwnedRef::consuming(PyRun_String(source, Py_file_input, globals_.get(), globals_.get()));
  }

  // Evaluates an expression in this test's namespace; null with the exception pending when it
  // raises.
  OwnedRef eval(const char* expression) {
    return OwnedRef::consuming(
        PyRun_String(expression, Py_eval_input, globals_.get(), globals_.get()));
  }

  // A name bound in this test's namespace; borrowed.
  PyObject* global(const char* name) { return PyDict_GetItemString(globals_.get(), name); }

  OwnedRef globals_;
};

}  // namespace quorvanix::testing

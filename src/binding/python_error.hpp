#pragma once

#include <Python.h>

#include <memory>
#include <utility>
#include <variant>

#include "binding/references.hpp"
#include "support/allocation.hpp"

namespace quorvanix {

// Gives an exception type, borrowed and alive for the rest of the process. May throw
// InternalFailure when the type has to be made first and cannot be.
using ExceptionTypeAccessor = PyObject* (*)();

// Makes the argument of a lazily described exception when it is raised.
class ArgumentMaker : public FatalAllocated {
 public:
  virtual ~ArgumentMaker() = default;
  virtual OwnedRef make() = 0;
};

// A Python exception held by native code as a value until a guard raises it or it is dropped.
// It owns what it holds and releases it when dropped unraised.
class PythonError {
 public:
  // The type, and the message text as the exception's one argument, both made when raised.
  static PythonError lazy(ExceptionTypeAccessor type, String message);
  static PythonError lazy(ExceptionTypeAccessor type, std::unique_ptr<ArgumentMaker> argument);
  static PythonError fetched(OwnedRef type, OwnedRef value, OwnedRef traceback);
  static PythonError normalised(OwnedRef type, OwnedRef value, OwnedRef traceback);

  // The exception instance, made now if it does not exist yet (the error becomes normalised).
  // Borrowed from this error.
  PyObject* instance();

  // The exception type for a fetched or normalised error; null for a lazily described one.
  PyObject* fetched_type() const noexcept;

  friend PythonError fetch_python_error();
  friend void restore_python_error(PythonError error);
  friend String debug_text(PythonError& error);

 private:
  struct Lazy {
    ExceptionTypeAccessor type;
    std::unique_ptr<ArgumentMaker> argument;
  };
  // As PyErr_Fetch left it, or as given: value and traceback may be absent.
  struct Fetched {
    OwnedRef type, value, traceback;
  };
#if PY_VERSION_HEX >= 0x030C0000
  // The exception instance, which carries its type and traceback, as the interpreter keeps it.
  struct Normalised {
    OwnedRef exception;
  };
  using State = std::variant<Normalised, Lazy, Fetched>;
#else
  // The value is an exception instance; the traceback may be absent.
  struct Normalised {
    OwnedRef type, value, traceback;
  };
  using State = std::variant<Lazy, Fetched, Normalised>;
#endif

  explicit PythonError(State state) : state_(std::move(state)) {}

  // The type and argument that a lazily described error raises as, made now.
  static std::pair<OwnedRef, OwnedRef> describe(Lazy& lazy);

  State state_;
};

// Exception types of the interpreter, as accessors for lazily described errors.
PyObject* type_error_type();
PyObject* runtime_error_type();
PyObject* system_error_type();

// Takes the pending exception at once after a C API call reported failure. With none pending it
// gives SystemError "attempted to fetch exception but none was set". When the exception is an
// InternalFailureException coming back through Python code, the failure it stands for is
// continued instead: the exception is printed with its traceback and an InternalFailure is
// thrown with its message, without a second report.
PythonError fetch_python_error();

// Makes the error the pending exception as it is, so no implicit __context__ is added.
// A lazily described error whose type is not an exception class raises
// TypeError "exceptions must derive from BaseException" instead.
void restore_python_error(PythonError error);

// The debug form of an error, for the message of a failure that it caused:
//   PythonError { type: <repr>, value: <repr>, traceback: <repr or None> }
// A repr() that raises ends the text just after that field's label.
String debug_text(PythonError& error);

// The messages of this layer that a caller may meet.
inline constexpr const char* no_exception_set_message =
    "attempted to fetch exception but none was set";
inline constexpr const char* not_an_exception_message = "exceptions must derive from BaseException";
inline constexpr const char* continued_failure_fallback_message =
    "an internal failure came back from Python code without a message";

}  // namespace quorvanix

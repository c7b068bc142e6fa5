#include "binding/python_error.hpp"

#include "binding/python_failures.hpp"
#include "binding/strings.hpp"
#include "platform/standard_error.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {
namespace {

// Keeps the message as native text, so an error that is dropped unraised never costs a Python str.
class MessageArgument final : public ArgumentMaker {
 public:
  explicit MessageArgument(String text) : text_(std::move(text)) {}

  OwnedRef make() override { return str_object(text_); }

 private:
  String text_;
};

// The null test must come first, since the macro reads the object's type flags.
bool is_exception_class(PyObject* type) noexcept {
  return type != nullptr && PyExceptionClass_Check(type);
}

}  // namespace

std::pair<OwnedRef, OwnedRef> PythonError::describe(Lazy& lazy) {
  PyObject* type = lazy.type();
  // A type that cannot be raised makes its argument pointless, so the maker is dropped without
  // being run and a TypeError takes the place of both.
  if (!is_exception_class(type)) {
    lazy.argument.reset();
    return {OwnedRef::owning(PyExc_TypeError), MessageArgument(not_an_exception_message).make()};
  }
  OwnedRef argument = lazy.argument->make();
  return {OwnedRef::owning(type), std::move(argument)};
}

PythonError PythonError::lazy(ExceptionTypeAccessor type, String message) {
  return lazy(type, std::make_unique<MessageArgument>(std::move(message)));
}

PythonError PythonError::lazy(ExceptionTypeAccessor type, std::unique_ptr<ArgumentMaker> argument) {
  return PythonError(Lazy{type, std::move(argument)});
}

PythonError PythonError::fetched(OwnedRef type, OwnedRef value, OwnedRef traceback) {
  return PythonError(Fetched{std::move(type), std::move(value), std::move(traceback)});
}
#if PY_VERSION_HEX < 0x030C0000
PythonError PythonError::normalised(OwnedRef type, OwnedRef value, OwnedRef traceback) {
  return PythonError(Normalised{std::move(type), std::move(value), std::move(traceback)});
}

// Works once: a normalised error gives its stored value straight away. Otherwise the parts are
// moved out as raw pointers, because normalising replaces them in place, and whatever comes back
// is stored as the new state. A lazy error starts with a null traceback.
PyObject* PythonError::instance() {
  if (auto* done = std::get_if<Normalised>(&state_)) return done->value.get();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (auto* lazy = std::get_if<Lazy>(&state_)) {
    auto [lazy_type, argument] = describe(*lazy);
    type = lazy_type.relinquish_ownership();
    value = argument.relinquish_ownership();
  } else {
    auto& fetched = std::get<Fetched>(state_);
    type = fetched.type.relinquish_ownership();
    value = fetched.value.relinquish_ownership();
    traceback = fetched.traceback.relinquish_ownership();
  }
  // When making the instance itself raises, the interpreter puts that exception in its place.
  PyErr_NormalizeException(&type, &value, &traceback);
  // The new state takes ownership before the null check below, so the references are released even
  // if that check throws.
  state_ = Normalised{OwnedRef::consuming(type), OwnedRef::consuming(value),
                      OwnedRef::consuming(traceback)};
  PyObject* made = std::get<Normalised>(state_).value.get();
  if (made == nullptr) api_call_failed();
  return made;
}

PyObject* PythonError::fetched_type() const noexcept {
  if (auto* fetched = std::get_if<Fetched>(&state_)) return fetched->type.get();
  if (auto* done = std::get_if<Normalised>(&state_)) return done->type.get();
  return nullptr;
}
#endif
PyObject* type_error_type() { return PyExc_TypeError; }
PyObject* runtime_error_type() { return PyExc_RuntimeError; }
PyObject* system_error_type() { return PyExc_SystemError; }
#if PY_VERSION_HEX < 0x030C0000
PythonError fetch_python_error() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  OwnedRef type = OwnedRef::consuming(raw_type);
  OwnedRef value = OwnedRef::consuming(raw_value);
  OwnedRef traceback = OwnedRef::consuming(raw_traceback);
  if (!type) return PythonError::lazy(system_error_type, no_exception_set_message);

  if (type.get() != internal_failure_type()) {
    return PythonError::fetched(std::move(type), std::move(value), std::move(traceback));
  }
  // A failure of this module came back through Python code (a nested call made by a callback).
  // It has been reported where it was raised; show how it travelled, then carry it on.
  String message = continued_failure_fallback_message;
  if (value && PyUnicode_Check(value.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (text != nullptr) {
      message.assign(text, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
    }
  }
  write_standard_error(
      "continuing an internal failure whose exception was fetched from Python code\n");
  write_standard_error("Python stack trace below:\n");
  PyErr_Restore(type.relinquish_ownership(), value.relinquish_ownership(),
                traceback.relinquish_ownership());
  PyErr_PrintEx(0);
  continue_failure(std::move(message));
}

// Takes the error by value, so whatever is not handed over is released on return. For a lazy error
// the type and argument are made before anything is set, and a failure in making them throws with
// no part of this error pending.
void restore_python_error(PythonError error) {
  auto& state = error.state_;
  if (auto* lazy = std::get_if<PythonError::Lazy>(&state)) {
    auto [type, argument] = PythonError::describe(*lazy);
    PyErr_Restore(type.relinquish_ownership(), argument.relinquish_ownership(), nullptr);
    return;
  }
  // Generic because the fetched and normalised states are different types with the same three
  // members.
  auto restore_held = [](auto& held) {
    PyErr_Restore(held.type.relinquish_ownership(), held.value.relinquish_ownership(),
                  held.traceback.relinquish_ownership());
  };
  if (auto* fetched = std::get_if<PythonError::Fetched>(&state)) {
    restore_held(*fetched);
  } else {
    restore_held(std::get<PythonError::Normalised>(state));
  }
}

String debug_text(PythonError& error) {
  PyObject* value = error.instance();
  const auto& held = std::get<PythonError::Normalised>(error.state_);
  String text = "PythonError { type: ";
  // Appends the repr of `object`; false when it raised, and the text then ends here.
  auto append_repr = [&text](PyObject* object) {
    OwnedRef repr = OwnedRef::consuming(PyObject_Repr(object));
    std::optional<String> shown = repr ? utf8_text(repr.get()) : std::nullopt;
    if (!shown) {
      PyErr_Clear();
      return false;
    }
    text += *shown;
    return true;
  };
  if (!append_repr(held.type.get())) return text;
  text += ", value: ";
  if (!append_repr(value)) return text;
  text += ", traceback: ";
  if (!held.traceback) {
    text += "None }";
    return text;
  }
  if (!append_repr(held.traceback.get())) return text;
  text += " }";
  return text;
}
#else
// From 3.12 the interpreter keeps one exception instance, and so does a PythonError once it holds
// the exception itself.
namespace {

// A failure of this module came back through Python code (a nested call made by a callback). It
// has been reported where it was raised; show how it travelled, then carry it on. `value` is the
// exception's value, and `restore` makes the exception pending again for the interpreter to print.
template <typename Restore>
[[noreturn]] void continue_internal_failure(PyObject* value, Restore restore) {
  String message = continued_failure_fallback_message;
  if (value && PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text != nullptr) {
      message.assign(text, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
    }
  }
  write_standard_error(
      "continuing an internal failure whose exception was fetched from Python code\n");
  write_standard_error("Python stack trace below:\n");
  restore();
  PyErr_PrintEx(0);
  continue_failure(std::move(message));
}

// The instance that the exception class `type` makes of `argument`, called as the interpreter
// calls a raised class: with no argument, the tuple's items, or the one argument. Null, with the
// failure pending, when the call raises or gives no exception instance.
OwnedRef create_exception(PyObject* type, PyObject* argument) {
  OwnedRef made;
  if (argument == nullptr || argument == Py_None) {
    made = OwnedRef::consuming(PyObject_CallNoArgs(type));
  } else if (PyTuple_Check(argument)) {
    made = OwnedRef::consuming(PyObject_Call(type, argument, nullptr));
  } else {
    made = OwnedRef::consuming(PyObject_CallOneArg(type, argument));
  }
  if (made && !PyExceptionInstance_Check(made.get())) {
    PyErr_Format(PyExc_TypeError,
                 "calling %R should have returned an instance of BaseException, not %s", type,
                 Py_TYPE(made.get())->tp_name);
    return OwnedRef();
  }
  return made;
}

// The exception that `type`, `value` and `traceback` stand for, as one instance carrying the
// traceback. `value` is kept when `exact` is false and it is an instance of `type` or of a class
// derived from it (as the interpreter normalises), or when `exact` is true and it is an instance
// of `type` itself (as the interpreter raises); else `type` makes one of it. When that raises, the
// exception it raised stands in its place, keeping `traceback` when it has none of its own.
OwnedRef exception_of(OwnedRef type, OwnedRef value, OwnedRef traceback, bool exact) {
  PyObject* given = value.get();
  bool keep = false;
  if (given != nullptr && PyExceptionInstance_Check(given)) {
    PyObject* own = reinterpret_cast<PyObject*>(Py_TYPE(given));
    keep = exact ? own == type.get() : PyObject_IsSubclass(own, type.get()) == 1;
  }
  OwnedRef exception = keep ? std::move(value) : create_exception(type.get(), given);
  if (!exception) {
    exception = OwnedRef::consuming(PyErr_GetRaisedException());
    OwnedRef own_traceback = OwnedRef::consuming(PyException_GetTraceback(exception.get()));
    if (own_traceback || !traceback) return exception;
  }
  PyException_SetTraceback(exception.get(), traceback ? traceback.get() : Py_None);
  return exception;
}

}  // namespace

PythonError PythonError::normalised(OwnedRef type, OwnedRef value, OwnedRef traceback) {
  PyException_SetTraceback(value.get(), traceback ? traceback.get() : Py_None);
  static_cast<void>(type);
  return PythonError(Normalised{std::move(value)});
}

PyObject* PythonError::instance() {
  if (auto* done = std::get_if<Normalised>(&state_)) return done->exception.get();
  OwnedRef exception;
  if (auto* lazy = std::get_if<Lazy>(&state_)) {
    auto [type, argument] = describe(*lazy);
    exception = exception_of(std::move(type), std::move(argument), OwnedRef(), false);
  } else {
    auto& fetched = std::get<Fetched>(state_);
    exception = exception_of(std::move(fetched.type), std::move(fetched.value),
                             std::move(fetched.traceback), false);
  }
  state_ = Normalised{std::move(exception)};
  PyObject* made = std::get<Normalised>(state_).exception.get();
  if (made == nullptr) api_call_failed();
  return made;
}

PyObject* PythonError::fetched_type() const noexcept {
  if (auto* fetched = std::get_if<Fetched>(&state_)) return fetched->type.get();
  if (auto* done = std::get_if<Normalised>(&state_)) {
    return reinterpret_cast<PyObject*>(Py_TYPE(done->exception.get()));
  }
  return nullptr;
}

PythonError fetch_python_error() {
  OwnedRef exception = OwnedRef::consuming(PyErr_GetRaisedException());
  if (!exception) return PythonError::lazy(system_error_type, no_exception_set_message);
  if (reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) != internal_failure_type()) {
    return PythonError(PythonError::Normalised{std::move(exception)});
  }
  continue_internal_failure(exception.get(), [&exception] {
    PyErr_SetRaisedException(exception.relinquish_ownership());
  });
}

void restore_python_error(PythonError error) {
  auto& state = error.state_;
  OwnedRef exception;
  if (auto* lazy = std::get_if<PythonError::Lazy>(&state)) {
    auto [type, argument] = PythonError::describe(*lazy);
    exception = exception_of(std::move(type), std::move(argument), OwnedRef(), true);
  } else if (auto* fetched = std::get_if<PythonError::Fetched>(&state)) {
    exception = exception_of(std::move(fetched->type), std::move(fetched->value),
                             std::move(fetched->traceback), true);
  } else {
    exception = std::move(std::get<PythonError::Normalised>(state).exception);
  }
  PyErr_SetRaisedException(exception.relinquish_ownership());
}

String debug_text(PythonError& error) {
  PyObject* value = error.instance();
  const OwnedRef traceback = OwnedRef::consuming(PyException_GetTraceback(value));
  String text = "PythonError { type: ";
  // Appends the repr of `object`; false when it raised, and the text then ends here.
  auto append_repr = [&text](PyObject* object) {
    OwnedRef repr = OwnedRef::consuming(PyObject_Repr(object));
    std::optional<String> shown = repr ? utf8_text(repr.get()) : std::nullopt;
    if (!shown) {
      PyErr_Clear();
      return false;
    }
    text += *shown;
    return true;
  };
  if (!append_repr(reinterpret_cast<PyObject*>(Py_TYPE(value)))) return text;
  text += ", value: ";
  if (!append_repr(value)) return text;
  text += ", traceback: ";
  if (!traceback) {
    text += "None }";
    return text;
  }
  if (!append_repr(traceback.get())) return text;
  text += " }";
  return text;
}
#endif

}  // namespace quorvanix

/*
 * Carries a Python exception as a native value from the call that failed to the point that raises
 * it. An error begins as a lazy description or as references taken from the interpreter; asking
 * for its instance moves it to the normalised state, and restoring it gives the references back to
 * the interpreter. The C API calls that receive those references take them over, so they are
 * relinquished on the way in. An internal failure met while fetching leaves by a throw instead of
 * a value.
 */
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

PyObject* type_error_type() { return PyExc_TypeError; }
PyObject* runtime_error_type() { return PyExc_RuntimeError; }
PyObject* system_error_type() { return PyExc_SystemError; }

// Takes the exception off the interpreter before looking at it, so the calls that follow,
// including the one that may create the failure type, run with none pending.
PythonError fetch_python_error() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  OwnedRef type = OwnedRef::consuming(raw_type);
  OwnedRef value = OwnedRef::consuming(raw_value);
  OwnedRef traceback = OwnedRef::consuming(raw_traceback);
  // A null type means that no exception was pending.
  if (!type) return PythonError::lazy(system_error_type, no_exception_set_message);

  // Compares identity, so a subclass of the failure type is fetched like an ordinary exception.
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
      // Text that cannot be given as UTF-8, such as a lone surrogate, leaves a new exception
      // pending; it is cleared and the fallback message stays.
      PyErr_Clear();
    }
  }
  write_standard_error(
      "continuing an internal failure whose exception was fetched from Python code\n");
  write_standard_error("Python stack trace below:\n");
  // Printing works on the pending exception, so the fetched one is put back first; printing then
  // clears it, and the throw below starts with none pending. The 0 keeps sys.last_value and its
  // companions unset.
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

// Changes the error as well as describing it: asking for the instance first makes the state
// normalised, which the access to the held references relies on. If the repr of a ValueError's
// value raises, the result stops at "PythonError { type: <class 'ValueError'>, value: ".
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

}  // namespace quorvanix

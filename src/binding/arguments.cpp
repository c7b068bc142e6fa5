#include "binding/arguments.hpp"

#include <algorithm>
#include <cstring>

#include "binding/strings.hpp"
#include "support/compose.hpp"
#include "support/decimal.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {
namespace {

// "Semaphore.__new__()"
String call_name(const ArgumentSpec& spec) {
  return compose({spec.class_name, ".", spec.function_name, "()"});
}

// 'a', or 'a' and 'b'
String join_quoted_names(std::span<const std::string_view> names) {
  String joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += i + 1 == names.size() ? " and " : ", ";
    joined += '\'';
    joined += names[i];
    joined += '\'';
  }
  return joined;
}

// str() of an object as UTF-8 text for a message; InternalFailure when str() raises.
String object_text(PyObject* object) {
  OwnedRef text = OwnedRef::consuming(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    raise_failure("formatting a value into an error message failed: FormatError");
  }
  std::optional<String> shown = utf8_text(text.get());
  if (!shown) {
    raise_failure("formatting a value into an error message failed: EncodingError");
  }
  return std::move(*shown);
}

// Every message template of the binder is filled here, and nowhere else.
String too_many_message(const ArgumentSpec& spec, std::size_t given) {
  return compose({call_name(spec), " takes ", Decimal(spec.positional_names.size()),
                  " positional arguments but ", Decimal(given), " were given"});
}

String multiple_values_message(const ArgumentSpec& spec, std::string_view keyword) {
  return compose({call_name(spec), " got multiple values for argument '", keyword, "'"});
}

String unexpected_keyword_message(const ArgumentSpec& spec, PyObject* key) {
  return compose({call_name(spec), " got an unexpected keyword argument '", object_text(key), "'"});
}

String missing_message(const ArgumentSpec& spec, std::span<const std::string_view> names) {
  return compose({call_name(spec), " missing ", Decimal(names.size()), " required positional ",
                  names.size() == 1 ? "argument" : "arguments", ": ", join_quoted_names(names)});
}

String type_mismatch_message(std::string_view type_name, std::string_view target) {
  return compose({"'", type_name, "' object cannot be converted to '", target, "'"});
}

// Holds a dictionary's own lock on a free-threaded interpreter while its items are walked, so that
// another thread changing the dictionary cannot free a key or value between PyDict_Next giving it
// and the walk taking its own reference. The interpreter lets go of the lock for as long as Python
// code run during the walk waits on another lock; every item taken by then is held already.
// With the interpreter lock, no other thread runs during the walk and nothing is needed.
class DictItemsLock {
 public:
#ifdef Py_GIL_DISABLED
  explicit DictItemsLock(PyObject* dict) noexcept { PyCriticalSection_Begin(&section_, dict); }
  ~DictItemsLock() { PyCriticalSection_End(&section_); }
#else
  explicit DictItemsLock(PyObject*) noexcept {}
#endif
  DictItemsLock(const DictItemsLock&) = delete;
  DictItemsLock& operator=(const DictItemsLock&) = delete;

#ifdef Py_GIL_DISABLED
 private:
  PyCriticalSection section_;
#endif
};

constexpr std::string_view unknown_type_name = "<failed to extract type name>";

PyObject* qualname_string() {
  static PyObject* cached = nullptr;
  return interned_string(cached, "__qualname__");
}

// The text of a type mismatch is composed only when its exception is made, from the type that
// was seen: the qualified name may come from Python code.
class TypeMismatchArgument final : public ArgumentMaker {
 public:
  TypeMismatchArgument(PyObject* type, std::string_view target)
      : type_(OwnedRef::owning(type)), target_(target) {}

  OwnedRef make() override {
    String type_name(unknown_type_name);
    OwnedRef name = OwnedRef::consuming(PyObject_GetAttr(type_.get(), qualname_string()));
    if (name && PyUnicode_Check(name.get())) {
      Py_ssize_t size = 0;
      if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
        type_name.assign(text, static_cast<std::size_t>(size));
      }
    }
    PyErr_Clear();
    return str_object(type_mismatch_message(type_name, target_));
  }

 private:
  OwnedRef type_;
  std::string_view target_;
};

}  // namespace

Expected<Success, PythonError> bind_arguments(const ArgumentSpec& spec, PyObject* args,
                                              PyObject* kwargs, std::span<PyObject*> slots,
                                              Temporaries& temporaries) {
  const std::size_t parameters = spec.positional_names.size();
  const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  for (std::size_t i = 0; i < parameters && i < given; ++i) {
    slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  }
  if (given > parameters) {
    return Unexpected(PythonError::lazy(type_error_type, too_many_message(spec, given)));
  }

  if (kwargs != nullptr) {
    const DictItemsLock walking(kwargs);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      temporaries.hold(key);
      temporaries.hold(value);
      if (!PyUnicode_Check(key)) return Unexpected(type_mismatch_error(key, "PyString"));
      Py_ssize_t size = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &size);
      if (name == nullptr) {
        // No UTF-8 form (lone surrogates): it can match no parameter.
        PyErr_Clear();
        return Unexpected(
            PythonError::lazy(type_error_type, unexpected_keyword_message(spec, key)));
      }
      const std::string_view keyword(name, static_cast<std::size_t>(size));
      const auto match =
          std::find(spec.positional_names.begin(), spec.positional_names.end(), keyword);
      if (match == spec.positional_names.end()) {
        return Unexpected(
            PythonError::lazy(type_error_type, unexpected_keyword_message(spec, key)));
      }
      PyObject*& slot = slots[static_cast<std::size_t>(match - spec.positional_names.begin())];
      if (slot != nullptr) {
        return Unexpected(
            PythonError::lazy(type_error_type, multiple_values_message(spec, keyword)));
      }
      slot = value;
    }
  }

  if (given < spec.required_positional_count) {
    Vector<std::string_view> missing;
    for (std::size_t i = 0; i < spec.required_positional_count; ++i) {
      if (slots[i] == nullptr) missing.push_back(spec.positional_names[i]);
    }
    if (!missing.empty()) {
      return Unexpected(PythonError::lazy(type_error_type, missing_message(spec, missing)));
    }
  }
  return Success{};
}

PythonError type_mismatch_error(PyObject* object, std::string_view target) {
  return PythonError::lazy(
      type_error_type,
      std::make_unique<TypeMismatchArgument>(reinterpret_cast<PyObject*>(Py_TYPE(object)), target));
}

Expected<std::uint64_t, PythonError> convert_unsigned(PyObject* object) {
  OwnedRef index = OwnedRef::consuming(PyNumber_Index(object));
  if (!index) return Unexpected(fetch_python_error());
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return Unexpected(fetch_python_error());
  }
  return static_cast<std::uint64_t>(value);
}

PythonError prefix_argument_error(std::string_view name, PythonError error) {
  PyObject* given = error.instance();
  if (Py_TYPE(given) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return error;
  const String text = compose({"argument '", name, "': ", object_text(given)});
  const OwnedRef message = str_object(text);
  OwnedRef prefixed = OwnedRef::consuming(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!prefixed) return fetch_python_error();
  // The cause carries over; the given exception itself is dropped, not chained.
  PyException_SetCause(prefixed.get(), PyException_GetCause(given));
  return PythonError::normalised(OwnedRef::owning(PyExc_TypeError), std::move(prefixed),
                                 OwnedRef());
}

}  // namespace quorvanix

/*
 * Converts text between native UTF-8 and Python str objects. Making a str throws on failure, while
 * reading one reports failure as an absent value with the exception cleared.
 */
#include "binding/strings.hpp"

#include "binding/keep_first.hpp"
#include "binding/python_failures.hpp"
#include "support/utf8_repair.hpp"

namespace quorvanix {

OwnedRef str_object(std::string_view text) {
  PyObject* made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (made == nullptr) api_call_failed();
  return OwnedRef::consuming(made);
}

PyObject* interned_string(PyObject*& cache, std::string_view text) {
  if (PyObject* standing = cached_value(cache)) return standing;
  PyObject* made = str_object(text).relinquish_ownership();
  // Interning may run Python code.
  PyUnicode_InternInPlace(&made);
  // If another thread published first, its object is returned and this one is released.
  return keep_first(cache, OwnedRef::consuming(made));
}

std::optional<String> utf8_text(PyObject* string) {
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(string, &size)) {
    return String(text, static_cast<std::size_t>(size));
  }
  // The strict attempt left an exception pending, and the second encoding must not start with it
  // set.
  PyErr_Clear();
  OwnedRef bytes = OwnedRef::consuming(PyUnicode_AsEncodedString(string, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The repair copies out of `bytes`, which is released on return.
  return replace_ill_formed_utf8(std::string_view(
      PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

}  // namespace quorvanix

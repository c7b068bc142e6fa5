/*
 * Reads a str by the direct UTF-8 route and falls back to a tolerant encoding and a repair when
 * that fails.
 */
#include "binding/utf8_text.hpp"

#include "binding/references.hpp"
#include "support/utf8_repair.hpp"

namespace quorvanix {

std::optional<String> utf8_text(PyObject* string) {
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(string, &size)) {
    return String(text, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  // A lone U+D800, for instance, becomes the bytes ED A0 80, which are not valid UTF-8 and so need
  // the repair.
  OwnedRef bytes = OwnedRef::consuming(PyUnicode_AsEncodedString(string, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  return replace_ill_formed_utf8(std::string_view(
      PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

}  // namespace quorvanix

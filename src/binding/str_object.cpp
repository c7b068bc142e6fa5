/*
 * Builds the str from pointer and length, so embedded zero bytes are kept, and throws instead of
 * giving null.
 */
#include "binding/str_object.hpp"

#include "binding/api_call_failed.hpp"

namespace quorvanix {

OwnedRef str_object(std::string_view text) {
  PyObject* made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (made == nullptr) api_call_failed();
  return OwnedRef::consuming(made);
}

}  // namespace quorvanix

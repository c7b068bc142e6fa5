/*
 * Gives the cached str if there is one, else makes, interns and publishes one, so that racing
 * threads settle on a single object.
 */
#include "binding/interned_string.hpp"

#include "binding/keep_first.hpp"
#include "binding/str_object.hpp"

namespace quorvanix {

PyObject* interned_string(PyObject*& cache, std::string_view text) {
  if (PyObject* standing = cached_value(cache)) return standing;
  // Ownership leaves the OwnedRef here because interning may put another object in `made`.
  PyObject* made = str_object(text).relinquish_ownership();
  // Interning may run Python code.
  PyUnicode_InternInPlace(&made);
  return keep_first(cache, OwnedRef::consuming(made));
}

}  // namespace quorvanix

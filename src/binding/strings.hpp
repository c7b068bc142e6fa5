#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "binding/references.hpp"
#include "support/allocation.hpp"

namespace quorvanix {

// str objects made from UTF-8 text, and the UTF-8 text of str objects.

// A new str of UTF-8 text; InternalFailure "Python API call failed" when it cannot be made.
OwnedRef str_object(std::string_view text);

// An interned str of `text`, made on first need and kept in `cache` for the rest of the process;
// borrowed.
PyObject* interned_string(PyObject*& cache, std::string_view text);

// The text of a str object as UTF-8. A string holding lone surrogates is encoded with
// "surrogatepass" and each ill-formed sequence replaced by U+FFFD; absent (with no exception
// pending) only when even that encoding fails.
std::optional<String> utf8_text(PyObject* string);

}  // namespace quorvanix

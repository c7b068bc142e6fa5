#pragma once

#include <Python.h>

#include <optional>

#include "support/allocation.hpp"

namespace quorvanix {

// The text of a str object as UTF-8. A string holding lone surrogates is encoded with
// "surrogatepass" and each ill-formed sequence replaced by U+FFFD; absent (with no exception
// pending) only when even that encoding fails.
std::optional<String> utf8_text(PyObject* string);

}  // namespace quorvanix

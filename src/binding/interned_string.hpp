#pragma once

#include <Python.h>

#include <string_view>

namespace quorvanix {

// An interned str of `text`, made on first need and kept in `cache` for the rest of the process;
// borrowed.
PyObject* interned_string(PyObject*& cache, std::string_view text);

}  // namespace quorvanix

#pragma once

#include <Python.h>

#include "binding/references.hpp"

namespace quorvanix {

// The rule of every process-wide cache in the module: the first value stored wins. Making a value
// may run Python code (an import, a type's creation, interning), which may let another thread
// fill the same cache meanwhile; the value already there then stands and the new one is dropped.
// Gives the value that stands, alive for the rest of the process.
template <class T>
T* keep_first(T*& cache, T* made) noexcept {
  if (cache == nullptr) cache = made;
  return cache;
}

// For a cache of Python objects: a reference that is not kept is released here.
template <class T>
T* keep_first(T*& cache, OwnedRef made) noexcept {
  // Decided by the empty cache, not by comparing objects: interning may give the very object
  // that is cached already, and the reference made for it must still be released.
  if (cache == nullptr) cache = reinterpret_cast<T*>(made.relinquish_ownership());
  return cache;
}

}  // namespace quorvanix

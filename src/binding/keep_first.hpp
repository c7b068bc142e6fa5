#pragma once

#include <Python.h>

#include <atomic>

#include "binding/references.hpp"

namespace quorvanix {

// The rule of every process-wide cache in the module: the first value published wins. Making a
// value may run Python code (an import, a type's creation, interning), and on a free-threaded
// interpreter other threads run meanwhile anyway, so two threads may both find a cache empty and
// both make a value. Each publishes with one compare-exchange: the value already there stands and
// the later one is dropped. A reader's acquire load pairs with the publishing exchange, so whoever
// sees the pointer also sees the finished object behind it. On x86-64 the load is a plain move.

// The value a cache holds, or null while it is empty.
template <class T>
T* cached_value(T*& cache) noexcept {
  return std::atomic_ref<T*>(cache).load(std::memory_order_acquire);
}

// Stores `made` if the cache is empty: gives null when it did, else the value already there.
template <class T>
T* publish_if_empty(T*& cache, T* made) noexcept {
  T* standing = nullptr;
  std::atomic_ref<T*>(cache).compare_exchange_strong(standing, made, std::memory_order_acq_rel,
                                                     std::memory_order_acquire);
  return standing;
}

// Publishes `made` unless the cache holds a value already; gives the value that stands, alive for
// the rest of the process.
template <class T>
T* keep_first(T*& cache, T* made) noexcept {
  T* standing = publish_if_empty(cache, made);
  return standing != nullptr ? standing : made;
}

// For a cache of Python objects: a reference that is not kept is released here.
template <class T>
T* keep_first(T*& cache, OwnedRef made) noexcept {
  // Decided by the empty cache, not by comparing objects: interning may give the very object
  // that is cached already, and the reference made for it must still be released.
  T* mine = reinterpret_cast<T*>(made.get());
  if (T* standing = publish_if_empty(cache, mine)) return standing;
  static_cast<void>(made.relinquish_ownership());
  return mine;
}

}  // namespace quorvanix

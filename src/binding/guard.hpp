#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/python_error.hpp"
#include "binding/python_failures.hpp"
#include "support/expected.hpp"
#include "support/failure_report.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {

// References that an entry point's body keeps alive for the whole call (the keyword arguments it
// binds). The guard releases them last of all, after any error has been raised. A fixed array in
// the guard's frame: holding costs no allocation.
class Temporaries {
 public:
  static constexpr std::size_t capacity = 8;

  Temporaries() noexcept = default;
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  ~Temporaries() {
    while (count_ > 0) Py_DECREF(items_[--count_]);
  }

  void hold(PyObject* borrowed);

 private:
  std::array<PyObject*, capacity> items_;
  std::size_t count_ = 0;
};

// Raises a held error after the guard's catcher has run, so that a failure while raising (the
// interpreter out of memory while it makes an exception type or argument) is never caught twice.
// Such a failure has written its report; the interpreter's own MemoryError stands in for it.
void raise_held_error(PythonError error) noexcept;

// Any exception other than InternalFailure reaching a guard: a one-line notice, then the end.
[[noreturn]] void foreign_exception_at_guard() noexcept;

// A caught failure's text as the InternalFailureException its entry point raises.
PythonError failure_to_python_error(std::optional<String> text);

// The guard around every entry point. Runs `body`, which gives Expected<T, PythonError> and may
// take a Temporaries&. Its result is the entry point's result; an error it gives, or an
// InternalFailure it throws, becomes the pending Python exception and `failure_result` is
// returned. No InternalFailure passes this point. The success path allocates nothing and takes no
// lock; catching costs nothing until something is thrown.
// Inlined into each entry point, which is little more than this guard around its body.
template <class T, class Body>
[[gnu::always_inline]] inline T run_guarded(T failure_result, Body&& body) noexcept {
  Temporaries temporaries;
  std::optional<PythonError> error;
  try {
    auto outcome = [&] {
      if constexpr (std::is_invocable_v<Body&, Temporaries&>) {
        return body(temporaries);
      } else {
        return body();
      }
    }();
    if (outcome) return std::move(outcome).value();
    error.emplace(std::move(outcome).error());
  } catch (InternalFailure& failure) {
    failure_caught();
    error.emplace(failure_to_python_error(failure.take_text()));
  } catch (...) {
    foreign_exception_at_guard();
  }
  raise_held_error(std::move(*error));
  return failure_result;
}

}  // namespace quorvanix

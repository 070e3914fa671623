// Library errors and C++ exceptions at the Python boundary.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "error.h"

namespace kovra::py {

// Raises `error` as RuntimeError whose one argument is its display text; an
// interrupted call instead reports the exception its signal handler raised
// (KeyboardInterrupt when none is pending). Returns nullptr so a method can
// `return raise_error(e);`.
PyObject* raise_error(const KovraError& error);

// Sets a Python exception for the C++ exception being handled (call inside a
// catch block): MemoryError for std::bad_alloc, SystemError otherwise.
void raise_current_cpp_exception() noexcept;

// Runs `body` so that no C++ exception reaches the interpreter: an exception
// becomes a Python exception and the call returns its failure value (nullptr
// for object results, -1 for int results).
template <class F>
auto guard_cpp(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    raise_current_cpp_exception();
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return R(-1);
    }
  }
}

}  // namespace kovra::py

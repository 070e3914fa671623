// Library errors and C++ exceptions at the Python boundary.
//
// Library errors are raised as the module's exception classes, one per kind
// of error, under a common base `kovra.Error`. Each class also derives from
// the built-in exception such an error was raised as before the classes
// existed (RuntimeError; InvalidInputError also ValueError), so existing
// `except RuntimeError:` and `except ValueError:` clauses keep catching them,
// with the same message text.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "binding/ref.h"
#include "error.h"

namespace kovra::py {

// Creates the exception classes (once per process) and adds them to `module`
// after the other classes; false with an exception set on failure.
bool add_exception_classes(PyObject* module);

// The class raised for errors of `kind` (borrowed), after `add_exception_classes`.
PyObject* error_class(ErrorKind kind);
// kovra.ProviderError and kovra.InvalidInputError (borrowed).
inline PyObject* provider_error_class() { return error_class(ErrorKind::Provider); }
inline PyObject* invalid_input_error_class() { return error_class(ErrorKind::InvalidInput); }

// Raises `error` as the class of its kind whose one argument is its display
// text; an interrupted call instead reports the exception its signal handler
// raised (KeyboardInterrupt when none is pending). Returns nullptr so a
// method can `return raise_error(e);`.
PyObject* raise_error(const KovraError& error);

// Takes the pending exception as an object, normalized and with its
// traceback attached, leaving none set; null when none was pending.
PyRef take_pending_exception();

// Makes `cause` the __cause__ of the pending exception, keeping its
// traceback; nothing happens when `cause` is null or nothing is pending.
void set_cause_of_pending(PyRef cause);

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

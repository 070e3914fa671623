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
#include <memory>
#include <new>
#include <string_view>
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

// A Python exception raised by host code the core called (a provider, an
// embedder), carried by the core's error as its cause so that it comes out
// with the error, whatever path the error took.
class PythonCause final : public ErrorCause {
 public:
  enum class Raise {
    AsCause,   // the __cause__ of the error raised
    AsItself,  // raised in the error's place (a wrong result's TypeError)
  };
  PythonCause(PyRef exception, Raise how) : exception_(std::move(exception)), how_(how) {}
  // Takes the interpreter lock: an error may be dropped anywhere.
  ~PythonCause() override;
  PythonCause(const PythonCause&) = delete;
  PythonCause& operator=(const PythonCause&) = delete;

  PyObject* exception() const { return exception_.get(); }
  // An exception that is not an Exception (KeyboardInterrupt, SystemExit)
  // always goes on as itself.
  bool raised_as_itself() const;

 private:
  PyRef exception_;
  Raise how_;
};

// The pending exception (normalized, its traceback attached) as a cause,
// leaving none set; null when none was pending.
std::shared_ptr<const PythonCause> take_pending_cause(PythonCause::Raise how);

// Whether `exception` is an instance of Exception; false for
// KeyboardInterrupt, SystemExit and the other bare BaseExceptions.
bool is_ordinary_exception(PyObject* exception);

// Raises `error` as the class of its kind whose one argument is its display
// text, with the Python exception it carries (PythonCause) as its __cause__,
// or that exception itself when it is to go on as itself. An interrupted call
// without a cause reports the exception its signal handler raised
// (KeyboardInterrupt when none is pending). Returns nullptr so a method can
// `return raise_error(e);`.
PyObject* raise_error(const KovraError& error);

// Takes the pending exception as an object, normalized and with its
// traceback attached, leaving none set; null when none was pending.
PyRef take_pending_exception();

// Makes `cause` the __cause__ of the pending exception, keeping its
// traceback; nothing happens when `cause` is null or nothing is pending.
void set_cause_of_pending(PyRef cause);

// Puts `prefix` in front of the pending exception's message (an exception of
// the same class, its one argument the prefixed text), so that an error met
// converting one item of a list names the item. A KeyboardInterrupt or other
// bare BaseException is left as it is.
void prefix_pending_error(std::string_view prefix);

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

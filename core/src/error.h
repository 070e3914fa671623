// The library's one error type and the result type every operation returns.
//
// Operations never throw across layers: they return `Result<T>`, which holds
// either the value or a `KovraError`. Use `KOVRA_TRY` to pass an error up and
// `KOVRA_ASSIGN` to unwrap a value or pass its error up.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kovra {

enum class ErrorKind { Database, NotFound, InvalidInput, Serialization, Provider, Interrupted };

// What a collaborator of the host (a provider, an embedder) failed with, in
// the host's own terms: the host's exception object, say. The core only
// carries it with the error it returns, so that the host finds its own
// failure again where the error comes out; it never looks inside.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
};

class KovraError {
 public:
  // A database failure passed up with the engine's message; `context` is empty
  // except for a failed COMMIT ("commit").
  static KovraError database(std::string engine_message, std::string context = {});
  static KovraError not_found(std::string what);
  static KovraError invalid_input(std::string text);
  static KovraError serialization(std::string json_message);
  static KovraError provider(std::string text);
  // The caller asked a long call to stop (Ctrl-C in the host); what the call
  // had written in its transaction is rolled back.
  static KovraError interrupted();

  // The same error carrying `cause`.
  KovraError with_cause(std::shared_ptr<const ErrorCause> cause) &&;
  // The same error (kind, context and cause) with `prefix` in front of its text.
  KovraError prefixed(std::string_view prefix) const;

  ErrorKind kind() const { return kind_; }
  // For Database errors: the context ("" or "commit"); empty otherwise.
  const std::string& context() const { return context_; }
  // The payload text: the engine message, the missing record, the validation text...
  const std::string& text() const { return text_; }
  // The display text, e.g. "not found: episode 42".
  std::string message() const;
  // The host's failure behind this error; null when there is none.
  const std::shared_ptr<const ErrorCause>& cause() const { return cause_; }

  bool operator==(const KovraError&) const = default;

 private:
  KovraError(ErrorKind kind, std::string context, std::string text)
      : kind_(kind), context_(std::move(context)), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string context_;
  std::string text_;
  std::shared_ptr<const ErrorCause> cause_;
};

// Either a value of T or a KovraError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(KovraError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const KovraError& error() const& { assert(!ok()); return std::get<1>(state_); }
  KovraError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, KovraError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(KovraError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const KovraError& error() const& { assert(!ok()); return *error_; }
  KovraError&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<KovraError> error_;
};

using Status = Result<void>;

}  // namespace kovra

#define KOVRA_CONCAT_INNER(a, b) a##b
#define KOVRA_CONCAT(a, b) KOVRA_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result); on error returns that error from the caller.
#define KOVRA_TRY(expr)                                  \
  do {                                                   \
    auto kovra_try_result_ = (expr);                     \
    if (!kovra_try_result_) return std::move(kovra_try_result_).error(); \
  } while (0)

// `KOVRA_ASSIGN(auto x, expr)`: declares/assigns the value of `expr` or
// returns its error from the caller.
#define KOVRA_ASSIGN(lhs, expr) KOVRA_ASSIGN_IMPL(KOVRA_CONCAT(kovra_assign_, __LINE__), lhs, expr)
#define KOVRA_ASSIGN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                               \
  if (!tmp) return std::move(tmp).error();         \
  lhs = std::move(tmp).value()

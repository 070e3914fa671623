/*
 * Builds each kind of KovraError through its factories and renders its display text. Only the
 * database factory sets a context; every other kind leaves it empty, and the interrupted error's
 * fixed text is also its whole display text.
 */
#include "error.h"

namespace kovra {

KovraError KovraError::database(std::string engine_message, std::string context) {
  return KovraError(ErrorKind::Database, std::move(context), std::move(engine_message));
}
KovraError KovraError::not_found(std::string what) {
  return KovraError(ErrorKind::NotFound, {}, std::move(what));
}
KovraError KovraError::invalid_input(std::string text) {
  return KovraError(ErrorKind::InvalidInput, {}, std::move(text));
}
KovraError KovraError::serialization(std::string json_message) {
  return KovraError(ErrorKind::Serialization, {}, std::move(json_message));
}
KovraError KovraError::provider(std::string text) {
  return KovraError(ErrorKind::Provider, {}, std::move(text));
}

KovraError KovraError::interrupted() { return KovraError(ErrorKind::Interrupted, {}, "interrupted"); }

// Rvalue-qualified, so the error is moved rather than copied into the result; call it on a
// temporary or a std::move'd error. A later call replaces an earlier cause.
KovraError KovraError::with_cause(std::shared_ptr<const ErrorCause> cause) && {
  cause_ = std::move(cause);
  return std::move(*this);
}

// Example: invalid_input("bad") prefixed with "episode 3: " has text "episode 3: bad" and shows
// "invalid input: episode 3: bad".
KovraError KovraError::prefixed(std::string_view prefix) const {
  if (kind_ == ErrorKind::Interrupted) return *this;  // carries no text of its own
  KovraError error = *this;
  error.text_.insert(0, prefix);
  return error;
}

std::string KovraError::message() const {
  switch (kind_) {
    case ErrorKind::Database:
      // Example: database("locked", "commit") shows "database error in commit: locked"; with no
      // context, "database error: locked".
      return context_.empty() ? "database error: " + text_ : "database error in " + context_ + ": " + text_;
    case ErrorKind::NotFound: return "not found: " + text_;
    case ErrorKind::InvalidInput: return "invalid input: " + text_;
    case ErrorKind::Serialization: return "serialization error: " + text_;
    case ErrorKind::Provider: return "provider error: " + text_;
    case ErrorKind::Interrupted: return text_;
  }
  // Reached only for a value outside the enumerators; it keeps every path returning.
  return text_;
}

}  // namespace kovra

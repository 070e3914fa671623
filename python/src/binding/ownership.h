// Thread affinity and borrow state of an object.
//
// An object that owns a resource which must stay on one thread (a database
// connection opened without SQLite's mutex) records the thread that created
// it. Every call first checks the calling thread; a call from another thread
// raises the module's fatal error, which derives from BaseException so that
// `except Exception` does not swallow it.
//
// A call then takes the object into use for its duration: shared uses may
// nest (a callback into Python may call back into the same object), while an
// exclusive use requires that no other use is active. A conflicting use
// raises RuntimeError saying that the object is already borrowed.
#pragma once

#include <Python.h>

namespace kovra::py {

// Creates the fatal-error exception class (once per process); false with an
// exception set on failure. The module exposes it as `kovra.FatalError`.
bool create_fatal_error_type();
// The fatal-error exception class (borrowed), after `create_fatal_error_type`.
PyObject* fatal_error_type();

class Ownership {
 public:
  Ownership();  // records the calling thread as the owner

  bool on_owner_thread() const;
  // Raises the fatal error naming `class_name` and returns false when called
  // from a thread other than the owner.
  bool check_thread(const char* class_name) const;

 private:
  friend class Use;
  static constexpr long kExclusive = -1;
  unsigned long thread_;
  long uses_ = 0;  // shared uses in flight, or kExclusive
};

enum class Access { Shared, Exclusive };

// One use of an object for the duration of a call: checks the thread, then
// takes the object into shared or exclusive use, releasing it when destroyed.
// Test it before proceeding; when false, a Python exception is set.
//
//   Use use(state.ownership, Access::Shared, "Kovra");
//   if (!use) return nullptr;
class Use {
 public:
  Use(Ownership& ownership, Access access, const char* class_name);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return held_; }

 private:
  Ownership& ownership_;
  Access access_;
  bool held_ = false;
};

}  // namespace kovra::py

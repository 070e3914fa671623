#include "binding/ownership.h"

#include <pythread.h>

namespace kovra::py {

namespace {

PyObject* g_fatal_error = nullptr;  // owned for the life of the process

constexpr const char* kFatalErrorDoc =
    "Raised when a kovra object is used in a way it cannot survive, such as\n"
    "from a thread other than the one that created it. It derives from\n"
    "BaseException so that `except Exception` does not swallow it.";

}  // namespace

bool create_fatal_error_type() {
  if (g_fatal_error != nullptr) return true;
  g_fatal_error = PyErr_NewExceptionWithDoc("kovra.FatalError", kFatalErrorDoc, PyExc_BaseException, nullptr);
  return g_fatal_error != nullptr;
}

PyObject* fatal_error_type() { return g_fatal_error; }

Ownership::Ownership() : thread_(PyThread_get_thread_ident()) {}

bool Ownership::on_owner_thread() const { return PyThread_get_thread_ident() == thread_; }

bool Ownership::check_thread(const char* class_name) const {
  if (on_owner_thread()) return true;
  PyErr_Format(fatal_error_type(),
               "%s is unsendable, but was sent to another thread: a %s object may only be used on the thread "
               "that created it",
               class_name, class_name);
  return false;
}

Use::Use(Ownership& ownership, Access access, const char* class_name) : ownership_(ownership), access_(access) {
  if (!ownership.check_thread(class_name)) return;
  if (access == Access::Shared) {
    if (ownership.uses_ == Ownership::kExclusive) {
      PyErr_Format(PyExc_RuntimeError, "Already borrowed: this %s object is in exclusive use", class_name);
      return;
    }
    ++ownership.uses_;
  } else {
    if (ownership.uses_ != 0) {
      PyErr_Format(PyExc_RuntimeError, "Already borrowed: this %s object is in use by another call", class_name);
      return;
    }
    ownership.uses_ = Ownership::kExclusive;
  }
  held_ = true;
}

Use::~Use() {
  if (!held_) return;
  if (access_ == Access::Shared) {
    --ownership_.uses_;
  } else {
    ownership_.uses_ = 0;
  }
}

}  // namespace kovra::py

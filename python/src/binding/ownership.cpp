#include "binding/ownership.h"

#include <pythread.h>

namespace kovra::py {

namespace {

PyObject* g_fatal_error = nullptr;  // owned for the life of the process

constexpr const char* kFatalErrorDoc =
    "Raised when a kovra object is used in a way it cannot survive, such as\n"
    "from a thread other than the one that created it. It derives from\n"
    "BaseException so that `except Exception` does not swallow it.\n"
    "\n"
    "A store opened with check_same_thread=True (the default) raises it for a\n"
    "call from any thread but its creator's; catch it by name, `except\n"
    "kovra.FatalError:`. Open the store with check_same_thread=False to use it\n"
    "from several threads.";

}  // namespace

bool create_fatal_error_type() {
  if (g_fatal_error != nullptr) return true;
  g_fatal_error = PyErr_NewExceptionWithDoc("kovra.FatalError", kFatalErrorDoc, PyExc_BaseException, nullptr);
  return g_fatal_error != nullptr;
}

PyObject* fatal_error_type() { return g_fatal_error; }

Ownership::Ownership(bool bound_to_thread)
    : thread_(PyThread_get_thread_ident()), call_lock_(bound_to_thread ? nullptr : std::make_unique<CallLock>()) {}

bool Ownership::on_owner_thread() const { return !bound_to_thread() || PyThread_get_thread_ident() == thread_; }

bool Ownership::check_thread(const char* class_name) const {
  if (on_owner_thread()) return true;
  PyErr_Format(fatal_error_type(),
               "%s is unsendable, but was sent to another thread: a %s object may only be used on the thread "
               "that created it",
               class_name, class_name);
  return false;
}

void Ownership::enter_call() {
  CallLock& lock = *call_lock_;
  const unsigned long me = PyThread_get_thread_ident();
  if (lock.holder.load(std::memory_order_acquire) == me) {
    ++lock.depth;
    return;
  }
  if (!lock.mutex.try_lock()) {
    // Wait without the interpreter lock: the holder may need it to finish.
    Py_BEGIN_ALLOW_THREADS
    lock.mutex.lock();
    Py_END_ALLOW_THREADS
  }
  lock.holder.store(me, std::memory_order_release);
  lock.depth = 1;
}

void Ownership::leave_call() {
  CallLock& lock = *call_lock_;
  if (--lock.depth > 0) return;
  lock.holder.store(0, std::memory_order_release);
  lock.mutex.unlock();
}

Use::Use(Ownership& ownership, Access access, const char* class_name) : ownership_(ownership), access_(access) {
  if (!ownership.check_thread(class_name)) return;
  if (!ownership.bound_to_thread()) {
    ownership.enter_call();
    locked_ = true;
  }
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
  if (held_) {
    if (access_ == Access::Shared) {
      --ownership_.uses_;
    } else {
      ownership_.uses_ = 0;
    }
  }
  if (locked_) ownership_.leave_call();
}

}  // namespace kovra::py

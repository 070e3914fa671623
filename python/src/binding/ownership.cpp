#include "binding/ownership.h"

#include <pythread.h>

#include <utility>

namespace kovra::py {

namespace {

PyObject* g_fatal_error = nullptr;  // owned for the life of the process

// The callback count of the unbound object's call this thread holds (null
// when none): where InHostCallback marks the thread's callbacks.
thread_local std::atomic<int>* t_call_callbacks = nullptr;

constexpr const char* kFatalErrorDoc =
    "Raised when a kovra object is used in a way it cannot survive, such as\n"
    "from a thread other than the one that created it. It derives from\n"
    "BaseException so that `except Exception` does not swallow it.\n"
    "\n"
    "A store opened with check_same_thread=True (the default) raises it for a\n"
    "call from any thread but its creator's; catch it by name, `except\n"
    "kovra.FatalError:`. Open the store with check_same_thread=False to use it\n"
    "from several threads, or use kovra_tools.aio.AsyncKovra from asyncio code.";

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
               "that created it. Open it with check_same_thread=False to share it between threads, or use "
               "kovra_tools.aio.AsyncKovra from asyncio code",
               class_name, class_name);
  return false;
}

InHostCallback::InHostCallback() : callbacks_(t_call_callbacks) {
  if (callbacks_ != nullptr) callbacks_->fetch_add(1, std::memory_order_acq_rel);
}

InHostCallback::~InHostCallback() {
  if (callbacks_ != nullptr) callbacks_->fetch_sub(1, std::memory_order_acq_rel);
}

bool Ownership::enter_call(const char* class_name) {
  CallLock& lock = *call_lock_;
  const unsigned long me = PyThread_get_thread_ident();
  if (lock.holder.load(std::memory_order_acquire) == me) {
    ++lock.depth;
    return true;
  }
  if (!lock.mutex.try_lock()) {
    // Wait without the interpreter lock: the holder may need it to finish.
    // Only the time the holder spends in a host callback counts.
    constexpr std::chrono::milliseconds kSlice{50};
    std::chrono::milliseconds in_callback{0};
    bool given_up = false;
    Py_BEGIN_ALLOW_THREADS
    while (!lock.mutex.try_lock_for(kSlice)) {
      in_callback = lock.callbacks.load(std::memory_order_acquire) > 0 ? in_callback + kSlice
                                                                      : std::chrono::milliseconds{0};
      if (in_callback >= kCallbackWaitSeconds) {
        given_up = true;
        break;
      }
    }
    Py_END_ALLOW_THREADS
    if (given_up) {
      PyErr_Format(PyExc_RuntimeError,
                   "Already borrowed: this %s object is held by a call on another thread whose provider or "
                   "embedder has been running for %lld s; a callback must call the store itself, not wait for "
                   "another thread that calls it",
                   class_name, static_cast<long long>(kCallbackWaitSeconds.count()));
      return false;
    }
  }
  lock.holder.store(me, std::memory_order_release);
  lock.depth = 1;
  return true;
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
    if (!ownership.enter_call(class_name)) return;
    locked_ = true;
    outer_callbacks_ = std::exchange(t_call_callbacks, &ownership.call_lock_->callbacks);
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
  if (locked_) {
    t_call_callbacks = outer_callbacks_;
    ownership_.leave_call();
  }
}

}  // namespace kovra::py

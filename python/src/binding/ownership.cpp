#include "binding/ownership.h"

#include <pythread.h>

#include <thread>
#include <utility>

namespace kovra::py {

namespace {

PyObject* g_fatal_error = nullptr;  // owned for the life of the process

// The unbound object whose call this thread holds (null when none): the
// object InHostCallback sets down or marks.
thread_local Ownership* t_held_call = nullptr;
// The innermost callback of this thread that has set its object's lock down.
thread_local InHostCallback* t_set_down = nullptr;

// How often a thread waiting for the calls set down by others rechecks.
constexpr std::chrono::milliseconds kSetDownPoll{2};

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

InHostCallback::InHostCallback() : ownership_(t_held_call) {
  if (ownership_ == nullptr) return;
  Ownership::CallLock& lock = *ownership_->call_lock_;
  if (ownership_->uses_ <= 0) {
    // Exclusive use (a transaction may be open): the lock stays held.
    callbacks_ = &lock.callbacks;
    callbacks_->fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  depth_ = lock.depth;
  lock.depth = 0;
  lock.holder.store(0, std::memory_order_release);
  lock.mutex.unlock();
  outer_parked_ = std::exchange(t_set_down, this);
  t_held_call = nullptr;
}

InHostCallback::~InHostCallback() {
  if (ownership_ == nullptr) return;
  Ownership::CallLock& lock = *ownership_->call_lock_;
  if (callbacks_ != nullptr) {
    callbacks_->fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  if (!lock.mutex.try_lock()) {
    // The holder may need the interpreter lock to finish; whatever it runs
    // ends or sets the lock down in turn.
    Py_BEGIN_ALLOW_THREADS
    lock.mutex.lock();
    Py_END_ALLOW_THREADS
  }
  lock.holder.store(PyThread_get_thread_ident(), std::memory_order_release);
  lock.depth = depth_;
  t_set_down = outer_parked_;
  t_held_call = ownership_;
}

bool Ownership::set_down_by_this_thread() const {
  for (const InHostCallback* c = t_set_down; c != nullptr; c = c->outer_parked_) {
    if (c->ownership_ == this) return true;
  }
  return false;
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
    // An exclusive use waits for the calls other threads have set down in
    // their callbacks; its own thread's are refused below.
    while (access == Access::Exclusive && ownership.uses_ > 0 && ownership.call_lock_->depth == 1 &&
           !ownership.set_down_by_this_thread()) {
      ownership.leave_call();
      bool interrupted = false;
      Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_for(kSetDownPoll);
      Py_END_ALLOW_THREADS
      interrupted = PyErr_CheckSignals() != 0;
      if (interrupted || !ownership.enter_call(class_name)) return;
    }
    locked_ = true;
    outer_call_ = std::exchange(t_held_call, &ownership);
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
    t_held_call = outer_call_;
    ownership_.leave_call();
  }
}

}  // namespace kovra::py

// Thread affinity and borrow state of an object.
//
// An object that owns a resource which must stay on one thread (a database
// connection opened without SQLite's mutex) records the thread that created
// it. Every call first checks the calling thread; a call from another thread
// raises the module's fatal error, which derives from BaseException so that
// `except Exception` does not swallow it.
//
// An object created unbound (`check_same_thread=False`) may be called from
// any thread instead: calls are serialised by a lock of the object, which the
// thread holding it may take again (a callback into Python calling the same
// object). A thread waiting for it has released the interpreter lock, so the
// holder's callbacks can run meanwhile.
//
// A model call holds no lock: while the holder runs a provider or embedder
// callback (InHostCallback) of a call in shared use, the lock is set down and
// other threads' calls proceed; the holder takes it back when the callback
// returns. The core makes these calls with no transaction open and checks
// again afterwards what it read before them (a consolidation batch), so a
// call made meanwhile cannot be lost or corrupt it. A call needing exclusive
// use (close, replacing the provider) waits until the calls set down this way
// are over; from inside one of them, on its own thread, it is refused.
//
// A callback made while the lock cannot be set down (exclusive use: an export
// writer inside its transaction) keeps it. A callback there that hands a call
// of the object to another thread and waits for it would wait for ever: a
// thread that has waited `kCallbackWaitSeconds` while the holder runs such a
// callback gives up with RuntimeError saying so.
//
// A call then takes the object into use for its duration: shared uses may
// nest (a callback into Python may call back into the same object), while an
// exclusive use requires that no other use is active. A conflicting use
// raises RuntimeError saying that the object is already borrowed.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace kovra::py {

// Creates the fatal-error exception class (once per process); false with an
// exception set on failure. The module exposes it as `kovra.FatalError`.
bool create_fatal_error_type();
// The fatal-error exception class (borrowed), after `create_fatal_error_type`.
PyObject* fatal_error_type();

// How long a call of an unbound object waits for its lock while the holder
// is inside a host callback before it is refused.
inline constexpr std::chrono::seconds kCallbackWaitSeconds{5};

class Ownership;

// Marks, for its lifetime, the running thread as inside a host callback (a
// provider method, an embedder) of the call it holds, if any. When that call
// is an unbound object's call in shared use, the object's lock is set down
// for the callback's length (see above) and taken back, waiting without the
// interpreter lock, when the callback returns. Requires the interpreter lock.
class InHostCallback {
 public:
  InHostCallback();
  ~InHostCallback();
  InHostCallback(const InHostCallback&) = delete;
  InHostCallback& operator=(const InHostCallback&) = delete;

 private:
  friend class Ownership;
  Ownership* ownership_;                     // the object whose call the thread holds, or null
  std::atomic<int>* callbacks_ = nullptr;    // counted when the lock is kept
  long depth_ = 0;                           // the holder's depth, when the lock was set down
  InHostCallback* outer_parked_ = nullptr;  // the thread's previous set-down callback
};

class Ownership {
 public:
  // Records the calling thread as the owner; `bound_to_thread` false lets any
  // thread call, one at a time.
  explicit Ownership(bool bound_to_thread = true);

  bool bound_to_thread() const { return call_lock_ == nullptr; }
  // True on the creating thread, and on every thread when unbound.
  bool on_owner_thread() const;
  // Raises the fatal error naming `class_name` and returns false when called
  // from a thread other than the owner.
  bool check_thread(const char* class_name) const;

 private:
  friend class Use;
  friend class InHostCallback;
  static constexpr long kExclusive = -1;

  // Serialises the calls of an unbound object; re-entered by its holder.
  struct CallLock {
    std::timed_mutex mutex;
    std::atomic<unsigned long> holder{0};  // thread ident, 0 when free
    long depth = 0;                        // touched only by the holder
    std::atomic<int> callbacks{0};         // host callbacks the holder is running
  };
  // Takes the lock (waiting without the interpreter lock); false with
  // RuntimeError set when the wait was given up (see above). Releases it.
  bool enter_call(const char* class_name);
  void leave_call();
  // Whether a callback of the running thread, inside a call of this object,
  // has set its lock down: that call's uses are then the thread's own.
  bool set_down_by_this_thread() const;

  unsigned long thread_;
  long uses_ = 0;  // shared uses in flight, or kExclusive
  std::unique_ptr<CallLock> call_lock_;  // null when bound to the thread
};

enum class Access { Shared, Exclusive };

// One use of an object for the duration of a call: checks the thread (or,
// for an unbound object, takes its call lock), then takes the object into
// shared or exclusive use, releasing both when destroyed. Test it before
// proceeding; when false, a Python exception is set.
//
//   Use use(state.ownership, Access::Shared, "Kovra");
//   if (!use) return nullptr;
class Use {
 public:
  // While it lives, the object is in exclusive use for any call made
  // meanwhile: host code run inside a transaction (an export writer, an
  // import source) gets "already borrowed" for a call of the object, which
  // could not start a transaction of its own there.
  class Sealed {
   public:
    explicit Sealed(Ownership& ownership) : ownership_(ownership), uses_(ownership.uses_) {
      ownership.uses_ = Ownership::kExclusive;
    }
    ~Sealed() { ownership_.uses_ = uses_; }
    Sealed(const Sealed&) = delete;
    Sealed& operator=(const Sealed&) = delete;

   private:
    Ownership& ownership_;
    long uses_;
  };

  Use(Ownership& ownership, Access access, const char* class_name);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return held_; }

 private:
  Ownership& ownership_;
  Access access_;
  bool locked_ = false;
  bool held_ = false;
  Ownership* outer_call_ = nullptr;  // the thread's previous call, restored at the end
};

}  // namespace kovra::py

// Letting other Python threads run while the core works.
//
//   Result<EpisodeId> id = without_gil([&] { return s.store.episodes().store(episode); });
//
// The body runs with the interpreter lock released: it must not touch any
// Python object, and must not raise a C++ exception past a Python frame (it
// returns a Result instead). Code the body calls back into Python (the
// provider bridge, an embedder, an interrupt check) takes the lock back with
// PyGILState_Ensure / PyGILState_Release for the length of the callback.
#pragma once

#include <Python.h>

namespace kovra::py {

// Releases the interpreter lock, which the calling thread holds, for its
// lifetime; takes it back when destroyed.
class GilReleased {
 public:
  GilReleased() : thread_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(thread_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* thread_;
};

// Holds the interpreter lock for its lifetime, taking it if the calling
// thread does not hold it already: for code the core calls back while the
// lock may be released (see above).
class GilHeld {
 public:
  GilHeld() : state_(PyGILState_Ensure()) {}
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// The result of `body()`, run with the interpreter lock released.
template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
  GilReleased released;
  return body();
}

}  // namespace kovra::py

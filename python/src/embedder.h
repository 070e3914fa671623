// The embedder backed by a Python callable supplied by the host:
//
//   embed(texts: list[str]) -> one vector per text
//
// The result may be any sequence of vectors or a two-dimensional float32 (or
// float64) array; each vector any sequence of numbers or a one-dimensional
// float buffer (a numpy array, array('f')), which is copied in one piece.
//
// The core calls it (episodes stored, queries made and nodes proposed
// without a vector, content corrected by update_node) and checks what it
// returns: the number of vectors and each vector against the store's
// embedding space. This adapter only converts. Its failures carry the Python
// exception as their cause (PythonCause), so that the store method raises
// it again:
//   - the callable raised an Exception: provider error "embedder failed:
//     <type>: <message>", the exception its __cause__;
//   - it raised a BaseException that is not an Exception (KeyboardInterrupt,
//     SystemExit): an interrupt, which rolls the call back and goes on as
//     that exception;
//   - its result is not a sequence of vectors of numbers: provider error
//     "embedder failed: TypeError: ...", raised as the TypeError itself.
//
// Every call takes the interpreter lock itself (PyGILState_Ensure), so it is
// safe whether or not the calling thread holds it.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "binding/ref.h"
// The core's EmbeddingProvider, reached through kovra.h (this directory's
// provider.h shadows the core header of that name).
#include "kovra.h"

namespace kovra::py {

class PyEmbedder final : public EmbeddingProvider {
 public:
  // Holds a strong reference to `callable`. Requires the interpreter lock.
  PyEmbedder(PyObject* callable, std::string name);
  // Releases the references, taking the interpreter lock if needed.
  ~PyEmbedder() override;
  PyEmbedder(const PyEmbedder&) = delete;
  PyEmbedder& operator=(const PyEmbedder&) = delete;

  PyObject* callable() const { return callable_.get(); }

  Result<Embedding> embed(std::string_view text) override;
  Result<std::vector<Embedding>> embed_batch(const std::vector<std::string>& texts) override;
  std::string model_name() const override { return name_; }

 private:
  PyRef callable_;
  std::string name_;
};

}  // namespace kovra::py

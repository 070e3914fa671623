// The embedder backed by a Python callable supplied by the host:
//
//   embed(texts: list[str]) -> one vector per text
//
// The result may be any sequence of vectors or a two-dimensional float32 (or
// float64) array; each vector any sequence of numbers or a one-dimensional
// float buffer (a numpy array, array('f')), which is copied in one piece.
//
// The store class calls it itself (`embed_texts`) when an episode is stored
// or a query made without a vector, so that a failure is the caller's
// exception. The core calls it through `embed`/`embed_batch` for the nodes a
// consolidation provider proposes without an embedding: there a failure is a
// provider KovraError, and the Python exception is kept for the store class
// to attach as the cause of the error it raises (`take_failure`).
//
// Every call takes the interpreter lock itself (PyGILState_Ensure), so it is
// safe whether or not the calling thread holds it.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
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

  enum class Outcome { Done, Raised, BadResult };
  // One vector per text, as the callable returned them (not yet checked for
  // length or values): Done. Otherwise a Python exception is set: Raised, the
  // callable's own; BadResult, TypeError or ValueError for a result that is
  // not one vector per text.
  Outcome embed_texts(const std::vector<std::string>& texts, std::vector<Embedding>& out);

  Result<Embedding> embed(std::string_view text) override;
  Result<std::vector<Embedding>> embed_batch(const std::vector<std::string>& texts) override;
  std::string model_name() const override { return name_; }

  // The exception of the latest failed `embed`/`embed_batch`, handed over
  // (empty when there is none). Requires the interpreter lock.
  PyRef take_failure() { return std::exchange(failure_, PyRef()); }

 private:
  PyRef callable_;
  std::string name_;
  PyRef failure_;
};

// Replaces the pending exception (raised by `embed_texts`) by
// kovra.ProviderError (a RuntimeError) "embedder failed: <type>: <message>"
// whose cause is the original.
void raise_embedder_failure();

// After a store call: when it failed (`failed`, an exception set) and the
// store's embedder kept an exception from a core-side call, that exception
// becomes the cause of the one raised. A kept exception is dropped either way.
void attach_embedder_failure(kovra::Kovra& store, bool failed);

}  // namespace kovra::py

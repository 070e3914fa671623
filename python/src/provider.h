// The consolidation provider backed by a Python object supplied by the host.
//
// The object is duck-typed: it needs the methods `extract_knowledge`,
// `extract_impressions` and `detect_contradiction`, looked up afresh on every
// call, and nothing is checked when it is installed (None is accepted; a
// missing method shows when it is first called).
//
//   extract_knowledge(episodes)   a list of PyEpisode -> a sequence of node-like objects
//   extract_impressions(inter)    a PyInteraction     -> a sequence of impression-like objects
//   detect_contradiction(a, b)    two PySemanticNode  -> a bool
//
// Items of the result lists are read by attribute, so plain objects, named
// tuples, data classes and objects with properties all serve (a dict does
// not). Node-like items: `content` (str, required), `node_type` (a type word;
// anything else means "fact"), `confidence` (a number; default 1.0),
// `source_episodes` (a sequence of ints; anything else means none),
// `embedding` (a sequence of numbers or None; anything else means none).
// Impression-like items: `domain` (str; default "general"), `observation`
// (str, required), `valence` (a number; default 0.0). Values are neither
// bounded nor normalised, but a NaN or infinite `confidence`, `valence` or
// embedding element is a provider error naming the attribute: such a value
// cannot be stored, and taking a default would hide a broken model answer.
//
// Every failure is a provider KovraError and no partial result is returned:
// an exception raised by the host's code or by reading a required attribute
// becomes "<type name>: <str(exception)>" ("<exception str() failed>" when
// str() itself raises); a result of the wrong type gives a message naming
// that type and the expected one. No Python exception is left set: the
// error carries the host's exception (binding/errors.h, PythonCause), so that
// the store method makes it the cause of the error it raises, or, for a
// KeyboardInterrupt or SystemExit, raises it again as itself.
//
// Each call takes the interpreter lock if the calling thread does not hold it
// and keeps it for the whole call.
#pragma once

#include <Python.h>

#include <vector>

#include "binding/ref.h"
// The core's ConsolidationProvider. (kovra.h brings the core's provider.h,
// which this file's name shadows inside this directory.)
#include "kovra.h"

namespace kovra::py {

class PyConsolidationProvider final : public ConsolidationProvider {
 public:
  // Holds a strong reference to `host`, any object. Requires the interpreter lock.
  explicit PyConsolidationProvider(PyObject* host);
  // Releases the reference, taking the interpreter lock if needed.
  ~PyConsolidationProvider() override;
  PyConsolidationProvider(const PyConsolidationProvider&) = delete;
  PyConsolidationProvider& operator=(const PyConsolidationProvider&) = delete;

  // The host object (borrowed).
  PyObject* host() const { return host_.get(); }

  Result<std::vector<NewSemanticNode>> extract_knowledge(const std::vector<Episode>& episodes) override;
  Result<std::vector<NewImpression>> extract_impressions(const Interaction& interaction) override;
  Result<bool> detect_contradiction(const SemanticNode& a, const SemanticNode& b) override;

 private:
  template <class Body>
  auto bridged(Body&& body) -> decltype(body());

  PyRef host_;
};

}  // namespace kovra::py

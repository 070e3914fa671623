// The store class: installing the consolidation provider.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "provider.h"
#include "store_class.h"

namespace kovra::py {

namespace {

constexpr Signature<2> kSetProvider{"set_consolidation_provider", {"provider", "resolve_contradictions"}, 1, 1,
                                    true};

// Exclusive use: the provider may be in the middle of a call (this method
// run from one of its callbacks), and replacing it there would destroy it
// under its own feet; the borrow refuses that and leaves it in place.
PyObject* set_consolidation_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::unique_ptr<ConsolidationProvider> previous;
  PyObject* result = with_store(self, Access::Exclusive, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 2> a;
    if (!parse_args(kSetProvider, args, nargs, kwnames, a)) return nullptr;
    bool resolve = false;
    if (a[1] != nullptr && !convert(a[1], "resolve_contradictions", resolve)) return nullptr;
    std::unique_ptr<ConsolidationProvider> bridge = std::make_unique<PyConsolidationProvider>(a[0]);
    previous = std::exchange(s.provider, std::move(bridge));
    s.resolve_contradictions = resolve;
    Py_RETURN_NONE;
  });
  // Released only once the store is out of exclusive use, so that code the
  // release runs (the old object's __del__) may use the store.
  previous.reset();
  return result;
}

}  // namespace

std::vector<PyMethodDef> store_provider_methods() {
  return {
      fastcall_method<set_consolidation_provider>(
          "set_consolidation_provider",
          "set_consolidation_provider($self, provider, *, resolve_contradictions=False)\n--\n\n"
          "Replace the consolidation provider.  Pass a Python object that\n"
          "implements the provider protocol (duck-typed: needs `extract_knowledge`,\n"
          "`extract_impressions`, and `detect_contradiction` methods).\n\n"
          "The protocol: extract_knowledge(episodes: list[PyEpisode]) returns a\n"
          "sequence of node-like objects (attributes content, node_type, confidence,\n"
          "source_episodes, embedding); extract_impressions(interaction) a sequence of\n"
          "impression-like objects (observation, domain, valence);\n"
          "detect_contradiction(a, b) a bool. Nothing is checked here. Returns None.\n\n"
          "With resolve_contradictions=True, consolidation (and add_knowledge) asks\n"
          "detect_contradiction(existing, new) about each new node and the few current\n"
          "nodes most like it (by embedding and by words, at most five, plus the other\n"
          "new nodes of the batch); of a contradicting pair, the node whose source\n"
          "episodes are older is superseded by the other. A node not yet stored is\n"
          "passed with id 0. A provider that raises or answers anything but a bool\n"
          "fails the consolidation (ProviderError) and nothing is written.\n"
          "Raises RuntimeError (already borrowed) when called while another call of\n"
          "this store is running, such as from a provider callback."),
  };
}

}  // namespace kovra::py

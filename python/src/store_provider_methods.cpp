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

constexpr Signature<1> kSetProvider{"set_consolidation_provider", {"provider"}, 1};

// Exclusive use: the provider may be in the middle of a call (this method
// run from one of its callbacks), and replacing it there would destroy it
// under its own feet; the borrow refuses that and leaves it in place.
PyObject* set_consolidation_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::unique_ptr<ConsolidationProvider> previous;
  PyObject* result = with_store(self, Access::Exclusive, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kSetProvider, args, nargs, kwnames, a)) return nullptr;
    std::unique_ptr<ConsolidationProvider> bridge = std::make_unique<PyConsolidationProvider>(a[0]);
    previous = std::exchange(s.provider, std::move(bridge));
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
          "set_consolidation_provider($self, provider)\n--\n\n"
          "Replace the consolidation provider.  Pass a Python object that\n"
          "implements the provider protocol (duck-typed: needs `extract_knowledge`,\n"
          "`extract_impressions`, and `detect_contradiction` methods).\n\n"
          "The protocol: extract_knowledge(episodes: list[PyEpisode]) returns a\n"
          "sequence of node-like objects (attributes content, node_type, confidence,\n"
          "source_episodes, embedding); extract_impressions(interaction) a sequence of\n"
          "impression-like objects (observation, domain, valence);\n"
          "detect_contradiction(a, b) a bool. Nothing is checked here. Returns None.\n"
          "Raises RuntimeError (already borrowed) when called while another call of\n"
          "this store is running, such as from a provider callback."),
  };
}

}  // namespace kovra::py

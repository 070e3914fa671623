// The store class: installing the embedder.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "embedder.h"
#include "store_class.h"

namespace kovra::py {

namespace {

constexpr Signature<2> kSetEmbedder{"set_embedder", {"embed", "name"}, 1, 1};

// Exclusive use, as for the provider: the embedder may be running (this
// method called from inside it) and must not be destroyed under its feet.
PyObject* set_embedder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::unique_ptr<EmbeddingProvider> previous;
  PyObject* result = with_store(self, Access::Exclusive, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 2> a;
    if (!parse_args(kSetEmbedder, args, nargs, kwnames, a)) return nullptr;
    std::optional<std::string> name;
    if (!convert(a[1], "name", name)) return nullptr;
    std::unique_ptr<EmbeddingProvider> embedder;
    if (a[0] != Py_None) {
      if (!PyCallable_Check(a[0])) {
        raise_wrong_type(a[0], "embed", "callable or None");
        return nullptr;
      }
      embedder = std::make_unique<PyEmbedder>(a[0], name.value_or(""));
    }
    previous = s.store.take_embedder();
    s.store.set_embedder(std::move(embedder));
    Py_RETURN_NONE;
  });
  // Released once the store is out of exclusive use (its __del__ may use it).
  previous.reset();
  return result;
}

}  // namespace

std::vector<PyMethodDef> store_embedder_methods() {
  return {
      fastcall_method<set_embedder>(
          "set_embedder",
          "set_embedder($self, embed, *, name=None)\n--\n\n"
          "Install the embedder: a callable taking a list of texts and returning\n"
          "one vector per text (sequences of numbers or float32 arrays).  It embeds\n"
          "episodes stored and queries made without an `embedding`, the\n"
          "knowledge a consolidation provider returns without one, and the new\n"
          "content `update_node` is given without one.  `name` is\n"
          "recorded as the model of the embeddings it makes.  `None` removes it.\n"
          "Every vector must have the dimension of those already stored."),
  };
}

}  // namespace kovra::py

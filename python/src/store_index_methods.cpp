// The store class's choice of vector index: the exact scan or the
// approximate graph.
#include <array>
#include <cstdint>
#include <string>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/gil.h"
#include "store_class.h"

namespace kovra::py {

namespace {

// The largest links per node: the graph counts a node's lowest-layer links
// (twice this) in 16 bits.
constexpr uint64_t kMaxLinks = 4096;
constexpr uint64_t kMaxBreadth = 1u << 20;

// `value` (already converted) within [low, high]; ValueError naming `name` otherwise.
bool in_range(uint64_t value, const char* name, uint64_t low, uint64_t high) {
  if (value >= low && value <= high) return true;
  PyErr_Format(invalid_input_error_class(), "%s must be between %llu and %llu, not %llu", name,
               static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
               static_cast<unsigned long long>(value));
  return false;
}

constexpr Signature<5> kSetVectorIndex{"set_vector_index", {"kind", "m", "ef_construction", "ef", "exact_below"}, 1, 1};

PyObject* set_vector_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 5> a;
    if (!parse_args(kSetVectorIndex, args, nargs, kwnames, a)) return nullptr;
    std::string kind;
    if (!convert(a[0], "kind", kind)) return nullptr;
    VectorIndexChoice choice;
    if (kind == "hnsw") {
      choice.approximate = true;
    } else if (kind != "exact") {
      PyErr_Format(invalid_input_error_class(), "unknown vector index kind: '%s' (expected 'exact' or 'hnsw')",
                   kind.c_str());
      return nullptr;
    }
    uint64_t m = choice.params.m;
    uint64_t ef_construction = choice.params.ef_construction;
    uint64_t ef = choice.params.ef;
    uint64_t exact_below = choice.exact_below;
    if (a[1] != nullptr && (!convert(a[1], "m", m) || !in_range(m, "m", 2, kMaxLinks))) return nullptr;
    if (a[2] != nullptr && (!convert(a[2], "ef_construction", ef_construction) ||
                            !in_range(ef_construction, "ef_construction", 1, kMaxBreadth))) {
      return nullptr;
    }
    if (a[3] != nullptr && (!convert(a[3], "ef", ef) || !in_range(ef, "ef", 1, kMaxBreadth))) return nullptr;
    if (a[4] != nullptr && (!convert(a[4], "exact_below", exact_below) ||
                            !in_range(exact_below, "exact_below", 0, uint64_t{1} << 40))) {
      return nullptr;
    }
    choice.params = {static_cast<size_t>(m), static_cast<size_t>(ef_construction), static_cast<size_t>(ef)};
    choice.exact_below = static_cast<size_t>(exact_below);
    return finish(without_gil([&] { return s.store.set_vector_index(choice); }));
  });
}

// {"kind": "exact"} or {"kind": "hnsw", "m": ..., "ef_construction": ...,
// "ef": ..., "exact_below": ...}.
PyObject* choice_to_python(const VectorIndexChoice& choice) {
  if (!choice.approximate) return Py_BuildValue("{s:s}", "kind", "exact");
  return Py_BuildValue("{s:s,s:K,s:K,s:K,s:K}", "kind", "hnsw", "m", static_cast<unsigned long long>(choice.params.m),
                       "ef_construction", static_cast<unsigned long long>(choice.params.ef_construction), "ef",
                       static_cast<unsigned long long>(choice.params.ef), "exact_below",
                       static_cast<unsigned long long>(choice.exact_below));
}

PyObject* vector_index(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    return finish(without_gil([&] { return s.store.vector_index_choice(); }), choice_to_python);
  });
}

}  // namespace

std::vector<PyMethodDef> store_index_methods() {
  return {
      fastcall_method<set_vector_index>(
          "set_vector_index",
          "set_vector_index($self, kind, *, m=16, ef_construction=200, ef=64, exact_below=20000)\n--\n\n"
          "Choose the index of the vector channel, for every process that opens the\n"
          "file: \"exact\" (the default), a scan of every stored vector, or \"hnsw\",\n"
          "an approximate graph kept inside the store file (encrypted with it) and in\n"
          "step with every writer's changes. The graph's candidates are ranked by\n"
          "their cosine similarity, computed again in double precision from the\n"
          "graph's copy of each vector: the similarities are the exact scan's (within\n"
          "a rounding) and only the set of results is approximate; stores holding\n"
          "fewer than `exact_below` vectors keep the exact scan.\n"
          "`m`: links per node (2 to 4096); `ef_construction`: candidates kept while\n"
          "linking a node; `ef`: candidates kept while searching (larger finds more\n"
          "of the true nearest, slower). Choosing \"hnsw\" builds the graph from every\n"
          "stored vector and stores it, in one transaction that holds the write lock\n"
          "meanwhile (minutes at a million vectors); changing only `ef` or\n"
          "`exact_below` rebuilds nothing. \"exact\" drops the graph.\n"
          "Raises InvalidInputError (a ValueError) for another kind or a value out of\n"
          "range, DatabaseError when the store is read-only or the database fails\n"
          "(nothing changes then)."),
      noargs_method<vector_index>("vector_index",
                                  "vector_index($self)\n--\n\n"
                                  "The store's choice of vector index, as a dict: {\"kind\": \"exact\"}, or\n"
                                  "{\"kind\": \"hnsw\"} with its \"m\", \"ef_construction\", \"ef\" and\n"
                                  "\"exact_below\". Raises DatabaseError when the database fails."),
  };
}

}  // namespace kovra::py

// The store class's choice of vector index: the exact scan or the
// approximate graph.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "store_class.h"

namespace kovra::py {

namespace {

// kind is the one positional argument and m, ef_construction, ef and exact_below are keyword-only,
// as the docstring shows; the order of these names is also the order of the slots in `a` that the
// loop below relies on.
constexpr Signature<5> kSetVectorIndex{"set_vector_index", {"kind", "m", "ef_construction", "ef", "exact_below"}, 1, 1};

// Builds a VectorIndexRequest from the arguments and hands it to the core, which checks every
// range and applies the choice; returns None or raises the core's error.
PyObject* set_vector_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 5> a;
    if (!parse_args(kSetVectorIndex, args, nargs, kwnames, a)) return nullptr;
    std::string kind;
    if (!convert(a[0], "kind", kind)) return nullptr;
    VectorIndexRequest request;
    // The match is exact and case-sensitive: "hnsw" sets approximate, "exact" leaves the request
    // at its defaults, and anything else (such as "HNSW") raises before the core is reached.
    if (kind == "hnsw") {
      request.approximate = true;
    } else if (kind != "exact") {
      PyErr_Format(invalid_input_error_class(), "unknown vector index kind: '%s' (expected 'exact' or 'hnsw')",
                   kind.c_str());
      return nullptr;
    }
    // Only the types here: the core checks the ranges, of these and of the
    // settings the store holds, by one rule.
    const std::array<std::pair<const char*, std::optional<int64_t>*>, 4> settings{{
        {"m", &request.m}, {"ef_construction", &request.ef_construction}, {"ef", &request.ef},
        {"exact_below", &request.exact_below}}};
    // a[i + 1] pairs with settings[i] because both follow the signature's order after kind: a[1]
    // is m and a[3] is ef. Reordering either list alone would store a value in the wrong setting.
    for (size_t i = 0; i < settings.size(); ++i) {
      if (a[i + 1] == nullptr) continue;  // left out: the store's value stays
      int64_t value = 0;
      // Only the type is checked here, with the setting's name in any error; an out-of-range value
      // such as m=1 still reaches the core, which refuses it.
      if (!convert_count(a[i + 1], settings[i].first, value)) return nullptr;
      *settings[i].second = value;
    }
    // Runs without the interpreter lock because choosing "hnsw" builds the whole graph in one
    // transaction, which can take minutes while other Python threads keep running.
    return finish(without_gil([&] { return s.store.set_vector_index(request); }));
  });
}

// {"kind": "exact"} or {"kind": "hnsw", "m": ..., "ef_construction": ...,
// "ef": ..., "exact_below": ...}.
PyObject* choice_to_python(const VectorIndexChoice& choice) {
  // For the exact scan only the kind is reported; the graph parameters are left out.
  if (!choice.approximate) return Py_BuildValue("{s:s}", "kind", "exact");
  // The K format takes unsigned long long, so each parameter is cast to that type first.
  PyObject* dict =
      Py_BuildValue("{s:s,s:K,s:K,s:K,s:K}", "kind", "hnsw", "m", static_cast<unsigned long long>(choice.params.m),
                    "ef_construction", static_cast<unsigned long long>(choice.params.ef_construction), "ef",
                    static_cast<unsigned long long>(choice.params.ef), "exact_below",
                    static_cast<unsigned long long>(choice.exact_below));
  // The "repaired" key is added only when the core reported a reason, that is, when damaged
  // settings were replaced by defaults.
  if (dict == nullptr || choice.repaired.empty()) return dict;
  PyRef reason = PyRef::steal(to_python(choice.repaired));
  // If the reason cannot be converted or inserted, the partly built dict is released and the
  // pending exception is returned, so no dict without "repaired" is handed back.
  if (!reason || PyDict_SetItemString(dict, "repaired", reason.get()) != 0) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// Reads the choice under shared use without the interpreter lock; finish turns a success into a
// dict through choice_to_python, and a failure into the matching exception.
PyObject* vector_index(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    return finish(without_gil([&] { return s.store.vector_index_choice(); }), choice_to_python);
  });
}

}  // namespace

// store_method_table in store_class.cpp joins this group into the class's single method table.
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
          "of the true nearest, slower). A setting left out keeps the store's value\n"
          "(the default shown when it holds none). Choosing \"hnsw\" builds the\n"
          "graph from every stored vector and stores it, in one transaction that\n"
          "holds the write lock meanwhile (minutes at a million vectors); changing\n"
          "only `ef` or `exact_below` rebuilds nothing. \"exact\" drops the graph.\n"
          "Raises InvalidInputError (a ValueError) for another kind or a value out of\n"
          "range, DatabaseError when the store is read-only or the database fails\n"
          "(nothing changes then)."),
      noargs_method<vector_index>("vector_index",
                                  "vector_index($self)\n--\n\n"
                                  "The store's choice of vector index, as a dict: {\"kind\": \"exact\"}, or\n"
                                  "{\"kind\": \"hnsw\"} with its \"m\", \"ef_construction\", \"ef\" and\n"
                                  "\"exact_below\", and \"repaired\" (why) when the file's settings were\n"
                                  "damaged and the defaults stand in for them. Raises DatabaseError\n"
                                  "when the database fails."),
  };
}

}  // namespace kovra::py

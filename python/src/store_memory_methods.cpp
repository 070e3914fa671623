// Store class methods that store and read memories: episodes, queries,
// knowledge listings and the graph.
#include <array>
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "store_class.h"
#include "types.h"

namespace kovra::py {

namespace {

// These methods convert; the core embeds a memory given without a vector,
// checks every vector once against the store's embedding space, and fails
// with an error that carries the embedder's exception (binding/errors.h).

constexpr Signature<1> kStoreEpisode{"store_episode", {"episode"}, 1};

// The episode is converted while the GIL is held, and only the core call runs with it released.
// with_store gives the store state under shared access. finish turns the core's Result into the
// new id's Python object, or into a raised exception.
PyObject* store_episode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    // parse_args puts the one argument into a[0]. A failure leaves its Python exception pending,
    // so returning nullptr is enough to raise it.
    if (!parse_args(kStoreEpisode, args, nargs, kwnames, a)) return nullptr;
    NewEpisode episode;
    if (!new_episode_from_python(a[0], "episode", episode)) return nullptr;
    // The lambda touches only the converted C++ episode, never a Python object, which is what lets
    // it run without the GIL.
    return finish(without_gil([&] { return s.store.episodes().store(episode); }),
                  [](EpisodeId id) { return to_python(id); });
  });
}

constexpr Signature<1> kStoreEpisodes{"store_episodes", {"episodes"}, 1};

// Every item is converted before the store is touched. A bad item at any position therefore fails
// the call with nothing written, and the core gets the whole batch in one store_all call.
PyObject* store_episodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kStoreEpisodes, args, nargs, kwnames, a)) return nullptr;
    // PySequence_Fast returns a new reference to a list or tuple as it is, or to a list built from
    // any other iterable, so steal takes ownership. The message is the TypeError raised when the
    // argument is not iterable.
    PyRef items = PyRef::steal(
        PySequence_Fast(a[0], "store_episodes() argument 'episodes' must be a sequence of NewEpisode objects"));
    if (!items) return nullptr;
    // The size is read once from the fast sequence. An empty sequence gives an empty vector, which
    // still goes to store_all.
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // The vector is sized up front so each item can be converted straight into its slot by index.
    std::vector<NewEpisode> episodes(static_cast<size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
      // For k = 2 the name is "episodes[2]". It serves as the argument name, and with ": "
      // appended as the message prefix, so errors read "episodes[2]: ...".
      const std::string name = "episodes[" + std::to_string(k) + "]";
      if (!new_episode_from_python(PySequence_Fast_GET_ITEM(items.get(), k), name.c_str(),
                                   episodes[static_cast<size_t>(k)], name + ": ")) {
        // The first bad item ends the loop, and the episodes already converted are dropped with
        // the vector.
        return nullptr;
      }
    }
    // store_all returns one id per episode, in the order of the input list.
    return finish(without_gil([&] { return s.store.episodes().store_all(episodes); }),
                  [](const std::vector<EpisodeId>& ids) { return to_python(ids); });
  });
}

constexpr Signature<1> kQuery{"query", {"q"}, 1};

PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kQuery, args, nargs, kwnames, a)) return nullptr;
    Query q;
    if (!query_from_python(a[0], "q", q)) return nullptr;
    // The returned memories are converted by the generic to_python overload for their type.
    return finish(without_gil([&] { return s.store.knowledge().query(q); }),
                  [](const auto& memories) { return to_python(memories); });
  });
}

constexpr Signature<1> kQueryMany{"query_many", {"queries"}, 1};

// Converts all queries first so a bad one raises before any query runs and strengthens anything.
// The whole vector is then answered by one query_many call.
PyObject* query_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kQueryMany, args, nargs, kwnames, a)) return nullptr;
    // Same conversion as store_episodes. A non-iterable argument raises TypeError with this
    // message.
    PyRef items = PyRef::steal(
        PySequence_Fast(a[0], "query_many() argument 'queries' must be a sequence of PyQuery objects"));
    if (!items) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<Query> queries(static_cast<size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
      const std::string name = "queries[" + std::to_string(k) + "]";
      // Unlike new_episode_from_python above, query_from_python takes no prefix argument, so the
      // item's position is added after the failure below.
      if (!query_from_python(PySequence_Fast_GET_ITEM(items.get(), k), name.c_str(),
                             queries[static_cast<size_t>(k)])) {
        // A pending TypeError is left exactly as raised. Any other pending error gets "queries[k]:
        // " put in front; for the third query this gives "queries[2]: ...".
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) prefix_pending_error(name + ": ");
        return nullptr;
      }
    }
    // queries is moved into the core since it is not read again. The answers come back as one list
    // per query, in input order.
    return finish(without_gil([&] { return s.store.knowledge().query_many(std::move(queries)); }),
                  [](const auto& answers) { return to_python(answers); });
  });
}

// The last field is 0 here, as for unconsolidated_episodes, both of whose parameters default to
// None. The one-argument signatures with a required argument have 1.
constexpr Signature<1> kKnowledge{"knowledge", {"filter"}, 0};

// Lists knowledge nodes through knowledge().filter. The filter stays an empty optional unless the
// converter fills it from the argument.
PyObject* knowledge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kKnowledge, args, nargs, kwnames, a)) return nullptr;
    std::optional<KnowledgeFilter> filter;
    // The converter fills filter from a[0]. A failed conversion, such as an unknown node_type,
    // leaves its exception pending.
    if (!knowledge_filter_from_python(a[0], "filter", filter)) return nullptr;
    return finish(without_gil([&] { return s.store.knowledge().filter(filter); }),
                  [](const auto& nodes) { return to_python(nodes); });
  });
}

// {type word: count}, in the order of the types.
PyObject* breakdown_to_python(const std::map<SemanticType, uint64_t>& counts) {
  // Built by walking the std::map, which iterates in ascending key order. The dict's insertion
  // order therefore follows the SemanticType ordering, and types missing from the map are missing
  // from the dict.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [type, count] : counts) {
    PyRef key = PyRef::steal(to_python(type));
    PyRef value = PyRef::steal(to_python(count));
    // PyDict_SetItem adds its own references, so key and value are released by their PyRef at the
    // end of each pass. On any failure the half-filled dict is freed by its PyRef and the pending
    // exception propagates.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Takes no arguments. The core result is handed straight to breakdown_to_python as finish's
// converter.
PyObject* knowledge_breakdown(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    return finish(without_gil([&] { return s.store.knowledge().breakdown(); }), breakdown_to_python);
  });
}

// All three names count here, though depth may be None; convert_count leaves the optional empty
// then.
constexpr Signature<3> kNeighbors{"neighbors", {"node_type", "node_id", "depth"}, 3};

// [(type_str, id, activation)], most activated first.
PyObject* neighbors_to_python(const std::vector<std::pair<NodeRef, float>>& found) {
  // The list is allocated at its final length and filled by index. On an early return its unfilled
  // slots are still NULL, which CPython's list deallocation tolerates.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < found.size(); ++i) {
    // Items keep the order the core returned them in; the list is not sorted here.
    const auto& [node, activation] = found[i];
    PyRef type = PyRef::steal(to_python(node.type_str()));
    PyRef id = PyRef::steal(to_python(node.id));
    PyRef weight = PyRef::steal(to_python(activation));
    if (!type || !id || !weight) return nullptr;
    // PyTuple_Pack takes its own references to the three objects, so the PyRefs still release
    // theirs.
    PyObject* item = PyTuple_Pack(3, type.get(), id.get(), weight.get());
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals the tuple's reference, which is why item is not wrapped in a PyRef or
    // released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Turns the (type word, id) pair into a NodeRef, then asks the graph for neighbours up to depth
// steps away.
PyObject* neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 3> a;
    if (!parse_args(kNeighbors, args, nargs, kwnames, a)) return nullptr;
    std::string node_type;
    int64_t node_id = 0;
    std::optional<uint32_t> depth;
    // The conversions short-circuit. The first that fails leaves its exception pending and the
    // rest are not tried.
    if (!convert(a[0], "node_type", node_type) || !convert_id(a[1], "node_id", node_id) ||
        !convert_count(a[2], "depth", depth)) {
      return nullptr;
    }
    // from_parts yields nothing for a type word it does not accept, for example "node". That case
    // becomes an invalid-input error with a message naming the word.
    const std::optional<NodeRef> node = NodeRef::from_parts(node_type, node_id);
    if (!node) {
      PyRef message = PyRef::steal(to_python(std::string_view("invalid node type: " + node_type)));
      // If building the message itself fails, its own exception from to_python is the one left
      // pending.
      if (message) PyErr_SetObject(invalid_input_error_class(), message.get());
      return nullptr;
    }
    // An omitted or None depth becomes 1, so neighbors(t, id, None) looks one step away.
    return finish(without_gil([&] { return s.store.graph().neighbors(*node, depth.value_or(1)); }),
                  neighbors_to_python);
  });
}

// None, or ((source type_str, id), (target type_str, id), weight).
PyObject* strongest_link_to_python(const std::optional<std::tuple<NodeRef, NodeRef, float>>& link) {
  // Py_RETURN_NONE returns a new reference to None, used when the graph reports no link at all.
  if (!link) Py_RETURN_NONE;
  const auto& [source, target, weight] = *link;
  PyRef from = PyRef::steal(to_python(source));
  PyRef to = PyRef::steal(to_python(target));
  PyRef w = PyRef::steal(to_python(weight));
  // Any of the three conversions may fail. Its exception is then pending and the already built
  // parts are released by their PyRefs.
  if (!from || !to || !w) return nullptr;
  return PyTuple_Pack(3, from.get(), to.get(), w.get());
}

// Reads the single strongest link. The optional from the core becomes None or a three-item tuple.
PyObject* strongest_link(PyObject* self) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    return finish(without_gil([&] { return s.store.graph().strongest_link(); }), strongest_link_to_python);
  });
}

constexpr Signature<1> kEpisodesBySession{"episodes_by_session", {"session_id"}, 1};

// Converts the session id to a string and returns that session's episodes as the core orders them.
PyObject* episodes_by_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kEpisodesBySession, args, nargs, kwnames, a)) return nullptr;
    std::string session_id;
    if (!convert(a[0], "session_id", session_id)) return nullptr;
    return finish(without_gil([&] { return s.store.episodes().by_session(session_id); }),
                  [](const auto& list) { return to_python(list); });
  });
}

constexpr Signature<1> kUnconsolidated{"unconsolidated_episodes", {"limit"}, 0};

// Returns episodes not yet consolidated, capped by an optional limit.
PyObject* unconsolidated_episodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kUnconsolidated, args, nargs, kwnames, a)) return nullptr;
    std::optional<uint32_t> limit;
    if (!convert_count(a[0], "limit", limit)) return nullptr;
    // A None limit becomes 4294967295, the largest uint32_t. This stands for no cap, since the
    // core takes a plain count.
    return finish(without_gil([&] { return s.store.episodes().unconsolidated(limit.value_or(4294967295u)); }),
                  [](const auto& list) { return to_python(list); });
  });
}

// The record, None when it does not exist, or the error raised.
template <class Record>
PyObject* record_or_none(Result<Record>&& looked_up) {
  // Only a NotFound failure turns into None. For example, get_episode(7) on a deleted episode
  // gives None, while a database failure still reaches finish and is raised.
  if (!looked_up && looked_up.error().kind() == ErrorKind::NotFound) Py_RETURN_NONE;
  // On success the record goes through the to_python overload for its type. Record is deduced from
  // the core call's Result type.
  return finish(std::move(looked_up), [](const Record& record) { return to_python(record); });
}

constexpr Signature<1> kGetEpisode{"get_episode", {"episode_id"}, 1};

PyObject* get_episode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kGetEpisode, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    if (!convert_id(a[0], "episode_id", id)) return nullptr;
    // The raw int64 id is wrapped in EpisodeId before the lookup. convert_id has already rejected
    // values that are not a 64-bit int.
    return record_or_none(without_gil([&] { return s.store.episodes().get(EpisodeId(id)); }));
  });
}

constexpr Signature<1> kGetNode{"get_node", {"node_id"}, 1};

PyObject* get_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kGetNode, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    if (!convert_id(a[0], "node_id", id)) return nullptr;
    // Same path as get_episode, with the id wrapped as NodeId for the knowledge lookup.
    return record_or_none(without_gil([&] { return s.store.knowledge().node(NodeId(id)); }));
  });
}

constexpr Signature<1> kGetPreference{"get_preference", {"preference_id"}, 1};

PyObject* get_preference(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kGetPreference, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    if (!convert_id(a[0], "preference_id", id)) return nullptr;
    // The preference lookup takes the raw int64 id, not a typed id wrapper.
    return record_or_none(without_gil([&] { return s.store.admin().preference(id); }));
  });
}

// Four names, of which only node_id is required. The docstring makes the rest keyword-only.
constexpr Signature<4> kUpdateNode{"update_node", {"node_id", "content", "confidence", "embedding"}, 1, 1};

PyObject* update_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 4> a;
    if (!parse_args(kUpdateNode, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    // These optionals stay empty for an argument left None or omitted. The core keeps the node's
    // current content, confidence or vector for each empty one.
    std::optional<std::string> content;
    std::optional<float> confidence;
    std::optional<std::vector<float>> embedding;
    if (!convert_id(a[0], "node_id", id) || !convert(a[1], "content", content) ||
        !convert(a[2], "confidence", confidence) || !convert(a[3], "embedding", embedding)) {
      return nullptr;
    }
    // The update and the re-read both run in one GIL-free lambda. KOVRA_TRY returns the update's
    // error at once, so the node is read back only after a successful update, and the caller gets
    // its new values.
    Result<SemanticNode> updated = without_gil([&]() -> Result<SemanticNode> {
      KOVRA_TRY(s.store.knowledge().update(NodeId(id), content, confidence, embedding));
      return s.store.knowledge().node(NodeId(id));
    });
    return finish(std::move(updated), [](const SemanticNode& node) { return to_python(node); });
  });
}

constexpr Signature<7> kAddKnowledge{
    "add_knowledge",
    {"content", "node_type", "confidence", "source_episodes", "embedding", "supersedes", "metadata"}, 1, 1};

// Like a provider's node, one given without a vector gets the embedder's
// from the core (an embedder failure fails the call).
PyObject* add_knowledge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Builds a NewSemanticNode from the seven arguments, checks the type word, and stores it through
  // knowledge().add, optionally with contradiction resolution.
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 7> a;
    if (!parse_args(kAddKnowledge, args, nargs, kwnames, a)) return nullptr;
    NewSemanticNode node;
    // The defaults are set before conversion. Each optional argument is converted only when passed
    // (a[i] != nullptr), so an omitted one keeps 1.0 or "fact".
    node.confidence = 1.0f;
    std::string type_word = "fact";
    std::vector<RecordId> sources;
    std::vector<RecordId> replaced;
    // The conversions short-circuit in argument order. The first failure leaves its exception
    // pending and nothing reaches the store.
    if (!convert(a[0], "content", node.content) || (a[1] != nullptr && !convert(a[1], "node_type", type_word)) ||
        (a[2] != nullptr && !convert(a[2], "confidence", node.confidence)) ||
        (a[3] != nullptr && !convert(a[3], "source_episodes", sources)) || !convert(a[4], "embedding", node.embedding) ||
        (a[5] != nullptr && !convert(a[5], "supersedes", replaced))) {
      return nullptr;
    }
    // None: the scope its sources share, as consolidation gives.
    if (a[6] != nullptr && a[6] != Py_None) {
      // Metadata is converted only when given and not None. Otherwise node.metadata keeps its
      // default, which the core fills as the comment above says.
      Metadata scope;
      if (!convert(a[6], "metadata", scope)) return nullptr;
      node.metadata = std::move(scope);
    }
    // The type word is checked only after every conversion has succeeded. An unknown word is
    // reported through raise_invalid_word under the name node_type.
    const std::optional<SemanticType> type = semantic_type_from_str(type_word);
    // The comma operator runs raise_invalid_word for its pending exception and then yields nullptr
    // as the return value.
    if (!type) return raise_invalid_word("node_type", type_word), nullptr;
    node.node_type = *type;
    // Each converted RecordId is unwrapped through .value into the node's own source id type.
    for (const RecordId id : sources) node.source_episodes.emplace_back(id.value);
    std::vector<NodeId> supersedes;
    // The superseded ids likewise become NodeIds for the core's add call.
    for (const RecordId id : replaced) supersedes.emplace_back(id.value);
    // The provider is passed only when contradiction resolution was enabled. It is a borrowed
    // pointer from the StoreState, and nullptr makes add skip the comparison.
    ConsolidationProvider* resolver = s.resolve_contradictions ? s.provider.get() : nullptr;
    // node is moved into the core, and the new node's id comes back as an int.
    return finish(without_gil([&] { return s.store.knowledge().add(std::move(node), supersedes, resolver); }),
                  [](NodeId id) { return to_python(id); });
  });
}

constexpr Signature<1> kNodeHistory{"node_history", {"node_id"}, 1};

// Returns every version of a node's knowledge, converted as a list of SemanticNode.
PyObject* node_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_store(self, Access::Shared, [&](StoreState& s) -> PyObject* {
    std::array<PyObject*, 1> a;
    if (!parse_args(kNodeHistory, args, nargs, kwnames, a)) return nullptr;
    int64_t id = 0;
    if (!convert_id(a[0], "node_id", id)) return nullptr;
    return finish(without_gil([&] { return s.store.knowledge().history(NodeId(id)); }),
                  [](const std::vector<SemanticNode>& versions) { return to_python(versions); });
  });
}

}  // namespace

// Builds the method table for these functions. Methods with arguments use the fastcall form, and
// the two without use noargs. Each docstring starts with "name($self, ...)\n--\n\n", the form from
// which CPython derives __text_signature__ for inspect.signature.
std::vector<PyMethodDef> store_memory_methods() {
  return {
      fastcall_method<store_episode>("store_episode",
                                     "store_episode($self, episode)\n--\n\n"
                                     "Store a new episode.  Accepts a `NewEpisode` object.\n\n"
                                     "Returns the new episode's id (int). Raises kovra.InvalidInputError (a\n"
                                     "ValueError) for an unknown role, kovra.InvalidInputError for blank content\n"
                                     "or session id or content over 100 KB, kovra.DatabaseError when it cannot be\n"
                                     "written. Nothing is stored when it raises.\n\n"
                                     "The episode's vector is its `embedding`, else the installed embedder's;\n"
                                     "a vector must have the dimension of the store's others (ValueError)."),
      fastcall_method<store_episodes>("store_episodes",
                                      "store_episodes($self, episodes)\n--\n\n"
                                      "Store a list of `NewEpisode` objects in one transaction: all or none.\n\n"
                                      "Returns the new ids (ints) in order. The embedder, when one is set, is\n"
                                      "called once for the whole list; a vector, given or embedded, must have\n"
                                      "the dimension of the store's others and of the list's first. Raises\n"
                                      "TypeError or kovra.InvalidInputError naming the first bad item\n"
                                      "(\"episodes[2]: ...\") before anything is written, kovra.DatabaseError\n"
                                      "when they cannot be written. Nothing is stored when it raises."),
      fastcall_method<query>("query",
                             "query($self, q)\n--\n\n"
                             "Query memories.  Accepts a `Query` object.\n\n"
                             "Returns a list of PyScoredMemory, best first (at most q.max_results).\n"
                             "Being retrieved strengthens what it returns and links the results to each\n"
                             "other. Raises kovra.InvalidInputError for empty text, a zero max_results or\n"
                             "text over 100 KB.\n\n"
                             "`PyQuery`'s keyword-only arguments: `match=\"any\"` ranks episodes,\n"
                             "knowledge and preferences by BM25 over the question's words (stemmed, stop\n"
                             "words dropped) instead of requiring every word, and fuses the channels by\n"
                             "their scores, not their ranks; `embedding` (or the installed embedder)\n"
                             "feeds the vector channel; `session_id`, `since` and `until` restrict every\n"
                             "channel to the episodes within them; `exclude` removes results that contain a term; `now`\n"
                             "replaces the clock; `weights` scales the full-text, vector and graph lists\n"
                             "in the fusion; `kinds` keeps only those kinds. Each result tells its\n"
                             "`channels`, `bm25_score` and `similarity`."),
      fastcall_method<query_many>("query_many",
                                  "query_many($self, queries)\n--\n\n"
                                  "Answer a list of `PyQuery` objects in one call.\n\n"
                                  "Returns a list with one list of PyScoredMemory per query, in order: item i\n"
                                  "is what query(queries[i]) returns after the queries before it (each sees\n"
                                  "the strengthening done by the earlier ones). The vector channels of all\n"
                                  "the queries are searched together, as one matrix product, and the\n"
                                  "installed embedder is called once for every query it must embed. Raises\n"
                                  "TypeError or kovra.InvalidInputError naming the first bad item\n"
                                  "(\"queries[2]: ...\") before any query runs; nothing is strengthened when\n"
                                  "it raises."),
      fastcall_method<knowledge>("knowledge",
                                 "knowledge($self, filter=None)\n--\n\n"
                                 "Get semantic knowledge nodes with optional filtering.\n\n"
                                 "Returns a list of PySemanticNode, most confident first; `filter` is a\n"
                                 "PyKnowledgeFilter or None (its metadata lists one scope). Raises\n"
                                 "kovra.InvalidInputError (a ValueError) for\n"
                                 "an unknown filter node_type."),
      noargs_method<knowledge_breakdown>("knowledge_breakdown",
                                         "knowledge_breakdown($self)\n--\n\n"
                                         "Count semantic nodes grouped by type.  Returns `{type_str: count}`.\n\n"
                                         "Types without nodes are absent."),
      fastcall_method<neighbors>("neighbors",
                                 "neighbors($self, node_type, node_id, depth)\n--\n\n"
                                 "Get graph neighbours of a node.  `node_type` is one of:\n"
                                 "\"episode\", \"semantic\", \"preference\", \"category\".\n\n"
                                 "Returns a list of (node_type, id, activation) tuples, most activated\n"
                                 "first; `depth` None means 1. Raises kovra.InvalidInputError (a ValueError)\n"
                                 "for an unknown node_type."),
      noargs_method<strongest_link>("strongest_link",
                                    "strongest_link($self)\n--\n\n"
                                    "Return the strongest link in the graph as\n"
                                    "`((src_type, src_id), (dst_type, dst_id), weight)`, or `None`.\n\n"
                                    "Returns None when the store has no links."),
      fastcall_method<episodes_by_session>("episodes_by_session",
                                           "episodes_by_session($self, session_id)\n--\n\n"
                                           "All episodes belonging to a session, ordered by timestamp.\n\n"
                                           "Returns a list of PyEpisode (empty for an unknown session)."),
      fastcall_method<get_episode>("get_episode",
                                   "get_episode($self, episode_id)\n--\n\n"
                                   "The episode with this id, as a `PyEpisode`, or None when there is none\n"
                                   "(never stored, or deleted). Raises TypeError or OverflowError for an id\n"
                                   "that is not a 64-bit int, DatabaseError when the database fails."),
      fastcall_method<get_node>("get_node",
                                "get_node($self, node_id)\n--\n\n"
                                "The semantic node with this id, as a `PySemanticNode`, or None when there\n"
                                "is none. Follow its `source_episodes` with `get_episode`. A node merged\n"
                                "into another by transformation is still returned. Raises TypeError or\n"
                                "OverflowError for an id that is not a 64-bit int, DatabaseError when the\n"
                                "database fails."),
      fastcall_method<get_preference>("get_preference",
                                      "get_preference($self, preference_id)\n--\n\n"
                                      "The preference with this id, as a `PyPreference`, or None when there\n"
                                      "is none (never crystallized, or deleted). Raises TypeError or\n"
                                      "OverflowError for an id that is not a 64-bit int, DatabaseError when the\n"
                                      "database fails."),
      fastcall_method<update_node>(
          "update_node",
          "update_node($self, node_id, *, content=None, confidence=None, embedding=None)\n--\n\n"
          "Correct a semantic node: replace its content and/or its confidence (an\n"
          "argument left None keeps the value). With `embedding` (a sequence of\n"
          "floats) that vector replaces the node's; otherwise new content is\n"
          "re-embedded when the store has an embedder, and the old vector is kept\n"
          "when it has none or its embedder raises an Exception (a KeyboardInterrupt\n"
          "or SystemExit there changes nothing and propagates). One transaction.\n"
          "Returns the updated `PySemanticNode`. Raises NotFoundError (\"not found:\n"
          "semantic node 7\") when there is no such node, InvalidInputError (\"invalid\n"
          "input: ...\") for blank content or content over 100 KB, a confidence\n"
          "outside [0, 1] or a vector,\n"
          "given or embedded, that is empty, holds a NaN or an infinity, or has\n"
          "another dimension than the store's (nothing changes then), TypeError\n"
          "for arguments of the wrong type."),
      fastcall_method<add_knowledge>(
          "add_knowledge",
          "add_knowledge($self, content, *, node_type='fact', confidence=1.0, source_episodes=(), "
          "embedding=None, supersedes=(), metadata=None)\n--\n\n"
          "Store a piece of knowledge directly, as consolidation stores a provider's.\n\n"
          "The node is embedded by the store's embedder when no `embedding` is given,\n"
          "causally linked to its `source_episodes` (whose latest timestamp becomes\n"
          "its observed_at), placed in a category, and, when the provider was\n"
          "installed with resolve_contradictions=True, compared with the current\n"
          "knowledge like a consolidated node. Each node id in `supersedes` is\n"
          "replaced by it (its superseded_by names the new node). `metadata` is its\n"
          "scope, a dict like an episode's metadata (None: the pairs all of its\n"
          "source episodes share); PyQuery(metadata=...), PyKnowledgeFilter(metadata=...)\n"
          "and forget_scope match it. One transaction.\n"
          "Returns the new node's id. Raises InvalidInputError for blank content, a\n"
          "confidence outside [0, 1], an unknown node_type or a vector that cannot\n"
          "join the store's; NotFoundError for a source episode or superseded node\n"
          "that does not exist; ProviderError when the provider fails a judgement;\n"
          "TypeError for arguments of the wrong type. Nothing is stored when it raises."),
      fastcall_method<node_history>("node_history",
                                    "node_history($self, node_id)\n--\n\n"
                                    "The versions of a piece of knowledge, newest first.\n\n"
                                    "Returns a list of PySemanticNode: the current version (reached from\n"
                                    "`node_id` through superseded_by), then the versions it replaced. A node\n"
                                    "never superseded and superseding nothing gives a list of itself.\n"
                                    "Raises NotFoundError when there is no such node."),
      fastcall_method<unconsolidated_episodes>("unconsolidated_episodes",
                                               "unconsolidated_episodes($self, limit=None)\n--\n\n"
                                               "Episodes not yet consolidated into semantic nodes.\n\n"
                                               "Returns a list of PyEpisode, oldest first, at most `limit`\n"
                                               "(None: all)."),
  };
}

}  // namespace kovra::py

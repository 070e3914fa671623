// The eighteen value classes: inputs built by the caller (PyQuery,
// PyNewEpisode, PyInteraction, PyKnowledgeFilter) and read-only records and
// reports returned by the store.
//
// Each class is a heap type whose objects hold one C++ value (`Boxed<T>`):
// an input struct of values.h or a core record. Attribute reads convert the
// field into a new Python object; input classes convert assigned values the
// way their constructor converts its arguments.
#include "types.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/args.h"
#include "binding/boxed.h"
#include "binding/classes.h"
#include "binding/ref.h"
#include "class_docs.h"
#include "managers/episodes.h"
#include "managers/knowledge.h"
#include "repr.h"
#include "timestamp.h"
#include "value_protocol.h"
#include "values.h"

namespace kovra::py {

namespace {

// The class object of the value class holding a T (set once, at creation).
template <class T>
struct ClassOf {
  static inline PyTypeObject* type = nullptr;
};

template <class T>
T& value_of(PyObject* self) {
  return Boxed<T>::value_of(self);
}

template <class T>
PyObject* new_value(T value) {
  return box_new(ClassOf<T>::type, std::move(value));
}

// ------------------------------------------------------------ slot functions

template <class T>
PyObject* repr_slot(PyObject* self) {
  return guard_cpp([&] { return to_python(std::string_view(repr(value_of<T>(self)))); });
}

// Reads field `Member` of the held value as a new Python object.
template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return guard_cpp([&] { return to_python(value_of<T>(self).*Member); });
}

// Reads a value computed from the held value by `Read`.
template <class T, PyObject* (*Read)(const T&)>
PyObject* get_computed(PyObject* self, void*) {
  return guard_cpp([&] { return Read(value_of<T>(self)); });
}

// Converts an assigned value like the constructor argument of the same name
// (the closure) and stores it; refuses deletion.
template <class T, auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) {
  return guard_cpp([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    using Field = std::remove_cvref_t<decltype(std::declval<T&>().*Member)>;
    Field converted{};
    if (!convert(value, attribute_name(static_cast<const char*>(closure)), converted)) return -1;
    value_of<T>(self).*Member = std::move(converted);
    return 0;
  });
}

// The same with the conversion `Convert` in place of the field type's own.
template <class T, auto Member, bool (*Convert)(PyObject*, ArgName, int64_t&)>
int set_field_with(PyObject* self, PyObject* value, void* closure) {
  return guard_cpp([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    int64_t converted = 0;
    if (!Convert(value, attribute_name(static_cast<const char*>(closure)), converted)) return -1;
    value_of<T>(self).*Member = converted;
    return 0;
  });
}

template <class T, auto Member>
PyGetSetDef read_only(const char* name, const char* doc = nullptr) {
  return {name, get_field<T, Member>, nullptr, doc, nullptr};
}

template <class T, PyObject* (*Read)(const T&)>
PyGetSetDef computed(const char* name, const char* doc = nullptr) {
  return {name, get_computed<T, Read>, nullptr, doc, nullptr};
}

template <class T, auto Member>
PyGetSetDef read_write(const char* name) {
  return {name, get_field<T, Member>, set_field<T, Member>, nullptr, const_cast<char*>(name)};
}

template <class T, auto Member, bool (*Convert)(PyObject*, ArgName, int64_t&)>
PyGetSetDef read_write_with(const char* name) {
  return {name, get_field<T, Member>, set_field_with<T, Member, Convert>, nullptr, const_cast<char*>(name)};
}

constexpr PyGetSetDef kEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Creates the class `kovra.<name>` holding a T, with `getset` as its
// attributes (static storage: the class keeps pointing at it). `tp_new` and
// `doc` (the text signature) only for the input classes; the description
// from class_docs.h follows it. Objects compare by value and have to_dict();
// those of the read-only classes hash by value, the input ones not at all.
template <class T>
bool create_class(const char* qualified_name, PyGetSetDef* getset, newfunc tp_new = nullptr,
                  const char* doc = nullptr) {
  if (ClassOf<T>::type != nullptr) return true;
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>)},
      {Py_tp_getset, getset},
      {Py_tp_new, reinterpret_cast<void*>(tp_new != nullptr ? tp_new : no_constructor_new)},
      {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare)},
      {Py_tp_methods, value_methods()},
      {Py_tp_hash, reinterpret_cast<void*>(tp_new != nullptr ? PyObject_HashNotImplemented : value_hash)},
  };
  std::string full_doc = std::string(doc != nullptr ? doc : "") + value_class_doc(qualified_name);
  if (!full_doc.empty()) slots.push_back({Py_tp_doc, full_doc.data()});  // copied by the type
  slots.push_back({0, nullptr});
  PyType_Spec spec = {qualified_name, sizeof(Boxed<T>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                      slots.data()};
  ClassOf<T>::type = create_type(&spec);
  return ClassOf<T>::type != nullptr;
}

// ------------------------------------------------------------ input classes

constexpr Signature<17> kQuerySignature{
    "PyQuery",
    {"text", "max_results", "metadata", "embedding", "match", "session_id", "since", "until", "exclude", "now", "weights",
     "kinds", "reinforce", "topics", "entities", "sentiment", "include_superseded"},
    1,
    2,
    true};

// Sets kovra.InvalidInputError (a ValueError) with `message` and returns false.
bool invalid(const std::string& message) {
  PyRef text = PyRef::steal(to_python(std::string_view(message)));
  if (text) PyErr_SetObject(invalid_input_error_class(), text.get());
  return false;
}

// Raises a failed check of the core's as the store raises it when a call
// fails it (kovra.InvalidInputError, "invalid input: ..."), so that a
// mistake reads the same whenever it is caught; returns false.
bool invalid_from(const Status& checked) {
  if (checked) return true;
  raise_error(checked.error());
  return false;
}

// The checks that belong to converting a PyQuery's members to the core's
// query: the words of `match` and `kinds` and the count of `weights`. The
// core (validate_query_fields) decides everything else, when a query is
// built and again when it runs.
bool check_query_conversion(const QueryInput& q) {
  if (q.match != "all" && q.match != "any") return invalid("match must be \"all\" or \"any\", not " + debug_quoted(q.match));
  if (q.weights && q.weights->size() != 3) {
    return invalid("weights must be three numbers (full text, vector, graph), not " + std::to_string(q.weights->size()));
  }
  if (q.kinds) {
    for (const std::string& kind : *q.kinds) {
      if (!node_kind_from_str(kind)) {
        return invalid("invalid kind: " + debug_quoted(kind) + " (expected \"episode\", \"semantic\" or \"preference\")");
      }
    }
  }
  return true;
}

// The core's query for a PyQuery's members, which passed check_query_conversion.
Query core_query(const QueryInput& in) {
  Query query;
  query.text = in.text;
  query.max_results = in.max_results;
  query.embedding = in.embedding;
  query.match = in.match == "any" ? TextMatch::Any : TextMatch::All;
  query.context.session_id = in.session_id;
  query.context.since = in.since;
  query.context.until = in.until;
  query.context.current_time = in.now;
  if (in.exclude) query.context.exclude_terms = *in.exclude;
  if (in.weights) query.fusion_weights = std::array<float, 3>{(*in.weights)[0], (*in.weights)[1], (*in.weights)[2]};
  if (in.kinds) {
    std::vector<NodeKind> kinds;
    for (const std::string& word : *in.kinds) kinds.push_back(*node_kind_from_str(word));
    query.kinds = std::move(kinds);
  }
  query.context.metadata = in.metadata;
  query.reinforce = in.reinforce;
  if (in.topics) query.context.topics = *in.topics;
  if (in.entities) query.context.mentioned_entities = *in.entities;
  if (in.sentiment) query.context.sentiment = *in.sentiment;
  query.include_superseded = in.include_superseded;
  return query;
}

PyObject* query_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 17> a;
    if (!parse_args(kQuerySignature, args, kwargs, a)) return nullptr;
    QueryInput q;
    if (!convert(a[0], "text", q.text)) return nullptr;
    if (a[1] != nullptr && !convert(a[1], "max_results", q.max_results)) return nullptr;
    if (!convert(a[2], "metadata", q.metadata)) return nullptr;
    if (!convert(a[3], "embedding", q.embedding)) return nullptr;
    if (a[4] != nullptr && !convert(a[4], "match", q.match)) return nullptr;
    if (!convert(a[5], "session_id", q.session_id) || !convert(a[6], "since", q.since) ||
        !convert(a[7], "until", q.until) || !convert(a[8], "exclude", q.exclude) || !convert(a[9], "now", q.now) ||
        !convert(a[10], "weights", q.weights) || !convert(a[11], "kinds", q.kinds) ||
        (a[12] != nullptr && !convert(a[12], "reinforce", q.reinforce)) || !convert(a[13], "topics", q.topics) ||
        !convert(a[14], "entities", q.entities) || !convert(a[15], "sentiment", q.sentiment) ||
        (a[16] != nullptr && !convert(a[16], "include_superseded", q.include_superseded))) {
      return nullptr;
    }
    // Checked when built, so that a mistake shows where it is made.
    if (!check_query_conversion(q) || !invalid_from(validate_query_fields(core_query(q)))) return nullptr;
    return box_new(type, std::move(q));
  });
}

PyGetSetDef g_query_getset[] = {
    read_write<QueryInput, &QueryInput::text>("text"),
    read_write<QueryInput, &QueryInput::max_results>("max_results"),
    read_write<QueryInput, &QueryInput::metadata>("metadata"),
    read_write<QueryInput, &QueryInput::embedding>("embedding"),
    read_write<QueryInput, &QueryInput::match>("match"),
    read_write<QueryInput, &QueryInput::session_id>("session_id"),
    read_write<QueryInput, &QueryInput::since>("since"),
    read_write<QueryInput, &QueryInput::until>("until"),
    read_write<QueryInput, &QueryInput::exclude>("exclude"),
    read_write<QueryInput, &QueryInput::now>("now"),
    read_write<QueryInput, &QueryInput::weights>("weights"),
    read_write<QueryInput, &QueryInput::kinds>("kinds"),
    read_write<QueryInput, &QueryInput::reinforce>("reinforce"),
    read_write<QueryInput, &QueryInput::topics>("topics"),
    read_write<QueryInput, &QueryInput::entities>("entities"),
    read_write<QueryInput, &QueryInput::sentiment>("sentiment"),
    read_write<QueryInput, &QueryInput::include_superseded>("include_superseded"),
    kEnd,
};

constexpr Signature<10> kNewEpisodeSignature{
    "PyNewEpisode",
    {"content", "role", "session_id", "timestamp", "metadata", "embedding", "topics", "entities", "sentiment",
     "preceding_episode"},
    4,
    4,
    true};

PyObject* new_episode_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 10> a;
    if (!parse_args(kNewEpisodeSignature, args, kwargs, a)) return nullptr;
    NewEpisodeInput e;
    if (!convert(a[0], "content", e.content) || !convert(a[1], "role", e.role) ||
        !convert(a[2], "session_id", e.session_id) || !convert_timestamp(a[3], "timestamp", e.timestamp) ||
        !convert(a[4], "metadata", e.metadata) || !convert(a[5], "embedding", e.embedding) ||
        !convert(a[6], "topics", e.topics) || !convert(a[7], "entities", e.entities) ||
        !convert(a[8], "sentiment", e.sentiment) || !convert(a[9], "preceding_episode", e.preceding_episode)) {
      return nullptr;
    }
    if (!invalid_from(validate_episode_values(e.embedding, e.sentiment.value_or(0.0f)))) return nullptr;
    return box_new(type, std::move(e));
  });
}

PyGetSetDef g_new_episode_getset[] = {
    read_write<NewEpisodeInput, &NewEpisodeInput::content>("content"),
    read_write<NewEpisodeInput, &NewEpisodeInput::role>("role"),
    read_write<NewEpisodeInput, &NewEpisodeInput::session_id>("session_id"),
    read_write_with<NewEpisodeInput, &NewEpisodeInput::timestamp, convert_timestamp>("timestamp"),
    read_write<NewEpisodeInput, &NewEpisodeInput::metadata>("metadata"),
    read_write<NewEpisodeInput, &NewEpisodeInput::embedding>("embedding"),
    read_write<NewEpisodeInput, &NewEpisodeInput::topics>("topics"),
    read_write<NewEpisodeInput, &NewEpisodeInput::entities>("entities"),
    read_write<NewEpisodeInput, &NewEpisodeInput::sentiment>("sentiment"),
    read_write<NewEpisodeInput, &NewEpisodeInput::preceding_episode>("preceding_episode"),
    kEnd,
};

constexpr Signature<4> kInteractionSignature{"PyInteraction", {"text", "role", "session_id", "timestamp"}, 4};

PyObject* interaction_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 4> a;
    if (!parse_args(kInteractionSignature, args, kwargs, a)) return nullptr;
    InteractionInput i;
    if (!convert(a[0], "text", i.text) || !convert(a[1], "role", i.role) ||
        !convert(a[2], "session_id", i.session_id) || !convert(a[3], "timestamp", i.timestamp)) {
      return nullptr;
    }
    return box_new(type, std::move(i));
  });
}

PyGetSetDef g_interaction_getset[] = {
    read_write<InteractionInput, &InteractionInput::text>("text"),
    read_write<InteractionInput, &InteractionInput::role>("role"),
    read_write<InteractionInput, &InteractionInput::session_id>("session_id"),
    read_write<InteractionInput, &InteractionInput::timestamp>("timestamp"),
    kEnd,
};

constexpr Signature<5> kKnowledgeFilterSignature{
    "PyKnowledgeFilter", {"node_type", "min_confidence", "limit", "category", "metadata"}, 0, 4, true};

PyObject* knowledge_filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_cpp([&]() -> PyObject* {
    std::array<PyObject*, 5> a;
    if (!parse_args(kKnowledgeFilterSignature, args, kwargs, a)) return nullptr;
    KnowledgeFilterInput f;
    if (!convert(a[0], "node_type", f.node_type) || !convert(a[1], "min_confidence", f.min_confidence) ||
        !convert(a[2], "limit", f.limit) || !convert(a[3], "category", f.category) ||
        !convert(a[4], "metadata", f.metadata)) {
      return nullptr;
    }
    return box_new(type, std::move(f));
  });
}

PyGetSetDef g_knowledge_filter_getset[] = {
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::node_type>("node_type"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::min_confidence>("min_confidence"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::limit>("limit"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::category>("category"),
    read_write<KnowledgeFilterInput, &KnowledgeFilterInput::metadata>("metadata"),
    kEnd,
};

// ------------------------------------------------------------ record classes

PyObject* episode_metadata(const Episode& e) { return to_python(e.context.metadata); }

PyGetSetDef g_episode_getset[] = {
    read_only<Episode, &Episode::id>("id"),
    read_only<Episode, &Episode::content>("content"),
    read_only<Episode, &Episode::role>("role"),
    read_only<Episode, &Episode::session_id>("session_id"),
    read_only<Episode, &Episode::timestamp>("timestamp"),
    computed<Episode, episode_metadata>("metadata", "the episode's metadata, a new dict on every read"),
    kEnd,
};

PyGetSetDef g_semantic_node_getset[] = {
    read_only<SemanticNode, &SemanticNode::id>("id"),
    read_only<SemanticNode, &SemanticNode::content>("content"),
    read_only<SemanticNode, &SemanticNode::node_type>("node_type"),
    read_only<SemanticNode, &SemanticNode::confidence>("confidence"),
    read_only<SemanticNode, &SemanticNode::source_episodes>("source_episodes"),
    read_only<SemanticNode, &SemanticNode::created_at>("created_at"),
    read_only<SemanticNode, &SemanticNode::last_corroborated>("last_corroborated"),
    read_only<SemanticNode, &SemanticNode::corroboration_count>("corroboration_count"),
    read_only<SemanticNode, &SemanticNode::observed_at>("observed_at"),
    read_only<SemanticNode, &SemanticNode::superseded_by>("superseded_by"),
    kEnd,
};

PyObject* scored_node_type(const ScoredMemory& m) { return to_python(m.node.type_str()); }
PyObject* scored_node_id(const ScoredMemory& m) { return to_python(m.node.id); }

// The names of the channels that found the result, in channel order.
PyObject* scored_channels(const ScoredMemory& m) {
  constexpr std::pair<uint8_t, const char*> kNames[] = {
      {kFullTextChannel, "full_text"}, {kVectorChannel, "vector"}, {kGraphChannel, "graph"}};
  PyRef names = PyRef::steal(PyList_New(0));
  if (!names) return nullptr;
  for (const auto& [bit, name] : kNames) {
    if ((m.channels & bit) == 0) continue;
    PyRef word = PyRef::steal(PyUnicode_FromString(name));
    if (!word || PyList_Append(names.get(), word.get()) < 0) return nullptr;
  }
  return PyList_AsTuple(names.get());
}

PyGetSetDef g_scored_memory_getset[] = {
    read_only<ScoredMemory, &ScoredMemory::content>("content"),
    read_only<ScoredMemory, &ScoredMemory::score>("score"),
    // The designed docstring speaks of a pair; the value is the kind's text
    // alone ("episode", "semantic", "preference"), the pair being it with node_id.
    computed<ScoredMemory, scored_node_type>("node_type", "(type_str, id) tuple identifying the source node"),
    computed<ScoredMemory, scored_node_id>("node_id"),
    read_only<ScoredMemory, &ScoredMemory::role>("role"),
    read_only<ScoredMemory, &ScoredMemory::timestamp>("timestamp"),
    computed<ScoredMemory, scored_channels>(
        "channels", "the channels that found it: \"full_text\", \"vector\" or \"graph\", in that order"),
    read_only<ScoredMemory, &ScoredMemory::text_score>("bm25_score",
                                                        "normalised BM25 score (0..1), None unless found by its words"),
    read_only<ScoredMemory, &ScoredMemory::similarity>("similarity",
                                                       "cosine similarity to the query, None unless found by vector"),
    read_only<ScoredMemory, &ScoredMemory::stale>(
        "stale", "True for superseded knowledge and for a turn all of whose knowledge was superseded"),
    read_only<ScoredMemory, &ScoredMemory::session_id>("session_id", "the episode's session, None for other kinds"),
    read_only<ScoredMemory, &ScoredMemory::confidence>("confidence",
                                                       "the confidence of knowledge or a preference, None for episodes"),
    read_only<ScoredMemory, &ScoredMemory::knowledge_type>(
        "knowledge_type", "the type of knowledge (\"fact\", ...), None for other kinds"),
    kEnd,
};

PyGetSetDef g_category_getset[] = {
    read_only<Category, &Category::id>("id"),
    read_only<Category, &Category::label>("label"),
    read_only<Category, &Category::prototype_node>("prototype_node"),
    read_only<Category, &Category::member_count>("member_count"),
    read_only<Category, &Category::created_at>("created_at"),
    read_only<Category, &Category::last_updated>("last_updated"),
    read_only<Category, &Category::stability>("stability"),
    read_only<Category, &Category::parent_id>("parent_id"),
    kEnd,
};

PyGetSetDef g_preference_getset[] = {
    read_only<Preference, &Preference::id>("id"),
    read_only<Preference, &Preference::domain>("domain"),
    read_only<Preference, &Preference::preference>("preference"),
    read_only<Preference, &Preference::confidence>("confidence"),
    read_only<Preference, &Preference::evidence_count>("evidence_count"),
    read_only<Preference, &Preference::first_observed>("first_observed"),
    read_only<Preference, &Preference::last_reinforced>("last_reinforced"),
    kEnd,
};

PyGetSetDef g_impression_getset[] = {
    read_only<Impression, &Impression::id>("id"),
    read_only<Impression, &Impression::domain>("domain"),
    read_only<Impression, &Impression::observation>("observation"),
    read_only<Impression, &Impression::valence>("valence"),
    read_only<Impression, &Impression::timestamp>("timestamp"),
    kEnd,
};

PyObject* link_source_type(const Link& l) { return to_python(l.source.type_str()); }
PyObject* link_source_id(const Link& l) { return to_python(l.source.id); }
PyObject* link_target_type(const Link& l) { return to_python(l.target.type_str()); }
PyObject* link_target_id(const Link& l) { return to_python(l.target.id); }
PyObject* link_type_word(const Link& l) { return to_python(to_str(l.link_type)); }

PyGetSetDef g_link_getset[] = {
    read_only<Link, &Link::id>("id"),
    computed<Link, link_source_type>("source_type", "(type_str, id) for source node"),
    computed<Link, link_source_id>("source_id"),
    computed<Link, link_target_type>("target_type", "(type_str, id) for target node"),
    computed<Link, link_target_id>("target_id"),
    computed<Link, link_type_word>("link_type"),
    read_only<Link, &Link::forward_weight>("forward_weight"),
    read_only<Link, &Link::backward_weight>("backward_weight"),
    read_only<Link, &Link::created_at>("created_at"),
    read_only<Link, &Link::last_activated>("last_activated"),
    read_only<Link, &Link::activation_count>("activation_count"),
    kEnd,
};

// ------------------------------------------------------------ report classes

PyGetSetDef g_memory_status_getset[] = {
    read_only<MemoryStatus, &MemoryStatus::episode_count>("episode_count"),
    read_only<MemoryStatus, &MemoryStatus::semantic_node_count>("semantic_node_count"),
    read_only<MemoryStatus, &MemoryStatus::preference_count>("preference_count"),
    read_only<MemoryStatus, &MemoryStatus::impression_count>("impression_count"),
    read_only<MemoryStatus, &MemoryStatus::link_count>("link_count"),
    read_only<MemoryStatus, &MemoryStatus::embedding_count>("embedding_count"),
    read_only<MemoryStatus, &MemoryStatus::category_count>("category_count"),
    kEnd,
};

PyGetSetDef g_purge_report_getset[] = {
    read_only<PurgeReport, &PurgeReport::episodes_deleted>("episodes_deleted"),
    read_only<PurgeReport, &PurgeReport::nodes_deleted>("nodes_deleted"),
    read_only<PurgeReport, &PurgeReport::links_deleted>("links_deleted"),
    read_only<PurgeReport, &PurgeReport::embeddings_deleted>("embeddings_deleted"),
    kEnd,
};

PyGetSetDef g_consolidation_report_getset[] = {
    read_only<ConsolidationReport, &ConsolidationReport::episodes_processed>("episodes_processed"),
    read_only<ConsolidationReport, &ConsolidationReport::nodes_created>("nodes_created"),
    read_only<ConsolidationReport, &ConsolidationReport::links_created>("links_created"),
    read_only<ConsolidationReport, &ConsolidationReport::categories_assigned>("categories_assigned"),
    read_only<ConsolidationReport, &ConsolidationReport::contradictions_resolved>("contradictions_resolved"),
    kEnd,
};

PyGetSetDef g_perfuming_report_getset[] = {
    read_only<PerfumingReport, &PerfumingReport::impressions_stored>("impressions_stored"),
    read_only<PerfumingReport, &PerfumingReport::preferences_crystallized>("preferences_crystallized"),
    read_only<PerfumingReport, &PerfumingReport::preferences_reinforced>("preferences_reinforced"),
    kEnd,
};

PyGetSetDef g_transformation_report_getset[] = {
    read_only<TransformationReport, &TransformationReport::duplicates_merged>("duplicates_merged"),
    read_only<TransformationReport, &TransformationReport::links_decayed>("links_decayed"),
    read_only<TransformationReport, &TransformationReport::links_pruned>("links_pruned"),
    read_only<TransformationReport, &TransformationReport::preferences_decayed>("preferences_decayed"),
    read_only<TransformationReport, &TransformationReport::impressions_pruned>("impressions_pruned"),
    read_only<TransformationReport, &TransformationReport::categories_discovered>("categories_discovered"),
    read_only<TransformationReport, &TransformationReport::categories_merged>("categories_merged"),
    read_only<TransformationReport, &TransformationReport::categories_dissolved>("categories_dissolved"),
    read_only<TransformationReport, &TransformationReport::categories_split>("categories_split"),
    kEnd,
};

PyGetSetDef g_forgetting_report_getset[] = {
    read_only<ForgettingReport, &ForgettingReport::nodes_decayed>("nodes_decayed"),
    read_only<ForgettingReport, &ForgettingReport::nodes_archived>("nodes_archived"),
    read_only<ForgettingReport, &ForgettingReport::episodes_expired>("episodes_expired"),
    read_only<ForgettingReport, &ForgettingReport::nodes_expired>("nodes_expired"),
    read_only<ForgettingReport, &ForgettingReport::tombstones_expired>("tombstones_expired"),
    kEnd,
};

// Each read makes a new report object holding a copy of the counts.
PyGetSetDef g_dream_report_getset[] = {
    read_only<DreamReport, &DreamReport::consolidation>("consolidation"),
    read_only<DreamReport, &DreamReport::perfuming>("perfuming"),
    read_only<DreamReport, &DreamReport::transformation>("transformation"),
    read_only<DreamReport, &DreamReport::forgetting>("forgetting"),
    kEnd,
};

}  // namespace

// Sets InvalidInputError, a ValueError: "invalid <field>: <word quoted>".
bool raise_invalid_word(const char* field, const std::string& word, std::string_view item) {
  const std::string text = std::string(item) + "invalid " + field + ": " + debug_quoted(word);
  PyRef message = PyRef::steal(to_python(std::string_view(text)));
  if (message) PyErr_SetObject(invalid_input_error_class(), message.get());
  return false;
}

namespace {

template <class T>
bool check_instance(PyObject* object, ArgName name, const char* class_name) {
  if (PyObject_TypeCheck(object, ClassOf<T>::type)) return true;
  return raise_wrong_type(object, name, class_name);
}

}  // namespace

bool add_value_classes(PyObject* module) {
  const bool created =
      create_class<ConsolidationReport>("kovra.PyConsolidationReport", g_consolidation_report_getset) &&
      create_class<PerfumingReport>("kovra.PyPerfumingReport", g_perfuming_report_getset) &&
      create_class<TransformationReport>("kovra.PyTransformationReport", g_transformation_report_getset) &&
      create_class<ForgettingReport>("kovra.PyForgettingReport", g_forgetting_report_getset) &&
      create_class<DreamReport>("kovra.PyDreamReport", g_dream_report_getset) &&
      create_class<PurgeReport>("kovra.PyPurgeReport", g_purge_report_getset) &&
      create_class<MemoryStatus>("kovra.PyMemoryStatus", g_memory_status_getset) &&
      create_class<Episode>("kovra.PyEpisode", g_episode_getset) &&
      create_class<ScoredMemory>("kovra.PyScoredMemory", g_scored_memory_getset) &&
      create_class<SemanticNode>("kovra.PySemanticNode", g_semantic_node_getset) &&
      create_class<Preference>("kovra.PyPreference", g_preference_getset) &&
      create_class<Impression>("kovra.PyImpression", g_impression_getset) &&
      create_class<Category>("kovra.PyCategory", g_category_getset) &&
      create_class<Link>("kovra.PyLink", g_link_getset) &&
      create_class<NewEpisodeInput>("kovra.PyNewEpisode", g_new_episode_getset, new_episode_new,
                                    "PyNewEpisode(content, role, session_id, timestamp, *, metadata=None, embedding=None, "
                                    "topics=None, entities=None, sentiment=None, preceding_episode=None)\n--\n\n") &&
      create_class<QueryInput>("kovra.PyQuery", g_query_getset, query_new,
                               "PyQuery(text, max_results=5, *, metadata=None, embedding=None, match='all', "
                               "session_id=None, since=None, until=None, exclude=None, now=None, weights=None, "
                               "kinds=None, reinforce=True, topics=None, entities=None, sentiment=None, include_superseded=False)\n--\n\n") &&
      create_class<InteractionInput>("kovra.PyInteraction", g_interaction_getset, interaction_new,
                                     "PyInteraction(text, role, session_id, timestamp)\n--\n\n") &&
      create_class<KnowledgeFilterInput>(
          "kovra.PyKnowledgeFilter", g_knowledge_filter_getset, knowledge_filter_new,
          "PyKnowledgeFilter(node_type=None, min_confidence=None, limit=None, category=None, *, metadata=None)"
          "\n--\n\n");
  if (!created) return false;
  for (PyTypeObject* type : {
           ClassOf<ConsolidationReport>::type, ClassOf<PerfumingReport>::type, ClassOf<TransformationReport>::type,
           ClassOf<ForgettingReport>::type, ClassOf<DreamReport>::type, ClassOf<PurgeReport>::type,
           ClassOf<MemoryStatus>::type, ClassOf<Episode>::type, ClassOf<ScoredMemory>::type,
           ClassOf<SemanticNode>::type, ClassOf<Preference>::type, ClassOf<Impression>::type,
           ClassOf<Category>::type, ClassOf<Link>::type, ClassOf<NewEpisodeInput>::type,
           ClassOf<QueryInput>::type, ClassOf<InteractionInput>::type, ClassOf<KnowledgeFilterInput>::type}) {
    if (PyModule_AddType(module, type) != 0) return false;
  }
  return true;
}

// ------------------------------------------------------------ conversions

bool convert(PyObject* value, ArgName name, Metadata& out) {
  if (value == nullptr || value == Py_None) {
    out.clear();
    return true;
  }
  if (!PyDict_Check(value)) return raise_wrong_type(value, name, "a dict or None");
  Metadata metadata;
  Py_ssize_t pos = 0;
  PyObject *key, *item;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "metadata keys must be str, not %s", type_name(key).c_str());
      return false;
    }
    std::string text_key;
    if (!convert(key, name, text_key)) return false;
    MetadataValue converted;
    if (PyBool_Check(item)) {
      converted = item == Py_True;
    } else if (PyLong_Check(item)) {
      int64_t number = 0;
      if (!convert(item, name, number)) return false;
      converted = number;
    } else if (PyFloat_Check(item)) {
      const double number = PyFloat_AS_DOUBLE(item);
      if (!std::isfinite(number)) {
        PyErr_Format(PyExc_ValueError, "metadata value of %R must be a finite number", key);
        return false;
      }
      converted = number;
    } else if (PyUnicode_Check(item)) {
      std::string text;
      if (!convert(item, name, text)) return false;
      converted = std::move(text);
    } else {
      PyErr_Format(PyExc_TypeError, "metadata values must be str, int, float or bool, not %s",
                   type_name(item).c_str());
      return false;
    }
    metadata.insert_or_assign(std::move(text_key), std::move(converted));
  }
  out = std::move(metadata);
  return true;
}

PyObject* to_python(const Metadata& metadata) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : metadata) {
    PyRef k = PyRef::steal(to_python(std::string_view(key)));
    PyRef v = PyRef::steal(std::visit(
        [](const auto& x) -> PyObject* {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, bool>) {
            return PyBool_FromLong(x ? 1 : 0);
          } else if constexpr (std::is_same_v<X, std::string>) {
            return to_python(std::string_view(x));
          } else {
            return to_python(x);
          }
        },
        value));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* to_python(EpisodeId id) { return to_python(id.value); }
PyObject* to_python(NodeId id) { return to_python(id.value); }
PyObject* to_python(Role role) { return to_python(to_str(role)); }
PyObject* to_python(SemanticType type) { return to_python(to_str(type)); }

// A new list of the converted items.
template <class T>
PyObject* list_of(const std::vector<T>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* to_python(const std::vector<float>& values) { return list_of(values); }
PyObject* to_python(const std::vector<std::string>& words) { return list_of(words); }

PyObject* to_python(const NodeRef& node) {
  PyRef type = PyRef::steal(to_python(node.type_str()));
  PyRef id = PyRef::steal(to_python(node.id));
  if (!type || !id) return nullptr;
  return PyTuple_Pack(2, type.get(), id.get());
}

PyObject* to_python(const Episode& e) {
  EpisodeContext kept;
  kept.metadata = e.context.metadata;
  return new_value(Episode{e.id, e.content, e.role, e.session_id, e.timestamp, std::move(kept)});
}
PyObject* to_python(const SemanticNode& node) { return new_value(node); }
PyObject* to_python(const ScoredMemory& memory) { return new_value(memory); }
PyObject* to_python(const Category& c) {
  return new_value(Category{c.id, c.label, c.prototype_node, c.member_count, std::nullopt, c.created_at,
                            c.last_updated, c.stability, c.parent_id});
}
PyObject* to_python(const Preference& preference) { return new_value(preference); }
PyObject* to_python(const Impression& impression) { return new_value(impression); }
PyObject* to_python(const Link& link) { return new_value(link); }
PyObject* to_python(const Interaction& i) {
  return new_value(InteractionInput{i.text, std::string(to_str(i.role)), i.session_id, i.timestamp});
}
PyObject* to_python(const MemoryStatus& status) { return new_value(status); }
PyObject* to_python(const PurgeReport& report) { return new_value(report); }
PyObject* to_python(const ConsolidationReport& report) { return new_value(report); }
PyObject* to_python(const PerfumingReport& report) { return new_value(report); }
PyObject* to_python(const TransformationReport& report) { return new_value(report); }
PyObject* to_python(const ForgettingReport& report) { return new_value(report); }
PyObject* to_python(const DreamReport& report) { return new_value(report); }

bool query_from_python(PyObject* object, ArgName name, Query& out) {
  if (!check_instance<QueryInput>(object, name, "PyQuery")) return false;
  const QueryInput& in = value_of<QueryInput>(object);
  if (!check_query_conversion(in)) return false;
  out = core_query(in);  // the store's validate_query checks the rest
  return true;
}

bool new_episode_from_python(PyObject* object, ArgName name, NewEpisode& out, std::string_view item) {
  if (!check_instance<NewEpisodeInput>(object, name, "PyNewEpisode")) return false;
  const NewEpisodeInput& in = value_of<NewEpisodeInput>(object);
  const std::optional<Role> role = role_from_str(in.role);
  if (!role) return raise_invalid_word("role", in.role, item);
  EpisodeContext context;
  context.metadata = in.metadata;
  if (in.topics) context.topics = *in.topics;
  if (in.entities) context.mentioned_entities = *in.entities;
  if (in.sentiment) context.sentiment = *in.sentiment;
  if (in.preceding_episode) context.preceding_episode = EpisodeId(*in.preceding_episode);
  out = NewEpisode{in.content, *role, in.session_id, in.timestamp, std::move(context), in.embedding, ""};
  return true;
}

bool interaction_from_python(PyObject* object, ArgName name, Interaction& out) {
  if (!check_instance<InteractionInput>(object, name, "PyInteraction")) return false;
  const InteractionInput& in = value_of<InteractionInput>(object);
  const std::optional<Role> role = role_from_str(in.role);
  if (!role) return raise_invalid_word("role", in.role);
  out = Interaction{in.text, *role, in.session_id, in.timestamp, EpisodeContext{}};
  return true;
}

bool knowledge_filter_from_python(PyObject* object, ArgName name, std::optional<KnowledgeFilter>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  if (!check_instance<KnowledgeFilterInput>(object, name, "PyKnowledgeFilter")) return false;
  const KnowledgeFilterInput& in = value_of<KnowledgeFilterInput>(object);
  KnowledgeFilter filter;
  if (in.node_type) {
    filter.node_type = semantic_type_from_str(*in.node_type);
    if (!filter.node_type) return raise_invalid_word("node_type", *in.node_type);
  }
  filter.min_confidence = in.min_confidence;
  filter.limit = in.limit;
  filter.category = in.category;
  filter.metadata = in.metadata;
  out = std::move(filter);
  return true;
}

}  // namespace kovra::py

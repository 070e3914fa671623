// The read-only classes of what the store returns: the records (PyEpisode,
// PySemanticNode, PyScoredMemory, ...) and the reports of the lifecycle and
// admin calls. Each copies the exposed fields of its core record.
#include <string>
#include <utility>

#include "binding/ref.h"
#include "timestamp.h"
#include "value_class.h"

namespace kovra::py {

namespace {

// Converts the episode context's metadata on every call, so each read of the attribute gets a new
// object built from the stored map. The metadata is the only part of the context that gets a
// getter, and to_python(const Episode&) below keeps only the metadata when it copies an episode.
PyObject* episode_metadata(const Episode& e) { return to_python(e.context.metadata); }

// Maps each Python attribute of PyEpisode to a field or a computed getter; create_record_classes
// turns the table into the class. Each table ends with kEnd, the empty entry that marks the end of
// a Python getset array.
PyGetSetDef g_episode_getset[] = {
    read_only<Episode, &Episode::id>("id"),
    read_only<Episode, &Episode::content>("content"),
    read_only<Episode, &Episode::role>("role"),
    read_only<Episode, &Episode::session_id>("session_id"),
    read_only<Episode, &Episode::timestamp>("timestamp"),
    computed<Episode, episode_metadata>("metadata", "the episode's metadata, a new dict on every read"),
    kEnd,
};

// One read-only attribute per exposed field of SemanticNode. Entries without a docstring take only
// the attribute name.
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

// Splits the result's node reference into two attributes: this one gives the kind's text and
// scored_node_id gives the numeric id.
PyObject* scored_node_type(const ScoredMemory& m) { return to_python(m.node.type_str()); }
PyObject* scored_node_id(const ScoredMemory& m) { return to_python(m.node.id); }

// The names of the channels that found the result, in channel order.
PyObject* scored_channels(const ScoredMemory& m) {
  // Pairs each channel bit with its attribute word; the order of this array sets the order of the
  // output. For example, a result found by full text and graph gives ("full_text", "graph").
  constexpr std::pair<uint8_t, const char*> kNames[] = {
      {kFullTextChannel, "full_text"}, {kVectorChannel, "vector"}, {kGraphChannel, "graph"}};
  // The count of set bits is not known up front, so the names are appended to a list and turned
  // into a tuple at the end.
  PyRef names = PyRef::steal(PyList_New(0));
  // A null from any Python call is returned unchanged, leaving that call's exception set for the
  // attribute read to raise.
  if (!names) return nullptr;
  for (const auto& [bit, name] : kNames) {
    if ((m.channels & bit) == 0) continue;
    PyRef word = PyRef::steal(PyUnicode_FromString(name));
    // PyList_Append takes its own reference, so PyRef can release `word` at the end of each loop
    // pass without freeing the list item.
    if (!word || PyList_Append(names.get(), word.get()) < 0) return nullptr;
  }
  // Returns a new tuple, so the caller cannot change it; `names` is released when PyRef goes out
  // of scope.
  return PyList_AsTuple(names.get());
}

// Attributes of a search result. Several are optional per kind (see their docstrings), and
// read_only gives them their Python form.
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

// No getter is listed for the Category field that comes between member_count and created_at;
// to_python(const Category&) also clears that field when it copies.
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

// One read-only attribute per field of a stored preference.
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

// One read-only attribute per field of a stored impression.
PyGetSetDef g_impression_getset[] = {
    read_only<Impression, &Impression::id>("id"),
    read_only<Impression, &Impression::domain>("domain"),
    read_only<Impression, &Impression::observation>("observation"),
    read_only<Impression, &Impression::valence>("valence"),
    read_only<Impression, &Impression::timestamp>("timestamp"),
    kEnd,
};

// Each end of a link is split into a type word and an id, in the same way as a search result's
// node.
PyObject* link_source_type(const Link& l) { return to_python(l.source.type_str()); }
PyObject* link_source_id(const Link& l) { return to_python(l.source.id); }
PyObject* link_target_type(const Link& l) { return to_python(l.target.type_str()); }
PyObject* link_target_id(const Link& l) { return to_python(l.target.id); }
// The link kind is shown as its text from to_str, not as a number.
PyObject* link_type_word(const Link& l) { return to_python(to_str(l.link_type)); }

// Despite their docstrings, source_type and target_type hold only the kind's text; the ids are in
// source_id and target_id.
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

// Counts from a purge, copied as they are.
PyGetSetDef g_purge_report_getset[] = {
    read_only<PurgeReport, &PurgeReport::episodes_deleted>("episodes_deleted"),
    read_only<PurgeReport, &PurgeReport::nodes_deleted>("nodes_deleted"),
    read_only<PurgeReport, &PurgeReport::links_deleted>("links_deleted"),
    read_only<PurgeReport, &PurgeReport::embeddings_deleted>("embeddings_deleted"),
    kEnd,
};

// Consolidation counts, copied as they are; the repr leaves out contradictions_resolved when it is
// zero, but this attribute is always present.
PyGetSetDef g_consolidation_report_getset[] = {
    read_only<ConsolidationReport, &ConsolidationReport::episodes_processed>("episodes_processed"),
    read_only<ConsolidationReport, &ConsolidationReport::nodes_created>("nodes_created"),
    read_only<ConsolidationReport, &ConsolidationReport::links_created>("links_created"),
    read_only<ConsolidationReport, &ConsolidationReport::categories_assigned>("categories_assigned"),
    read_only<ConsolidationReport, &ConsolidationReport::contradictions_resolved>("contradictions_resolved"),
    kEnd,
};

// Perfuming counts, copied as they are.
PyGetSetDef g_perfuming_report_getset[] = {
    read_only<PerfumingReport, &PerfumingReport::impressions_stored>("impressions_stored"),
    read_only<PerfumingReport, &PerfumingReport::preferences_crystallized>("preferences_crystallized"),
    read_only<PerfumingReport, &PerfumingReport::preferences_reinforced>("preferences_reinforced"),
    kEnd,
};

// Every transformation count has an attribute here, including the category counts that the repr
// does not print.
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

// Forgetting counts, including the retention counts that the repr shows only when they are
// nonzero.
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

// The && chain stops at the first class that fails to be created, so no class after it is made and
// the result is false. The four stage report classes are made before PyDreamReport, whose
// attributes return objects of those classes.
bool create_record_classes() {
  return create_class<ConsolidationReport>("kovra.PyConsolidationReport", g_consolidation_report_getset) &&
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
         create_class<Link>("kovra.PyLink", g_link_getset);
}

// Builds a new Episode whose context holds only the metadata. The Python object then carries no
// context data beyond what the getters expose.
PyObject* to_python(const Episode& e) {
  EpisodeContext kept;
  kept.metadata = e.context.metadata;
  return new_value(Episode{e.id, e.content, e.role, e.session_id, e.timestamp, std::move(kept)});
}
// Copies the whole record into a new Python object through new_value; the overloads below do the
// same for their types.
PyObject* to_python(const SemanticNode& node) { return new_value(node); }
PyObject* to_python(const ScoredMemory& memory) { return new_value(memory); }
// Copies every field except the one after member_count, which is replaced with std::nullopt. The
// Python object therefore never holds it.
PyObject* to_python(const Category& c) {
  return new_value(Category{c.id, c.label, c.prototype_node, c.member_count, std::nullopt, c.created_at,
                            c.last_updated, c.stability, c.parent_id});
}
PyObject* to_python(const Preference& preference) { return new_value(preference); }
PyObject* to_python(const Impression& impression) { return new_value(impression); }
PyObject* to_python(const Link& link) { return new_value(link); }
PyObject* to_python(const MemoryStatus& status) { return new_value(status); }
PyObject* to_python(const PurgeReport& report) { return new_value(report); }
PyObject* to_python(const ConsolidationReport& report) { return new_value(report); }
PyObject* to_python(const PerfumingReport& report) { return new_value(report); }
PyObject* to_python(const TransformationReport& report) { return new_value(report); }
PyObject* to_python(const ForgettingReport& report) { return new_value(report); }
PyObject* to_python(const DreamReport& report) { return new_value(report); }

}  // namespace kovra::py

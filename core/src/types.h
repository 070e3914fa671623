// The domain vocabulary: identifiers, enumerations with their stored text
// forms, the records that cross between stores, managers and the binding, and
// the reports of maintenance operations. Plain values; nothing here touches
// the database or Python.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovra {

// ---------------------------------------------------------------- identifiers

template <class Tag>
struct Id {
  int64_t value = 0;
  constexpr Id() = default;
  constexpr explicit Id(int64_t v) : value(v) {}
  auto operator<=>(const Id&) const = default;
};
using EpisodeId = Id<struct EpisodeTag>;
using NodeId = Id<struct NodeTag>;
using PreferenceId = int64_t;
using CategoryId = int64_t;

using Embedding = std::vector<float>;

// Whole Unix seconds now; 0 when the clock reads before the epoch.
int64_t now_unix();

// --------------------------------------------------------------- enumerations

enum class Role { User, Assistant, System };
enum class SemanticType { Fact, Relationship, Event, Concept };
enum class LinkType { Temporal, Topical, Entity, Causal, CoRetrieval, MemberOf, Supersedes };
enum class NodeKind { Episode, Semantic, Preference, Category };

// Text forms ("user", "co_retrieval", "semantic", ...). Parsing is an exact,
// case-sensitive match of the whole text.
std::string_view to_str(Role);
std::string_view to_str(SemanticType);
std::string_view to_str(LinkType);
std::string_view to_str(NodeKind);
std::optional<Role> role_from_str(std::string_view);
std::optional<SemanticType> semantic_type_from_str(std::string_view);
std::optional<LinkType> link_type_from_str(std::string_view);
std::optional<NodeKind> node_kind_from_str(std::string_view);

// Any node of the memory graph: a kind and an id. Written as (type_str, id)
// in the database and in Python.
struct NodeRef {
  NodeKind kind = NodeKind::Episode;
  int64_t id = 0;

  static NodeRef episode(EpisodeId e) { return {NodeKind::Episode, e.value}; }
  static NodeRef semantic(NodeId n) { return {NodeKind::Semantic, n.value}; }
  static NodeRef preference(PreferenceId p) { return {NodeKind::Preference, p}; }
  static NodeRef category(CategoryId c) { return {NodeKind::Category, c}; }
  // None when `type_str` names no kind.
  static std::optional<NodeRef> from_parts(std::string_view type_str, int64_t id);

  std::string_view type_str() const { return to_str(kind); }
  bool operator==(const NodeRef&) const = default;
};

// ------------------------------------------------------------ episode records

// One value of an episode's metadata: a boolean, an integer, a real or a text.
using MetadataValue = std::variant<bool, int64_t, double, std::string>;
// Labels the caller puts on an episode (the user or agent it belongs to, its
// source, ...). Kept in the context JSON under "metadata", and matched by
// equality when a query asks for it.
using Metadata = std::map<std::string, MetadataValue>;

// Whether `held` has every key of `wanted` with an equal value. Texts equal
// only texts and booleans only booleans; an integer and a real are compared
// as numbers (1 equals 1.0). An empty `wanted` matches everything.
bool metadata_matches(const Metadata& held, const Metadata& wanted);

// The pairs every one of `all` holds (compared as metadata_matches compares;
// each pair as the first holds it). Nothing for an empty list.
Metadata shared_metadata(std::span<const Metadata> all);

struct EpisodeContext {
  std::vector<std::string> topics;
  float sentiment = 0.0f;
  uint32_t conversation_turn = 0;
  std::vector<std::string> mentioned_entities;
  std::optional<EpisodeId> preceding_episode;
  Metadata metadata;  // written only when not empty
  bool operator==(const EpisodeContext&) const = default;
};

struct Episode {
  EpisodeId id;
  std::string content;
  Role role = Role::User;
  std::string session_id;
  int64_t timestamp = 0;
  EpisodeContext context;
};

struct NewEpisode {
  std::string content;
  Role role = Role::User;
  std::string session_id;
  int64_t timestamp = 0;
  EpisodeContext context;
  std::optional<Embedding> embedding;
  std::string embedding_model{};  // recorded with `embedding` in the model column
};

struct Interaction {
  std::string text;
  Role role = Role::User;
  std::string session_id;
  int64_t timestamp = 0;
  EpisodeContext context;
};

// ---------------------------------------------------------- knowledge records

struct SemanticNode {
  NodeId id;
  std::string content;
  SemanticType node_type = SemanticType::Fact;
  float confidence = 0.5f;
  std::vector<EpisodeId> source_episodes;
  int64_t created_at = 0;
  int64_t last_corroborated = 0;
  uint32_t corroboration_count = 1;
  // When the user said it: the latest timestamp among the source episodes;
  // absent for a node without sources.
  std::optional<int64_t> observed_at{};
  // The node that replaced this one; absent while it is current.
  std::optional<NodeId> superseded_by{};
};

struct NewSemanticNode {
  std::string content;
  SemanticType node_type = SemanticType::Fact;
  float confidence = 0.5f;
  std::vector<EpisodeId> source_episodes;
  std::optional<Embedding> embedding;
  std::string embedding_model{};  // recorded with `embedding` in the model column
  // The node's scope; absent: the pairs all of its source episodes share.
  std::optional<Metadata> metadata{};
};

struct Impression {
  int64_t id = 0;
  std::string domain;
  std::string observation;
  float valence = 0.0f;
  int64_t timestamp = 0;
};

struct NewImpression {
  std::string domain;
  std::string observation;
  float valence = 0.0f;
};

struct Preference {
  PreferenceId id = 0;
  std::string domain;
  std::string preference;
  float confidence = 0.5f;
  uint32_t evidence_count = 1;
  int64_t first_observed = 0;
  int64_t last_reinforced = 0;
};

struct Category {
  CategoryId id = 0;
  std::string label;
  NodeId prototype_node;
  uint32_t member_count = 0;
  std::optional<Embedding> centroid_embedding;
  int64_t created_at = 0;
  int64_t last_updated = 0;
  float stability = 0.0f;
  std::optional<CategoryId> parent_id;
};

struct Link {
  int64_t id = 0;
  NodeRef source;
  NodeRef target;
  float forward_weight = 0.5f;
  float backward_weight = 0.5f;
  LinkType link_type = LinkType::Temporal;
  int64_t created_at = 0;
  int64_t last_activated = 0;
  uint32_t activation_count = 1;
};

// ---------------------------------------------------------- retrieval records

struct QueryContext {
  std::vector<std::string> topics;
  float sentiment = 0.0f;
  std::vector<std::string> mentioned_entities;
  std::optional<int64_t> current_time;  // absent: now
  std::optional<int64_t> since;         // full-text search: timestamp >= since
  std::optional<int64_t> until;         // full-text search: timestamp <= until
  std::optional<std::string> session_id;
  std::vector<std::string> exclude_terms;
  // Only memories in this scope: episodes whose metadata matches, and
  // semantic nodes whose own scope (store/knowledge_scopes.h) matches.
  // Empty: no scope.
  Metadata metadata;
};

// How the full-text channel matches the words of a query.
//   All: an episode must contain every word (FTS5's implicit AND).
//   Any: episodes, semantic nodes and preferences ranked by BM25 over the
//        query's distinct words, stop words dropped (kept when nothing else
//        is left), so any one word can match.
enum class TextMatch { All, Any };

struct Query {
  std::string text;
  size_t max_results = 10;
  std::optional<Embedding> embedding;
  // Weights of the BM25, vector and graph lists; absent means 1.0 each.
  std::optional<std::array<float, 3>> fusion_weights;
  QueryContext context;
  TextMatch match = TextMatch::All;
  // Only results of these kinds; absent means every kind.
  std::optional<std::vector<NodeKind>> kinds{};
  // Whether being retrieved changes the memory (strengths, co-retrieval
  // links, suppression); false looks without writing anything.
  bool reinforce = true;
  // Also superseded knowledge, in every channel.
  bool include_superseded = false;
};

// The retrieval channels, as bits of `ScoredMemory::channels`.
enum Channel : uint8_t { kFullTextChannel = 1, kVectorChannel = 2, kGraphChannel = 4 };

struct ScoredMemory {
  NodeRef node;
  std::string content;
  double score = 0.0;
  std::optional<Role> role;  // present for episodes
  int64_t timestamp = 0;
  // Which channels found the node (Channel bits), and the channels' own
  // scores: the normalised BM25 score and the cosine similarity, absent
  // where that channel did not find it.
  uint8_t channels = 0;
  std::optional<double> text_score{};
  std::optional<double> similarity{};
  // What loading the node read anyway, so that a caller needs no second
  // read: the session of an episode, the confidence of knowledge and of a
  // preference, the type of knowledge.
  std::optional<std::string> session_id{};
  std::optional<float> confidence{};
  std::optional<SemanticType> knowledge_type{};
  // Outdated: superseded knowledge, or an episode that gave knowledge all of
  // which has since been superseded. It ranks below current evidence.
  bool stale = false;
};

struct KnowledgeFilter {
  std::optional<SemanticType> node_type;
  std::optional<float> min_confidence;
  std::optional<size_t> limit;
  std::optional<std::string> category;  // a category label
  Metadata metadata{};                   // only nodes whose scope holds these pairs
};

// -------------------------------------------------------------------- reports

struct ConsolidationReport {
  uint32_t episodes_processed = 0;
  uint32_t nodes_created = 0;
  uint32_t links_created = 0;
  uint32_t categories_assigned = 0;
  uint32_t contradictions_resolved = 0;  // nodes superseded by newer knowledge
  bool operator==(const ConsolidationReport&) const = default;
};

struct PerfumingReport {
  uint32_t impressions_stored = 0;
  uint32_t preferences_crystallized = 0;
  uint32_t preferences_reinforced = 0;
  bool operator==(const PerfumingReport&) const = default;
};

struct TransformationReport {
  uint32_t duplicates_merged = 0;
  uint32_t links_decayed = 0;
  uint32_t links_pruned = 0;
  uint32_t preferences_decayed = 0;
  uint32_t impressions_pruned = 0;
  uint32_t categories_discovered = 0;
  uint32_t categories_merged = 0;
  uint32_t categories_dissolved = 0;
  uint32_t categories_split = 0;
  bool operator==(const TransformationReport&) const = default;
};

struct ForgettingReport {
  uint32_t nodes_decayed = 0;
  uint32_t nodes_archived = 0;
  uint32_t episodes_expired = 0;  // deleted by the retention policy
  uint32_t nodes_expired = 0;     // semantic nodes deleted by the retention policy
  uint32_t tombstones_expired = 0;  // tombstones past the policy's max_tombstone_age
  bool operator==(const ForgettingReport&) const = default;
};

// What the forgetting stage removes beside the weak nodes, kept in the store.
// Durations are in seconds; an absent limit does not apply, and a policy
// with none (the default) removes nothing.
struct RetentionPolicy {
  std::optional<int64_t> max_age;                // episodes older than this go
  std::optional<int64_t> max_episodes;           // beyond it, the oldest episodes go
  std::optional<int64_t> max_knowledge;          // beyond it, the weakest semantic nodes go
  std::optional<int64_t> keep_retrieved_within;  // what was retrieved this recently stays
  std::optional<int64_t> max_tombstone_age;      // tombstones older than this go
  bool empty() const {
    return !max_age && !max_episodes && !max_knowledge && !keep_retrieved_within && !max_tombstone_age;
  }
  bool operator==(const RetentionPolicy&) const = default;
};

struct DreamReport {
  ConsolidationReport consolidation;
  std::optional<PerfumingReport> perfuming;  // present only when perfuming ran
  TransformationReport transformation;
  ForgettingReport forgetting;
  bool operator==(const DreamReport&) const = default;
};

struct PurgeReport {
  uint32_t episodes_deleted = 0;
  uint32_t nodes_deleted = 0;
  uint32_t links_deleted = 0;
  uint32_t embeddings_deleted = 0;
  bool operator==(const PurgeReport&) const = default;
};

struct MemoryStatus {
  uint64_t episode_count = 0;
  uint64_t semantic_node_count = 0;
  uint64_t preference_count = 0;
  uint64_t impression_count = 0;
  uint64_t link_count = 0;
  uint64_t embedding_count = 0;
  uint64_t category_count = 0;
  bool operator==(const MemoryStatus&) const = default;
};

// What a purge deletes: a session's episodes, episodes older than a time, or all.
struct PurgeSession { std::string session_id; };
struct PurgeOlderThan { int64_t timestamp = 0; };
struct PurgeAll {};
using PurgeFilter = std::variant<PurgeSession, PurgeOlderThan, PurgeAll>;

}  // namespace kovra

template <class Tag>
struct std::hash<kovra::Id<Tag>> {
  size_t operator()(const kovra::Id<Tag>& id) const noexcept { return std::hash<int64_t>{}(id.value); }
};

template <>
struct std::hash<kovra::NodeRef> {
  size_t operator()(const kovra::NodeRef& n) const noexcept {
    return std::hash<int64_t>{}(n.id) * 31 + static_cast<size_t>(n.kind);
  }
};

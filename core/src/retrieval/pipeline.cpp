#include "retrieval/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "graph/activation.h"
#include "retrieval/bm25.h"
#include "retrieval/fusion.h"
#include "retrieval/rerank.h"
#include "retrieval/retrieval_writes.h"
#include "retrieval/words.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/implicit.h"
#include "store/knowledge_scopes.h"
#include "store/semantic.h"
#include "text.h"
#include "tuning.h"

namespace kovra {

namespace {

// Higher scores first; a NaN score sorts below every number.
bool higher_score(double a, double b) {
  const double low = -std::numeric_limits<double>::infinity();
  return (std::isnan(a) ? low : a) > (std::isnan(b) ? low : b);
}

// Three times the result count, saturating for absurd counts.
size_t channel_limit(size_t max_results) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  return max_results > kMax / kChannelOversampling ? kMax : max_results * kChannelOversampling;
}

// The episodes and semantic nodes among the first `count` fused entries, each
// kind loaded with one statement and keyed by id, and for a scoped query the
// nodes' scopes. A failed load leaves them unresolved, as a missing row would
// (a node without a scope is outside every scope).
struct LoadedNodes {
  std::unordered_map<int64_t, Episode> episodes;
  std::unordered_map<int64_t, SemanticNode> semantic;
  std::unordered_map<int64_t, Metadata> scopes;
};

LoadedNodes load_fused_nodes(Connection& conn, const RankedList& fused, size_t count, bool scoped) {
  std::vector<int64_t> episode_ids;
  std::vector<int64_t> semantic_ids;
  for (size_t i = 0; i < count; ++i) {
    if (fused[i].first.kind == NodeKind::Episode) episode_ids.push_back(fused[i].first.id);
    if (fused[i].first.kind == NodeKind::Semantic) semantic_ids.push_back(fused[i].first.id);
  }
  LoadedNodes nodes;
  if (auto loaded = get_episodes(conn, episode_ids)) {
    nodes.episodes.reserve(loaded->size());
    for (Episode& episode : *loaded) {
      const int64_t id = episode.id.value;
      nodes.episodes.emplace(id, std::move(episode));
    }
  }
  if (auto loaded = get_semantic_nodes(conn, semantic_ids)) {
    nodes.semantic.reserve(loaded->size());
    for (SemanticNode& node : *loaded) {
      const int64_t id = node.id.value;
      nodes.semantic.emplace(id, std::move(node));
    }
  }
  if (scoped) {
    if (auto scopes = scopes_of(conn, semantic_ids)) nodes.scopes = std::move(*scopes);
  }
  return nodes;
}

// Whether the query bounds its memories to a session or a time span. Only
// episodes belong to one, so a bounded query answers with episodes alone.
bool bounded(const QueryContext& context) { return context.since || context.until || context.session_id; }

bool within_bounds(const Episode& episode, const QueryContext& context) {
  if (context.since && episode.timestamp < *context.since) return false;
  if (context.until && episode.timestamp > *context.until) return false;
  return !context.session_id || episode.session_id == *context.session_id;
}

// Keeps the episodes of a channel's list that lie within the query's bounds
// (store/episodic.h), in order. When they cannot be told, none is kept.
void keep_within_bounds(Connection& conn, RankedList& list, const QueryContext& context) {
  std::vector<int64_t> ids;
  for (const auto& entry : list) {
    if (entry.first.kind == NodeKind::Episode) ids.push_back(entry.first.id);
  }
  auto found = episodes_within(conn, ids, context);
  const std::unordered_set<int64_t> within = found ? std::unordered_set<int64_t>(found->begin(), found->end())
                                                   : std::unordered_set<int64_t>{};
  std::erase_if(list, [&](const auto& entry) {
    return entry.first.kind != NodeKind::Episode || !within.contains(entry.first.id);
  });
}

// The conversation around the turns a question's words found (the first
// `seeds` of them: a neighbour of a weaker match could not reach the
// results): the turn stored just before and just after each, in its session, scored
// kContextShare of the found turn's share of the best match (the best where
// several found turns neighbour it). A question often names words of one
// turn while its answer is the next ("Which one did you pick?" "The blue
// one"). Empty when the neighbours cannot be read.
RankedList conversation_context(Connection& conn, const RankedList& text, const std::vector<double>& shares,
                                size_t seeds) {
  std::unordered_map<int64_t, double> share_of;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < text.size() && i < shares.size() && i < seeds; ++i) {
    if (text[i].first.kind != NodeKind::Episode) continue;
    if (share_of.try_emplace(text[i].first.id, shares[i]).second) ids.push_back(text[i].first.id);
  }
  RankedList context;
  auto found = session_neighbours(conn, ids);
  if (!found) return context;
  for (const SessionNeighbours& turn : *found) {
    const double score = kContextShare * share_of[turn.id];
    if (turn.before) context.emplace_back(NodeRef::episode(EpisodeId{*turn.before}), score);
    if (turn.after) context.emplace_back(NodeRef::episode(EpisodeId{*turn.after}), score);
  }
  std::stable_sort(context.begin(), context.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return context;
}

// A fused entry turned into a rerank candidate, or nothing when it does not
// resolve, lies outside the query's session or time bounds, or lies outside a non-empty metadata scope (preferences carry no
// metadata, so a scoped query leaves them out). Episodes and semantic nodes
// come from `loaded` (each is taken from it); the session of an episode
// resolved is noted in `sessions` for the writes of being retrieved.
std::optional<RerankCandidate> resolve(Connection& conn, const NodeRef& node, double score, const Query& query,
                                       LoadedNodes& loaded_nodes,
                                       std::unordered_map<int64_t, std::string>& sessions) {
  const Metadata& scope = query.context.metadata;
  ScoredMemory memory;
  memory.node = node;
  memory.score = score;
  switch (node.kind) {
    case NodeKind::Episode: {
      const auto loaded = loaded_nodes.episodes.find(node.id);
      if (loaded == loaded_nodes.episodes.end()) return std::nullopt;
      Episode episode = std::move(loaded->second);
      loaded_nodes.episodes.erase(loaded);
      if (!metadata_matches(episode.context.metadata, scope)) return std::nullopt;
      if (!within_bounds(episode, query.context)) return std::nullopt;
      memory.session_id = episode.session_id;
      sessions[node.id] = std::move(episode.session_id);
      memory.content = std::move(episode.content);
      memory.role = episode.role;
      memory.timestamp = episode.timestamp;
      return RerankCandidate{std::move(memory), std::move(episode.context)};
    }
    case NodeKind::Semantic: {
      if (bounded(query.context)) return std::nullopt;
      const auto loaded = loaded_nodes.semantic.find(node.id);
      if (loaded == loaded_nodes.semantic.end()) return std::nullopt;
      SemanticNode semantic = std::move(loaded->second);
      loaded_nodes.semantic.erase(loaded);
      if (!(semantic.confidence > 0.0f)) return std::nullopt;
      if (semantic.superseded_by && !query.include_superseded) return std::nullopt;
      if (!scope.empty()) {
        const auto held = loaded_nodes.scopes.find(node.id);
        if (held == loaded_nodes.scopes.end() || !metadata_matches(held->second, scope)) return std::nullopt;
      }
      memory.stale = semantic.superseded_by.has_value();
      memory.confidence = semantic.confidence;
      memory.knowledge_type = semantic.node_type;
      memory.content = std::move(semantic.content);
      // A query in natural language weighs knowledge by when the user said it.
      memory.timestamp = query.match == TextMatch::Any ? semantic.observed_at.value_or(semantic.created_at)
                                                       : semantic.created_at;
      return RerankCandidate{std::move(memory), EpisodeContext{}};
    }
    case NodeKind::Preference: {
      if (!scope.empty() || bounded(query.context)) return std::nullopt;
      auto preference = get_preference(conn, node.id);
      if (!preference) return std::nullopt;
      memory.confidence = preference->confidence;
      memory.content = "preference: " + preference->domain + ": " + preference->preference;
      memory.timestamp = preference->first_observed;
      return RerankCandidate{std::move(memory), EpisodeContext{}};
    }
    case NodeKind::Category:
      return std::nullopt;
  }
  return std::nullopt;
}

// Removes superseded knowledge from a channel's list. When it cannot be told
// apart, the list stays as it is (resolution drops it later).
void drop_superseded(Connection& conn, RankedList& list) {
  std::vector<int64_t> ids;
  for (const auto& entry : list) {
    if (entry.first.kind == NodeKind::Semantic) ids.push_back(entry.first.id);
  }
  if (ids.empty()) return;
  auto found = superseded_among(conn, ids);
  if (!found || found->empty()) return;
  const std::unordered_set<int64_t> superseded(found->begin(), found->end());
  std::erase_if(list, [&](const auto& entry) {
    return entry.first.kind == NodeKind::Semantic && superseded.contains(entry.first.id);
  });
}

std::span<const std::pair<NodeRef, double>> lists_view(const RankedList& list) { return {list.data(), list.size()}; }

// What each channel found, with its own score (a node's best entry where a
// list names it twice), to tell every result where it came from.
class ChannelFindings {
 public:
  using Entries = std::span<const std::pair<NodeRef, double>>;
  ChannelFindings(Entries text, Entries vector, Entries graph) {
    for (const auto& [node, score] : text) text_.emplace(node, score);
    for (const auto& [node, score] : vector) vector_.emplace(node, score);
    for (const auto& entry : graph) graph_.insert(entry.first);
  }

  void describe(ScoredMemory& memory) const {
    if (auto it = text_.find(memory.node); it != text_.end()) {
      memory.channels |= kFullTextChannel;
      memory.text_score = it->second;
    }
    if (auto it = vector_.find(memory.node); it != vector_.end()) {
      memory.channels |= kVectorChannel;
      memory.similarity = it->second;
    }
    if (graph_.contains(memory.node)) memory.channels |= kGraphChannel;
  }

 private:
  std::unordered_map<NodeRef, double> text_;
  std::unordered_map<NodeRef, double> vector_;
  std::unordered_set<NodeRef> graph_;
};

// What is true now ranks first. A candidate turn that claimed something
// since superseded passes kStaleEvidenceFactor of its score to the current
// knowledge that replaced the claim (the best such share where several do),
// which joins the candidates if it was not among them: the question matched
// what the turn said, and what it said is now told by that knowledge. A turn
// all of whose claims were superseded is stale, and so is superseded
// knowledge (marked when loaded): each keeps kStaleEvidenceFactor of its
// score, still found, below current evidence. Where nothing was superseded,
// no score changes. When the claims cannot be read, the candidates stay as
// they are.
void rank_what_is_true_now(Connection& conn, const Query& query, const ChannelFindings& found,
                           std::vector<RerankCandidate>& candidates,
                           std::unordered_map<int64_t, std::string>& sessions) {
  std::unordered_map<int64_t, size_t> episode_at;
  std::vector<int64_t> episodes;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const NodeRef& node = candidates[i].first.node;
    if (node.kind != NodeKind::Episode) continue;
    episode_at.emplace(node.id, i);
    episodes.push_back(node.id);
  }
  std::unordered_map<int64_t, double> passed;  // successor id -> the share passed to it
  if (auto outdated = outdated_claims_of(conn, episodes)) {
    for (const OutdatedClaims& claims : *outdated) {
      const auto at = episode_at.find(claims.episode);
      if (at == episode_at.end()) continue;
      ScoredMemory& turn = candidates[at->second].first;
      const double share = kStaleEvidenceFactor * turn.score;
      for (const int64_t successor : claims.successors) {
        auto [it, added] = passed.try_emplace(successor, share);
        if (!added) it->second = std::max(it->second, share);
      }
      if (claims.all_superseded) turn.stale = true;
    }
  }
  for (RerankCandidate& candidate : candidates) {
    ScoredMemory& memory = candidate.first;
    if (memory.stale) memory.score *= kStaleEvidenceFactor;
    if (memory.node.kind != NodeKind::Semantic) continue;
    if (const auto it = passed.find(memory.node.id); it != passed.end()) {
      memory.score += it->second;
      passed.erase(it);
    }
  }
  const bool knowledge_wanted = !query.kinds || std::find(query.kinds->begin(), query.kinds->end(),
                                                          NodeKind::Semantic) != query.kinds->end();
  if (passed.empty() || !knowledge_wanted) return;
  std::vector<int64_t> ids;
  for (const auto& entry : passed) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  LoadedNodes loaded;
  if (auto nodes = get_semantic_nodes(conn, ids)) {
    for (SemanticNode& node : *nodes) {
      const int64_t id = node.id.value;
      loaded.semantic.emplace(id, std::move(node));
    }
  }
  for (const int64_t id : ids) {
    auto candidate = resolve(conn, NodeRef::semantic(NodeId(id)), passed[id], query, loaded, sessions);
    if (!candidate) continue;
    found.describe(candidate->first);
    // Reached from the turn through its links (what it gave, and what replaced that).
    if (candidate->first.channels == 0) candidate->first.channels = kGraphChannel;
    candidates.push_back(std::move(*candidate));
  }
}

// Why a query that matches any word fuses by score, not by rank: rank fusion
// with k = 60 gives the tenth word match nearly the weight of the first (1/70
// against 1/61), and the graph channel's first entry the standing of the best
// match, so the recency factor of the rerank (up to 1.2) and whatever is
// linked to the first hits decide the order. Every query links its results to
// one another, so in a store that has answered questions before the graph
// channel brings back earlier answers. On the example conversations'
// questions (bench/recall.py; the figures are in bench/README.md), score
// fusion (a word match's BM25 score as a share of the best one's, the
// similarity, and a quarter of a neighbour's activation, its evidence being
// second-hand) keeps the recall of the word matches alone, where rank fusion
// lost a third of it. The rerank is left as it is: on these scores its
// recency factor weighs in without deciding the order.
//
// Puts the three channels on one scale (0 to 1) for score fusion: a word
// match counts its BM25 score as a share of the best match's (`shares`, in
// the order of `text`); a similarity counts as it is, 0 when negative; a
// neighbour counts kNeighbourShare of its activation, capped at 1.
void on_fusion_scale(RankedList& text, const std::vector<double>& shares, RankedList& vector, RankedList& graph) {
  for (size_t i = 0; i < text.size() && i < shares.size(); ++i) text[i].second = shares[i];
  for (auto& entry : vector) entry.second = std::clamp(entry.second, 0.0, 1.0);
  for (auto& entry : graph) entry.second = kNeighbourShare * std::min(entry.second, 1.0);
}

// Removes the results whose lower-cased content contains a lower-cased term.
void remove_excluded(std::vector<ScoredMemory>& results, const std::vector<std::string>& terms) {
  if (terms.empty()) return;
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const std::string& term : terms) lowered.push_back(to_lower_unicode(term));
  std::erase_if(results, [&](const ScoredMemory& result) {
    const std::string content = to_lower_unicode(result.content);
    return std::any_of(lowered.begin(), lowered.end(),
                       [&](const std::string& term) { return content.find(term) != std::string::npos; });
  });
}

}  // namespace

Result<std::vector<VectorHit>> search_vector_channel(Connection& conn, const Query& query, size_t limit,
                                                     EmbeddingIndex* vectors) {
  // A single wanted kind narrows the scan (of the table); several are filtered after fusion.
  std::optional<std::string_view> only;
  if (query.kinds && query.kinds->size() == 1) only = to_str(query.kinds->front());
  if (vectors != nullptr && !only) return vectors->search(conn, *query.embedding, limit);
  return search_by_vector(conn, *query.embedding, only, limit);
}

Result<std::vector<ScoredMemory>> execute_query(Connection& conn, const Query& query, EmbeddingIndex* vectors,
                                                const std::vector<VectorHit>* vector_hits) {
  const QueryContext& context = query.context;
  const int64_t now = context.current_time.value_or(now_unix());
  const size_t m = query.max_results;
  const size_t f = channel_limit(m);
  // A channel of weight 0 adds nothing to the fusion, so it is not run at
  // all (nor does it seed the graph channel); a blank text leaves the
  // full-text channel nothing to search.
  const auto weight = [&](size_t channel) { return query.fusion_weights ? (*query.fusion_weights)[channel] : 1.0f; };
  const bool text_channel = weight(0) != 0.0f && !is_blank(query.text);
  const bool vector_channel = weight(1) != 0.0f && query.embedding.has_value();
  const bool graph_channel = weight(2) != 0.0f;

  // Full-text channel: every word over episodes, or any word over episodes,
  // knowledge and preferences.
  RankedList bm25;
  std::vector<double> bm25_shares;  // scores on the fusion scale of a query matching any word
  if (text_channel && query.match == TextMatch::Any) {
    KOVRA_ASSIGN(const auto matches, search_any_words(conn, query.text, f, context, query.kinds,
                                                                query.include_superseded));
    bm25.reserve(matches.size());
    for (const WordMatch& match : matches) {
      bm25.emplace_back(match.node, match.score);
      bm25_shares.push_back(match.share_of_best);
    }
  } else if (text_channel) {
    KOVRA_ASSIGN(const auto text_hits, search_bm25(conn, query.text, f, context));
    bm25.reserve(text_hits.size());
    for (const auto& [id, score] : text_hits) bm25.emplace_back(NodeRef::episode(id), score);
  }
  KOVRA_TRY(conn.check_interrupt());

  // Vector channel, over every kind of node that has an embedding.
  RankedList vector;
  if (vector_channel && bounded(context)) {
    // Searched within the bounds, so that the list is filled from inside them.
    const bool episodes_wanted = !query.kinds || std::find(query.kinds->begin(), query.kinds->end(),
                                                           NodeKind::Episode) != query.kinds->end();
    if (episodes_wanted) {
      KOVRA_ASSIGN(const auto found, search_episodes_by_vector_within(conn, *query.embedding, context, f));
      vector.reserve(found.size());
      for (const VectorHit& hit : found) vector.emplace_back(hit.node, static_cast<double>(hit.similarity));
    }
  } else if (vector_channel && vector_hits != nullptr) {
    vector.reserve(vector_hits->size());
    for (const VectorHit& hit : *vector_hits) vector.emplace_back(hit.node, static_cast<double>(hit.similarity));
  } else if (vector_channel) {
    KOVRA_ASSIGN(const auto found, search_vector_channel(conn, query, f, vectors));
    vector.reserve(found.size());
    for (const VectorHit& hit : found) vector.emplace_back(hit.node, static_cast<double>(hit.similarity));
  }
  if (!query.include_superseded) drop_superseded(conn, vector);

  // Graph channel: what the best hits of both activate. A node found by both
  // channels is seeded twice.
  std::vector<NodeRef> seeds;
  for (size_t i = 0; i < std::min(kSeedsPerChannel, bm25.size()); ++i) seeds.push_back(bm25[i].first);
  for (size_t i = 0; i < std::min(kSeedsPerChannel, vector.size()); ++i) seeds.push_back(vector[i].first);
  RankedList graph;
  if (graph_channel && !seeds.empty()) {
    KOVRA_ASSIGN(const ActivationMap activation,
                 spread_activation(conn, seeds, kGraphDepth, kGraphThreshold, kGraphDecay));
    const std::unordered_set<NodeRef> seed_set(seeds.begin(), seeds.end());
    for (const auto& [node, level] : activation) {
      if (!seed_set.contains(node)) graph.emplace_back(node, static_cast<double>(level));
    }
    if (!query.include_superseded) drop_superseded(conn, graph);
    if (bounded(context)) keep_within_bounds(conn, graph, context);
    // Highest activation first; ties in a fixed order so equal queries fuse alike.
    std::sort(graph.begin(), graph.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      if (a.first.kind != b.first.kind) return a.first.kind < b.first.kind;
      return a.first.id < b.first.id;
    });
  }

  // A question in natural language also finds the turns around those its
  // words found, counted with the graph's neighbours (see conversation_context).
  const bool by_score = query.match == TextMatch::Any;
  RankedList context_turns;
  if (by_score && graph_channel) {
    context_turns = conversation_context(conn, bm25, bm25_shares, m);
    if (bounded(context)) keep_within_bounds(conn, context_turns, context);
  }
  RankedList found_by_graph = graph;
  found_by_graph.insert(found_by_graph.end(), context_turns.begin(), context_turns.end());
  const ChannelFindings found(lists_view(bm25), lists_view(vector), lists_view(found_by_graph));
  // A query that matches any word fuses by score (see on_fusion_scale).
  if (by_score) {
    on_fusion_scale(bm25, bm25_shares, vector, graph);
    graph.insert(graph.end(), context_turns.begin(), context_turns.end());
  }

  std::vector<RankedList> lists;
  std::vector<float> weights;
  lists.push_back(std::move(bm25));
  weights.push_back(weight(0));
  if (!vector.empty()) {
    lists.push_back(std::move(vector));
    weights.push_back(weight(1));
  }
  if (!graph.empty()) {
    lists.push_back(std::move(graph));
    weights.push_back(weight(2));
  }
  RankedList fused = by_score ? score_merge_weighted(lists, weights) : rrf_merge_weighted(lists, kFusionK, weights);
  if (query.kinds) {
    std::erase_if(fused, [&](const auto& entry) {
      return std::find(query.kinds->begin(), query.kinds->end(), entry.first.kind) == query.kinds->end();
    });
  }

  // Load the best fused entries; those that fail to load still count.
  std::vector<RerankCandidate> candidates;
  std::unordered_map<int64_t, std::string> sessions;
  const size_t load = std::min(f, fused.size());
  LoadedNodes loaded = load_fused_nodes(conn, fused, load, !context.metadata.empty());
  for (size_t i = 0; i < load; ++i) {
    if (auto candidate = resolve(conn, fused[i].first, fused[i].second, query, loaded, sessions)) {
      found.describe(candidate->first);
      candidates.push_back(std::move(*candidate));
    }
  }

  rank_what_is_true_now(conn, query, found, candidates, sessions);
  std::vector<ScoredMemory> results = rerank_by_context(std::move(candidates), context, now);
  std::stable_sort(results.begin(), results.end(),
                   [](const ScoredMemory& a, const ScoredMemory& b) { return higher_score(a.score, b.score); });
  if (results.size() > m) results.resize(m);
  remove_excluded(results, context.exclude_terms);

  // A vanished journal fails the query loudly rather than being skipped
  // with the other write problems: every later write would be lost.
  if (!conn.read_only()) KOVRA_TRY(conn.check_journal_files());
  if (query.reinforce) record_retrieval(conn, results, sessions);
  return results;
}

namespace {

KovraError at_item(const KovraError& error, size_t item) {
  return error.prefixed("queries[" + std::to_string(item) + "]: ");
}

// Whether execute_query would answer the query's vector channel from
// `vectors` (search_vector_channel), so that a batch may do it instead.
bool vector_channel_from_copy(const Query& query, const EmbeddingIndex* vectors) {
  const bool channel = (!query.fusion_weights || (*query.fusion_weights)[1] != 0.0f) && query.embedding.has_value();
  return channel && vectors != nullptr && !(query.kinds && query.kinds->size() == 1) && !bounded(query.context);
}

}  // namespace

Result<std::vector<std::vector<ScoredMemory>>> execute_queries(Connection& conn, std::span<const Query> queries,
                                                               EmbeddingIndex* vectors) {
  std::vector<size_t> batched;
  std::vector<std::span<const float>> vectors_asked;
  std::vector<size_t> limits;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (!vector_channel_from_copy(queries[i], vectors)) continue;
    batched.push_back(i);
    vectors_asked.emplace_back(*queries[i].embedding);
    limits.push_back(channel_limit(queries[i].max_results));
  }
  std::vector<std::optional<std::vector<VectorHit>>> hits(queries.size());
  if (!batched.empty()) {
    KOVRA_ASSIGN(std::vector<std::vector<VectorHit>> found, vectors->search_many(conn, vectors_asked, limits));
    for (size_t k = 0; k < batched.size(); ++k) hits[batched[k]] = std::move(found[k]);
  }

  // One transaction for every query's writes of being retrieved, so that a
  // failure leaves none of them behind.
  const bool reinforcing = !conn.read_only() && std::any_of(queries.begin(), queries.end(),
                                                            [](const Query& q) { return q.reinforce; });
  constexpr std::string_view kSavepoint = "query_many";
  enum class Scope { None, Savepoint, Transaction } scope = Scope::None;
  if (reinforcing && conn.in_transaction()) {
    KOVRA_TRY(open_savepoint(conn, kSavepoint));
    scope = Scope::Savepoint;
  } else if (reinforcing && try_begin_immediate(conn, kRetrievalLockWaitMs)) {
    scope = Scope::Transaction;
  }
  const auto abandon = [&] {
    if (scope == Scope::Savepoint) undo_savepoint(conn, kSavepoint);
    if (scope == Scope::Transaction) rollback_if_open(conn);
  };

  std::vector<std::vector<ScoredMemory>> answers;
  answers.reserve(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    Query query = queries[i];
    // Another writer held the lock: no query makes the writes, as none would
    // have got it in time.
    if (reinforcing && scope == Scope::None) query.reinforce = false;
    Result<std::vector<ScoredMemory>> answer =
        execute_query(conn, query, vectors, hits[i] ? &*hits[i] : nullptr);
    if (!answer) {
      abandon();
      return at_item(answer.error(), i);
    }
    answers.push_back(std::move(*answer));
  }
  if (scope == Scope::Savepoint) {
    if (Status released = release_savepoint(conn, kSavepoint); !released) {
      undo_savepoint(conn, kSavepoint);
      return std::move(released).error();
    }
  }
  if (scope == Scope::Transaction) KOVRA_TRY(commit_or_rollback(conn));
  return answers;
}

}  // namespace kovra

/*
 * Turns a batch of unconsolidated episodes, and the semantic nodes proposed for it, into stored
 * nodes. `fetch_unclaimed_batch` reads the next batch, continuing after a cursor only while the
 * database counters still match it, and skips episodes other consolidations have claimed;
 * `embed_missing` fills absent embeddings from the embedder. `apply_consolidation` checks every
 * node, stores each through `process_node`, optionally resolves contradictions among the new nodes
 * and marks the batch consolidated last. `process_node` links a node to its sources and places it
 * in a category by centroid similarity, else by its sources' neighbours' vote, and
 * `assign_and_update` keeps a category's centroid a running mean.
 */
#include "lifecycle/consolidation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/links.h"
#include "store/categories.h"
#include "store/embedding_space.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/semantic.h"
#include "store/strengths.h"

namespace kovra {

namespace {

// Saturating: a report count stops at the largest uint32_t instead of wrapping to 0.
void bump(uint32_t& count) {
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

// The category whose centroid is most similar to `embedding`, if that
// similarity reaches the placement threshold. A later category replaces the
// chosen one only when strictly more similar, starting from 0, so only
// similarities above 0 can be chosen and the first of equal bests wins.
const Category* best_by_similarity(const std::vector<Category>& categories,
                                                  std::span<const float> embedding) {
  const Category* best = nullptr;
  float best_similarity = 0.0f;
  for (const Category& category : categories) {
    if (!category.centroid_embedding) continue;
    const float similarity = cosine_similarity(*category.centroid_embedding, embedding);
    if (similarity > best_similarity) {
      best_similarity = similarity;
      best = &category;
    }
  }
  if (best == nullptr || !(best_similarity >= kPlacementSimilarityThreshold)) return nullptr;
  return best;
}

// The category a strict majority of the cited episodes' semantic neighbours
// belong to. Each link leaving a cited episode towards a semantic node other
// than `self` that has a category is one vote; a failed category look-up
// gives no vote. Only a failure to list an episode's links is an error.
Result<std::optional<CategoryId>> majority_category(Connection& conn, NodeId self,
                                                    const std::vector<EpisodeId>& sources) {
  std::vector<std::pair<CategoryId, uint64_t>> votes;  // in order of first vote
  uint64_t total = 0;
  for (const EpisodeId& episode : sources) {
    KOVRA_ASSIGN(const std::vector<Link> links, get_links_from(conn, NodeRef::episode(episode)));
    for (const Link& link : links) {
      // Excluding `self` keeps the node being placed from voting for itself.
      if (link.target.kind != NodeKind::Semantic || link.target.id == self.value) continue;
      auto category = get_node_category(conn, NodeId(link.target.id));
      if (!category.ok() || !category->has_value()) continue;
      const CategoryId id = (*category)->id;
      auto it = std::find_if(votes.begin(), votes.end(), [id](const auto& v) { return v.first == id; });
      if (it == votes.end()) {
        votes.emplace_back(id, 1);
      } else {
        ++it->second;
      }
      ++total;
    }
  }
  // With no votes at all there is no majority.
  if (total == 0) return std::optional<CategoryId>();
  const auto top = std::max_element(votes.begin(), votes.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
  // Strict majority without division: 3 votes of 5 pass (6 > 5), 2 of 4 do not (4 > 4 is false),
  // so a tie never chooses.
  if (!(top->second * 2 > total)) return std::optional<CategoryId>();
  return std::optional<CategoryId>(top->first);
}

}  // namespace

Status embed_missing(Connection& conn, EmbeddingProvider& embedder, std::vector<NewSemanticNode>& nodes) {
  std::vector<std::string> texts;
  std::vector<size_t> missing;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A node that already carries an embedding keeps it; only the others' contents go to the
    // embedder.
    if (nodes[i].embedding) continue;
    texts.push_back(nodes[i].content);
    missing.push_back(i);
  }
  // Nothing missing means no embedder call and no dimension read.
  if (missing.empty()) return {};
  KOVRA_ASSIGN(std::vector<Embedding> vectors, embed_each(embedder, texts));
  KOVRA_ASSIGN(std::optional<size_t> dimension, stored_embedding_dimension(conn));
  const std::string model = embedder.model_name();
  for (size_t k = 0; k < missing.size(); ++k) {
    KOVRA_TRY(check_embedding(vectors[k], dimension));
    // The dimension becomes the size of the vector just checked, so each later vector is checked
    // against it, not only against the stored dimension, which may be nullopt.
    dimension = vectors[k].size();
    NewSemanticNode& node = nodes[missing[k]];
    node.embedding = std::move(vectors[k]);
    // The model name is recorded only on nodes whose embedding was filled here.
    node.embedding_model = model;
  }
  return {};
}

// A provider error for a number that cannot be stored (SQLite keeps a NaN as
// NULL) or compared.
Status check_finite(const NewSemanticNode& node) {
  if (!std::isfinite(node.confidence)) {
    return KovraError::provider("confidence of a proposed node is not a finite number");
  }
  if (node.embedding) {
    for (float value : *node.embedding) {
      if (!std::isfinite(value)) return KovraError::provider("embedding of a proposed node holds a non-finite number");
    }
  }
  return {};
}

Result<BatchCursor> database_counters(Connection& conn) {
  BatchCursor counters;
  // Both counters together identify the database state a cursor was taken in;
  // `fetch_unclaimed_batch` compares them.
  counters.total_changes = conn.total_changes();
  KOVRA_ASSIGN(counters.data_version, data_version(conn));
  return counters;
}

Result<std::vector<Episode>> fetch_consolidation_batch(Connection& conn, uint32_t batch_size,
                                                       const std::optional<BatchCursor>& cursor) {
  // An empty claim set, so no episode is skipped as claimed.
  const ConsolidationClaims none;
  KOVRA_ASSIGN(UnclaimedBatch batch, fetch_unclaimed_batch(conn, batch_size, cursor, none));
  return std::move(batch.episodes);
}

Result<UnclaimedBatch> fetch_unclaimed_batch(Connection& conn, uint32_t batch_size,
                                             const std::optional<BatchCursor>& cursor,
                                             const ConsolidationClaims& claims) {
  UnclaimedBatch batch;
  // A batch size of 0 returns an empty batch without reading counters or rows.
  if (batch_size == 0) return batch;
  bool current = false;
  if (cursor) {
    KOVRA_ASSIGN(const BatchCursor now, database_counters(conn));
    // The cursor is followed only when neither this connection's change count nor the data version
    // has moved since it was taken; otherwise reading restarts from the first unconsolidated
    // episode.
    current = now.total_changes == cursor->total_changes && now.data_version == cursor->data_version;
  }
  // Every claimed episode is still unconsolidated (its consolidation has not
  // ended), so reading that many more rows than the batch needs is enough.
  const std::unordered_set<int64_t> claimed = claims.claimed();
  // For example, a batch of 10 with 3 claimed episodes reads up to 13 rows; the sum is clamped to
  // the uint32_t range the query takes.
  const uint64_t wanted = uint64_t{batch_size} + claimed.size();
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(wanted, std::numeric_limits<uint32_t>::max()));
  KOVRA_ASSIGN(std::vector<Episode> episodes, current ? get_unconsolidated_episodes_after(conn, limit, cursor->after)
                                                      : get_unconsolidated_episodes(conn, limit));
  for (Episode& episode : episodes) {
    if (batch.episodes.size() == batch_size) break;
    if (claimed.count(episode.id.value) != 0) {
      // Records that claimed episodes were skipped over in this read.
      batch.passed_claimed = true;
      continue;
    }
    batch.episodes.push_back(std::move(episode));
  }
  // A batch smaller than kConsolidationMinimumBatch is dropped whole rather than consolidated
  // short.
  if (batch.episodes.size() < kConsolidationMinimumBatch) batch.episodes.clear();
  return batch;
}

// A report that counts the batch's episodes and nothing else.
ConsolidationReport counted_only(const std::vector<Episode>& batch) {
  ConsolidationReport report;
  report.episodes_processed = static_cast<uint32_t>(batch.size());
  return report;
}

Result<ConsolidationReport> apply_consolidation(Connection& conn, const std::vector<Episode>& batch,
                                                const std::vector<NewSemanticNode>& nodes,
                                                const ContradictionJudgement* judgement) {
  ConsolidationReport report;
  report.episodes_processed = static_cast<uint32_t>(batch.size());
  // Every node is checked before any is stored, so a non-finite number fails the call before a
  // write.
  for (const NewSemanticNode& node : nodes) KOVRA_TRY(check_finite(node));
  std::vector<NodeId> stored;
  stored.reserve(nodes.size());
  for (const NewSemanticNode& node : nodes) {
    // The interrupt check runs between nodes, so a long list can be stopped partway.
    KOVRA_TRY(conn.check_interrupt());
    KOVRA_ASSIGN(const NodeId id, process_node(conn, node, report));
    stored.push_back(id);
  }
  if (judgement != nullptr) {
    // Contradictions are judged only over the nodes stored in this call.
    KOVRA_ASSIGN(report.contradictions_resolved, resolve_contradictions(conn, *judgement, stored));
  }
  std::vector<EpisodeId> ids;
  ids.reserve(batch.size());
  for (const Episode& episode : batch) ids.push_back(episode.id);
  // The episodes are marked consolidated only after every node was stored, stamped with the
  // current time.
  KOVRA_TRY(mark_consolidated(conn, ids, now_unix()));
  return report;
}

Result<NodeId> process_node(Connection& conn, const NewSemanticNode& node, ConsolidationReport& report) {
  KOVRA_ASSIGN(const NodeId id, store_semantic_node(conn, node));
  bump(report.nodes_created);
  const NodeRef self = NodeRef::semantic(id);

  for (const EpisodeId& episode : node.source_episodes) {
    KOVRA_TRY(create_link(conn, self, NodeRef::episode(episode), kCausalLinkWeight, LinkType::Causal));
    bump(report.links_created);
  }

  KOVRA_TRY(init_strength(conn, self));

  KOVRA_ASSIGN(const std::vector<Category> categories, list_categories(conn, std::nullopt));
  // With no categories the node stays uncategorized, though its links and strength are already
  // stored.
  if (categories.empty()) return id;

  // An empty embedding counts as none: it skips the centroid comparison and leaves the centroid
  // untouched.
  const bool has_embedding = node.embedding.has_value() && !node.embedding->empty();
  if (has_embedding) {
    if (const Category* best = best_by_similarity(categories, *node.embedding)) {
      const Category& category = *best;
      KOVRA_TRY(assign_and_update(conn, id, category.id, *node.embedding, category));
      bump(report.categories_assigned);
      return id;
    }
  }

  // Falls back to the vote of the source episodes' neighbours when no centroid is similar enough
  // or there is no embedding.
  KOVRA_ASSIGN(const std::optional<CategoryId> voted, majority_category(conn, id, node.source_episodes));
  if (!voted) return id;
  // The voted category is read in full so `assign_and_update` gets its member count and centroid.
  KOVRA_ASSIGN(const Category category, get_category(conn, *voted));
  if (has_embedding) {
    KOVRA_TRY(assign_and_update(conn, id, category.id, *node.embedding, category));
  } else {
    KOVRA_TRY(assign_node_to_category(conn, id, category.id));
    KOVRA_TRY(create_link(conn, self, NodeRef::category(category.id), kMembershipLinkWeight, LinkType::MemberOf));
  }
  bump(report.categories_assigned);
  return id;
}

Result<CategoryId> assign_and_update(Connection& conn, NodeId node_id, CategoryId category_id,
                                     std::span<const float> embedding, const Category& category) {
  // The count is taken from the `category` passed in, before this assignment.
  const uint32_t members_before = category.member_count;
  KOVRA_TRY(assign_node_to_category(conn, node_id, category_id));

  if (category.centroid_embedding) {
    const Embedding& centroid = *category.centroid_embedding;
    // Running mean over members_before + 1 vectors: with 3 members, centroid 0.6 and embedding
    // 0.2, f = 4 and h = 3, giving 0.6·3/4 + 0.2/4 = 0.5.
    const float f = static_cast<float>(members_before) + 1.0f;
    const float h = f - 1.0f;
    // The updated centroid has the length of the shorter of the two vectors.
    const size_t length = std::min(centroid.size(), embedding.size());
    Embedding updated(length);
    for (size_t i = 0; i < length; ++i) {
      updated[i] = (centroid[i] * h) / f + embedding[i] / f;
    }
    // A category without a centroid gets the member and the link but still has no centroid.
    KOVRA_TRY(update_centroid(conn, category_id, updated));
  }

  KOVRA_TRY(create_link(conn, NodeRef::semantic(node_id), NodeRef::category(category_id), kMembershipLinkWeight,
                        LinkType::MemberOf));
  return category_id;
}

}  // namespace kovra

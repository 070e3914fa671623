// Consolidation: the oldest unconsolidated episodes are handed to the
// consolidation provider, and every node it proposes is stored with causal
// links to its source episodes, a fresh strength record, and, when it fits, a
// place in the category structure.
//
// An episode counts as unconsolidated while no link joins it to a semantic
// node in either direction and no successful consolidation has offered it to
// its provider. A batch is recorded as offered when its result is applied,
// cited or not: an answer of nothing for some small talk moves the next
// consolidation on to newer episodes instead of paying for the same ones again.
//
// Nothing here opens a transaction. `Lifecycle::consolidate` and the dream
// cycle fetch a batch, call the provider with no transaction open, then run
// `apply_consolidation` in one transaction, so a failure anywhere in the
// batch leaves nothing of it behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "db.h"
#include "error.h"
#include "lifecycle/consolidation_claims.h"
#include "lifecycle/contradictions.h"
#include "provider.h"
#include "store/episodic.h"
#include "types.h"
#include "tuning.h"

namespace kovra {

// Where the next batch starts, as one handle's consolidations leave it: every
// episode ordered before `after` was consolidated when the cursor was taken.
// That holds while the database is unchanged since, which the two counters
// tell: this connection's changes and SQLite's data version (other
// connections' commits). Draining a backlog thus finds each batch without
// testing every episode consolidated before it, so a batch costs the same in
// a large store as in a small one.
struct BatchCursor {
  EpisodeOrder after;
  int64_t total_changes = 0;
  int64_t data_version = 0;
};

// The counters a BatchCursor is checked against, as they stand now.
Result<BatchCursor> database_counters(Connection& conn);

// Up to `batch_size` unconsolidated episodes, oldest first, or none when
// fewer than 3 are waiting (or the batch size is 0). With a `cursor` whose
// counters still match the database, the search starts after it.
Result<std::vector<Episode>> fetch_consolidation_batch(Connection& conn, uint32_t batch_size,
                                                       const std::optional<BatchCursor>& cursor = std::nullopt);

// A batch passed over the claims of consolidations in flight on the handle.
struct UnclaimedBatch {
  std::vector<Episode> episodes;
  // Some claimed episode was passed over before the batch's last: the batch
  // is then not the oldest unconsolidated run, and a cursor must not move
  // past it.
  bool passed_claimed = false;
};

// As fetch_consolidation_batch, over the episodes no consolidation in flight
// has claimed in `claims`: up to `batch_size` of them, oldest first, or none
// when fewer than 3 unclaimed ones are waiting.
Result<UnclaimedBatch> fetch_unclaimed_batch(Connection& conn, uint32_t batch_size,
                                             const std::optional<BatchCursor>& cursor,
                                             const ConsolidationClaims& claims);

// The report of a consolidation without a provider (one whose
// `extracts_knowledge` is false): the batch is counted, nothing is written,
// and the episodes stay unconsolidated.
ConsolidationReport counted_only(const std::vector<Episode>& batch);

// Stores every node the provider proposed for `batch` with `process_node`, in
// the order given, resolves the contradictions of `judgement` when given (it
// judged these `nodes`), then records the batch as offered. A node with a NaN
// or infinite confidence or embedding element is a provider error, and so
// stops the batch. The first failure is returned and the remaining proposals
// are discarded. Reports the batch size as `episodes_processed`.
Result<ConsolidationReport> apply_consolidation(Connection& conn, const std::vector<Episode>& batch,
                                                const std::vector<NewSemanticNode>& nodes,
                                                const ContradictionJudgement* judgement = nullptr);

// A node's checks before it is stored: a provider error for a NaN or infinite
// confidence or embedding element.
Status check_finite(const NewSemanticNode& node);

// Gives every proposed node without an embedding one from `embedder`, all in
// one call, with the embedder's model name. The vectors must fit the store's
// embedding space (or, in an empty store, share the first one's dimension);
// otherwise, as when the embedder fails, the error is returned (the nodes
// may then be part way filled and should be discarded).
Status embed_missing(Connection& conn, EmbeddingProvider& embedder, std::vector<NewSemanticNode>& nodes);

// Stores one proposed node: the node (and its embedding), a causal link of
// weight kCausalLinkWeight to each cited episode (ids are not checked; a repeated id finds
// the existing link and is counted again), the starting strength record,
// then a placement:
//   - by similarity: the category whose centroid is most similar to the
//     node's non-empty embedding (first of equal bests, only above 0) when
//     that similarity is at least kPlacementSimilarityThreshold;
//   - otherwise by vote: every link leaving a cited episode towards another
//     semantic node that has a category is one vote for that category; the
//     top category wins only with a strict majority (votes × 2 > total).
// Adds to the report's nodes_created, links_created and categories_assigned.
// Returns the node's id.
Result<NodeId> process_node(Connection& conn, const NewSemanticNode& node, ConsolidationReport& report);

// Places the node in the category and, when the category has a centroid,
// moves the centroid by the running mean with n = `category.member_count` as
// read before the assignment: new[i] = (c[i] × n) / (n + 1) + e[i] / (n + 1),
// over the shorter of the two lengths, in 32-bit floats. A category without a
// centroid keeps none. Then confirms the membership link node → category.
// Returns the category id.
Result<CategoryId> assign_and_update(Connection& conn, NodeId node_id, CategoryId category_id,
                                     std::span<const float> embedding, const Category& category);

}  // namespace kovra

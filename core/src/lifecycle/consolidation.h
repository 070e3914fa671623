// Consolidation: the oldest episodes that no semantic node has been drawn
// from yet are handed to the consolidation provider, and every node it
// proposes is stored with causal links to its source episodes, a fresh
// strength record, and, when it fits, a place in the category structure.
//
// An episode counts as unconsolidated while no link joins it to a semantic
// node in either direction; the causal links made here are what move it out
// of that set. Episodes no proposed node cites are offered again next time.
//
// Nothing here opens a transaction: `Lifecycle::consolidate` and the dream
// cycle run `consolidate_batch` inside one, so a failure anywhere in the batch
// leaves nothing of it behind.
#pragma once

#include <cstdint>
#include <span>

#include "db.h"
#include "error.h"
#include "provider.h"
#include "types.h"

namespace kovra {

// Most episodes fetched by one consolidation.
inline constexpr uint32_t kConsolidationBatchSize = 10;
// Fewer unconsolidated episodes than this: nothing happens.
inline constexpr uint32_t kConsolidationMinimumBatch = 3;
// Forward weight of the causal link node → source episode.
inline constexpr float kCausalLinkWeight = 0.7f;
// Forward weight asked for the membership link node → category after a
// placement (the assignment has already made that link at 0.3, which stays).
inline constexpr float kMembershipLinkWeight = 0.8f;
// Best centroid similarity needed to place a node by similarity.
inline constexpr float kPlacementSimilarityThreshold = 0.6f;

// Fetches up to `batch_size` unconsolidated episodes, oldest first; with at
// least 3 of them, hands them to `provider.extract_knowledge` and stores every
// proposed node with `process_node`, in the order given. Fewer than 3 (or a
// batch size of 0) gives an all-zero report without calling the provider.
// The first failure (fetch, provider, any store or link operation) is returned
// and the remaining proposals are discarded.
//
// With an `embedder`, the proposals that come without an embedding get one
// from it (one call for the batch) before any is stored; an embedder failure,
// or a vector that is empty, not finite or of another dimension than the
// store's, fails the batch.
Result<ConsolidationReport> consolidate_batch(Connection& conn, ConsolidationProvider& provider,
                                              uint32_t batch_size, EmbeddingProvider* embedder = nullptr);

// Stores one proposed node: the node (and its embedding), a causal link of
// weight 0.7 to each cited episode (ids are not checked; a repeated id finds
// the existing link and is counted again), the strength record (0.5, 1.0, 1),
// then a placement:
//   - by similarity: the category whose centroid is most similar to the
//     node's non-empty embedding (first of equal bests, only above 0) when
//     that similarity is at least 0.6;
//   - otherwise by vote: every link leaving a cited episode towards another
//     semantic node that has a category is one vote for that category; the
//     top category wins only with a strict majority (votes × 2 > total).
// Adds to the report's nodes_created, links_created and categories_assigned.
Status process_node(Connection& conn, const NewSemanticNode& node, ConsolidationReport& report);

// Places the node in the category and, when the category has a centroid,
// moves the centroid by the running mean with n = `category.member_count` as
// read before the assignment: new[i] = (c[i] × n) / (n + 1) + e[i] / (n + 1),
// over the shorter of the two lengths, in 32-bit floats. A category without a
// centroid keeps none. Then confirms the membership link node → category.
// Returns the category id.
Result<CategoryId> assign_and_update(Connection& conn, NodeId node_id, CategoryId category_id,
                                     std::span<const float> embedding, const Category& category);

}  // namespace kovra

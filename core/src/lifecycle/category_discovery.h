// Category discovery: new top-level categories out of the semantic nodes that
// belong to none.
//
// The uncategorized nodes that have an embedding are clustered by single
// linkage: two nodes are linked when the cosine similarity of their vectors
// is at least kClusterLinkThreshold, and a cluster is a connected component of those links
// (found with union-find). Every cluster of at least three nodes becomes a
// category: its prototype is the first member with the highest corroboration
// count, its centroid the element-wise mean of the members' vectors, and its
// label the first three words of the prototype's content ("cluster-N" when
// that content has no words, N the number of categories created before it
// in the run). The members are then assigned to it.
//
// Runs inside the caller's transaction (transformation); it opens none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "text.h"             // first_words, the labels
#include "vectors/vector_math.h"  // mean_vector, the centroids
#include "error.h"
#include "types.h"
#include "tuning.h"

namespace kovra {

// Clusters the uncategorized semantic nodes and turns every cluster of at
// least three into a category. Returns the number of categories created.
// Nodes without an embedding, and nodes of smaller clusters, stay
// uncategorized. A failing read of a corroboration count counts as 0, a
// failing read of the prototype's content as the empty text; any other
// database error ends the run with that error (the caller rolls back).
Result<uint32_t> discover_categories(Connection& conn);

// Single-linkage groups of `vectors` (used by discovery and by the splitting
// of large categories). Every pair i < j whose vectors are non-empty, equally
// long and at least `threshold` similar (the shared cosine similarity) is
// linked with union-find; the result lists each connected component as its
// positions in ascending order, the components ordered by their first
// position. Empty input gives no groups.
std::vector<std::vector<size_t>> single_linkage_groups(std::span<const Embedding> vectors, float threshold);

}  // namespace kovra

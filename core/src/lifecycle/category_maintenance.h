// Category maintenance and splitting: keeping the emergent categories in
// shape after discovery.
//
// `maintain_categories` strengthens every category that still has members,
// dissolves the empty ones, merges pairs whose centroids have become nearly
// the same (the earlier one in the stability listing absorbs the later one)
// and dissolves the categories whose stability is still in the low band.
// `split_large_categories` re-clusters the members of every large category
// that fits its centroid poorly and moves them into subcategories whose
// parent is the large category.
//
// Category hierarchy: a category that is dissolved detaches its subcategories
// (they become top-level); a category merged away hands its subcategories to
// the category that absorbs it. So a parent never blocks its own removal.
//
// Both run inside the caller's transaction (transformation), maintenance
// first; the first error ends them and the caller rolls back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db.h"
#include "error.h"
#include "types.h"
#include "tuning.h"

namespace kovra {

struct MaintenanceCounts {
  uint32_t merged = 0;
  uint32_t dissolved = 0;
  bool operator==(const MaintenanceCounts&) const = default;
};

// Four steps, each over a fresh listing (most stable first, then larger):
// 1. reinforce every category whose member count is not 0;
// 2. dissolve every category whose member count is 0;
// 3. merge: for each pair i < j of the listing (skipping ids merged away in
//    this step) whose centroids are similar above kCategoryMergeThreshold, move j's members and
//    `member_of` links to i, recount i's members, recompute i's centroid as
//    the mean of its members' embeddings, and delete j;
// 4. dissolve every category whose stability is strictly between 0 and kLowStabilityBound.
// Returns the number merged away and the number dissolved.
Result<MaintenanceCounts> maintain_categories(Connection& conn);

// For every category (in listing order) of at least 8 members that has a
// centroid: when at least 8 members have an embedding and their mean cosine
// similarity to the centroid is below kCoherenceThreshold, the members with an embedding are
// re-clustered by single linkage at kClusterLinkThreshold; with two groups or more, each group
// becomes a subcategory (prototype its first member, label the prototype's
// content cut to kSubcategoryLabelBytes or "sub-category" when that content cannot be
// read, centroid the group's mean, parent the large category) and its members
// move there. The large category keeps its row and its members without an
// embedding. Returns the number of categories split.
Result<uint32_t> split_large_categories(Connection& conn);

}  // namespace kovra

// All-pairs similarity in blocks: the pairs of vectors whose cosine
// similarity passes a threshold, found with a single-precision matrix product
// (BLAS sgemm) over unit-length copies of the vectors, tile by tile.
//
// The product only picks candidates. Every pair whose single-precision
// similarity lies within a bound of the threshold (the rounding error of the
// product over unit vectors, doubled) is decided by `cosine_similarity` on the
// original vectors, so the pairs reported are exactly those the pairwise
// loop over `cosine_similarity` would find, values on the threshold
// included. Memory: one unit-length copy of the vectors plus one fixed tile.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "types.h"

namespace kovra {

// How a similarity passes the threshold.
enum class SimilarityBound {
  AtLeast,  // cosine_similarity(a, b) >= threshold
  Above,    // cosine_similarity(a, b) > threshold
};

// Rows (and columns) of one tile of the product.
inline constexpr size_t kSimilarityTileRows = 1024;

// Calls `visit(i, j)` for every pair of positions i < j whose vectors are
// non-empty, equally long and pass `threshold` (which must be above 0; a
// threshold at or below 0 is answered by the pairwise loop). Within the
// vectors of one length the visits come row block by row block (blocks of
// kSimilarityTileRows positions in ascending order); within a row block,
// column block by column block from the block's own start upward; within a
// tile, by ascending i, then ascending j. So when (i, j) is visited, the
// pairs (i', i) and (i', j) with i' < i and the pairs (i, j') with j' < j
// have been, and no pair (i'', j) with i'' > i has: a visitor whose decision
// on (i, j) depends on those earlier decisions alone decides exactly as the
// loop over i, then over j > i, would (vectors of different lengths are
// never paired, so their visits may interleave).
void for_each_similar_pair(std::span<const Embedding> vectors, float threshold, SimilarityBound bound,
                           const std::function<void(size_t, size_t)>& visit);

// The pairs of a greedy fold: for each position i in ascending order that
// has not been folded away, every later position j that has not been folded
// away either and whose vector passes `threshold` against i's is folded into
// i. Returns the pairs (i, j), ordered by i, then j. Empty vectors take no
// part.
std::vector<std::pair<size_t, size_t>> greedy_fold_pairs(std::span<const Embedding> vectors, float threshold,
                                                         SimilarityBound bound);

}  // namespace kovra

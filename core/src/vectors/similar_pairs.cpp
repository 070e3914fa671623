#include "vectors/similar_pairs.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "vectors/vector_math.h"

namespace kovra {

namespace {

bool passes(float similarity, float threshold, SimilarityBound bound) {
  return bound == SimilarityBound::AtLeast ? similarity >= threshold : similarity > threshold;
}

// The pairwise loop, for thresholds the product cannot screen for.
void all_pairs_exact(std::span<const Embedding> vectors, float threshold, SimilarityBound bound,
                     const std::function<void(size_t, size_t)>& visit) {
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty()) continue;
    for (size_t j = i + 1; j < vectors.size(); ++j) {
      if (vectors[j].size() != vectors[i].size()) continue;
      if (passes(cosine_similarity(vectors[i], vectors[j]), threshold, bound)) visit(i, j);
    }
  }
}

// The positions (ascending) of the vectors of each non-empty length.
std::map<size_t, std::vector<size_t>> positions_by_length(std::span<const Embedding> vectors) {
  std::map<size_t, std::vector<size_t>> groups;
  for (size_t k = 0; k < vectors.size(); ++k) {
    if (!vectors[k].empty()) groups[vectors[k].size()].push_back(k);
  }
  return groups;
}

// Unit-length single-precision copies, row by row (norms taken in 64 bits).
// A vector whose norm is zero or not finite, or that holds a value that is not
// finite, gets a row of zeros: its cosine similarity with anything is 0 or
// NaN, which passes no threshold above 0, and a zero row is never a candidate.
std::vector<float> unit_rows(std::span<const Embedding> vectors, std::span<const size_t> positions, size_t dims) {
  std::vector<float> rows(positions.size() * dims, 0.0f);
  for (size_t r = 0; r < positions.size(); ++r) {
    const Embedding& v = vectors[positions[r]];
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    const double norm = std::sqrt(sum);
    if (!(norm > 0.0) || !std::isfinite(norm)) continue;
    float* row = rows.data() + r * dims;
    for (size_t e = 0; e < dims; ++e) row[e] = static_cast<float>(static_cast<double>(v[e]) / norm);
  }
  return rows;
}

void similar_pairs_of_length(std::span<const Embedding> vectors, std::span<const size_t> positions, size_t dims,
                             float threshold, SimilarityBound bound,
                             const std::function<void(size_t, size_t)>& visit) {
  const size_t n = positions.size();
  if (n < 2) return;
  const std::vector<float> rows = unit_rows(vectors, positions, dims);
  const float screen = threshold - screening_margin(dims);
  const size_t block = kSimilarityTileRows;
  std::vector<float> tile(block * block);
  const int k = static_cast<int>(dims);
  for (size_t row_start = 0; row_start < n; row_start += block) {
    const size_t row_count = std::min(block, n - row_start);
    for (size_t col_start = row_start; col_start < n; col_start += block) {
      const size_t col_count = std::min(block, n - col_start);
      // tile[r][c] = rows[row_start + r] . rows[col_start + c]
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(row_count), static_cast<int>(col_count),
                  k, 1.0f, rows.data() + row_start * dims, k, rows.data() + col_start * dims, k, 0.0f, tile.data(),
                  static_cast<int>(col_count));
      for (size_t r = 0; r < row_count; ++r) {
        const size_t a = row_start + r;
        const float* line = tile.data() + r * col_count;
        // Only pairs with the column after the row: in the diagonal tile, skip
        // the columns up to and including the row itself.
        const size_t first = col_start == row_start ? r + 1 : 0;
        for (size_t c = first; c < col_count; ++c) {
          if (!(line[c] >= screen)) continue;
          const size_t i = positions[a];
          const size_t j = positions[col_start + c];
          if (passes(cosine_similarity(vectors[i], vectors[j]), threshold, bound)) visit(i, j);
        }
      }
    }
  }
}

}  // namespace

void for_each_similar_pair(std::span<const Embedding> vectors, float threshold, SimilarityBound bound,
                           const std::function<void(size_t, size_t)>& visit) {
  if (!(threshold > 0.0f)) {
    all_pairs_exact(vectors, threshold, bound, visit);
    return;
  }
  // Blob sizes keep every length far below the 32-bit sizes BLAS takes.
  for (const auto& [dims, positions] : positions_by_length(vectors)) {
    similar_pairs_of_length(vectors, positions, dims, threshold, bound, visit);
  }
}

std::vector<std::pair<size_t, size_t>> greedy_fold_pairs(std::span<const Embedding> vectors, float threshold,
                                                         SimilarityBound bound) {
  // The visit order lets each decision see every decision it depends on; the
  // pairs only need sorting afterwards.
  std::vector<bool> folded(vectors.size(), false);
  std::vector<std::pair<size_t, size_t>> pairs;
  for_each_similar_pair(vectors, threshold, bound, [&](size_t i, size_t j) {
    if (folded[i] || folded[j]) return;
    folded[j] = true;
    pairs.emplace_back(i, j);
  });
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace kovra

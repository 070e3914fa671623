// The order in which every vector search returns its hits.
#ifndef KOVRA_VECTORS_RANKING_H_
#define KOVRA_VECTORS_RANKING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vectors/vector_hit.h"

namespace kovra {

// Orders hits as the exact scan returns them (descending similarity; equal
// similarities in the order of their key, the row's rowid or position, which
// is the order rows are read in) and keeps the best `limit`. Every search
// uses it, so the approximate index and the exact scan agree on ties.
inline std::vector<VectorHit> best_hits(std::vector<std::pair<int64_t, VectorHit>> ranked, size_t limit) {
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.similarity != b.second.similarity) return a.second.similarity > b.second.similarity;
    return a.first < b.first;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  std::vector<VectorHit> hits;
  hits.reserve(ranked.size());
  for (const auto& entry : ranked) hits.push_back(entry.second);
  return hits;
}

}  // namespace kovra

#endif  // KOVRA_VECTORS_RANKING_H_

#include "retrieval/fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace kovra {

RankedList rrf_merge_weighted(const std::vector<RankedList>& lists, uint32_t k,
                              const std::optional<std::vector<float>>& weights) {
  RankedList fused;
  std::unordered_map<NodeRef, size_t> slot;
  for (size_t i = 0; i < lists.size(); ++i) {
    const double w = weights && i < weights->size() ? static_cast<double>((*weights)[i]) : 1.0;
    const RankedList& list = lists[i];
    for (size_t r = 0; r < list.size(); ++r) {
      const double contribution = w / static_cast<double>(static_cast<uint64_t>(r) + k + 1);
      const auto [it, inserted] = slot.try_emplace(list[r].first, fused.size());
      if (inserted) {
        fused.emplace_back(list[r].first, contribution);
      } else {
        fused[it->second].second += contribution;
      }
    }
  }
  // Largest sum first; a NaN sum (from a NaN weight) sorts below every number.
  const auto key = [](double sum) { return std::isnan(sum) ? -std::numeric_limits<double>::infinity() : sum; };
  std::stable_sort(fused.begin(), fused.end(),
                   [&](const auto& a, const auto& b) { return key(a.second) > key(b.second); });
  return fused;
}

}  // namespace kovra

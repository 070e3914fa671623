/*
 * Combines channel lists into one list holding each node once. Both merges give a node an output
 * slot the first time it is met, add its later contributions there, and end with the same stable
 * sort, so ties keep first-met order.
 */
#include "retrieval/fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace kovra {

namespace {

// Largest sum first, stable; a NaN sum (from a NaN weight or score) sorts
// below every number.
void sort_by_sum(RankedList& fused) {
  // Mapping NaN to minus infinity keeps the comparator a strict weak order, which a raw NaN
  // comparison would break.
  const auto key = [](double sum) { return std::isnan(sum) ? -std::numeric_limits<double>::infinity() : sum; };
  std::stable_sort(fused.begin(), fused.end(),
                   [&](const auto& a, const auto& b) { return key(a.second) > key(b.second); });
}

}  // namespace

RankedList rrf_merge_weighted(const std::vector<RankedList>& lists, uint32_t k,
                              const std::optional<std::vector<float>>& weights) {
  RankedList fused;
  std::unordered_map<NodeRef, size_t> slot;
  for (size_t i = 0; i < lists.size(); ++i) {
    const double w = weights && i < weights->size() ? static_cast<double>((*weights)[i]) : 1.0;
    const RankedList& list = lists[i];
    for (size_t r = 0; r < list.size(); ++r) {
      // With k = 60 and weight 1, the top entry adds 1/61 and the tenth 1/70. The sum is taken in
      // 64 bits, so a maximal k cannot wrap to a zero divisor.
      const double contribution = w / static_cast<double>(static_cast<uint64_t>(r) + k + 1);
      const auto [it, inserted] = slot.try_emplace(list[r].first, fused.size());
      if (inserted) {
        fused.emplace_back(list[r].first, contribution);
      } else {
        fused[it->second].second += contribution;
      }
    }
  }
  sort_by_sum(fused);
  return fused;
}

RankedList score_merge_weighted(const std::vector<RankedList>& lists, const std::vector<float>& weights) {
  RankedList fused;
  std::unordered_map<NodeRef, size_t> slot;
  for (size_t i = 0; i < lists.size(); ++i) {
    const double w = i < weights.size() ? static_cast<double>(weights[i]) : 1.0;
    // Each node's best score in this list, in the order first met.
    std::unordered_map<NodeRef, double> best;
    std::vector<NodeRef> order;
    for (const auto& [node, score] : lists[i]) {
      // A node repeated within one list counts once, at its highest score, whereas the rank merge
      // adds every position.
      const auto [it, inserted] = best.try_emplace(node, score);
      if (inserted) {
        order.push_back(node);
      } else if (score > it->second) {
        it->second = score;
      }
    }
    for (const NodeRef& node : order) {
      const double contribution = w * best[node];
      const auto [it, inserted] = slot.try_emplace(node, fused.size());
      if (inserted) {
        fused.emplace_back(node, contribution);
      } else {
        fused[it->second].second += contribution;
      }
    }
  }
  sort_by_sum(fused);
  return fused;
}

}  // namespace kovra

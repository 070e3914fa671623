/*
 * Answers graph look-ups on the connection: neighbors spreads activation from a single seed node
 * and ranks what it reaches, while strongest_link forwards to the store's query.
 */
#include "managers/graph.h"

#include <algorithm>

#include "graph/activation.h"
#include "store/links.h"
#include "tuning.h"

namespace kovra {

Result<std::vector<std::pair<NodeRef, float>>> Graph::neighbors(const NodeRef& node, uint32_t depth) {
  KOVRA_ASSIGN(ActivationMap activation,
               spread_activation(conn_, std::span<const NodeRef>(&node, 1), depth, kNeighborThreshold, kNeighborDecay));
  activation.erase(node);
  std::vector<std::pair<NodeRef, float>> result(activation.begin(), activation.end());
  // A stable sort keeps the map's iteration order among nodes with equal activation, so ties keep
  // one order.
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return result;
}

Result<std::optional<std::tuple<NodeRef, NodeRef, float>>> Graph::strongest_link() {
  return kovra::strongest_link(conn_);
}

}  // namespace kovra

#include "graph/activation.h"

#include <algorithm>
#include <vector>

#include "store/links.h"

namespace kovra {

Result<ActivationMap> spread_activation(Connection& conn, std::span<const NodeRef> seeds, uint32_t max_depth,
                                        float threshold, float decay) {
  ActivationMap activation;
  for (const NodeRef& seed : seeds) activation[seed] += 1.0f;

  const float min_spread = kMinSpreadShare * threshold;
  for (uint32_t pass = 0; pass < max_depth; ++pass) {
    ActivationMap spread;
    for (const auto& [node, level] : activation) {
      if (!(level >= threshold)) continue;
      KOVRA_ASSIGN(std::vector<Link> links, get_links_from(conn, node));
      float total = 0.0f;
      for (const Link& link : links) total += link.forward_weight;
      if (!(total > 0.0f)) continue;
      for (const Link& link : links) {
        const float amount = link.forward_weight * level * decay;
        if (amount >= min_spread) spread[link.target] += amount;
      }
    }
    for (const auto& [node, amount] : spread) {
      float& level = activation[node];
      level = std::min(level + amount, kMaxActivation);
    }
  }

  std::erase_if(activation, [threshold](const auto& entry) { return !(entry.second >= threshold); });
  return activation;
}

}  // namespace kovra

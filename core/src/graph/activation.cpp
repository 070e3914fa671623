/*
 * Spreads activation from seed nodes over links read from the store, pass by pass, keeping levels
 * in a map local to the call. Each pass reads the outgoing links of every node at or above the
 * threshold and collects what they send in a separate map, merged only after the pass, so a node
 * reached in a pass spreads from the next one on.
 */
#include "graph/activation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "store/links.h"

namespace kovra {

namespace {

// NaN never equals itself; without the isnan test a NaN level would count as changed in every pass
// and defeat the early stop.
bool same_level(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

Result<ActivationMap> spread_activation(Connection& conn, std::span<const NodeRef> seeds, uint32_t max_depth,
                                        float threshold, float decay) {
  ActivationMap activation;
  for (const NodeRef& seed : seeds) activation[seed] += 1.0f;

  const float min_spread = kMinSpreadShare * threshold;
  for (uint32_t pass = 0; pass < max_depth; ++pass) {
    ActivationMap spread;
    for (const auto& [node, level] : activation) {
      // Written negated so that a NaN level counts as below the threshold and is skipped.
      if (!(level >= threshold)) continue;
      KOVRA_ASSIGN(std::vector<Link> links, get_links_from(conn, node));
      float total = 0.0f;
      for (const Link& link : links) total += link.forward_weight;
      // The total only skips a node whose links weigh nothing in sum (or give NaN); amounts are
      // not divided by it. Example: level 1.0, weight 0.5, decay 0.8 sends 0.4.
      if (!(total > 0.0f)) continue;
      for (const Link& link : links) {
        const float amount = link.forward_weight * level * decay;
        if (amount >= min_spread) spread[link.target] += amount;
      }
    }
    bool changed = false;
    for (const auto& [node, amount] : spread) {
      auto [entry, inserted] = activation.try_emplace(node, 0.0f);
      // Once a node sits at kMaxActivation, further amounts leave it equal, so it stops counting
      // as a change and the passes can settle.
      const float updated = std::min(entry->second + amount, kMaxActivation);
      if (inserted || !same_level(updated, entry->second)) changed = true;
      entry->second = updated;
    }
    // A pass that changed nothing leaves the next pass the same map, so it
    // would change nothing either: stopping here gives identical results.
    if (!changed) break;
    KOVRA_TRY(conn.check_interrupt());
  }

  // Seeds are removed too when below the threshold, e.g. a threshold above 1.0 for a single seed
  // that received nothing.
  std::erase_if(activation, [threshold](const auto& entry) { return !(entry.second >= threshold); });
  return activation;
}

}  // namespace kovra

// Spreading activation over the Hebbian links.
//
// Every seed starts with one unit of activation (a seed listed twice starts
// with two). Each pass, every node at or above `threshold` sends
// forward weight × activation × `decay` along each of its outgoing links (all
// link types); amounts below a tenth of the threshold are dropped. What a pass
// sends is merged only after the pass, capped at 2.0 per node, so newly
// reached nodes spread from the next pass on, while earlier nodes spread again
// in every pass. Finally nodes below the threshold are removed. Levels only
// grow and are capped, so passes settle: once a pass changes nothing the rest
// are skipped (their results would be identical), and a huge depth ends early.
//
// The computation only reads links; its maps live for the one call.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "db.h"
#include "error.h"
#include "types.h"
#include "tuning.h"

namespace kovra {

using ActivationMap = std::unordered_map<NodeRef, float>;

// Activation of every node reached from `seeds` in `max_depth` passes,
// the seeds included, without the nodes below `threshold`. A failure to read
// links ends the call with that error.
Result<ActivationMap> spread_activation(Connection& conn, std::span<const NodeRef> seeds, uint32_t max_depth,
                                        float threshold, float decay);

}  // namespace kovra

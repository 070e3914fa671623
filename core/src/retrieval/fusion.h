// Merging ranked candidate lists into one: weighted reciprocal rank fusion
// (by rank position alone) and weighted score fusion (by the lists' scores).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "types.h"

namespace kovra {

// A ranked list of nodes, best first, each with its channel's score.
using RankedList = std::vector<std::pair<NodeRef, double>>;

// Fuses `lists` into one list, highest fused score first, each node once.
// The entry at 0-based position r of list i adds w / (r + k + 1) to its
// node's sum, where w is weights[i] when given and i is within it, else 1.0.
// The input scores are ignored. Nodes with equal sums keep the order in which
// they were first met (list by list, top down).
RankedList rrf_merge_weighted(const std::vector<RankedList>& lists, uint32_t k,
                              const std::optional<std::vector<float>>& weights);

// Fuses `lists` by their scores, highest fused score first, each node once.
// A node's fused score is the sum, over the lists that name it, of the list's
// weight times its score there (its higher score where a list names it twice);
// a list beyond `weights` weighs 1.0. The scores should share a scale (0 to
// 1). Nodes with equal sums keep the order in which they were first met; a
// NaN sum sorts last.
RankedList score_merge_weighted(const std::vector<RankedList>& lists, const std::vector<float>& weights);

}  // namespace kovra

// Reranking of fused candidates by context similarity and recency.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "types.h"

namespace kovra {

// |a ∩ b| / |a ∪ b| over the distinct texts of each side, compared byte for
// byte; 0.0 when either side is empty.
double jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A fused candidate with the context of the node it stands for (the default
// context for nodes that are not episodes).
using RerankCandidate = std::pair<ScoredMemory, EpisodeContext>;

// The candidates' memories in the same order, each score multiplied by
// (1 + kContextBoost c) (1 + kRecencyBoost recency), where
//   c = kEntityMatchWeight jaccard(entities) + kTopicMatchWeight jaccard(topics)
//       + kSentimentMatchWeight (1 - kSentimentGapScale |Δsentiment|)
//   recency = exp(-kLn2Approximation age / kRecencyHalfLifeSeconds), age = max(0, now - timestamp) seconds.
// Sorting is left to the caller.
std::vector<ScoredMemory> rerank_by_context(std::vector<RerankCandidate> candidates, const QueryContext& query,
                                            int64_t now);

}  // namespace kovra

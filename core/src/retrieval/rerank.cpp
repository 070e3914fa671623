/*
 * Scales each fused candidate's score by how far its episode context overlaps the query's and by
 * how recent it is. jaccard supplies the topic and entity overlaps, and age_seconds supplies a
 * non-negative age for the half-life decay. rerank_by_context multiplies both boosts into the
 * score in one pass and keeps the input order.
 */
#include "retrieval/rerank.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "tuning.h"

namespace kovra {

double jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // When only one side is empty, the division below also gives 0.0, because the union then has the
  // other side's size, which is above zero.
  if (a.empty() && b.empty()) return 0.0;
  const std::unordered_set<std::string_view> set_a(a.begin(), a.end());
  const std::unordered_set<std::string_view> set_b(b.begin(), b.end());
  // Walking the smaller set keeps the lookups to min(|a|, |b|); the views point into the caller's
  // strings, which outlive the call.
  const auto& smaller = set_a.size() <= set_b.size() ? set_a : set_b;
  const auto& larger = set_a.size() <= set_b.size() ? set_b : set_a;
  size_t intersection = 0;
  for (std::string_view text : smaller) intersection += larger.count(text);
  // For example, {a, b} and {b, c}: intersection 1, union 2 + (2 − 1) = 3, giving 1/3.
  const size_t union_size = larger.size() + (smaller.size() - intersection);
  return static_cast<double>(intersection) / static_cast<double>(union_size);
}

namespace {

// Seconds from `timestamp` to `now`, 0 when the timestamp is not in the past.
// Computed without signed overflow for any pair of 64-bit times.
double age_seconds(int64_t now, int64_t timestamp) {
  if (timestamp >= now) return 0.0;
  return static_cast<double>(static_cast<uint64_t>(now) - static_cast<uint64_t>(timestamp));
}

}  // namespace

std::vector<ScoredMemory> rerank_by_context(std::vector<RerankCandidate> candidates, const QueryContext& query,
                                            int64_t now) {
  std::vector<ScoredMemory> out;
  out.reserve(candidates.size());
  // candidates is taken by value, so each memory is moved out of it rather than copied.
  for (auto& [memory, context] : candidates) {
    // A candidate one half-life old gets about 0.5, a brand-new or future one 1.0.
    const double recency = std::exp(age_seconds(now, memory.timestamp) * -kLn2Approximation / kRecencyHalfLifeSeconds);
    const double t = jaccard(context.topics, query.topics);
    const double e = jaccard(context.mentioned_entities, query.mentioned_entities);
    const float sentiment_gap = std::fabs(context.sentiment - query.sentiment);
    // Equal sentiments give s = 1, and s falls linearly as the gap grows.
    const double s = 1.0 - kSentimentGapScale * static_cast<double>(sentiment_gap);
    const double c = (e * kEntityMatchWeight + t * kTopicMatchWeight) + s * kSentimentMatchWeight;
    memory.score = memory.score * (1.0 + kContextBoost * c) * (1.0 + kRecencyBoost * recency);
    out.push_back(std::move(memory));
  }
  return out;
}

}  // namespace kovra

// Perfuming: the slow, implicit learning of preferences.
//
// The provider turns one interaction into impressions (a domain, an
// observation, a valence), which are stored. Every domain the new impressions
// touch is then judged on its total number of impressions (all time, counting
// the new ones): with five or more, a domain that already has preferences has
// every one of them reinforced once, and a domain without any crystallizes a
// first preference from its newest observation, with confidence
// count / 20 capped at 0.9. Valences play no part in the rule.
//
// Nothing here opens a transaction: the dream cycle runs `perfume` inside one.
#pragma once

#include <cstdint>

#include "db.h"
#include "error.h"
#include "provider.h"
#include "types.h"

namespace kovra {

// Impressions a domain needs (all time) before it gets or reinforces preferences.
inline constexpr int64_t kCrystallizationThreshold = 5;
// Impressions read, newest first, when a preference crystallizes.
inline constexpr uint32_t kCrystallizationSample = 20;
// A new preference's confidence is the domain's impression count over this...
inline constexpr float kCrystallizationDivisor = 20.0f;
// ...and at most this.
inline constexpr float kCrystallizationConfidenceCap = 0.9f;
// Evidence added to each existing preference of a domain per run.
inline constexpr uint32_t kReinforcementIncrement = 1;

// Asks `provider.extract_impressions(interaction)` once, stores the
// impressions in order, then reinforces or crystallizes per distinct domain
// (exact text) as described above; a new preference also gets its strength
// record (0.5, 1.0, 1). The first failure is returned.
Result<PerfumingReport> perfume(Connection& conn, const Interaction& interaction, ConsolidationProvider& provider);

// The second half of `perfume`, for impressions the provider has already
// given: stores them and judges their domains. The dream cycle calls the
// provider with no transaction open and runs this in one. An impression with
// a NaN or infinite valence is a provider error.
Result<PerfumingReport> apply_impressions(Connection& conn, const std::vector<NewImpression>& impressions);

}  // namespace kovra

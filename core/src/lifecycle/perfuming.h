// Perfuming: the slow, implicit learning of preferences.
//
// The provider turns one interaction into impressions (a domain, an
// observation, a valence), which are stored. Every domain the new impressions
// touch is then judged on its total number of impressions (all time, counting
// the new ones): with five or more, a domain that already has preferences has
// every one of them reinforced once, and a domain without any crystallizes a
// first preference from its newest observation, with confidence
// count / kCrystallizationDivisor capped at kCrystallizationConfidenceCap. Valences play no part in the rule.
//
// Nothing here opens a transaction: the dream cycle runs `perfume` inside one.
#pragma once

#include <cstdint>

#include "db.h"
#include "error.h"
#include "provider.h"
#include "types.h"
#include "tuning.h"

namespace kovra {

// Asks `provider.extract_impressions(interaction)` once, stores the
// impressions in order, then reinforces or crystallizes per distinct domain
// (exact text) as described above; a new preference also gets its strength
// record. The first failure is returned.
Result<PerfumingReport> perfume(Connection& conn, const Interaction& interaction, ConsolidationProvider& provider);

// The second half of `perfume`, for impressions the provider has already
// given: stores them and judges their domains. The dream cycle calls the
// provider with no transaction open and runs this in one. An impression with
// a NaN or infinite valence is a provider error.
Result<PerfumingReport> apply_impressions(Connection& conn, const std::vector<NewImpression>& impressions);

}  // namespace kovra

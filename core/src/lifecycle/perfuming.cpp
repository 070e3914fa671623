/*
 * Has the provider turn an interaction into impressions, stores them, then judges each domain they
 * touched: once a domain holds enough impressions its existing preferences are reinforced, or,
 * when it has none, one is crystallized from the first impression returned for it.
 * apply_impressions can also take impressions already extracted.
 */
#include "lifecycle/perfuming.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store/implicit.h"
#include "store/strengths.h"

namespace kovra {

namespace {

void bump(uint32_t& count) {
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

// Reinforces or crystallizes the preferences of one domain the run touched.
Status judge_domain(Connection& conn, const std::string& domain, PerfumingReport& report) {
  KOVRA_ASSIGN(const int64_t count, count_impressions_by_domain(conn, domain));
  // Below kCrystallizationThreshold impressions a domain is left alone, neither reinforced nor
  // crystallized.
  if (count < kCrystallizationThreshold) return {};

  KOVRA_ASSIGN(const std::vector<Preference> preferences, get_preferences(conn, domain));
  if (!preferences.empty()) {
    for (const Preference& preference : preferences) {
      KOVRA_TRY(reinforce_preference(conn, preference.id, kReinforcementIncrement, now_unix()));
      bump(report.preferences_reinforced);
    }
    return {};
  }

  KOVRA_ASSIGN(const std::vector<Impression> newest,
               get_impressions_by_domain(conn, domain, kCrystallizationSample));
  if (newest.empty()) return {};
  // Confidence grows with the domain's impression count divided by kCrystallizationDivisor and is
  // held at kCrystallizationConfidenceCap.
  const float confidence =
      std::min(static_cast<float>(count) / kCrystallizationDivisor, kCrystallizationConfidenceCap);
  // The preference's content is the observation of the first impression fetched.
  KOVRA_TRY(store_preference(conn, domain, newest.front().observation, confidence));

  // The domain had no preference before, so the first (highest confidence)
  // entry is the one just stored.
  KOVRA_ASSIGN(const std::vector<Preference> stored, get_preferences(conn, domain));
  if (!stored.empty()) {
    KOVRA_TRY(init_strength(conn, NodeRef::preference(stored.front().id)));
  }
  bump(report.preferences_crystallized);
  return {};
}

}  // namespace

Result<PerfumingReport> perfume(Connection& conn, const Interaction& interaction, ConsolidationProvider& provider) {
  KOVRA_ASSIGN(const std::vector<NewImpression> impressions, provider.extract_impressions(interaction));
  return apply_impressions(conn, impressions);
}

Result<PerfumingReport> apply_impressions(Connection& conn, const std::vector<NewImpression>& impressions) {
  PerfumingReport report;
  for (const NewImpression& impression : impressions) {
    // Every valence is checked before anything is stored, so one non-finite value rejects the
    // whole list with a provider error and writes nothing.
    if (!std::isfinite(impression.valence)) {
      return KovraError::provider("valence of an impression is not a finite number");
    }
  }

  std::vector<std::string> domains;  // distinct, in order of first appearance
  for (const NewImpression& impression : impressions) {
    KOVRA_TRY(store_impression(conn, impression));
    bump(report.impressions_stored);
    if (std::find(domains.begin(), domains.end(), impression.domain) == domains.end()) {
      domains.push_back(impression.domain);
    }
  }

  // Domains are judged only after every impression is stored, so each count includes the whole
  // list, and each domain is judged once.
  for (const std::string& domain : domains) {
    KOVRA_TRY(judge_domain(conn, domain, report));
  }
  return report;
}

}  // namespace kovra

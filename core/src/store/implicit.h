// The implicit store: impressions (behavioural traces with a domain and a
// valence) and the preferences they crystallize into.
//
// Impressions are written once and deleted when old. Preferences gain
// kPreferenceReinforcementStep confidence per unit of reinforcement (capped at
// 1.0), lose (1 − kPreferenceDecayFactor) of it per decay run
// while unreinforced for longer than the idle age, and are deleted once their
// confidence falls below the pruning threshold. Valences and confidences are
// bound as widened 32-bit floats (0.6 is stored as 0.6000000238418579) and
// read back by narrowing; nothing here clamps them into a range. Database
// failures come back as `Database` errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"
#include "tuning.h"
#include "types.h"

namespace kovra {

// Stores the impression stamped with the current time; returns its id.
Result<int64_t> store_impression(Connection& conn, const NewImpression& impression);

// Stores a new preference with one piece of evidence, first observed and last
// reinforced now; returns its id. The same domain and text twice make two rows.
Result<PreferenceId> store_preference(Connection& conn, std::string_view domain, std::string_view preference,
                                      float confidence);

// Adds `increment` pieces of evidence and kPreferenceReinforcementStep
// confidence per piece (capped at
// 1.0), and sets the last reinforcement to `now`. A missing id changes nothing.
Status reinforce_preference(Connection& conn, PreferenceId id, uint32_t increment, int64_t now);

// The preference with this id; NotFound "preference {id}" when there is none,
// a Database error when its row cannot be read.
Result<Preference> get_preference(Connection& conn, PreferenceId id);

// All preferences, or those of exactly this domain, highest confidence first.
// Rows whose values have the wrong SQL type are skipped; any other failure, a
// failing step included, is returned.
Result<std::vector<Preference>> get_preferences(Connection& conn, std::optional<std::string_view> domain);

// The newest impressions of exactly this domain, at most `limit`; read like
// `get_preferences`.
Result<std::vector<Impression>> get_impressions_by_domain(Connection& conn, std::string_view domain,
                                                          uint32_t limit);

Result<int64_t> count_impressions_by_domain(Connection& conn, std::string_view domain);
Result<int64_t> count_impressions(Connection& conn);
Result<int64_t> count_preferences(Connection& conn);

// Multiplies by kPreferenceDecayFactor the confidence of every preference above
// kPreferenceDecayFloor that was
// last reinforced strictly more than `idle_age` seconds before `now`; returns
// the number of preferences changed.
Result<int64_t> decay_preferences(Connection& conn, int64_t now, int64_t idle_age);

// Deletes the preferences whose confidence is below `threshold`; returns how
// many were deleted.
Result<int64_t> prune_weak_preferences(Connection& conn, float threshold);

// Deletes the impressions stored more than `max_age` seconds ago; returns how
// many were deleted.
Result<int64_t> prune_old_impressions(Connection& conn, int64_t max_age);

// Maps one row of (id, domain, preference, confidence, evidence_count,
// first_observed, last_reinforced); nothing when a column holds NULL, a value
// of the wrong type, or an evidence count outside 32 bits.
std::optional<Preference> map_preference(const Statement& row);

// Deletes the preferences with these ids; returns how many were deleted.
// Delete them with `delete_preferences` (store/deletion.h), which also removes
// what hangs off them.
Result<int64_t> delete_preference_rows(Connection& conn, std::span<const int64_t> ids);

// Deletes the impressions that a preference of these ids was drawn from and
// quotes: those of its domain whose observation is its text. Run it before
// the preferences go; returns how many were deleted.
Result<int64_t> delete_impressions_quoted_by(Connection& conn, std::span<const int64_t> preference_ids);

// Delete every impression, every preference; each returns the number deleted.
Result<int64_t> delete_all_impressions(Connection& conn);
Result<int64_t> delete_all_preferences(Connection& conn);

}  // namespace kovra

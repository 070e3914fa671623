// Retention: the part of forgetting that a stored policy asks for (see
// RetentionPolicy in types.h and store/retention.h). Run after the weak nodes
// are archived, inside the same transaction; every deletion goes through the
// one deletion cascade (store/deletion.h) with the tombstone reason
// "retention".
//
//   1. Episodes stamped more than `max_age` seconds before now go.
//   2. Beyond `max_episodes` episodes, the oldest go first (by timestamp,
//      then id) until the count is back at the limit.
//   3. Beyond `max_knowledge` semantic nodes, the weakest go first
//      (retrieval strength × storage strength × confidence).
// What was retrieved within `keep_retrieved_within` seconds of now (a
// retrieval, not the storing itself) is spared by all three; the counts
// may then stay above their limits.
//   4. Tombstones stamped more than `max_tombstone_age` seconds before now
//      go, so that a store under a policy stops growing by one row per
//      deleted record; nothing here reads tombstones, but an export then no
//      longer names those deletions.
//
// An episode that no consolidation has yet offered to a provider is never
// expired by 1 or 2: its knowledge would be lost unread. The one exception:
// when no provider is installed, nothing would ever read it, and such an
// episode goes once it is older than twice `max_age`.
#pragma once

#include <cstdint>
#include <string_view>

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

inline constexpr std::string_view kRetentionTombstoneReason = "retention";

// Applies `policy` at time `now` (Unix seconds), adding what it deleted to
// `report` (episodes_expired, nodes_expired, tombstones_expired). `provider_installed` says
// whether a consolidation provider could still read unconsolidated episodes.
// The empty policy does nothing.
Status apply_retention(Connection& conn, const RetentionPolicy& policy, int64_t now, bool provider_installed,
                       ForgettingReport& report);

}  // namespace kovra

/*
 * Applies a stored retention policy in four passes: episodes by age, episodes by count, semantic
 * nodes by weakness, then tombstones by age. One EpisodeExpiry filter holds the retrieval guard
 * and, when no provider is installed, the cutoff for unconsolidated episodes. Each episode pass
 * copies that filter and adds its own bound. The first failing step ends the run.
 */
#include "lifecycle/retention.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "store/deletion.h"
#include "store/episodic.h"
#include "store/semantic.h"

namespace kovra {

namespace {

// `now - seconds`, held at the smallest timestamp rather than wrapping.
int64_t seconds_before(int64_t now, int64_t seconds) {
  if (seconds <= 0) return now;
  // Written as now < min + seconds because that sum cannot overflow for positive seconds, while
  // now - seconds could.
  if (now < std::numeric_limits<int64_t>::min() + seconds) return std::numeric_limits<int64_t>::min();
  return now - seconds;
}

// Adds in 64 bits and caps at the 32-bit maximum, so 4294967290 + 10 gives 4294967295.
uint32_t add_saturated(uint32_t count, size_t more) {
  const uint64_t sum = static_cast<uint64_t>(count) + more;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

Status expire_episodes(Connection& conn, const EpisodeExpiry& expiry, ForgettingReport& report) {
  KOVRA_ASSIGN(const std::vector<EpisodeId> ids, expirable_episodes(conn, expiry));
  KOVRA_TRY(delete_episodes(conn, ids, kRetentionTombstoneReason));
  report.episodes_expired = add_saturated(report.episodes_expired, ids.size());
  return {};
}

}  // namespace

Status apply_retention(Connection& conn, const RetentionPolicy& policy, int64_t now, bool provider_installed,
                       ForgettingReport& report) {
  if (policy.empty()) return {};
  EpisodeExpiry expiry;
  if (policy.keep_retrieved_within) expiry.retrieved_since = seconds_before(now, *policy.keep_retrieved_within);
  if (policy.max_age && !provider_installed) {
    // Doubling is capped at the 64-bit maximum, so a huge max_age makes seconds_before return the
    // smallest timestamp as the cutoff.
    const int64_t twice = *policy.max_age > std::numeric_limits<int64_t>::max() / 2
                              ? std::numeric_limits<int64_t>::max()
                              : *policy.max_age * 2;
    expiry.unconsolidated_before = seconds_before(now, twice);
  }

  if (policy.max_age) {
    EpisodeExpiry by_age = expiry;
    by_age.before = seconds_before(now, *policy.max_age);
    KOVRA_TRY(expire_episodes(conn, by_age, report));
  }
  if (policy.max_episodes) {
    KOVRA_ASSIGN(const int64_t count, count_episodes(conn));
    // Runs after the age pass, so the count already leaves out its deletions. With 120 episodes
    // and a limit of 100, the limit is 20, and guarded episodes are skipped.
    if (count > *policy.max_episodes) {
      EpisodeExpiry by_count = expiry;
      by_count.limit = count - std::max<int64_t>(*policy.max_episodes, 0);
      KOVRA_TRY(expire_episodes(conn, by_count, report));
    }
  }
  if (policy.max_knowledge) {
    KOVRA_ASSIGN(const int64_t count, count_all_nodes(conn));
    if (count > *policy.max_knowledge) {
      KOVRA_ASSIGN(const std::vector<NodeId> ids,
                   weakest_nodes(conn, count - std::max<int64_t>(*policy.max_knowledge, 0), expiry.retrieved_since));
      KOVRA_TRY(delete_nodes(conn, ids, kRetentionTombstoneReason));
      report.nodes_expired = add_saturated(report.nodes_expired, ids.size());
    }
  }
  if (policy.max_tombstone_age) {
    // After the deletions above: their tombstones are stamped now, and stay.
    KOVRA_ASSIGN(const int64_t deleted,
                 delete_tombstones_before(conn, seconds_before(now, *policy.max_tombstone_age)));
    report.tombstones_expired = add_saturated(report.tombstones_expired, static_cast<size_t>(deleted));
  }
  return {};
}

}  // namespace kovra

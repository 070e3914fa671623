/*
 * Reads and writes the impressions and preferences tables through prepared SQL on a Connection.
 * Row mappers turn a statement's current row into an Impression or a Preference, and give nothing
 * when any column fails to read. The getters hand these mappers to collect_rows. Writes stamp rows
 * with now_unix(). The maintenance calls return conn.changes(), which counts the rows touched by
 * the connection's most recent statement, so each reads it directly after running its own
 * statement.
 */
#include "store/implicit.h"

#include <limits>
#include <string>

#include "store/rows.h"

#include "tuning.h"

namespace kovra {

namespace {

// Reads columns in the order of get_impressions_by_domain's SELECT: id, domain, observation,
// valence, timestamp.
std::optional<Impression> map_impression(const Statement& row) {
  auto id = row.read_int64(0);
  auto domain = row.read_text(1);
  auto observation = row.read_text(2);
  auto valence = read_float(row, 3);
  auto timestamp = row.read_int64(4);
  // Every optional is checked before any is dereferenced or moved from, so a single unreadable
  // column drops the whole row.
  if (!id || !domain || !observation || !valence || !timestamp) return std::nullopt;
  return Impression{*id, std::move(*domain), std::move(*observation), *valence, *timestamp};
}

}  // namespace

std::optional<Preference> map_preference(const Statement& row) {
  auto id = row.read_int64(0);
  auto domain = row.read_text(1);
  auto preference = row.read_text(2);
  auto confidence = read_float(row, 3);
  auto evidence = read_uint32(row, 4);
  auto first_observed = row.read_int64(5);
  auto last_reinforced = row.read_int64(6);
  if (!id || !domain || !preference || !confidence || !evidence || !first_observed || !last_reinforced) {
    return std::nullopt;
  }
  return Preference{*id,       std::move(*domain), std::move(*preference), *confidence,
                    *evidence, *first_observed,    *last_reinforced};
}

// The timestamp comes from the clock, not from the impression. last_insert_rowid reports the
// connection's latest insert, which is why it is read straight after the INSERT.
Result<int64_t> store_impression(Connection& conn, const NewImpression& impression) {
  const int64_t now = now_unix();
  KOVRA_TRY(conn.execute(
      "INSERT INTO impressions (domain, observation, valence, timestamp)\n"
      "         VALUES (?1, ?2, ?3, ?4)",
      impression.domain, impression.observation, impression.valence, now));
  return conn.last_insert_rowid();
}

Result<PreferenceId> store_preference(Connection& conn, std::string_view domain, std::string_view preference,
                                      float confidence) {
  const int64_t now = now_unix();
  // ?4 is bound once and fills both first_observed and last_reinforced, so a new row has the two
  // equal and an evidence_count of 1.
  KOVRA_TRY(conn.execute(
      "INSERT INTO preferences (domain, preference, confidence, evidence_count, first_observed, last_reinforced)\n"
      "         VALUES (?1, ?2, ?3, 1, ?4, ?4)",
      domain, preference, confidence, now));
  return conn.last_insert_rowid();
}

Status reinforce_preference(Connection& conn, PreferenceId id, uint32_t increment, int64_t now) {
  // Confidence grows by step × increment and MIN stops it at 1.0. For example, with a step of
  // 0.05, a confidence of 0.9 reinforced by 3 gives MIN(1.0, 1.05) = 1.0. An increment of 0 leaves
  // the count and confidence as they are but still moves last_reinforced.
  return conn.execute(
      "UPDATE preferences SET evidence_count = evidence_count + ?2,\n"
      "            last_reinforced = ?3,\n"
      "            confidence = MIN(1.0, confidence + ?4 * ?2)\n"
      "         WHERE id = ?1",
      id, increment, now, kPreferenceReinforcementStep);
}

Result<Preference> get_preference(Connection& conn, PreferenceId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id, domain, preference, confidence, evidence_count, first_observed, last_reinforced\n"
      "         FROM preferences WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(id));
  // A missing row gives NotFound. A row that exists but fails to map gives a Database error rather
  // than being skipped.
  KOVRA_ASSIGN(bool row, stmt.step());
  if (!row) return KovraError::not_found("preference " + std::to_string(id));
  auto preference = map_preference(stmt);
  if (!preference) return KovraError::database("conversion error in a row of preferences");
  return std::move(*preference);
}

Result<std::vector<Preference>> get_preferences(Connection& conn, std::optional<std::string_view> domain) {
  // There are two statement texts rather than a NULL-tolerant bind, so the unfiltered listing
  // carries no WHERE clause at all.
  if (!domain) {
    KOVRA_ASSIGN(Statement stmt, conn.prepare(
        "SELECT id, domain, preference, confidence, evidence_count, first_observed, last_reinforced\n"
        "             FROM preferences ORDER BY confidence DESC"));
    return collect_rows(stmt, map_preference);
  }
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id, domain, preference, confidence, evidence_count, first_observed, last_reinforced\n"
      "             FROM preferences WHERE domain = ?1 ORDER BY confidence DESC"));
  KOVRA_TRY(stmt.bind_all(*domain));
  return collect_rows(stmt, map_preference);
}

Result<std::vector<Impression>> get_impressions_by_domain(Connection& conn, std::string_view domain,
                                                          uint32_t limit) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id, domain, observation, valence, timestamp\n"
      "         FROM impressions WHERE domain = ?1\n"
      "         ORDER BY timestamp DESC LIMIT ?2"));
  // A limit of 0 returns an empty list.
  KOVRA_TRY(stmt.bind_all(domain, limit));
  return collect_rows(stmt, map_impression);
}

Result<int64_t> count_impressions_by_domain(Connection& conn, std::string_view domain) {
  return conn.query_int64("SELECT count(*) FROM impressions WHERE domain = ?1", domain);
}

Result<int64_t> count_impressions(Connection& conn) { return conn.query_int64("SELECT count(*) FROM impressions"); }

Result<int64_t> count_preferences(Connection& conn) { return conn.query_int64("SELECT count(*) FROM preferences"); }

Result<int64_t> decay_preferences(Connection& conn, int64_t now, int64_t idle_age) {
  // The comparison is strict. With now 1000 and idle_age 100, a row last reinforced at 899 (idle
  // 101) decays, while one at 900 (idle exactly 100) does not. Rows at or below the floor are
  // never multiplied again.
  KOVRA_TRY(conn.execute(
      "UPDATE preferences SET confidence = confidence * ?3\n"
      "         WHERE (?1 - last_reinforced) > ?2 AND confidence > ?4",
      now, idle_age, kPreferenceDecayFactor, kPreferenceDecayFloor));
  return conn.changes();
}

Result<int64_t> prune_weak_preferences(Connection& conn, float threshold) {
  // The comparison is strict, so a confidence exactly equal to `threshold` is kept.
  KOVRA_TRY(conn.execute("DELETE FROM preferences WHERE confidence < ?1", threshold));
  return conn.changes();
}

Result<int64_t> prune_old_impressions(Connection& conn, int64_t max_age) {
  // Saturates instead of overflowing for ages beyond the clock's range.
  int64_t cutoff = 0;
  // The subtraction overflows only for extreme ages. A negative max_age pushes the true cutoff
  // above the int64 range, so every timestamp below the maximum is deleted. A positive one pushes
  // it below the range, so the minimum cutoff deletes nothing.
  if (__builtin_sub_overflow(now_unix(), max_age, &cutoff)) {
    cutoff = max_age < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  KOVRA_TRY(conn.execute("DELETE FROM impressions WHERE timestamp < ?1", cutoff));
  return conn.changes();
}

Result<int64_t> delete_preference_rows(Connection& conn, std::span<const int64_t> ids) {
  // An empty list returns 0 without a statement. Otherwise json_id_list packs the ids into one
  // JSON array that json_each unpacks, so a single parameter carries any number of ids.
  if (ids.empty()) return int64_t{0};
  KOVRA_TRY(conn.execute("DELETE FROM preferences WHERE id IN (SELECT value FROM json_each(?1))", json_id_list(ids)));
  return conn.changes();
}

Result<int64_t> delete_impressions_quoted_by(Connection& conn, std::span<const int64_t> preference_ids) {
  if (preference_ids.empty()) return int64_t{0};
  // Matching needs the preference rows themselves (same domain, observation equal to the
  // preference text). Once those rows are deleted, this statement finds nothing.
  KOVRA_TRY(conn.execute(
      "DELETE FROM impressions WHERE EXISTS (\n"
      "         SELECT 1 FROM preferences p WHERE p.id IN (SELECT value FROM json_each(?1))\n"
      "             AND p.domain = impressions.domain AND p.preference = impressions.observation)",
      json_id_list(preference_ids)));
  return conn.changes();
}

Result<int64_t> delete_all_impressions(Connection& conn) {
  // conn.changes() here counts every impression removed by the unfiltered DELETE.
  KOVRA_TRY(conn.execute("DELETE FROM impressions"));
  return conn.changes();
}

Result<int64_t> delete_all_preferences(Connection& conn) {
  KOVRA_TRY(conn.execute("DELETE FROM preferences"));
  return conn.changes();
}

}  // namespace kovra

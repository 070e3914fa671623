#include "store/retention.h"

#include <string>

namespace kovra {

namespace {

std::optional<int64_t> optional_int(const Statement& row, int column) { return row.read_int64(column); }

Result<bool> has_tombstone_column(Connection& conn) {
  KOVRA_ASSIGN(const int64_t columns,
               conn.query_int64("SELECT count(*) FROM pragma_table_info('retention_policy')\n"
                                "         WHERE name = 'max_tombstone_age'"));
  return columns > 0;
}

}  // namespace

Result<RetentionPolicy> read_retention(Connection& conn) {
  KOVRA_ASSIGN(const int64_t tables,
               conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'retention_policy'"));
  // A missing table reads as the empty policy, as in a file opened read-only before the table was
  // created.
  if (tables == 0) return RetentionPolicy{};
  KOVRA_ASSIGN(const bool tombstone_column, has_tombstone_column(conn));
  KOVRA_ASSIGN(Statement stmt,
               conn.prepare(std::string("SELECT max_age, max_episodes, max_knowledge, keep_retrieved_within, ") +
                            (tombstone_column ? "max_tombstone_age" : "NULL") + " FROM retention_policy WHERE id = 1"));
  KOVRA_ASSIGN(const bool row, stmt.step());
  // No row means no policy was stored, since writing the empty policy deletes the row.
  if (!row) return RetentionPolicy{};
  return RetentionPolicy{optional_int(stmt, 0), optional_int(stmt, 1), optional_int(stmt, 2), optional_int(stmt, 3),
                         optional_int(stmt, 4)};
}

Status write_retention(Connection& conn, const RetentionPolicy& policy) {
  if (policy.empty()) return conn.execute("DELETE FROM retention_policy");
  KOVRA_ASSIGN(const bool tombstone_column, has_tombstone_column(conn));
  // The ALTER must run before the INSERT below, which names max_tombstone_age.
  if (!tombstone_column) {
    KOVRA_TRY(conn.execute_batch("ALTER TABLE retention_policy ADD COLUMN max_tombstone_age INTEGER"));
  }
  // The CHECK keeps id at 1, so ON CONFLICT replaces the previous policy in place.
  return conn.execute(
      "INSERT INTO retention_policy (id, max_age, max_episodes, max_knowledge, keep_retrieved_within, updated_at,\n"
      "                              max_tombstone_age)\n"
      "         VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)\n"
      "         ON CONFLICT (id) DO UPDATE SET max_age = ?1, max_episodes = ?2, max_knowledge = ?3,\n"
      "             keep_retrieved_within = ?4, updated_at = ?5, max_tombstone_age = ?6",
      policy.max_age, policy.max_episodes, policy.max_knowledge, policy.keep_retrieved_within, now_unix(),
      policy.max_tombstone_age);
}

}  // namespace kovra

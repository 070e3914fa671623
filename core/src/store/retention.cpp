#include "store/retention.h"

namespace kovra {

namespace {

std::optional<int64_t> optional_int(const Statement& row, int column) { return row.read_int64(column); }

}  // namespace

Result<RetentionPolicy> read_retention(Connection& conn) {
  KOVRA_ASSIGN(const int64_t tables,
               conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'retention_policy'"));
  if (tables == 0) return RetentionPolicy{};
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT max_age, max_episodes, max_knowledge, keep_retrieved_within FROM retention_policy WHERE id = 1"));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return RetentionPolicy{};
  return RetentionPolicy{optional_int(stmt, 0), optional_int(stmt, 1), optional_int(stmt, 2), optional_int(stmt, 3)};
}

Status write_retention(Connection& conn, const RetentionPolicy& policy) {
  if (policy.empty()) return conn.execute("DELETE FROM retention_policy");
  return conn.execute(
      "INSERT INTO retention_policy (id, max_age, max_episodes, max_knowledge, keep_retrieved_within, updated_at)\n"
      "         VALUES (1, ?1, ?2, ?3, ?4, ?5)\n"
      "         ON CONFLICT (id) DO UPDATE SET max_age = ?1, max_episodes = ?2, max_knowledge = ?3,\n"
      "             keep_retrieved_within = ?4, updated_at = ?5",
      policy.max_age, policy.max_episodes, policy.max_knowledge, policy.keep_retrieved_within, now_unix());
}

}  // namespace kovra

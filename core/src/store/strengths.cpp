/*
 * Keeps one node_strengths row per node: it inserts starting strengths, records retrievals as
 * batched upserts, damps the retrieval strength of sessions' episodes, lists nodes below both
 * thresholds, scales a named column, and deletes rows. Each function builds one statement, or one
 * per batch, and binds values by number. The SQL text builders and the bind loops share that
 * numbering, so they must change together. Id lists go in as a JSON array read with json_each, so
 * their length does not change the statement text.
 */
#include "store/strengths.h"

#include <algorithm>
#include <string>

#include "store/rows.h"
#include "tuning.h"

namespace kovra {

namespace {

// Only ASCII letters, digits and underscores, not starting with a digit, pass: "node_strengths"
// does, while "1x", "a-b" and "" do not. This check is what lets apply_multiplicative_sql write
// names straight into SQL.
bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// The arguments bind in order to ?1 to ?5, so now_unix() is ?3, which the VALUES list uses last.
Status init_strength(Connection& conn, const NodeRef& node) {
  return conn.execute(
      "INSERT OR IGNORE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, last_accessed)\n"
      "         VALUES (?1, ?2, ?4, ?5, 1, ?3)",
      node.type_str(), node.id, now_unix(), kInitialStorageStrength, kInitialRetrievalStrength);
}

namespace {

// Rows per multi-row statement, well inside SQLite's limit on parameters.
constexpr size_t kRowsPerStatement = 200;

// "?a, ?b, ..." placeholders: `count` groups of `width`, numbered from `first` on.
std::string placeholder_rows(size_t count, size_t width, int first) {
  // For example, count 2, width 3 and first 4 give "(?4, ?5, ?6), (?7, ?8, ?9)".
  std::string sql;
  int next = first;
  for (size_t r = 0; r < count; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (size_t c = 0; c < width; ++c) {
      if (c > 0) sql += ", ";
      sql += "?" + std::to_string(next++);
    }
    sql += ")";
  }
  return sql;
}

}  // namespace

Status on_access_all(Connection& conn, std::span<const NodeRef> nodes) {
  const int64_t now = now_unix();
  // For example, 450 nodes run as batches of 200, 200 and 50. A full batch uses 3 + 3 × 200 = 603
  // parameters. SQLite's parser needs the "WHERE true" so that ON CONFLICT after a SELECT is read
  // as an upsert.
  for (size_t start = 0; start < nodes.size(); start += kRowsPerStatement) {
    const size_t count = std::min(kRowsPerStatement, nodes.size() - start);
    // Rows of (type, id, now) from ?4 on; the rows are inserted or updated in order.
    KOVRA_ASSIGN(Statement stmt, conn.prepare(
        "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, last_accessed)\n"
        "         SELECT column1, column2, ?1, ?2, 1, column3 FROM (VALUES " + placeholder_rows(count, 3, 4) +
        ") WHERE true\n"
        "         ON CONFLICT(node_type, node_id) DO UPDATE SET\n"
        "             storage_strength = MIN(1.0, storage_strength + ?3 * (1.0 - storage_strength)),\n"
        "             retrieval_strength = ?2,\n"
        "             access_count = access_count + 1,\n"
        "             last_accessed = excluded.last_accessed"));
    // These three are shared by every row: ?1 is a new row's storage, ?2 the retrieval that both
    // new and updated rows get, and ?3 the growth rate. With storage 0.5 and rate 0.1, the new
    // storage is 0.5 + 0.1 × 0.5 = 0.55.
    KOVRA_TRY(stmt.bind_all(kFirstAccessStorageStrength, kInitialRetrievalStrength, kStorageGrowthRate));
    // Pre-increment from 3 makes the first row's type land on ?4, matching placeholder_rows(count,
    // 3, 4).
    int index = 3;
    for (size_t k = start; k < start + count; ++k) {
      KOVRA_TRY(stmt.bind(++index, nodes[k].type_str()));
      KOVRA_TRY(stmt.bind(++index, nodes[k].id));
      KOVRA_TRY(stmt.bind(++index, now));
    }
    KOVRA_TRY(stmt.run());
  }
  return {};
}

Status suppress_sessions_retrieval(Connection& conn, std::span<const std::string_view> session_ids,
                                   std::span<const int64_t> spared, float factor) {
  // Returning early also keeps the session IN list from being empty.
  if (session_ids.empty()) return {};
  // The sessions are ?3 on: a query returns episodes of a few sessions, so
  // the statement's text takes few forms.
  std::string sql =
      "UPDATE node_strengths SET retrieval_strength = retrieval_strength * ?1\n"
      "         WHERE node_type = 'episode'\n"
      "           AND node_id IN (SELECT id FROM episodes WHERE session_id IN (";
  // For example, two sessions give "?3, ?4", after ?1 for the factor and ?2 for the spared ids.
  for (size_t k = 0; k < session_ids.size(); ++k) sql += (k == 0 ? "?" : ", ?") + std::to_string(k + 3);
  sql += "))\n"
         "           AND node_id NOT IN (SELECT value FROM json_each(?2))";
  KOVRA_ASSIGN(Statement stmt, conn.prepare(sql));
  KOVRA_TRY(stmt.bind_all(factor, json_id_list(spared)));
  for (size_t k = 0; k < session_ids.size(); ++k) KOVRA_TRY(stmt.bind(static_cast<int>(k) + 3, session_ids[k]));
  return stmt.run();
}

Result<std::vector<NodeRef>> find_archivable(Connection& conn, float storage_threshold, float retrieval_threshold) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT node_type, node_id FROM node_strengths\n"
      "             WHERE storage_strength < ?1 AND retrieval_strength < ?2"));
  KOVRA_TRY(stmt.bind_all(storage_threshold, retrieval_threshold));
  std::vector<NodeRef> nodes;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    auto type_text = stmt.read_text(0);
    auto id = stmt.read_int64(1);
    // A row whose type or id reads as NULL is skipped, as is a type that NodeRef::from_parts does
    // not accept.
    if (!type_text || !id) continue;
    if (auto node = NodeRef::from_parts(*type_text, *id)) nodes.push_back(*node);
  }
  return nodes;
}

Result<int64_t> apply_multiplicative_sql(Connection& conn, std::string_view table, std::string_view column,
                                         double factor) {
  if (!is_plain_identifier(table) || !is_plain_identifier(column)) {
    return KovraError::invalid_input("table and column must be plain SQL identifiers");
  }
  const std::string t(table);
  const std::string c(column);
  // For example, node_strengths and retrieval_strength give "UPDATE node_strengths SET
  // retrieval_strength = retrieval_strength * ?1 WHERE retrieval_strength > ?2". Rows at or below
  // the floor are not touched and are not counted.
  const std::string sql = "UPDATE " + t + " SET " + c + " = " + c + " * ?1 WHERE " + c + " > ?2";
  KOVRA_TRY(conn.execute(sql, factor, kRetrievalDecayFloor));
  return conn.changes();
}

Result<int64_t> delete_strengths_of(Connection& conn, NodeKind kind, std::span<const int64_t> ids) {
  // With no ids, the function returns zero without a statement.
  if (ids.empty()) return int64_t{0};
  // The arguments bind in order, so the JSON id list is ?1 and the kind text is ?2.
  KOVRA_TRY(conn.execute(
      "DELETE FROM node_strengths WHERE node_type = ?2 AND node_id IN (SELECT value FROM json_each(?1))",
      json_id_list(ids), to_str(kind)));
  return conn.changes();
}

Result<int64_t> delete_all_strengths(Connection& conn) {
  KOVRA_TRY(conn.execute("DELETE FROM node_strengths"));
  return conn.changes();
}

}  // namespace kovra

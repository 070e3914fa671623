#include "store/strengths.h"

#include <algorithm>
#include <string>

#include "store/rows.h"
#include "tuning.h"

namespace kovra {

namespace {

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Status init_strength(Connection& conn, const NodeRef& node) {
  return conn.execute(
      "INSERT OR IGNORE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, last_accessed)\n"
      "         VALUES (?1, ?2, ?4, ?5, 1, ?3)",
      node.type_str(), node.id, now_unix(), kInitialStorageStrength, kInitialRetrievalStrength);
}

Status on_access(Connection& conn, const NodeRef& node) {
  return conn.execute(
      "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, last_accessed)\n"
      "         VALUES (?1, ?2, ?4, ?5, 1, ?3)\n"
      "         ON CONFLICT(node_type, node_id) DO UPDATE SET\n"
      "             storage_strength = MIN(1.0, storage_strength + ?6 * (1.0 - storage_strength)),\n"
      "             retrieval_strength = ?5,\n"
      "             access_count = access_count + 1,\n"
      "             last_accessed = ?3",
      node.type_str(), node.id, now_unix(), kFirstAccessStorageStrength, kInitialRetrievalStrength,
      kStorageGrowthRate);
}

Status suppress_retrieval(Connection& conn, const NodeRef& node, float factor) {
  return conn.execute(
      "UPDATE node_strengths SET retrieval_strength = retrieval_strength * ?3\n"
      "         WHERE node_type = ?1 AND node_id = ?2",
      node.type_str(), node.id, factor);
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
  const std::string sql = "UPDATE " + t + " SET " + c + " = " + c + " * ?1 WHERE " + c + " > ?2";
  KOVRA_TRY(conn.execute(sql, factor, kRetrievalDecayFloor));
  return conn.changes();
}

Result<int64_t> delete_strengths_of(Connection& conn, NodeKind kind, std::span<const int64_t> ids) {
  if (ids.empty()) return int64_t{0};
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

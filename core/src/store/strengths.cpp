#include "store/strengths.h"

namespace kovra {

Status init_strength(Connection& conn, const NodeRef& node) {
  return conn.execute(
      "INSERT OR IGNORE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, last_accessed)\n"
      "         VALUES (?1, ?2, 0.5, 1.0, 1, ?3)",
      node.type_str(), node.id, now_unix());
}

Status on_access(Connection& conn, const NodeRef& node) {
  return conn.execute(
      "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, last_accessed)\n"
      "         VALUES (?1, ?2, 0.6, 1.0, 1, ?3)\n"
      "         ON CONFLICT(node_type, node_id) DO UPDATE SET\n"
      "             storage_strength = MIN(1.0, storage_strength + 0.05 * (1.0 - storage_strength)),\n"
      "             retrieval_strength = 1.0,\n"
      "             access_count = access_count + 1,\n"
      "             last_accessed = ?3",
      node.type_str(), node.id, now_unix());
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
    auto row = stmt.step();
    if (!row || !*row) break;
    auto type_text = stmt.read_text(0);
    auto id = stmt.read_int64(1);
    if (!type_text || !id) continue;
    if (auto node = NodeRef::from_parts(*type_text, *id)) nodes.push_back(*node);
  }
  return nodes;
}

}  // namespace kovra

#include "store/semantic.h"

#include <string>

#include "json.h"
#include "store/embeddings.h"
#include "store/rows.h"

namespace kovra {
namespace {

constexpr std::string_view kNodeColumns =
    "SELECT id, content, node_type, confidence, source_episodes_json,\n"
    "                created_at, last_corroborated, corroboration_count\n";

}  // namespace

std::optional<SemanticNode> map_semantic_node(const Statement& row) {
  auto id = row.read_int64(0);
  auto content = row.read_text(1);
  auto node_type = row.read_text(2);
  auto confidence = read_float(row, 3);
  auto sources = row.read_text(4);
  auto created_at = row.read_int64(5);
  auto last_corroborated = row.read_int64(6);
  auto corroboration_count = read_uint32(row, 7);
  if (!id || !content || !node_type || !confidence || !sources || !created_at || !last_corroborated ||
      !corroboration_count) {
    return std::nullopt;
  }
  SemanticNode node;
  node.id = NodeId(*id);
  node.content = std::move(*content);
  node.node_type = semantic_type_from_str(*node_type).value_or(SemanticType::Fact);
  node.confidence = *confidence;
  node.source_episodes = episode_ids_from_json_or_default(*sources);
  node.created_at = *created_at;
  node.last_corroborated = *last_corroborated;
  node.corroboration_count = *corroboration_count;
  return node;
}

Result<NodeId> store_semantic_node(Connection& conn, const NewSemanticNode& node) {
  const int64_t now = now_unix();
  KOVRA_ASSIGN(std::string sources_json, to_json(node.source_episodes));
  KOVRA_TRY(conn.execute(
      "INSERT INTO semantic_nodes (content, node_type, confidence, source_episodes_json, created_at, last_corroborated, corroboration_count)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1)",
      node.content, to_str(node.node_type), node.confidence, sources_json, now));
  const NodeId id(conn.last_insert_rowid());
  if (node.embedding) KOVRA_TRY(store_embedding(conn, to_str(NodeKind::Semantic), id.value, *node.embedding, node.embedding_model));
  return id;
}

Result<SemanticNode> get_semantic_node(Connection& conn, NodeId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kNodeColumns) + "         FROM semantic_nodes WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(id.value));
  KOVRA_ASSIGN(bool row, stmt.step());
  if (!row) return KovraError::not_found("semantic node " + std::to_string(id.value));
  auto node = map_semantic_node(stmt);
  if (!node) return KovraError::database("semantic node row holds a value of the wrong type");
  return std::move(*node);
}

Status update_semantic_node(Connection& conn, NodeId id, const std::optional<std::string>& content,
                            std::optional<float> confidence) {
  KOVRA_TRY(conn.execute(
      "UPDATE semantic_nodes SET content = coalesce(?2, content), confidence = coalesce(?3, confidence)\n"
      "         WHERE id = ?1",
      id.value, content, confidence));
  if (conn.changes() == 0) return KovraError::not_found("semantic node " + std::to_string(id.value));
  return {};
}

Result<std::vector<SemanticNode>> find_by_type(Connection& conn, SemanticType node_type, uint32_t limit) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kNodeColumns) +
                                            "         FROM semantic_nodes WHERE node_type = ?1 AND superseded_by IS NULL\n"
                                            "         ORDER BY confidence DESC LIMIT ?2"));
  KOVRA_TRY(stmt.bind_all(to_str(node_type), limit));
  return collect_rows(stmt, map_semantic_node);
}

Result<std::map<SemanticType, int64_t>> count_nodes_by_type(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT node_type, count(*) FROM semantic_nodes WHERE superseded_by IS NULL GROUP BY node_type"));
  std::map<SemanticType, int64_t> counts;
  for (;;) {
    KOVRA_ASSIGN(bool row, stmt.step());
    if (!row) break;
    auto type_text = stmt.read_text(0);
    auto count = stmt.read_int64(1);
    if (!type_text || !count) return KovraError::database("node type count row holds a value of the wrong type");
    if (auto type = semantic_type_from_str(*type_text)) counts[*type] = *count;
  }
  return counts;
}

Result<int64_t> count_nodes(Connection& conn) {
  return conn.query_int64("SELECT count(*) FROM semantic_nodes WHERE superseded_by IS NULL");
}

}  // namespace kovra

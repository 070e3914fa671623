/*
 * Reads and writes the embeddings table, which holds one row per (node_type, node_id) with the
 * vector as an encoded blob. Storing replaces the node's earlier row, and reads decode the blob
 * back into floats. The row walkers, totals, single-row lookup and data_version serve loading and
 * refreshing an in-memory copy. search_by_vector and the episode-bounded search scan the table
 * directly: they score each row by cosine similarity, keep only positive scores, sort them in
 * descending order and cut the list to the limit. Deletes report their row counts through
 * conn.changes().
 */
#include "store/embeddings.h"

#include <algorithm>
#include <cmath>

#include "store/rows.h"

namespace kovra {

// INSERT OR REPLACE deletes the node's old row rather than updating it, so created_at is always
// the time of the latest store.
Status store_embedding(Connection& conn, std::string_view node_type, int64_t node_id,
                       std::span<const float> embedding, std::string_view model) {
  const int64_t now = now_unix();
  const std::vector<unsigned char> blob = encode_embedding(embedding);
  return conn.execute(
      "INSERT OR REPLACE INTO embeddings (node_type, node_id, embedding, model, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5)",
      node_type, node_id, blob, model, now);
}

// A missing row gives nullopt. A value that is not a blob is a Database error here, while the
// walkers below skip such rows silently.
Result<std::optional<Embedding>> get_embedding(Connection& conn, std::string_view node_type, int64_t node_id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT embedding FROM embeddings WHERE node_type = ?1 AND node_id = ?2"));
  KOVRA_TRY(stmt.bind_all(node_type, node_id));
  KOVRA_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Embedding>();
  auto blob = stmt.read_blob(0);
  if (!blob) return KovraError::database("embedding column does not hold a blob");
  return std::optional<Embedding>(decode_embedding(*blob));
}

Result<int64_t> count_embeddings(Connection& conn) { return conn.query_int64("SELECT count(*) FROM embeddings"); }

namespace {

// Without a node type, every kind is a candidate; with one, the single parameter is bound to it.
Result<Statement> prepare_candidates(Connection& conn, std::optional<std::string_view> node_type) {
  if (!node_type) return conn.prepare("SELECT node_type, node_id, embedding FROM embeddings");
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT node_type, node_id, embedding FROM embeddings WHERE node_type = ?1"));
  KOVRA_TRY(stmt.bind_all(*node_type));
  return stmt;
}

}  // namespace

namespace {

constexpr std::string_view kEmbeddingRowColumns = "SELECT id, node_type, node_id, embedding FROM embeddings";

// Yields nullopt when any column is NULL or of the wrong type, or when the type text names no
// known kind; callers then skip the row.
std::optional<EmbeddingRow> map_embedding_row(const Statement& stmt) {
  auto rowid = stmt.read_int64(0);
  auto type_text = stmt.read_text(1);
  auto id = stmt.read_int64(2);
  auto blob = stmt.read_blob(3);
  if (!rowid || !type_text || !id || !blob) return std::nullopt;
  auto node = NodeRef::from_parts(*type_text, *id);
  if (!node) return std::nullopt;
  return EmbeddingRow{*rowid, *node, decode_embedding(*blob)};
}

}  // namespace

// Rows come in id order, which a copy that appends rows in rowid order depends on. A failing step
// returns its error, and the visits already made stand.
Status for_each_embedding_row(Connection& conn, const std::function<void(EmbeddingRow&&)>& visit) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kEmbeddingRowColumns) + " ORDER BY id"));
  while (true) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) return {};
    if (auto mapped = map_embedding_row(stmt)) visit(std::move(*mapped));
  }
}

// Has no ORDER BY and reads no blobs, so rows arrive in whatever order SQLite scans them.
Status for_each_embedding_node(Connection& conn, const std::function<void(int64_t, NodeRef)>& visit) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT id, node_type, node_id FROM embeddings"));
  while (true) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) return {};
    auto rowid = stmt.read_int64(0);
    auto type_text = stmt.read_text(1);
    auto id = stmt.read_int64(2);
    if (!rowid || !type_text || !id) continue;
    if (auto node = NodeRef::from_parts(*type_text, *id)) visit(*rowid, *node);
  }
}

// Floats are summed as bytes / 4 per row, and coalesce turns the NULL sum of an empty table into
// 0. For example, rows of 16 and 12 bytes give rows 2, floats 7.
Result<EmbeddingTotals> embedding_totals(Connection& conn) {
  // length() of a BLOB reads the record header, not the value.
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT count(*), coalesce(sum(length(embedding) / 4), 0) FROM embeddings"));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return EmbeddingTotals{};
  return EmbeddingTotals{stmt.read_int64(0).value_or(0), stmt.read_int64(1).value_or(0)};
}

// Gives nullopt both when no row has this id and when the row cannot be mapped; a caller cannot
// tell the two apart.
Result<std::optional<EmbeddingRow>> get_embedding_row(Connection& conn, int64_t rowid) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kEmbeddingRowColumns) + " WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(rowid));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<EmbeddingRow>();
  return map_embedding_row(stmt);
}

// SQLite changes this value when another connection commits, not on this connection's own writes.
Result<int64_t> data_version(Connection& conn) { return conn.query_int64("PRAGMA data_version"); }

Result<std::vector<VectorHit>> search_by_vector(Connection& conn, std::span<const float> query,
                                                std::optional<std::string_view> node_type, size_t limit) {
  KOVRA_ASSIGN(Statement stmt, prepare_candidates(conn, node_type));
  std::vector<VectorHit> hits;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    auto type_text = stmt.read_text(0);
    auto id = stmt.read_int64(1);
    auto blob = stmt.read_blob(2);
    if (!type_text || !id || !blob) continue;
    auto node = NodeRef::from_parts(*type_text, *id);
    if (!node) continue;
    const float similarity = cosine_similarity(query, decode_embedding(*blob));
    // Scores of zero or below are dropped, so fewer than `limit` hits can come back even when the
    // table holds more rows.
    if (similarity > 0.0f) hits.push_back({*node, similarity});
  }
  // stable_sort keeps scan order among equal similarities.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorHit& a, const VectorHit& b) { return a.similarity > b.similarity; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

Result<std::vector<VectorHit>> search_episodes_by_vector_within(Connection& conn, std::span<const float> query,
                                                                const QueryContext& bounds, size_t limit) {
  // The placeholders keep their fixed numbers 2, 3 and 4 whether or not the others are used.
  // "WHERE 1" lets every filter start with AND.
  std::string filter;
  if (bounds.since) filter += " AND ep.timestamp >= ?2";
  if (bounds.until) filter += " AND ep.timestamp <= ?3";
  if (bounds.session_id) filter += " AND ep.session_id = ?4";
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT v.node_id, v.embedding FROM episodes ep\n"
                                            "  JOIN embeddings v ON v.node_type = ?1 AND v.node_id = ep.id\n"
                                            " WHERE 1" + filter));
  KOVRA_TRY(stmt.bind(1, to_str(NodeKind::Episode)));
  if (bounds.since) KOVRA_TRY(stmt.bind(2, *bounds.since));
  if (bounds.until) KOVRA_TRY(stmt.bind(3, *bounds.until));
  if (bounds.session_id) KOVRA_TRY(stmt.bind(4, *bounds.session_id));
  std::vector<VectorHit> hits;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    auto id = stmt.read_int64(0);
    auto blob = stmt.read_blob(1);
    if (!id || !blob) continue;
    const float similarity = cosine_similarity(query, decode_embedding(*blob));
    if (similarity > 0.0f) hits.push_back({NodeRef::episode(EpisodeId{*id}), similarity});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorHit& a, const VectorHit& b) { return a.similarity > b.similarity; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

// Only current versions are included, those with no superseded_by. ids and vectors are parallel
// lists in node-id order.
Result<KindEmbeddings> current_knowledge_embeddings(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt,
               conn.prepare("SELECT e.node_id, e.embedding FROM embeddings e\n"
                            "  JOIN semantic_nodes n ON n.id = e.node_id\n"
                            " WHERE e.node_type = ?1 AND n.superseded_by IS NULL\n"
                            " ORDER BY e.node_id"));
  KOVRA_TRY(stmt.bind_all(to_str(NodeKind::Semantic)));
  KindEmbeddings list;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    auto id = stmt.read_int64(0);
    auto blob = stmt.read_blob(1);
    if (!id || !blob) continue;
    list.ids.push_back(*id);
    list.vectors.push_back(decode_embedding(*blob));
  }
  return list;
}

Result<int64_t> delete_embeddings_of(Connection& conn, NodeKind kind, std::span<const int64_t> ids) {
  // An empty list returns 0 without touching the database.
  if (ids.empty()) return int64_t{0};
  // The ids travel as one JSON list expanded by json_each, so any number fits one statement. Note
  // that the list is ?1 and the kind is ?2.
  KOVRA_TRY(conn.execute(
      "DELETE FROM embeddings WHERE node_type = ?2 AND node_id IN (SELECT value FROM json_each(?1))",
      json_id_list(ids), to_str(kind)));
  return conn.changes();
}

// Returns how many rows the DELETE removed.
Result<int64_t> delete_all_embeddings(Connection& conn) {
  KOVRA_TRY(conn.execute("DELETE FROM embeddings"));
  return conn.changes();
}

}  // namespace kovra

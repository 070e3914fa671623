/*
 * Keeps the approximate vector index's state in SQLite: one settings row, the graph stored as
 * ordered blob chunks, and a log of changed embedding rows fed by triggers. Installing creates the
 * tables and triggers and empties the graph and the log. A saver calls begin_vector_graph, appends
 * chunks with rising numbers, then calls finish_vector_graph, which records the change the graph
 * reflects and prunes the log up to it. A reader compares last_vector_change or
 * vector_changes_after with saved_through to learn which rows to take in, and VectorGraphChunks
 * streams the chunks back in chunk order.
 */
#include "store/vector_graph.h"

#include <sqlite3.h>

#include <algorithm>

namespace kovra {

namespace {

// The replaced trigger runs before the insert, so it logs the id of any existing row with the same
// node_type and node_id that an INSERT OR REPLACE would delete. The update trigger logs the new id
// as well only when the update changed it. AUTOINCREMENT keeps seq rising and recorded in
// sqlite_sequence, which last_vector_change reads.
constexpr const char* kCreateSql = R"sql(
CREATE TABLE IF NOT EXISTS vector_index (
    id              INTEGER PRIMARY KEY CHECK (id = 1),
    kind            TEXT    NOT NULL,
    m               INTEGER NOT NULL,
    ef_construction INTEGER NOT NULL,
    ef              INTEGER NOT NULL,
    exact_below     INTEGER NOT NULL,
    saved_through   INTEGER NOT NULL DEFAULT 0,
    pruned_through  INTEGER NOT NULL DEFAULT 0,
    installed       INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS vector_index_chunks (
    chunk INTEGER PRIMARY KEY,
    data  BLOB    NOT NULL
);
CREATE TABLE IF NOT EXISTS vector_index_changes (
    seq    INTEGER PRIMARY KEY AUTOINCREMENT,
    row_id INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS vector_index_log_replaced BEFORE INSERT ON embeddings BEGIN
    INSERT INTO vector_index_changes (row_id)
        SELECT id FROM embeddings WHERE node_type = NEW.node_type AND node_id = NEW.node_id;
END;
CREATE TRIGGER IF NOT EXISTS vector_index_log_inserted AFTER INSERT ON embeddings BEGIN
    INSERT INTO vector_index_changes (row_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS vector_index_log_updated AFTER UPDATE ON embeddings BEGIN
    INSERT INTO vector_index_changes (row_id) VALUES (OLD.id);
    INSERT INTO vector_index_changes (row_id) SELECT NEW.id WHERE NEW.id <> OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS vector_index_log_deleted AFTER DELETE ON embeddings BEGIN
    INSERT INTO vector_index_changes (row_id) VALUES (OLD.id);
END;
)sql";

// The triggers live on embeddings, which stays, so they are dropped too; left behind, they would
// write into a log table that no longer exists.
constexpr const char* kDropSql = R"sql(
DROP TRIGGER IF EXISTS vector_index_log_replaced;
DROP TRIGGER IF EXISTS vector_index_log_inserted;
DROP TRIGGER IF EXISTS vector_index_log_updated;
DROP TRIGGER IF EXISTS vector_index_log_deleted;
DROP TABLE IF EXISTS vector_index_changes;
DROP TABLE IF EXISTS vector_index_chunks;
DROP TABLE IF EXISTS vector_index;
)sql";

}  // namespace

Result<std::optional<StoredVectorIndex>> read_vector_index(Connection& conn) {
  KOVRA_ASSIGN(const int64_t tables,
               conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vector_index'"));
  // No table means the exact scan; this is checked first because preparing a SELECT on a missing
  // table would fail.
  if (tables == 0) return std::optional<StoredVectorIndex>();
  KOVRA_ASSIGN(Statement stmt,
               conn.prepare("SELECT kind, m, ef_construction, ef, exact_below, saved_through, pruned_through, installed\n"
                            "  FROM vector_index WHERE id = 1"));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<StoredVectorIndex>();
  StoredVectorIndex stored;
  // NULL or unreadable columns read as empty or 0 instead of failing the read.
  stored.kind = stmt.read_text(0).value_or("");
  stored.m = stmt.read_int64(1).value_or(0);
  stored.ef_construction = stmt.read_int64(2).value_or(0);
  stored.ef = stmt.read_int64(3).value_or(0);
  stored.exact_below = stmt.read_int64(4).value_or(0);
  stored.saved_through = stmt.read_int64(5).value_or(0);
  stored.pruned_through = stmt.read_int64(6).value_or(0);
  stored.installed = stmt.read_int64(7).value_or(0);
  return std::optional<StoredVectorIndex>(std::move(stored));
}

Result<int64_t> install_vector_index(Connection& conn, const StoredVectorIndex& settings) {
  KOVRA_TRY(conn.execute_batch(kCreateSql));
  // When the tables already exist, IF NOT EXISTS keeps them, so the old graph and log are emptied
  // here and the settings row is then replaced whole.
  KOVRA_TRY(conn.execute_batch("DELETE FROM vector_index_chunks; DELETE FROM vector_index_changes;"));
  // A process holding a graph of an earlier choice tells it apart by this
  // number (the log's numbering starts again when its table is re-created).
  KOVRA_ASSIGN(const int64_t installed, conn.query_int64("SELECT random()"));
  // ?6 is bound to both saved_through and pruned_through: the log was just emptied, so nothing at
  // or below that number remains.
  KOVRA_TRY(conn.execute(
      "INSERT OR REPLACE INTO vector_index\n"
      "    (id, kind, m, ef_construction, ef, exact_below, saved_through, pruned_through, installed)\n"
      "    VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)",
      settings.kind, settings.m, settings.ef_construction, settings.ef, settings.exact_below, settings.saved_through,
      installed));
  return installed;
}

Status rewrite_vector_index_settings(Connection& conn, const StoredVectorIndex& settings) {
  return conn.execute("UPDATE vector_index SET m = ?1, ef_construction = ?2, ef = ?3, exact_below = ?4 WHERE id = 1",
                      settings.m, settings.ef_construction, settings.ef, settings.exact_below);
}

Status update_vector_index_search(Connection& conn, int64_t ef, int64_t exact_below) {
  return conn.execute("UPDATE vector_index SET ef = ?1, exact_below = ?2 WHERE id = 1", ef, exact_below);
}

Status remove_vector_index(Connection& conn) { return conn.execute_batch(kDropSql); }

Result<int64_t> last_vector_change(Connection& conn) {
  // sqlite_sequence keeps the highest seq ever handed out, even after finish_vector_graph has
  // deleted those rows; with no entry yet, the coalesce gives 0.
  return conn.query_int64(
      "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'vector_index_changes'), 0)");
}

Result<VectorChanges> vector_changes_after(Connection& conn, int64_t after) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT seq, row_id FROM vector_index_changes WHERE seq > ?1 ORDER BY seq"));
  KOVRA_TRY(stmt.bind_all(after));
  VectorChanges changes;
  // Starting through at after means an empty read reports no progress. For example, after = 40
  // with changes 41 and 43 logged gives first 41 and through 43.
  changes.through = after;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    if (changes.first == 0) changes.first = stmt.column_int64(0);
    changes.through = stmt.column_int64(0);
    changes.rows.push_back(stmt.column_int64(1));
  }
  // Several changes to one row collapse to one: ids 7, 3, 7 become 3, 7. unique needs the sort
  // first so that duplicates are adjacent.
  std::sort(changes.rows.begin(), changes.rows.end());
  changes.rows.erase(std::unique(changes.rows.begin(), changes.rows.end()), changes.rows.end());
  return changes;
}

Status begin_vector_graph(Connection& conn) { return conn.execute("DELETE FROM vector_index_chunks"); }

Status append_vector_graph_chunk(Connection& conn, int64_t chunk, std::span<const unsigned char> bytes) {
  return conn.execute("INSERT INTO vector_index_chunks (chunk, data) VALUES (?1, ?2)", chunk, bytes);
}

Status finish_vector_graph(Connection& conn, int64_t through) {
  // saved_through and pruned_through move together, and the deletion keeps the rule that the log
  // holds nothing at or below pruned_through.
  KOVRA_TRY(conn.execute("UPDATE vector_index SET saved_through = ?1, pruned_through = ?1 WHERE id = 1", through));
  return conn.execute("DELETE FROM vector_index_changes WHERE seq <= ?1", through);
}

Result<VectorGraphChunks> VectorGraphChunks::open(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT data FROM vector_index_chunks ORDER BY chunk"));
  return VectorGraphChunks(std::move(stmt));
}

Result<std::span<const unsigned char>> VectorGraphChunks::next() {
  KOVRA_ASSIGN(const bool row, stmt_.step());
  // An empty span marks the end, which is why a stored chunk that is itself empty is reported as
  // an error instead.
  if (!row) return std::span<const unsigned char>();
  // The column's own bytes, without a copy: valid until the next step.
  const void* data = sqlite3_column_blob(stmt_.raw(), 0);
  const int size = sqlite3_column_bytes(stmt_.raw(), 0);
  if (data == nullptr || size <= 0) return KovraError::database("vector graph: an empty stored chunk");
  return std::span<const unsigned char>(static_cast<const unsigned char*>(data), static_cast<size_t>(size));
}

}  // namespace kovra

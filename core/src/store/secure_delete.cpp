#include "store/secure_delete.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tuning.h"

namespace kovra {

namespace {

// The names of the file's FTS5 tables.
Result<std::vector<std::string>> fts5_tables(Connection& conn) {
  // The LIKE pattern matches the stored CREATE text of FTS5 virtual tables; ordering by name gives
  // every caller the same order.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT name FROM sqlite_master\n"
      "         WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' ORDER BY name"));
  std::vector<std::string> names;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) return names;
    // A NULL or non-text name is skipped rather than failing the listing.
    if (auto name = stmt.read_text(0)) names.push_back(std::move(*name));
  }
}

// Table names come from sqlite_master: quoted as identifiers all the same.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    // An embedded double quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
  }
  return out + "\"";
}

Result<bool> deletes_securely(Connection& conn, const std::string& index) {
  // The option is absent from the config table until first set (absent is off).
  KOVRA_ASSIGN(const int64_t current,
               conn.query_int64("SELECT coalesce((SELECT v FROM " + quoted(index + "_config") +
                                " WHERE k = 'secure-delete'), 0)"));
  return current != 0;
}

Status set_option(Connection& conn, const std::string& index, bool on) {
  // FTS5 command syntax: the hidden column named after the table carries the option name and
  // `rank` carries its value.
  return conn.execute_batch("INSERT INTO " + quoted(index) + "(" + quoted(index) + ", rank) VALUES ('secure-delete', " +
                            (on ? "1" : "0") + ")");
}

// The full-text indexes kept over each table's rows.
struct IndexedTable {
  std::string_view table;
  std::vector<std::string> indexes;
};

const std::vector<IndexedTable>& indexed_tables() {
  static const std::vector<IndexedTable> tables = {
      {"episodes", {"episodes_fts", "episodes_words_fts"}},
      {"semantic_nodes", {"semantic_words_fts"}},
      {"preferences", {"preferences_words_fts"}},
  };
  return tables;
}

}  // namespace

Status set_secure_delete_pragma(Connection& conn, bool on) {
  return conn.execute_batch(on ? "PRAGMA secure_delete = ON;" : "PRAGMA secure_delete = OFF;");
}

Status set_index_secure_delete(Connection& conn, bool on) {
  // A read-only connection returns success without reading or writing anything.
  if (conn.read_only()) return {};
  KOVRA_ASSIGN(const std::vector<std::string> tables, fts5_tables(conn));
  std::vector<std::string> changed;
  for (const std::string& table : tables) {
    KOVRA_ASSIGN(const bool current, deletes_securely(conn, table));
    if (current != on) changed.push_back(table);
  }
  // When no index differs, no savepoint is opened, so a reopened store writes nothing.
  if (changed.empty()) return {};
  KOVRA_TRY(open_savepoint(conn, "index_secure_delete"));
  for (const std::string& table : changed) {
    Status set = set_option(conn, table, on);
    if (!set) {
      // Rolling the savepoint back leaves no index half-changed; the failing status is returned,
      // not the undo's.
      undo_savepoint(conn, "index_secure_delete");
      return set;
    }
  }
  return release_savepoint(conn, "index_secure_delete");
}

Result<std::vector<std::string>> begin_bulk_word_removal(Connection& conn, std::string_view table, int64_t rows) {
  std::vector<std::string> bulk;
  // Checked once before any query, and again after clamping to the table's size.
  if (rows < kBulkWordRemovalMinRows) return bulk;
  const auto found = std::find_if(indexed_tables().begin(), indexed_tables().end(),
                                  [&](const IndexedTable& t) { return t.table == table; });
  if (found == indexed_tables().end()) return bulk;
  KOVRA_ASSIGN(const int64_t held, conn.query_int64("SELECT count(*) FROM " + quoted(std::string(table))));
  // kAllRows on a table holding 500 rows becomes 500.
  rows = std::min(rows, held);
  // The deletion must reach the minimum and also be at least `held / kBulkWordRemovalShare`
  // (integer division) of the table.
  if (rows < kBulkWordRemovalMinRows || rows < held / kBulkWordRemovalShare) return bulk;
  KOVRA_ASSIGN(const std::vector<std::string> present, fts5_tables(conn));
  for (const std::string& index : found->indexes) {
    // An index listed for the table but absent from this file is skipped.
    if (std::find(present.begin(), present.end(), index) == present.end()) continue;
    KOVRA_ASSIGN(const bool secure, deletes_securely(conn, index));
    // An index already off is left out of the result, so finishing never turns it on.
    if (!secure) continue;
    KOVRA_TRY(set_option(conn, index, false));
    bulk.push_back(index);
  }
  return bulk;
}

Status finish_bulk_word_removal(Connection& conn, const std::vector<std::string>& indexes) {
  for (const std::string& index : indexes) {
    // 'optimize' merges every segment of the index into one.
    KOVRA_TRY(conn.execute_batch("INSERT INTO " + quoted(index) + "(" + quoted(index) + ") VALUES ('optimize')"));
    KOVRA_TRY(set_option(conn, index, true));
  }
  return {};
}

}  // namespace kovra

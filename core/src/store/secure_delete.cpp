#include "store/secure_delete.h"

#include <string>
#include <vector>

namespace kovra {

namespace {

// The names of the file's FTS5 tables.
Result<std::vector<std::string>> fts5_tables(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT name FROM sqlite_master\n"
      "         WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' ORDER BY name"));
  std::vector<std::string> names;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) return names;
    if (auto name = stmt.read_text(0)) names.push_back(std::move(*name));
  }
}

// Table names come from sqlite_master: quoted as identifiers all the same.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

Status set_secure_delete_pragma(Connection& conn, bool on) {
  return conn.execute_batch(on ? "PRAGMA secure_delete = ON;" : "PRAGMA secure_delete = OFF;");
}

Status set_index_secure_delete(Connection& conn, bool on) {
  if (conn.read_only()) return {};
  KOVRA_ASSIGN(const std::vector<std::string> tables, fts5_tables(conn));
  std::vector<std::string> changed;
  for (const std::string& table : tables) {
    // The option is absent from the config table until first set (absent is off).
    KOVRA_ASSIGN(const int64_t current,
                 conn.query_int64("SELECT coalesce((SELECT v FROM " + quoted(table + "_config") +
                                  " WHERE k = 'secure-delete'), 0)"));
    if ((current != 0) != on) changed.push_back(table);
  }
  if (changed.empty()) return {};
  KOVRA_TRY(open_savepoint(conn, "index_secure_delete"));
  for (const std::string& table : changed) {
    Status set = conn.execute_batch("INSERT INTO " + quoted(table) + "(" + quoted(table) +
                                    ", rank) VALUES ('secure-delete', " + (on ? "1" : "0") + ")");
    if (!set) {
      undo_savepoint(conn, "index_secure_delete");
      return set;
    }
  }
  return release_savepoint(conn, "index_secure_delete");
}

}  // namespace kovra

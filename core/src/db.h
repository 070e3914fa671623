// The database connection, prepared statements, opening (plain, encrypted,
// in memory), transactions and tombstones.
//
// `Connection` owns one SQLite handle; `Statement` owns one prepared
// statement. Both are move-only RAII types. Every failure comes back as a
// `Database` KovraError carrying the engine's message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"
#include "types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kovra {

class Connection;

// One prepared statement. Bind indices are 1-based, column indices 0-based.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, double value);
  // A 32-bit float is bound as the widened single-precision value.
  Status bind(int index, float value) { return bind(index, static_cast<double>(value)); }
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind_blob(int index, std::span<const unsigned char> bytes);
  Status bind(int index, std::span<const unsigned char> bytes) { return bind_blob(index, bytes); }
  Status bind(int index, const std::vector<unsigned char>& bytes) { return bind_blob(index, bytes); }
  Status bind_null(int index);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status.ok() ? (status = bind(++index, args), 0) : 0), ...);
    return status;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Status run();
  Status reset();

  // Column access for the current row.
  enum class Type { Integer, Float, Text, Blob, Null };
  Type column_type(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<unsigned char> column_blob(int column) const;
  bool column_is_null(int column) const { return column_type(column) == Type::Null; }

  // Checked reads: nullopt when the column holds another SQL type, the
  // "conversion error" that lenient readers skip and strict readers report.
  std::optional<int64_t> read_int64(int column) const;
  std::optional<double> read_double(int column) const;  // INTEGER or REAL
  std::optional<std::string> read_text(int column) const;
  std::optional<std::vector<unsigned char>> read_blob(int column) const;

  // The number of parameters the statement text names (the largest ?N).
  int parameter_count() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  KovraError error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open SQLite connection.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens read-write, creating the file, with URI names, without SQLite's
  // own mutex; busy timeout 5000 ms; extended result codes. No pragmas.
  static Result<Connection> open(const std::string& path);

  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements that return no rows.
  Status execute_batch(const std::string& sql);
  // Prepares, binds ?1.. and runs a statement that returns no rows.
  template <class... Args>
  Status execute(std::string_view sql, const Args&... args) {
    KOVRA_ASSIGN(Statement stmt, prepare(sql));
    KOVRA_TRY(stmt.bind_all(args...));
    return stmt.run();
  }
  // Prepares, binds and returns the first column of the first row as an integer.
  template <class... Args>
  Result<int64_t> query_int64(std::string_view sql, const Args&... args) {
    KOVRA_ASSIGN(Statement stmt, prepare(sql));
    KOVRA_TRY(stmt.bind_all(args...));
    return single_int64(stmt);
  }

  int64_t last_insert_rowid() const;
  int64_t changes() const;  // rows changed by the last statement
  bool in_transaction() const;
  KovraError last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<int64_t> single_int64(Statement& stmt);
  sqlite3* db_ = nullptr;
};

// The schema version this build writes into user_version.
inline constexpr int kSchemaVersion = 6;

// Opens the file at `path` and runs init_db.
Result<Connection> open_db(const std::string& path);
// A fresh, private in-memory database with the schema.
Result<Connection> open_memory_db();
// Opens (or creates) a database encrypted under `key`, then runs init_db.
// Any failure to read it under the key: InvalidInput
// "wrong encryption key or not an encrypted database".
Result<Connection> open_encrypted_db(const std::string& path, std::string_view key);
// Changes the passphrase of an open database.
Status rekey_db(Connection& conn, std::string_view new_key);

// Pragmas, schema or migrations, and the version stamp.
Status init_db(Connection& conn);
inline Status initialize(Connection& conn) { return init_db(conn); }
Status run_migrations(Connection& conn, int version);

// Runs `work` inside BEGIN IMMEDIATE ... COMMIT; rolls back on any error.
// A failed COMMIT is a Database error with context "commit".
template <class Work>
auto transact(Connection& conn, Work&& work) -> decltype(work(conn));

Status begin_immediate(Connection& conn);
Status commit_or_rollback(Connection& conn);
void rollback_if_open(Connection& conn);

template <class Work>
auto transact(Connection& conn, Work&& work) -> decltype(work(conn)) {
  KOVRA_TRY(begin_immediate(conn));
  // Rolls back on every way out that does not commit, a C++ exception from
  // `work` included (out of memory, say), so no transaction is left open.
  struct RollbackUnlessCommitted {
    Connection& conn;
    bool committed = false;
    ~RollbackUnlessCommitted() {
      if (!committed) rollback_if_open(conn);
    }
  } guard{conn};
  auto result = work(conn);
  if (!result) return result;
  guard.committed = true;  // commit_or_rollback rolls back itself on failure
  KOVRA_TRY(commit_or_rollback(conn));
  return result;
}

// A savepoint named `name` (a fixed name of the code: it is written into the
// statement): opened, released (its changes kept in the enclosing transaction
// or committed when there is none) or rolled back to and released (its
// changes undone). A savepoint nests inside a caller's transaction.
Status open_savepoint(Connection& conn, std::string_view name);
Status release_savepoint(Connection& conn, std::string_view name);
void undo_savepoint(Connection& conn, std::string_view name);

// Notes the deletion of a node in `tombstones`; `reason` may be absent.
Status record_tombstone(Connection& conn, std::string_view node_type, int64_t node_id,
                        std::optional<std::string_view> reason);

// One tombstone per id of the list, in list order, all stamped now.
Status record_tombstones(Connection& conn, std::string_view node_type, std::span<const int64_t> node_ids,
                         std::string_view reason);

// Writes `key` as an SQL string literal: single quotes around it, every
// single quote inside doubled.
std::string sql_string_literal(std::string_view text);

}  // namespace kovra

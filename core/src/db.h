// A plain SQLite wrapper: the connection, prepared statements and their
// cache, transactions and savepoints. It knows no table of the store;
// opening a store (schema, migrations, word indexes) is schema.h's.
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

// The error of opening with the wrong key, and of a keyed connection whose
// file another process has re-keyed since.
inline constexpr const char* kWrongKeyMessage = "wrong encryption key or not an encrypted database";

class Connection;
class StatementCache;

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
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache)
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  KovraError error() const;
  // Hands the statement back to its connection's cache, or finalizes it.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Where the statement goes back to when done; shared so that a statement
  // outliving its connection finds the cache closed rather than freed.
  std::shared_ptr<StatementCache> cache_;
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
  // With `read_only`, opens an existing file for reading only: nothing is
  // created and every write fails.
  static Result<Connection> open(const std::string& path, bool read_only = false);

  // Prepares one statement. A statement of the same text finished earlier on
  // this connection is reused (reset, its bindings cleared) rather than
  // compiled again: hot statements are compiled once per connection.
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
  // Rows changed by every statement this connection has run since it opened.
  int64_t total_changes() const;
  bool in_transaction() const;
  KovraError last_error() const;
  sqlite3* raw() const { return db_; }

  // Whether the database was opened (or could only be opened) for reading.
  bool read_only() const;

  // Calls `hook(context, table, rowid)` after each row this connection
  // inserts, updates or deletes in its main database, so that a cache of a
  // table can follow it. SQLite does not report rows removed by a DELETE
  // without WHERE it truncates, nor those of a dropped table. One hook per
  // connection; nullptr removes it. `context` must outlive the hook.
  using RowChangeHook = void (*)(void* context, std::string_view table, int64_t rowid);
  void set_row_change_hook(RowChangeHook hook, void* context);
  // Calls `hook(context)` after each transaction this connection commits to
  // its main database in WAL mode (SQLite's WAL hook, which also drives the
  // automatic checkpoint: it is kept, at SQLite's default of 1000 pages).
  // One hook per connection; nullptr removes it.
  using CommitHook = void (*)(void* context);
  void set_commit_hook(CommitHook hook, void* context);

  // How long a statement waits for another connection's lock, in ms.
  int busy_timeout_ms() const { return busy_timeout_ms_; }
  void set_busy_timeout_ms(int ms);

  // A check that long work calls between its steps; true means "stop" (the
  // host's Ctrl-C, say). The check belongs to this connection, not to the
  // process. An empty check never stops.
  using InterruptCheck = std::function<bool()>;
  void set_interrupt_check(InterruptCheck check) { interrupt_check_ = std::move(check); }
  // An Interrupted error when the check asks to stop.
  Status check_interrupt() const;

  // Marks the connection as opened with a key: pages that no longer decrypt
  // (another process re-keyed the file) then fail with kWrongKeyMessage, not
  // SQLite's "file is not a database" or SQLCipher's "out of memory".
  void mark_keyed();

  // Remembers the write-ahead log and its index as they are now, so that a
  // later check_journal_files can tell when they vanish under this connection.
  // Does nothing for an in-memory database or one not in WAL mode.
  void note_journal_files();
  // A Database error when the write-ahead log or its index noted at open has
  // been deleted while this connection was open. That happens when another
  // copy of SQLite in the same process (Python's sqlite3, say) opens and
  // closes the same file: closing drops every POSIX lock the process holds
  // on it, this connection's included, and the other copy, believing itself
  // the last user, checkpoints and deletes both files. A write after that
  // would go to a deleted file, invisible to other processes and lost on a
  // crash.
  Status check_journal_files() const;

 private:
  explicit Connection(sqlite3* db);
  static Result<int64_t> single_int64(Statement& stmt);
  // Finalizes the cached statements and closes the handle.
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> statements_;
  int busy_timeout_ms_ = 5000;
  InterruptCheck interrupt_check_;
  std::vector<std::string> journal_files_;  // -wal and -shm, when noted
  // Where SQLite's hook forwards to; on the heap, so that a moved connection
  // keeps the address SQLite was given.
  struct RowChangeTarget {
    RowChangeHook hook;
    void* context;
  };
  std::unique_ptr<RowChangeTarget> row_change_target_;
  struct CommitTarget {
    CommitHook hook;
    void* context;
  };
  std::unique_ptr<CommitTarget> commit_target_;
};

// Runs `work` inside BEGIN IMMEDIATE ... COMMIT; rolls back on any error.
// A failed COMMIT is a Database error with context "commit". Fails before
// beginning on a read-only connection or one whose journal files vanished
// (see Connection::check_journal_files).
template <class Work>
auto transact(Connection& conn, Work&& work) -> decltype(work(conn));

Status begin_immediate(Connection& conn);
// Checks that `conn` may write now: a Database error on a read-only
// connection or when its journal files have vanished.
Status check_writable(Connection& conn);
// A best-effort BEGIN IMMEDIATE: waits at most `wait_ms` for the write lock
// (the connection's busy timeout is restored afterwards). Fails, leaving no
// transaction open, when the lock stays busy or the connection cannot write.
Status try_begin_immediate(Connection& conn, int wait_ms);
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

// Writes `key` as an SQL string literal: single quotes around it, every
// single quote inside doubled.
std::string sql_string_literal(std::string_view text);

}  // namespace kovra

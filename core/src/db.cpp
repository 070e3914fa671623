#include "db.h"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <system_error>
#include <unordered_map>

#include "tuning.h"

namespace kovra {

// ------------------------------------------------------------ StatementCache

// The finished statements of one connection, keyed by their text, most
// recently used first, at most `capacity` of them. A statement is out of the
// cache while in use, so two uses of one text at once get two statements.
// Once closed (the connection is closing), statements handed back are
// finalized.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // A finished statement of exactly this text, taken out of the cache, or
  // nullptr.
  sqlite3_stmt* take(std::string_view sql) {
    const auto found = index_.find(sql);
    if (found == index_.end()) return nullptr;
    sqlite3_stmt* stmt = found->second->stmt;
    lru_.erase(found->second);
    index_.erase(found);
    return stmt;
  }

  // Takes back a statement that is done: reset, its bindings cleared (so no
  // bound text or blob is kept), and kept under its text.
  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    if (closed_ || capacity_ == 0 || sql == nullptr || index_.contains(std::string_view(sql))) {
      sqlite3_finalize(stmt);
      return;
    }
    lru_.push_front(Entry{std::string(sql), stmt});
    index_.emplace(std::string_view(lru_.front().sql), lru_.begin());
    if (lru_.size() > capacity_) {
      index_.erase(std::string_view(lru_.back().sql));
      sqlite3_finalize(lru_.back().stmt);
      lru_.pop_back();
    }
  }

  // Finalizes every cached statement; later ones are finalized as they come back.
  void close() {
    for (Entry& entry : lru_) sqlite3_finalize(entry.stmt);
    index_.clear();
    lru_.clear();
    closed_ = true;
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  size_t capacity_;
  bool closed_ = false;
  std::list<Entry> lru_;  // list nodes stay put, so the index can view their text
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// ------------------------------------------------------------------ Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (stmt == nullptr) return;
  if (cache_) {
    cache_->give_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  cache_.reset();
}

namespace {

// Client data marking a connection opened with a key (its value: any
// non-null pointer).
constexpr const char* kKeyedMark = "kovra.keyed";

// The error of the latest failed call on `db`. Pages that do not decrypt
// under the connection's key (another process re-keyed the file) come back
// as SQLITE_NOTADB or, through SQLCipher's pager, SQLITE_NOMEM: on a
// connection opened with a key that is the wrong-key error opening gives,
// not "out of memory".
KovraError engine_error(sqlite3* db, std::string context = {}) {
  const int code = sqlite3_errcode(db) & 0xff;
  if ((code == SQLITE_NOTADB || code == SQLITE_NOMEM) && sqlite3_get_clientdata(db, kKeyedMark) != nullptr) {
    return KovraError::invalid_input(kWrongKeyMessage);
  }
  return KovraError::database(sqlite3_errmsg(db), std::move(context));
}

}  // namespace

KovraError Statement::error() const { return engine_error(db_); }

Status Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
  return {};
}

Status Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return error();
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the text, so temporaries are safe. A
  // default-constructed view has no data pointer, which SQLite would bind as
  // NULL: an empty text must stay an empty TEXT.
  const char* data = text.data() ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return error();
  }
  return {};
}

Status Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
  // A zero-length blob must still be a BLOB, not NULL: give SQLite a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) return error();
  return {};
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error();
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return error();
  }
}

Status Statement::run() {
  for (;;) {
    KOVRA_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return error();
  return {};
}

Statement::Type Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

std::vector<unsigned char> Statement::column_blob(int column) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::vector<unsigned char>(data, data + size) : std::vector<unsigned char>();
}

std::optional<int64_t> Statement::read_int64(int column) const {
  if (column_type(column) != Type::Integer) return std::nullopt;
  return column_int64(column);
}

std::optional<double> Statement::read_double(int column) const {
  const Type type = column_type(column);
  if (type != Type::Float && type != Type::Integer) return std::nullopt;
  return column_double(column);
}

std::optional<std::string> Statement::read_text(int column) const {
  if (column_type(column) != Type::Text) return std::nullopt;
  return column_text(column);
}

std::optional<std::vector<unsigned char>> Statement::read_blob(int column) const {
  if (column_type(column) != Type::Blob) return std::nullopt;
  return column_blob(column);
}

// ----------------------------------------------------------------- Connection

Connection::Connection(sqlite3* db)
    : db_(db), statements_(std::make_shared<StatementCache>(kCachedStatements)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statements_(std::move(other.statements_)),
      busy_timeout_ms_(other.busy_timeout_ms_),
      interrupt_check_(std::move(other.interrupt_check_)),
      journal_files_(std::move(other.journal_files_)),
      row_change_target_(std::move(other.row_change_target_)),
      commit_target_(std::move(other.commit_target_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
    busy_timeout_ms_ = other.busy_timeout_ms_;
    interrupt_check_ = std::move(other.interrupt_check_);
    journal_files_ = std::move(other.journal_files_);
    row_change_target_ = std::move(other.row_change_target_);
    commit_target_ = std::move(other.commit_target_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // A statement still in use when the connection closes is finalized when
  // it is done; sqlite3_close_v2 waits for it.
  if (statements_) statements_->close();
  if (db_ != nullptr && sqlite3_db_readonly(db_, "main") == 0) {
    // The write-ahead log still holds the pages as they were before the
    // latest deletes. The last connection to close checkpoints and removes
    // it anyway; while others keep the store open, this empties it as far as
    // their reads allow (without waiting for them).
    sqlite3_busy_timeout(db_, 0);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

void Connection::set_row_change_hook(RowChangeHook hook, void* context) {
  if (hook == nullptr) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    row_change_target_.reset();
    return;
  }
  row_change_target_ = std::make_unique<RowChangeTarget>(RowChangeTarget{hook, context});
  sqlite3_update_hook(
      db_,
      [](void* target, int /*operation*/, const char* database, const char* table, sqlite3_int64 rowid) {
        if (std::strcmp(database, "main") != 0) return;
        const auto* t = static_cast<const RowChangeTarget*>(target);
        t->hook(t->context, table, rowid);
      },
      row_change_target_.get());
}

void Connection::set_commit_hook(CommitHook hook, void* context) {
  // SQLite's own automatic checkpoint is a WAL hook too; setting ours
  // replaces it, so ours checkpoints as it would have.
  constexpr int kAutoCheckpointPages = 1000;
  if (hook == nullptr) {
    sqlite3_wal_autocheckpoint(db_, kAutoCheckpointPages);
    commit_target_.reset();
    return;
  }
  commit_target_ = std::make_unique<CommitTarget>(CommitTarget{hook, context});
  sqlite3_wal_hook(
      db_,
      [](void* target, sqlite3* db, const char* database, int pages) -> int {
        if (pages >= kAutoCheckpointPages) {
          sqlite3_wal_checkpoint_v2(db, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        if (std::strcmp(database, "main") == 0) {
          const auto* t = static_cast<const CommitTarget*>(target);
          t->hook(t->context);
        }
        return SQLITE_OK;
      },
      commit_target_.get());
}

Result<Connection> Connection::open(const std::string& path, bool read_only) {
  if (path.find('\0') != std::string::npos) {
    return KovraError::database("path contains a NUL character");
  }
  sqlite3* db = nullptr;
  const int access = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int flags = access | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection conn(db);  // closes the handle on every path below
  if (rc != SQLITE_OK) {
    return KovraError::database(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  conn.set_busy_timeout_ms(conn.busy_timeout_ms_);
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

void Connection::set_busy_timeout_ms(int ms) {
  busy_timeout_ms_ = ms;
  sqlite3_busy_timeout(db_, ms);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (statements_) {
    if (sqlite3_stmt* cached = statements_->take(sql)) return Statement(db_, cached, statements_);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return last_error();
  }
  // Only a statement that is the whole text is cached: its own text (what
  // the cache files it under) is then the text asked for.
  const bool whole = tail == sql.data() + sql.size();
  return Statement(db_, stmt, whole ? statements_ : nullptr);
}

Status Connection::execute_batch(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return last_error();
  return {};
}

Result<int64_t> Connection::single_int64(Statement& stmt) {
  KOVRA_ASSIGN(bool row, stmt.step());
  if (!row) return KovraError::database("query returned no rows");
  return stmt.column_int64(0);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
KovraError Connection::last_error() const { return engine_error(db_); }
bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

Status Connection::check_interrupt() const {
  if (interrupt_check_ && interrupt_check_()) return KovraError::interrupted();
  return {};
}

void Connection::mark_keyed() { sqlite3_set_clientdata(db_, kKeyedMark, const_cast<char*>(kKeyedMark), nullptr); }

void Connection::note_journal_files() {
  journal_files_.clear();
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0') return;  // in memory or temporary
  auto mode = prepare("PRAGMA journal_mode");
  if (!mode) return;
  auto row = mode->step();
  if (!row || !*row || mode->column_text(0) != "wal") return;
  for (std::string name : {std::string(sqlite3_filename_wal(file)), std::string(file) + "-shm"}) {
    std::error_code error;
    if (std::filesystem::exists(name, error)) journal_files_.push_back(std::move(name));
  }
}

Status Connection::check_journal_files() const {
  for (const std::string& name : journal_files_) {
    std::error_code error;
    if (std::filesystem::exists(name, error) || error) continue;
    return KovraError::database(
        "the store's write-ahead log or its index (" + name +
        ") was deleted while the store was open, most likely by another SQLite library in this process "
        "(such as Python's sqlite3) opening and closing the same file; writing now would lose the data: "
        "close the store and open it again");
  }
  return {};
}

// --------------------------------------------------------------- transactions

Status check_writable(Connection& conn) {
  if (conn.read_only()) return KovraError::database("attempt to write a store opened read-only");
  return conn.check_journal_files();
}

Status begin_immediate(Connection& conn) {
  KOVRA_TRY(check_writable(conn));
  return conn.execute_batch("BEGIN IMMEDIATE");
}

Status try_begin_immediate(Connection& conn, int wait_ms) {
  KOVRA_TRY(check_writable(conn));
  const int usual = conn.busy_timeout_ms();
  conn.set_busy_timeout_ms(wait_ms);
  Status begun = conn.execute_batch("BEGIN IMMEDIATE");
  conn.set_busy_timeout_ms(usual);
  return begun;
}

void rollback_if_open(Connection& conn) {
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
}

Status commit_or_rollback(Connection& conn) {
  if (sqlite3_exec(conn.raw(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    KovraError error = engine_error(conn.raw(), "commit");
    rollback_if_open(conn);
    return error;
  }
  return {};
}

Status open_savepoint(Connection& conn, std::string_view name) {
  return conn.execute_batch("SAVEPOINT " + std::string(name));
}

Status release_savepoint(Connection& conn, std::string_view name) {
  return conn.execute_batch("RELEASE " + std::string(name));
}

void undo_savepoint(Connection& conn, std::string_view name) {
  (void)conn.execute_batch("ROLLBACK TO " + std::string(name));
  (void)conn.execute_batch("RELEASE " + std::string(name));
}

// ---------------------------------------------------------------- SQL text

std::string sql_string_literal(std::string_view text) {
  std::string literal = "'";
  for (char c : text) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  literal += '\'';
  return literal;
}

}  // namespace kovra

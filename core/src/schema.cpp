#include "schema.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "db.h"
#include "store/knowledge_scopes.h"
#include "store/repeated_words.h"
#include "store/shared_ranking.h"
#include "store/retention.h"
#include "store/secure_delete.h"
#include "store/vector_cache.h"
#include "store/word_index.h"
#include "tuning.h"

namespace kovra {

namespace {

// Whether `name` is one of this store's tables or SQLite's own.
bool is_store_table(std::string_view name) {
  if (name.starts_with("sqlite_")) return true;
  return std::any_of(std::begin(kStoreTables), std::end(kStoreTables),
                     [&](const char* table) { return name == table; });
}

// What the file holds before anything is written to it.
struct FileContents {
  bool empty = true;            // no table at all
  bool foreign_tables = false;  // a table this store does not create
  bool has_semantic_nodes = false;
  bool has_consolidated_episodes = false;
  bool has_semantic_observations = false;
  bool has_retention_policy = false;
  bool has_embeddings = false;
  bool has_embedding_generation = false;
  bool has_knowledge_scopes = false;
};

Result<FileContents> inspect_tables(Connection& conn) {
  FileContents contents;
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'"));
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    const std::string name = stmt.column_text(0);
    contents.empty = false;
    if (!is_store_table(name)) contents.foreign_tables = true;
    if (name == "semantic_nodes") contents.has_semantic_nodes = true;
    if (name == "consolidated_episodes") contents.has_consolidated_episodes = true;
    if (name == "semantic_observations") contents.has_semantic_observations = true;
    if (name == "retention_policy") contents.has_retention_policy = true;
    if (name == "embeddings") contents.has_embeddings = true;
    if (name == "embedding_generation") contents.has_embedding_generation = true;
    if (name == "knowledge_scopes") contents.has_knowledge_scopes = true;
  }
  return contents;
}

// Refuses a file this build must not write to: a newer schema, or a database
// that is not a store. A version-0 file holding only store tables is a store
// whose first open was cut short before the stamp; it is completed.
Status check_ours(int version, const FileContents& contents) {
  if (version > kSchemaVersion) {
    return KovraError::invalid_input("the store's schema version " + std::to_string(version) +
                                     " is newer than this build's " + std::to_string(kSchemaVersion) +
                                     "; open it with a newer build");
  }
  const bool ours = version == 0 ? !contents.foreign_tables : contents.has_semantic_nodes;
  if (!ours) {
    return KovraError::invalid_input(
        "not a memory store: the database is not empty and lacks the store's tables");
  }
  return {};
}

}  // namespace

Status init_db(Connection& conn) {
  KOVRA_ASSIGN(const int64_t stored, conn.query_int64("PRAGMA user_version"));
  const int version = static_cast<int32_t>(stored);
  KOVRA_ASSIGN(const FileContents contents, inspect_tables(conn));
  if (!(version == 0 && contents.empty)) KOVRA_TRY(check_ours(version, contents));

  KOVRA_TRY(conn.execute_batch("PRAGMA foreign_keys = ON;"));
  KOVRA_TRY(conn.execute_batch("PRAGMA cache_size = -" + std::to_string(kPageCacheKib)));
  KOVRA_TRY(set_secure_delete_pragma(conn, true));
  if (conn.read_only()) {
    // Nothing can be created or upgraded: only a current store will do.
    if (version != kSchemaVersion) {
      return KovraError::invalid_input(
          "a store opened read-only must have schema version " + std::to_string(kSchemaVersion) + ", not " +
          std::to_string(version) + ": open it once for writing to create or upgrade it");
    }
    if (!contents.has_semantic_observations) KOVRA_TRY(conn.execute_batch(kSemanticObservationsStandInSql));
    return ensure_knowledge_scopes(conn, contents.has_knowledge_scopes);
  }
  KOVRA_TRY(conn.execute_batch("PRAGMA journal_mode = WAL;"));
  KOVRA_TRY(conn.execute_batch("PRAGMA synchronous = NORMAL;"));

  if (version == kSchemaVersion) {
    // A current store opens without a write, so opening never waits for
    // another process's write lock; only a file from before the table of
    // consolidated episodes gets it, once.
    if (!contents.has_consolidated_episodes) KOVRA_TRY(conn.execute_batch(kConsolidatedEpisodesSql));
    if (!contents.has_semantic_observations) KOVRA_TRY(conn.execute_batch(kSemanticObservationsSql));
    if (!contents.has_retention_policy) KOVRA_TRY(conn.execute_batch(kRetentionPolicySql));
    if (contents.has_embeddings && !contents.has_embedding_generation) {
      KOVRA_TRY(conn.execute_batch(kEmbeddingGenerationSql));
    }
    // Read first; written only for nodes without a scope.
    KOVRA_TRY(ensure_knowledge_scopes(conn, contents.has_knowledge_scopes));
    // Likewise the word indexes (read first, written only when missing)
    // and the full-text indexes' secure delete.
    KOVRA_TRY(ensure_word_indexes(conn));
    return set_index_secure_delete(conn, true);
  }
  if (version == 0) {
    KOVRA_TRY(conn.execute_batch(kSchemaSql));
  } else {
    KOVRA_TRY(run_migrations(conn, version));
  }
  KOVRA_TRY(conn.execute_batch(kConsolidatedEpisodesSql));
  KOVRA_TRY(conn.execute_batch(kSemanticObservationsSql));
  KOVRA_TRY(conn.execute_batch(kRetentionPolicySql));
  // Its triggers need the vectors' table, which a migration does not create.
  if (version == 0 || contents.has_embeddings) KOVRA_TRY(conn.execute_batch(kEmbeddingGenerationSql));
  KOVRA_TRY(ensure_knowledge_scopes(conn, contents.has_knowledge_scopes));
  KOVRA_TRY(conn.execute_batch("PRAGMA user_version = " + std::to_string(kSchemaVersion)));
  KOVRA_TRY(ensure_word_indexes(conn));
  return set_index_secure_delete(conn, true);
}

Status run_migrations(Connection& conn, int version) {
  if (version < 2) KOVRA_TRY(conn.execute_batch(kMigrateCategoryColumnSql));
  if (version <= 4) KOVRA_TRY(conn.execute_batch(kMigrateSupersededColumnSql));
  return {};
}

namespace {

// Runs a key or rekey pragma and wipes the statement text, which holds the
// passphrase, before its memory is released.
Status run_key_pragma(Connection& conn, std::string_view name, std::string_view key) {
  std::string sql = "PRAGMA " + std::string(name) + "=" + sql_string_literal(key);
  Status status = conn.execute_batch(sql);
  volatile char* p = sql.data();
  for (size_t i = 0; i < sql.size(); ++i) p[i] = 0;
  return status;
}

}  // namespace

Result<Connection> open_db(const std::string& path, bool read_only) {
  KOVRA_ASSIGN(Connection conn, Connection::open(path, read_only));
  KOVRA_TRY(init_db(conn));
  KOVRA_TRY(register_repeat_ranking(conn));  // after the key: it reads the schema
  KOVRA_TRY(register_shared_ranking(conn));
  conn.note_journal_files();
  return conn;
}

Result<Connection> open_memory_db() { return open_db(":memory:"); }

Result<Connection> open_encrypted_db(const std::string& path, std::string_view key, bool read_only) {
  // SQL text ends a string literal at a NUL: the key would be cut short (or
  // the statement refused after the file was created).
  if (key.find('\0') != std::string_view::npos) {
    return KovraError::invalid_input("key contains a NUL character");
  }
  KOVRA_ASSIGN(Connection conn, Connection::open(path, read_only));
  KOVRA_TRY(run_key_pragma(conn, "key", key));
  if (!conn.query_int64("SELECT count(*) FROM sqlite_master")) return KovraError::invalid_input(kWrongKeyMessage);
  conn.mark_keyed();
  KOVRA_TRY(init_db(conn));
  KOVRA_TRY(register_repeat_ranking(conn));  // after the key: it reads the schema
  KOVRA_TRY(register_shared_ranking(conn));
  conn.note_journal_files();
  return conn;
}

Status rekey_db(Connection& conn, std::string_view new_key) {
  if (new_key.find('\0') != std::string_view::npos) {
    return KovraError::invalid_input("key contains a NUL character");
  }
  KOVRA_TRY(check_writable(conn));
  return run_key_pragma(conn, "rekey", new_key);
}

}  // namespace kovra

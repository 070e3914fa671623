// Connection set-up, schema creation and migrations (init_db, run_migrations).
#include "schema.h"

#include "db.h"
#include "store/word_index.h"

namespace kovra {

Status init_db(Connection& conn) {
  KOVRA_TRY(conn.execute_batch("PRAGMA journal_mode = WAL;"));
  KOVRA_TRY(conn.execute_batch("PRAGMA foreign_keys = ON;"));
  KOVRA_TRY(conn.execute_batch("PRAGMA synchronous = NORMAL;"));

  KOVRA_ASSIGN(const int64_t stored, conn.query_int64("PRAGMA user_version"));
  const int version = static_cast<int32_t>(stored);
  if (version == 0) {
    KOVRA_TRY(conn.execute_batch(kSchemaSql));
  } else if (version < kSchemaVersion) {
    KOVRA_TRY(run_migrations(conn, version));
  }
  KOVRA_TRY(conn.execute_batch("PRAGMA user_version = " + std::to_string(kSchemaVersion)));
  return ensure_word_indexes(conn);
}

Status run_migrations(Connection& conn, int version) {
  if (version < 2) KOVRA_TRY(conn.execute_batch(kMigrateCategoryColumnSql));
  if (version <= 4) KOVRA_TRY(conn.execute_batch(kMigrateSupersededColumnSql));
  return {};
}

}  // namespace kovra

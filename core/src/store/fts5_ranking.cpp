/*
 * Provides the two pieces the store's FTS5 ranking functions share. One is the connection's
 * fts5_api pointer, fetched through SQLite's pointer-passing query. The other is, for one row, a
 * hit count per query phrase and the row's total token length, read through the extension API.
 */
#include "store/fts5_ranking.h"

#include <algorithm>

namespace kovra {

Result<fts5_api*> fts5_of(Connection& conn) {
  fts5_api* api = nullptr;
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT fts5(?1)"));
  if (sqlite3_bind_pointer(stmt.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK) {
    return conn.last_error();
  }
  KOVRA_TRY(stmt.step());
  // SQLite writes the pointer into `api` while the statement steps, so it can only be checked
  // after the step.
  if (api == nullptr) return KovraError::database("full-text search (FTS5) is not available");
  return api;
}

int read_row_counts(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<double>& freq, double& length) {
  std::fill(freq.begin(), freq.end(), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) freq[static_cast<size_t>(phrase)] += 1.0;
  }
  if (rc == SQLITE_OK) {
    int tokens = 0;
    // A column index of -1 makes xColumnSize return the token count summed over all columns.
    rc = api->xColumnSize(fts, -1, &tokens);
    length = static_cast<double>(tokens);
  }
  return rc;
}

}  // namespace kovra

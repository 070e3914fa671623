// The stored approximate vector index: which index the store's queries use
// (`vector_index`, one row; no table means the exact scan), the graph itself
// in chunks (`vector_index_chunks`), and the log of changed embedding rows
// that the graph has yet to take in (`vector_index_changes`).
//
// The log is written by triggers on `embeddings`, so every writer of the
// file feeds it, whatever its version: a row inserted, updated or deleted,
// and a row an INSERT OR REPLACE is about to replace (SQLite runs no delete
// trigger for that). Each process keeps its graph in step by reading the
// log past the last change it took in; the stored graph names the change it
// reflects, and the log is pruned up to there. The triggers and tables exist
// only while the approximate index is chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db.h"
#include "error.h"

namespace kovra {

struct StoredVectorIndex {
  std::string kind;  // "hnsw"
  int64_t m = 0;
  int64_t ef_construction = 0;
  int64_t ef = 0;
  int64_t exact_below = 0;     // stores with fewer vectors use the exact scan
  int64_t saved_through = 0;   // the last change the stored graph reflects
  int64_t pruned_through = 0;  // the log holds no change at or below this
  int64_t installed = 0;       // a random number drawn when the index was chosen
};

// The stored choice, or nullopt when the store uses the exact scan.
Result<std::optional<StoredVectorIndex>> read_vector_index(Connection& conn);

// Creates the tables and triggers (or empties the graph and the log when
// they exist) and writes `settings` with a new `installed` number, which it
// returns. Inside the caller's transaction.
Result<int64_t> install_vector_index(Connection& conn, const StoredVectorIndex& settings);
// Writes every setting (m, ef_construction, ef, exact_below) of an installed
// index, leaving its graph and log as they are: a repair of damaged settings,
// whose graph is being built again.
Status rewrite_vector_index_settings(Connection& conn, const StoredVectorIndex& settings);
// Writes the search-time settings (ef, exact_below) of an installed index.
Status update_vector_index_search(Connection& conn, int64_t ef, int64_t exact_below);
// Drops the triggers and tables: the store goes back to the exact scan.
Status remove_vector_index(Connection& conn);

// The number of the last change logged (0 when none ever was).
Result<int64_t> last_vector_change(Connection& conn);
// The distinct embedding row ids of the changes after `after`, in ascending
// order, the number of the first of those changes (0 when none) and of the
// last (`after` when none).
struct VectorChanges {
  std::vector<int64_t> rows;
  int64_t first = 0;
  int64_t through = 0;
};
Result<VectorChanges> vector_changes_after(Connection& conn, int64_t after);

// Replaces the stored graph, chunk by chunk: `begin_vector_graph` removes
// the old chunks, `append_vector_graph_chunk` adds the next one, and
// `finish_vector_graph` records the change it reflects and prunes the log
// up to there. Inside the caller's transaction.
Status begin_vector_graph(Connection& conn);
Status append_vector_graph_chunk(Connection& conn, int64_t chunk, std::span<const unsigned char> bytes);
Status finish_vector_graph(Connection& conn, int64_t through);

// Reads the stored graph's chunks in order. Each chunk's bytes stay valid
// until the next call; an empty span follows the last.
class VectorGraphChunks {
 public:
  static Result<VectorGraphChunks> open(Connection& conn);
  Result<std::span<const unsigned char>> next();

 private:
  explicit VectorGraphChunks(Statement stmt) : stmt_(std::move(stmt)) {}
  Statement stmt_;
};

}  // namespace kovra

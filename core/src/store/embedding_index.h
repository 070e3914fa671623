// The vector channel's in-memory copy of `embeddings` (a VectorIndex), loaded
// at the first search and kept in step with the table after that.
//
// Keeping in step: the connection's own writes to `embeddings` are reported
// row by row (`attach` installs SQLite's update hook), and the rows named are
// read again at the next search; while a transaction is open they are read
// again at every search, so that a rollback, whole or to a savepoint, is
// followed as well. A change committed by another connection moves PRAGMA
// data_version, and the whole copy is read again.
//
// A large copy is also kept in a file beside a plain store (see
// store/vector_cache.h), so that the next process that opens the store reads
// it whole instead of row by row: saved after the copy was read from the
// table and when the store closes, loaded instead of the table when it
// matches, and removed after every commit of this connection that changed
// `embeddings`, so that no deleted vector outlives its row there.
//
// A search answers exactly as `search_by_vector` over all node kinds; when
// the copy cannot be brought up to date it falls back to that scan. A store
// that chose the approximate index is answered by it instead, where it can
// answer (see ApproximateIndex), and the copy is then not held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "db.h"
#include "error.h"
#include "store/approximate_index.h"
#include "store/embeddings.h"
#include "store/vector_cache.h"
#include "tuning.h"
#include "vectors/vector_index.h"

namespace kovra {

class EmbeddingIndex {
 public:
  // As VectorIndex's: a copy of at least `parallel_from_floats` floats is
  // screened in `threads` parts at once.
  explicit EmbeddingIndex(size_t parallel_from_floats = kParallelScreeningFloats,
                          size_t threads = default_screening_threads())
      : index_(parallel_from_floats, threads) {}
  EmbeddingIndex(const EmbeddingIndex&) = delete;
  EmbeddingIndex& operator=(const EmbeddingIndex&) = delete;

  // Same contract as search_by_vector(conn, query, std::nullopt, limit).
  Result<std::vector<VectorHit>> search(Connection& conn, std::span<const float> query, size_t limit);
  // Answers of several queries, item i equal to search(conn, queries[i],
  // limits[i]); the copy screens them together (VectorIndex::search_many).
  Result<std::vector<std::vector<VectorHit>>> search_many(Connection& conn,
                                                          std::span<const std::span<const float>> queries,
                                                          std::span<const size_t> limits);

  // The row of `embeddings` with this rowid was inserted, updated or deleted
  // through the attached connection. Never fails (an allocation failure
  // drops the copy instead).
  void note_change(int64_t rowid) noexcept;
  // The attached connection committed a transaction.
  void note_commit() noexcept;

  // Keeps the saved copy at `path` for copies of at least `min_floats`
  // floats; an empty path keeps none.
  void keep_saved_copy_at(std::string path, size_t min_floats = kVectorCacheMinFloats) {
    saved_copy_path_ = std::move(path);
    saved_copy_min_floats_ = min_floats;
  }
  // Saves the copy for the next process when it is loaded, in step with the
  // committed table, large enough and not saved already (the store closes).
  // A copy never loaded is read from the table first when this connection
  // wrote vectors (an ingestion that made no search), so that the next
  // process's first search finds a saved copy. A failure only leaves no
  // saved copy.
  void save_copy(Connection& conn) noexcept;

  // Bytes held for the rows' floats, and for everything.
  size_t vector_bytes() const { return index_.vector_bytes(); }
  size_t memory_bytes() const { return index_.memory_bytes(); }
  // Rows held (for tests and benchmarks).
  size_t rows() const { return index_.rows(); }
  // How many times the copy was loaded from the saved copy (for tests).
  size_t saved_copy_loads() const { return saved_copy_loads_; }

  // The store's approximate index, when it chose one.
  ApproximateIndex& approximate() { return approximate_; }

 private:
  Status reload(Connection& conn);
  // Reads every row from the table, in one read transaction when none is
  // open, with the stamp of what it read (nullopt inside a transaction).
  Result<std::optional<VectorCacheStamp>> read_table(Connection& conn);
  // Saves the copy as the store's state at `stamp`, and removes it again
  // when the store has moved on meanwhile.
  void save_copy_as(Connection& conn, const VectorCacheStamp& stamp) noexcept;
  Status refresh(Connection& conn);
  Status apply_changes(Connection& conn);

  VectorIndex index_;
  ApproximateIndex approximate_;
  bool loaded_ = false;
  int64_t data_version_ = 0;
  std::unordered_set<int64_t> changed_rowids_;
  bool changes_lost_ = false;
  bool reload_every_search_ = false;

  std::string saved_copy_path_;
  size_t saved_copy_min_floats_ = kVectorCacheMinFloats;
  std::optional<VectorCacheStamp> saved_stamp_;  // of the saved copy this copy equals
  bool embeddings_changed_ = false;             // since the last commit
  bool embeddings_written_ = false;             // by this connection, ever
  size_t saved_copy_loads_ = 0;
};

// Reports the connection's writes to `embeddings` and its commits to `index`
// (SQLite's update and WAL hooks, one each per connection). The index must
// outlive the connection or be detached first.
void attach(Connection& conn, EmbeddingIndex& index);
void detach(Connection& conn);

}  // namespace kovra

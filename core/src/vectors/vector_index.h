// The vector channel's in-memory copy of `embeddings`: every stored vector in
// one contiguous array of 32-bit floats (each row's floats and a little
// bookkeeping, nothing else), loaded at the first search and kept in step
// with the file after that.
//
// Keeping in step: the connection's own writes to `embeddings` are reported
// row by row (`attach` installs SQLite's update hook), and the rows named are
// read again at the next search; while a transaction is open they are read
// again at every search, so that a rollback, whole or to a savepoint, is
// followed as well. A change committed by another connection moves PRAGMA
// data_version, and the whole copy is read again.
//
// A search answers exactly as `search_by_vector` over all node kinds: the
// similarities are screened in single precision with SIMD dot products, and
// every row that could belong to the answer (its screened similarity within
// the product's rounding bound of the cut) gets `cosine_similarity` on its
// stored vector; the answer is ordered by that, equal values in rowid order.
// A large copy is screened in parts on several threads at once, which
// changes nothing in the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db.h"
#include "error.h"
#include "store/embeddings.h"
#include "tuning.h"
#include "types.h"
#include "vectors/approximate_index.h"

namespace kovra {

// The number of parts a large copy is screened in: one per core, at most
// kMaxScreeningThreads.
size_t default_screening_threads();

class VectorIndex {
 public:
  // A copy of at least `parallel_from_floats` floats is screened in
  // `threads` parts at once, on the calling thread and threads - 1 others.
  explicit VectorIndex(size_t parallel_from_floats = kParallelScreeningFloats,
                       size_t threads = default_screening_threads())
      : parallel_from_floats_(parallel_from_floats), threads_(threads == 0 ? 1 : threads) {}
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // Same contract as search_by_vector(conn, query, std::nullopt, limit). When
  // the copy cannot be brought up to date the search falls back to the scan.
  // A store that chose the approximate index is answered by it instead,
  // where it can answer (see ApproximateIndex), and the copy is then not held.
  Result<std::vector<VectorHit>> search(Connection& conn, std::span<const float> query, size_t limit);

  // The row of `embeddings` with this rowid was inserted, updated or deleted
  // through the attached connection. Never fails (an allocation failure
  // drops the copy instead).
  void note_change(int64_t rowid) noexcept;

  // Bytes held for the rows' floats, and for everything.
  size_t vector_bytes() const { return values_.size() * sizeof(float); }
  size_t memory_bytes() const;
  // Rows held (for tests and benchmarks).
  size_t rows() const { return live_; }

  // The store's approximate index, when it chose one.
  ApproximateIndex& approximate() { return approximate_; }

 private:
  struct Row {
    int64_t rowid = 0;
    NodeRef node;
    size_t offset = 0;  // first float in values_
    uint32_t length = 0;
    bool live = true;
  };

  // What screening found in a range of rows: the `limit` best screened
  // similarities (in no order) and the rows whose norm the screen cannot
  // bound, to be computed exactly.
  struct ScreenedPart {
    std::vector<float> best;
    std::vector<size_t> unbounded;
  };
  // Screens rows [begin, end) against the query, writing their screened_.
  ScreenedPart screen(std::span<const float> query, double inverse_query_norm, float margin, size_t limit,
                      size_t begin, size_t end);
  // Screens every row, in parts on several threads when the copy is large;
  // the parts in row order.
  std::vector<ScreenedPart> screen_in_parts(std::span<const float> query, double inverse_query_norm, float margin,
                                            size_t limit);

  Status reload(Connection& conn);
  // Frees the copy; the next search that needs it reads it again.
  void release();
  Status refresh(Connection& conn);
  Status apply_changes(Connection& conn);
  void append(EmbeddingRow&& row);
  void remove(size_t position);
  void compact();

  std::vector<float> values_;
  std::vector<Row> rows_;
  // Per row, apart from rows_ so that screening reads nothing else beside the
  // floats: 1 / |vector| when the norm lies where the screened product keeps
  // its error bound; 0 when the row is removed or its similarity can only be
  // 0 or NaN (zero or empty vector); NaN when it must always be computed
  // exactly.
  std::vector<double> inverse_norms_;
  // Whether rows differ in length; while they do not, row p's floats start
  // at p times the length.
  bool mixed_lengths_ = false;
  std::unordered_map<int64_t, size_t> position_of_rowid_;
  std::unordered_map<NodeRef, size_t> position_of_node_;
  size_t live_ = 0;
  size_t dead_floats_ = 0;

  bool loaded_ = false;
  int64_t data_version_ = 0;
  std::unordered_set<int64_t> changed_rowids_;
  bool changes_lost_ = false;
  bool reload_every_search_ = false;

  ApproximateIndex approximate_;
  std::vector<float> screened_;  // scratch: one screened similarity per row
  size_t parallel_from_floats_;
  size_t threads_;
};

// Reports the connection's writes to `embeddings` to `index` (SQLite's update
// hook, one per connection). The index must outlive the connection or be
// detached first.
void attach(Connection& conn, VectorIndex& index);
void detach(Connection& conn);

}  // namespace kovra

// An in-memory copy of stored vectors: every row's floats in one contiguous
// array of 32-bit floats (each row's floats and a little bookkeeping, nothing
// else), searched by cosine similarity. It knows no storage: the rows come
// from whoever fills it (store/embedding_index.h keeps one in step with the
// `embeddings` table), each under its rowid and the node it belongs to.
//
// A search answers exactly as an exhaustive scan over `cosine_similarity`
// that keeps similarities strictly above 0, most similar first, equal values
// in row order: the similarities are screened in single precision with SIMD
// dot products, and every row that could belong to the answer (its screened
// similarity within `screening_margin` of the cut) gets `cosine_similarity`
// on its vector. A large copy is screened in parts on several threads at
// once, which changes nothing in the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tuning.h"
#include "types.h"
#include "vectors/float_store.h"
#include "vectors/large_array.h"
#include "vectors/vector_hit.h"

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

  // The `limit` rows most similar to `query`, as the exhaustive scan would
  // answer (see above).
  std::vector<VectorHit> search(std::span<const float> query, size_t limit);
  // Answers of several queries, item i equal to search(queries[i],
  // limits[i]): the similarities of all of them are screened together, as
  // one matrix product per block of rows.
  std::vector<std::vector<VectorHit>> search_many(std::span<const std::span<const float>> queries,
                                                  std::span<const size_t> limits);

  // Drops every row, with room for `rows` rows of `floats` floats in all.
  void clear(size_t rows = 0, size_t floats = 0);
  // Adds a row after every row held.
  void append(int64_t rowid, NodeRef node, std::span<const float> vector);
  // Removes the row with this rowid, if one is held.
  void remove(int64_t rowid);
  // Replaces the vector and node of the row held under `rowid`, keeping its
  // place in the order. False, and nothing changed, when the new vector's
  // length differs from the old one's.
  bool rewrite(int64_t rowid, NodeRef node, std::span<const float> vector);
  // Drops the removed rows once they hold as many floats as the live ones.
  void compact();

  // One live row as a saved copy holds it (store/vector_cache.h), byte for
  // byte: its floats are stored apart, all rows' in row order.
  struct SavedRow {
    int64_t rowid = 0;
    int64_t node_id = 0;
    double inverse_norm = 0.0;
    uint32_t length = 0;
    uint32_t node_kind = 0;  // a NodeKind
  };
  // The live rows, in order.
  std::vector<SavedRow> saved_rows() const;
  // Hands the live rows' floats, in order, to `write` in runs of
  // consecutive floats, until it returns false; false then.
  bool write_live_vectors(const std::function<bool(std::span<const float>)>& write) const;
  // Replaces everything by `rows` (as saved_rows gave them: rowids
  // ascending, nodes distinct) and `values`, their floats in row order.
  // False, and nothing held, when the rowids are out of order, a kind is
  // unknown or the lengths do not add up to the floats.
  bool assign(std::span<const SavedRow> rows, FloatStore values);

  bool contains(int64_t rowid) const { return position_of(rowid).has_value(); }
  // The rowid of the row holding the node's vector.
  std::optional<int64_t> rowid_of(const NodeRef& node) const;
  // Whether a row with this rowid may be appended: it comes after every row
  // held, removed ones included, so that the copy stays in rowid order.
  bool appends_in_order(int64_t rowid) const { return rows_.empty() || rowid >= rows_.back().rowid; }

  // Bytes held for the rows' floats, and for everything.
  size_t vector_bytes() const { return values_.size() * sizeof(float); }
  size_t memory_bytes() const;
  // Rows held (for tests and benchmarks).
  size_t rows() const { return live_; }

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

  void remove_at(size_t position);
  // The position of the live row with this rowid (rows are in rowid order).
  std::optional<size_t> position_of(int64_t rowid) const;
  // The node index, built at its first use after a load (a search needs
  // none, so that the first search after opening does not wait for it).
  std::unordered_map<NodeRef, size_t>& node_positions() const;
  // The answer among `candidates` (positions, each once): their exact
  // similarities above 0, most similar first, equal values in row order.
  std::vector<VectorHit> rank_exactly(std::span<const float> query, std::span<const size_t> candidates,
                                      size_t limit) const;

  FloatStore values_;
  std::vector<Row, LargeArrayAllocator<Row>> rows_;
  // Per row, apart from rows_ so that screening reads nothing else beside the
  // floats: 1 / |vector| when the norm lies where the screened product keeps
  // its error bound; 0 when the row is removed or its similarity can only be
  // 0 or NaN (zero or empty vector); NaN when it must always be computed
  // exactly.
  std::vector<double> inverse_norms_;
  // Whether rows differ in length; while they do not, row p's floats start
  // at p times the length.
  bool mixed_lengths_ = false;
  mutable std::unordered_map<NodeRef, size_t> position_of_node_;
  mutable bool node_positions_built_ = true;
  size_t live_ = 0;
  size_t dead_floats_ = 0;

  std::vector<float> screened_;  // scratch: one screened similarity per row
  size_t parallel_from_floats_;
  size_t threads_;
};

}  // namespace kovra

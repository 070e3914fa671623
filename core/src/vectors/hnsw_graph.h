// An approximate nearest-neighbour graph over unit vectors (hnswlib's
// hierarchical navigable small world), labelled by 64-bit ids. It knows
// nothing of storage: it takes vectors, answers with candidate labels, and
// writes itself to (and reads itself from) a sequence of byte chunks.
//
// Vectors are stored normalised, so that the graph's distance, 1 - dot, is
// 1 - cosine. Its answers are candidates only, each with its cosine
// similarity to the query computed again in double precision from the
// graph's copy of the vector, for the caller to rank by: the set found is
// approximate, the similarities are not. A removed label's floats are
// overwritten with zeros at once, so that a graph written after a removal
// holds nothing of the removed vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "error.h"

namespace kovra {

struct HnswParams {
  size_t m = 16;                 // links per node and layer (twice that on the lowest)
  size_t ef_construction = 200;  // candidates kept while linking a new node
  size_t ef = 64;                // candidates kept while searching
  bool operator==(const HnswParams&) const = default;
};

class HnswGraph {
 public:
  // An empty graph of `dims`-element vectors.
  HnswGraph(size_t dims, const HnswParams& params);
  ~HnswGraph();
  HnswGraph(const HnswGraph&) = delete;
  HnswGraph& operator=(const HnswGraph&) = delete;

  size_t dims() const { return dims_; }
  const HnswParams& params() const { return params_; }
  // Labels present (not removed), and slots used including removed ones.
  size_t size() const;
  size_t slots() const;
  bool contains(int64_t label) const;
  // Bytes held by the graph.
  size_t memory_bytes() const;

  // Whether a vector has a finite, non-zero norm: anything else can never be
  // among a search's results.
  static bool has_direction(std::span<const float> vector);
  // Whether the graph can take this vector: `dims` elements, with a direction.
  bool accepts(std::span<const float> vector) const {
    return dims_ > 0 && vector.size() == dims_ && has_direction(vector);
  }
  // Adds the labelled vector, or replaces the label's vector. Vectors the
  // graph does not accept remove the label instead.
  Status upsert(int64_t label, std::span<const float> vector);
  // Adds many at once, on `threads` threads (for building a whole graph).
  Status insert_many(std::span<const int64_t> labels, std::span<const std::span<const float>> vectors,
                     size_t threads);
  // Removes the label, if present.
  void remove(int64_t label);

  struct Candidate {
    int64_t label;
    float similarity;  // cosine_similarity(query, the label's vector), up to its normalisation's rounding
  };
  // The (at most) k nearest labels to `query` by the graph's distance, of
  // the max(k, ef) it keeps while searching, in no order. The graph's float
  // distance and the similarity differ by rounding only, so that ranking
  // these k by similarity gives the k best of all the graph found, up to
  // near ties.
  Result<std::vector<Candidate>> candidates(std::span<const float> query, size_t k) const;
  void set_ef(size_t ef);

  // Writes the graph as consecutive chunks of `chunk_bytes` bytes (the last
  // one shorter) through `write_chunk`.
  using ChunkWriter = std::function<Status(std::span<const unsigned char>)>;
  Status save(size_t chunk_bytes, const ChunkWriter& write_chunk) const;
  // Reads a graph `save` wrote: `next_chunk` returns each chunk in turn (the
  // bytes stay valid until the next call) and an empty span after the last.
  // A graph of another layout, or bytes that do not hold one, is an error.
  using ChunkReader = std::function<Result<std::span<const unsigned char>>()>;
  static Result<std::unique_ptr<HnswGraph>> load(const ChunkReader& next_chunk);

 private:
  struct Impl;
  HnswGraph(size_t dims, const HnswParams& params, size_t capacity);
  std::vector<float> unit(std::span<const float> vector) const;
  bool links_in_range() const;
  Status reserve(size_t slots);

  size_t dims_;
  HnswParams params_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra

// Embeddings: one vector of 32-bit floats per node, stored in `embeddings`,
// and nearest-neighbour search by an exhaustive cosine-similarity scan.
//
// On disk a vector is its elements in order, each an IEEE-754 single in 4
// little-endian bytes, nothing before or after (an n-element vector is a
// 4n-byte blob; the empty vector is a zero-length blob). Every reader of a
// stored vector (categories, deduplication, search) decodes with
// `decode_embedding`; every similarity in the system is `cosine_similarity`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"
#include "types.h"
#include "vectors/vector_index.h"  // VectorHit
#include "vectors/vector_math.h"   // the encoding and the similarity

namespace kovra {

// Writes or replaces the node's embedding (a replacement is a new row with a
// new id and created_at = now). Values are stored unchecked. `node_type` is
// a node kind text; other texts are stored but never found by a search.
Status store_embedding(Connection& conn, std::string_view node_type, int64_t node_id,
                       std::span<const float> embedding, std::string_view model);

// The node's embedding, or nullopt when it has none. A stored value that is
// not a BLOB is a Database error.
Result<std::optional<Embedding>> get_embedding(Connection& conn, std::string_view node_type, int64_t node_id);

// Number of rows in `embeddings`.
Result<int64_t> count_embeddings(Connection& conn);

// The stored vectors most similar to `query` (only those of `node_type` when
// given), most similar first, at most `limit`. Only similarities strictly
// above 0 are kept, so vectors of another dimension never match; equal
// similarities keep the order the rows were read. Unreadable rows and rows
// whose node_type names no kind are skipped; any other failure, a failing step
// included, is returned.
Result<std::vector<VectorHit>> search_by_vector(Connection& conn, std::span<const float> query,
                                                std::optional<std::string_view> node_type, size_t limit);

// As search_by_vector over the episodes within the context's bounds only:
// `since`/`until` (timestamp, inclusive) and `session_id`, those given. The
// indexes of episodes narrow the rows read to those within.
Result<std::vector<VectorHit>> search_episodes_by_vector_within(Connection& conn, std::span<const float> query,
                                                                const QueryContext& bounds, size_t limit);

// The ids and vectors of the embeddings of current (not superseded) semantic
// nodes, in ascending node id. A superseded node is out of sight, so it must
// not absorb the node that replaced it. Rows whose values have the wrong SQL
// type are skipped; a failure while stepping is returned.
struct KindEmbeddings {
  std::vector<int64_t> ids;
  std::vector<Embedding> vectors;
};
Result<KindEmbeddings> current_knowledge_embeddings(Connection& conn);

// Deletes the embeddings of the nodes of kind `kind` with these ids; returns
// the number deleted.
Result<int64_t> delete_embeddings_of(Connection& conn, NodeKind kind, std::span<const int64_t> ids);

// Deletes every embedding; returns the number deleted.
Result<int64_t> delete_all_embeddings(Connection& conn);

// One row of `embeddings` as the vector search reads it.
struct EmbeddingRow {
  int64_t rowid = 0;
  NodeRef node;
  Embedding vector;
};

// Calls `visit` with every row whose node_type names a node kind and whose
// values have the right SQL types, in ascending rowid (the order a search
// reads them in). A failure to prepare or step is returned.
Status for_each_embedding_row(Connection& conn, const std::function<void(EmbeddingRow&&)>& visit);

// Calls `visit` with the rowid and node of every row for_each_embedding_row
// would visit (in no set order), without reading the vectors: it reads the
// index on the node, a fraction of the table.
Status for_each_embedding_node(Connection& conn, const std::function<void(int64_t, NodeRef)>& visit);

// Number of rows of `embeddings` and the number of floats their vectors hold
// together (whole 4-byte groups), to size a copy before reading it.
struct EmbeddingTotals {
  int64_t rows = 0;
  int64_t floats = 0;
};
Result<EmbeddingTotals> embedding_totals(Connection& conn);

// The row with that rowid, or nothing when there is none or the search would
// skip it.
Result<std::optional<EmbeddingRow>> get_embedding_row(Connection& conn, int64_t rowid);

// PRAGMA data_version: changes whenever another connection commits a change
// to the file.
Result<int64_t> data_version(Connection& conn);

}  // namespace kovra

// A store holds one embedding space: every vector it keeps has the same
// number of dimensions, so that any two can be compared. New vectors that
// come from outside (a caller, an embedder) are checked against it here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db.h"
#include "error.h"
#include "provider.h"

namespace kovra {

// The number of dimensions of the store's vectors: that of its oldest
// non-empty embedding, or nullopt while it holds none.
Result<std::optional<size_t>> stored_embedding_dimension(Connection& conn);

// InvalidInput when `vector` cannot join a space of `dimension` dimensions
// (nullopt: an empty space, which any length may start): it is empty, holds a
// NaN or an infinity, or has another length ("embedding has 3 dimensions but
// the store holds 4-dimensional embeddings").
Status check_embedding(std::span<const float> vector, std::optional<size_t> dimension);
// Its two halves, for a caller that checks a batch's values before its
// dimensions: empty or not finite; of another length than `dimension`.
Status check_vector_values(std::span<const float> vector);
Status check_dimension(std::span<const float> vector, std::optional<size_t> dimension);

// The embedder's vectors for `texts`, one per text in order, not yet checked
// against a space. The embedder's own failure is passed up as it is (with its
// cause); another number of vectors than texts is InvalidInput ("the embedder
// returned 0 vectors for 1 texts").
Result<std::vector<Embedding>> embed_each(EmbeddingProvider& embedder, const std::vector<std::string>& texts);

}  // namespace kovra

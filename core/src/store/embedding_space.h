// A store holds one embedding space: every vector it keeps has the same
// number of dimensions, so that any two can be compared. New vectors that
// come from outside (a caller, an embedder) are checked against it here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "db.h"
#include "error.h"

namespace kovra {

// The number of dimensions of the store's vectors: that of its oldest
// non-empty embedding, or nullopt while it holds none.
Result<std::optional<size_t>> stored_embedding_dimension(Connection& conn);

// InvalidInput when `vector` cannot join a space of `dimension` dimensions
// (nullopt: an empty space, which any length may start): it is empty, holds a
// NaN or an infinity, or has another length ("embedding has 3 dimensions but
// the store holds 4-dimensional embeddings").
Status check_embedding(std::span<const float> vector, std::optional<size_t> dimension);

}  // namespace kovra

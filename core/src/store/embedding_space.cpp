/*
 * Checks that vectors entering the store fit its single embedding space. The space's dimension is
 * read from the stored embeddings, and a new vector must be non-empty, finite and of that length.
 * An embedder's batch must also return exactly one vector per text. check_embedding runs the value
 * check before the length check, so a vector that is both too short and holds a NaN reports the
 * NaN.
 */
#include "store/embedding_space.h"

#include <cmath>
#include <string>

namespace kovra {

// The dimension comes from the lowest-id row whose value is at least 4 bytes, which is one float,
// so shorter or NULL values never set it. A 16-byte blob gives 16 / 4 = 4 dimensions.
Result<std::optional<size_t>> stored_embedding_dimension(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT length(embedding) FROM embeddings\n"
                                            "         WHERE length(embedding) >= 4 ORDER BY id LIMIT 1"));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<size_t>();
  const std::optional<int64_t> bytes = stmt.read_int64(0);
  if (!bytes || *bytes < 4) return std::optional<size_t>();
  return std::optional<size_t>(static_cast<size_t>(*bytes) / 4);
}

Status check_embedding(std::span<const float> vector, std::optional<size_t> dimension) {
  KOVRA_TRY(check_vector_values(vector));
  return check_dimension(vector, dimension);
}

Status check_vector_values(std::span<const float> vector) {
  if (vector.empty()) return KovraError::invalid_input("embedding must not be empty");
  for (float value : vector) {
    if (!std::isfinite(value)) return KovraError::invalid_input("embedding contains NaN or infinity values");
  }
  return {};
}

// With no dimension, any length passes, so the first vector stored into an empty store fixes the
// space for all later ones.
Status check_dimension(std::span<const float> vector, std::optional<size_t> dimension) {
  if (dimension && vector.size() != *dimension) {
    return KovraError::invalid_input("embedding has " + std::to_string(vector.size()) +
                                     " dimensions but the store holds " + std::to_string(*dimension) +
                                     "-dimensional embeddings");
  }
  return {};
}

// Only the count is checked here; each vector's values and length are left to the caller.
Result<std::vector<Embedding>> embed_each(EmbeddingProvider& embedder, const std::vector<std::string>& texts) {
  KOVRA_ASSIGN(std::vector<Embedding> vectors, embedder.embed_batch(texts));
  if (vectors.size() != texts.size()) {
    return KovraError::invalid_input("the embedder returned " + std::to_string(vectors.size()) + " vectors for " +
                                     std::to_string(texts.size()) + " texts");
  }
  return vectors;
}

}  // namespace kovra

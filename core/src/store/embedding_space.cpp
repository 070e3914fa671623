#include "store/embedding_space.h"

#include <cmath>
#include <string>

namespace kovra {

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
  if (vector.empty()) return KovraError::invalid_input("embedding must not be empty");
  for (float value : vector) {
    if (!std::isfinite(value)) return KovraError::invalid_input("embedding contains NaN or infinity values");
  }
  if (dimension && vector.size() != *dimension) {
    return KovraError::invalid_input("embedding has " + std::to_string(vector.size()) +
                                     " dimensions but the store holds " + std::to_string(*dimension) +
                                     "-dimensional embeddings");
  }
  return {};
}

}  // namespace kovra

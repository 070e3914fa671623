// Retrieval and knowledge listing.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "db.h"
#include "provider.h"
#include "vectors/vector_index.h"

namespace kovra {

class Knowledge {
 public:
  // `vectors`, when given, answers the vector channel from memory.
  Knowledge(Connection& conn, EmbeddingProvider* embedder, VectorIndex* vectors = nullptr)
      : conn_(conn), embedder_(embedder), vectors_(vectors) {}

  // The memories most relevant to `query`, best first, at most max_results.
  Result<std::vector<ScoredMemory>> query(const Query& query);
  // Current semantic nodes, optionally narrowed, most confident first.
  Result<std::vector<SemanticNode>> filter(const std::optional<KnowledgeFilter>& filter);
  // Number of current semantic nodes of each type; types without nodes are absent.
  Result<std::map<SemanticType, uint64_t>> breakdown();

 private:
  Connection& conn_;
  EmbeddingProvider* embedder_;
  VectorIndex* vectors_;
};

}  // namespace kovra

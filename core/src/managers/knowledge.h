// Retrieval and knowledge listing.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "db.h"
#include "provider.h"
#include "vectors/vector_index.h"

namespace kovra {

// The checks `Knowledge::query` makes first, in this order: InvalidInput for
// a blank text (allowed when the query carries an embedding: a query by the
// vector alone), a max_results of 0, or a text over 100KB.
Status validate_query(const Query& query);

// Whether the query's vector channel runs (its weight is not 0), so that an
// embedding is wanted for it.
bool wants_embedding(const Query& query);

class Knowledge {
 public:
  // `vectors`, when given, answers the vector channel from memory.
  Knowledge(Connection& conn, EmbeddingProvider* embedder, VectorIndex* vectors = nullptr)
      : conn_(conn), embedder_(embedder), vectors_(vectors) {}

  // The memories most relevant to `query`, best first, at most max_results.
  Result<std::vector<ScoredMemory>> query(const Query& query);
  // The semantic node with this id, superseded or not; NotFound
  // "semantic node {id}" when there is none.
  Result<SemanticNode> node(NodeId id);
  // Corrects a node in one transaction: new content and/or confidence (an
  // absent value stays). With `embedding`, that vector replaces the node's;
  // otherwise new content is re-embedded when an embedder is set (a failing
  // embedder leaves the old vector; the new one records the embedder's model).
  // InvalidInput for blank content, a confidence outside [0, 1] or a vector,
  // given or embedded, that cannot join the store's (`check_embedding`);
  // NotFound "semantic node {id}". Nothing changes when it fails.
  Status update(NodeId id, const std::optional<std::string>& content, std::optional<float> confidence,
                const std::optional<Embedding>& embedding);
  // Current semantic nodes, optionally narrowed, most confident first.
  Result<std::vector<SemanticNode>> filter(const std::optional<KnowledgeFilter>& filter);
  // The number of dimensions the store's vectors have; nullopt while it holds none.
  Result<std::optional<size_t>> embedding_dimension();
  // InvalidInput when `vector` cannot join the store's vectors: empty, not
  // finite, or of another dimension (both named); Database when they cannot be read.
  Status check_embedding(std::span<const float> vector);
  // Number of current semantic nodes of each type; types without nodes are absent.
  Result<std::map<SemanticType, uint64_t>> breakdown();

 private:
  Connection& conn_;
  EmbeddingProvider* embedder_;
  VectorIndex* vectors_;
};

}  // namespace kovra

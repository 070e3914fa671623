// Retrieval and knowledge listing.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "db.h"
#include "provider.h"

namespace kovra {

class Knowledge {
 public:
  Knowledge(Connection& conn, EmbeddingProvider* embedder) : conn_(conn), embedder_(embedder) {}

  // The memories most relevant to `query`, best first, at most max_results.
  Result<std::vector<ScoredMemory>> query(const Query& query);
  // The semantic node with this id, superseded or not; NotFound
  // "semantic node {id}" when there is none.
  Result<SemanticNode> node(NodeId id);
  // Current semantic nodes, optionally narrowed, most confident first.
  Result<std::vector<SemanticNode>> filter(const std::optional<KnowledgeFilter>& filter);
  // Number of current semantic nodes of each type; types without nodes are absent.
  Result<std::map<SemanticType, uint64_t>> breakdown();

 private:
  Connection& conn_;
  EmbeddingProvider* embedder_;
};

}  // namespace kovra

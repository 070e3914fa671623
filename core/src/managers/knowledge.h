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
  // Corrects a node in one transaction: new content and/or confidence (an
  // absent value stays). With `embedding`, that vector replaces the node's;
  // otherwise new content is re-embedded when an embedder is set (a failing
  // embedder leaves the old vector). InvalidInput for blank content or a
  // confidence outside [0, 1]; NotFound "semantic node {id}".
  Status update(NodeId id, const std::optional<std::string>& content, std::optional<float> confidence,
                const std::optional<Embedding>& embedding);
  // Current semantic nodes, optionally narrowed, most confident first.
  Result<std::vector<SemanticNode>> filter(const std::optional<KnowledgeFilter>& filter);
  // Number of current semantic nodes of each type; types without nodes are absent.
  Result<std::map<SemanticType, uint64_t>> breakdown();

 private:
  Connection& conn_;
  EmbeddingProvider* embedder_;
};

}  // namespace kovra

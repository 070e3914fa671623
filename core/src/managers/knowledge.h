// Retrieval and knowledge listing.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "db.h"
#include "provider.h"
#include "store/embedding_index.h"

namespace kovra {

// The checks `Knowledge::query` makes first, in this order: InvalidInput for
// a blank text (allowed when the query carries an embedding: a query by the
// vector alone), a max_results of 0, or a text over 100KB, then
// `validate_query_fields`. The query's vector, given or embedded, is checked
// against the store's dimension next, once (`check_embedding`).
Status validate_query(const Query& query);

// The checks of a query's other members, which hold whatever the store:
// InvalidInput for the first that fails, in this order: the vector's values
// (`check_vector_values`), a sentiment that is not finite, a blank
// session_id, since later than until, an empty excluded term, weights that
// are not finite, negative or all zero, an empty list of kinds, and a kind
// that no query finds (a category). The
// binding makes them when a query is built, with the same messages.
Status validate_query_fields(const Query& query);

// Whether the query's vector channel runs (its weight is not 0), so that an
// embedding is wanted for it.
bool wants_embedding(const Query& query);

class Knowledge {
 public:
  // `vectors`, when given, answers the vector channel from memory.
  Knowledge(Connection& conn, EmbeddingProvider* embedder, EmbeddingIndex* vectors = nullptr)
      : conn_(conn), embedder_(embedder), vectors_(vectors) {}

  // The memories most relevant to `query`, best first, at most max_results.
  // Without a vector, the embedder, if any, gives one; its failure fails the
  // query, as does a vector that cannot join the store's.
  Result<std::vector<ScoredMemory>> query(const Query& query);
  // The answers of several queries, item i what query(queries[i]) would
  // answer after the queries before it (execute_queries). Every query is
  // checked, and the vectors the embedder must give are asked for in one
  // call, before any runs; an error names the item ("queries[2]: ...") where
  // it has one, and leaves nothing written.
  Result<std::vector<std::vector<ScoredMemory>>> query_many(std::vector<Query> queries);
  // The semantic node with this id, superseded or not; NotFound
  // "semantic node {id}" when there is none.
  Result<SemanticNode> node(NodeId id);
  // Corrects a node in one transaction: new content and/or confidence (an
  // absent value stays). With `embedding`, that vector replaces the node's;
  // otherwise new content is re-embedded, before the transaction, when an
  // embedder is set (a Provider failure of the embedder leaves the old
  // vector; the new one records the embedder's model; an interrupt fails the
  // call). InvalidInput for blank content, content over 100KB, a confidence
  // outside [0, 1] or a vector, given or embedded, that cannot join the
  // store's (`check_embedding`); NotFound "semantic node {id}". Nothing
  // changes when it fails.
  Status update(NodeId id, const std::optional<std::string>& content, std::optional<float> confidence,
                const std::optional<Embedding>& embedding);
  // Stores knowledge the caller states, the way consolidation stores a
  // provider's node (process_node): embedded by the embedder when it comes
  // without a vector (an embedder failure fails the call), causally linked to
  // its sources, placed in a category. Each node of `supersedes` is then
  // superseded by it; with a `resolver`, the node also goes through
  // contradiction resolution against the current knowledge (the nodes it
  // supersedes aside), asked with no transaction open. InvalidInput for blank
  // content, a confidence outside [0, 1] or a vector that cannot join the
  // store's; NotFound "episode {id}" or "semantic node {id}" for a source or a
  // superseded node that does not exist. Everything is written in one
  // transaction, or nothing.
  Result<NodeId> add(NewSemanticNode node, std::span<const NodeId> supersedes, ConsolidationProvider* resolver);
  // The versions of the knowledge `id` belongs to, newest first: the current
  // version (reached through superseded_by), then the nodes it replaced,
  // level by level, newer ids first within a level. NotFound "semantic node {id}".
  Result<std::vector<SemanticNode>> history(NodeId id);
  // Current semantic nodes, optionally narrowed, most confident first.
  Result<std::vector<SemanticNode>> filter(const std::optional<KnowledgeFilter>& filter);
  // Number of current semantic nodes of each type; types without nodes are absent.
  Result<std::map<SemanticType, uint64_t>> breakdown();

 private:
  Connection& conn_;
  EmbeddingProvider* embedder_;
  EmbeddingIndex* vectors_;
};

}  // namespace kovra

/*
 * Validates queries, runs retrieval, and writes, reads and lists semantic nodes. A query is
 * validated, then gets an embedding from the embedder only when it carries none and its vector
 * channel has weight. That vector is checked against the stored dimension before the query goes to
 * the retrieval pipeline, with the optional in-memory index. update and add do all embedding and
 * provider work before opening a transaction, then write inside one transact call. history follows
 * superseded_by forward to the newest node, then collects the nodes it replaced level by level;
 * filter lists nodes per type and ranks them by confidence.
 */
#include "managers/knowledge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json.h"
#include "lifecycle/consolidation.h"
#include "lifecycle/contradictions.h"
#include "retrieval/bm25.h"
#include "retrieval/pipeline.h"
#include "store/categories.h"
#include "store/embedding_space.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/semantic.h"
#include "text.h"
#include "tuning.h"

namespace kovra {

namespace {

// When filter has no node_type, it queries each of these four types in turn, each with the full
// per-type limit.
constexpr SemanticType kAllTypes[] = {SemanticType::Fact, SemanticType::Relationship, SemanticType::Event,
                                      SemanticType::Concept};

// Clamps instead of truncating: a limit of 2^40 becomes 4294967295 rather than wrapping to a small
// or zero count.
uint32_t listing_limit(size_t limit) {
  return static_cast<uint32_t>(std::min<size_t>(limit, std::numeric_limits<uint32_t>::max()));
}

// The node belongs to a category labelled exactly `label`; a failing lookup
// counts as no category.
bool in_category(Connection& conn, NodeId node, const std::string& label) {
  auto category = get_node_category(conn, node);
  return category && category->has_value() && (*category)->label == label;
}

}  // namespace

Status validate_query(const Query& query) {
  // Checked before any store or embedder access, so a bad query costs nothing.
  if (is_blank(query.text) && !query.embedding) return KovraError::invalid_input("query text must not be empty");
  if (query.max_results == 0) return KovraError::invalid_input("max_results must be greater than 0");
  if (query.text.size() > kMaxQueryBytes) {
    return KovraError::invalid_input("query text exceeds 100KB limit (" + std::to_string(query.text.size()) +
                                     " bytes)");
  }
  return validate_query_fields(query);
}

Status validate_query_fields(const Query& query) {
  if (query.embedding) KOVRA_TRY(check_vector_values(*query.embedding));
  const QueryContext& context = query.context;
  // A NaN or infinite sentiment is rejected here, before it can reach any scoring.
  if (!std::isfinite(context.sentiment)) return KovraError::invalid_input("sentiment must be a finite number");
  if (context.session_id && is_blank(*context.session_id)) {
    return KovraError::invalid_input("session_id must not be empty");
  }
  // Only compared when both bounds are present; since or until alone always passes this check.
  if (context.since && context.until && *context.since > *context.until) {
    return KovraError::invalid_input("since (" + std::to_string(*context.since) + ") is later than until (" +
                                     std::to_string(*context.until) + ")");
  }
  for (const std::string& term : context.exclude_terms) {
    if (term.empty()) {
      return KovraError::invalid_input("exclude terms must not be empty (an empty term excludes everything)");
    }
  }
  if (query.fusion_weights) {
    const std::array<float, 3>& weights = *query.fusion_weights;
    for (const float weight : weights) {
      if (!std::isfinite(weight) || weight < 0.0f) {
        return KovraError::invalid_input("weights must be finite and not negative");
      }
    }
    // Exact zero is required to trip this, so weights of {1e-30, 0, 0} pass.
    if (weights[0] == 0.0f && weights[1] == 0.0f && weights[2] == 0.0f) {
      return KovraError::invalid_input("weights must not all be zero");
    }
  }
  if (query.kinds && query.kinds->empty()) {
    return KovraError::invalid_input("kinds must name at least one of \"episode\", \"semantic\", \"preference\"");
  }
  if (query.kinds) {
    for (const NodeKind kind : *query.kinds) {
      if (kind == NodeKind::Episode || kind == NodeKind::Semantic || kind == NodeKind::Preference) continue;
      return KovraError::invalid_input("invalid kind: \"" + std::string(to_str(kind)) +
                                       "\" (expected \"episode\", \"semantic\" or \"preference\")");
    }
  }
  return {};
}

// Index 1 is the vector channel's weight. No weights at all means the default fusion, which runs
// the vector channel; weights {1, 0, 1} skip embedding entirely.
bool wants_embedding(const Query& query) { return !query.fusion_weights || (*query.fusion_weights)[1] != 0.0f; }

Result<std::vector<ScoredMemory>> Knowledge::query(const Query& query) {
  KOVRA_TRY(validate_query(query));
  // Without a vector, and either with no embedder or with the vector channel off, the query runs
  // without reading the stored dimension.
  if (!query.embedding && (embedder_ == nullptr || !wants_embedding(query))) {
    return execute_query(conn_, query, vectors_);
  }
  // The dimension is read once and serves both the supplied vector and the embedded one.
  KOVRA_ASSIGN(const std::optional<size_t> dimension, stored_embedding_dimension(conn_));
  if (query.embedding) {
    KOVRA_TRY(check_embedding(*query.embedding, dimension));
    return execute_query(conn_, query, vectors_);
  }
  KOVRA_ASSIGN(std::vector<Embedding> vectors, embed_each(*embedder_, {query.text}));
  KOVRA_TRY(check_embedding(vectors.front(), dimension));
  // The copy keeps the caller's query untouched; only the copy gets the embedded vector.
  Query embedded = query;
  embedded.embedding = std::move(vectors.front());
  return execute_query(conn_, embedded, vectors_);
}

Result<std::vector<std::vector<ScoredMemory>>> Knowledge::query_many(std::vector<Query> queries) {
  const auto at_item = [](const KovraError& error, size_t item) {
    return error.prefixed("queries[" + std::to_string(item) + "]: ");
  };
  std::vector<size_t> to_embed;
  std::vector<std::string> texts;
  bool any_vector = false;
  // Every query is validated before anything else, so a bad item at the end fails the call before
  // any embedder request.
  for (size_t i = 0; i < queries.size(); ++i) {
    if (Status valid = validate_query(queries[i]); !valid) return at_item(valid.error(), i);
    if (queries[i].embedding) {
      any_vector = true;
    } else if (embedder_ != nullptr && wants_embedding(queries[i])) {
      to_embed.push_back(i);
      texts.push_back(queries[i].text);
    }
  }
  // The stored dimension is read only when some query has, or will get, a vector.
  if (any_vector || !to_embed.empty()) {
    KOVRA_ASSIGN(const std::optional<size_t> dimension, stored_embedding_dimension(conn_));
    // Supplied vectors are checked before the embedder runs, so a mismatched one fails without
    // paying for the embedding call.
    for (size_t i = 0; i < queries.size(); ++i) {
      if (!queries[i].embedding) continue;
      if (Status fits = check_embedding(*queries[i].embedding, dimension); !fits) return at_item(fits.error(), i);
    }
    if (!to_embed.empty()) {
      // texts and to_embed were filled in the same order, so vectors[k] belongs to query
      // to_embed[k].
      KOVRA_ASSIGN(std::vector<Embedding> vectors, embed_each(*embedder_, texts));
      for (size_t k = 0; k < to_embed.size(); ++k) {
        if (Status fits = check_embedding(vectors[k], dimension); !fits) return at_item(fits.error(), to_embed[k]);
        queries[to_embed[k]].embedding = std::move(vectors[k]);
      }
    }
  }
  // queries was taken by value so the new embeddings could be moved straight into it.
  return execute_queries(conn_, queries, vectors_);
}

Result<SemanticNode> Knowledge::node(NodeId id) { return get_semantic_node(conn_, id); }

Status Knowledge::update(NodeId id, const std::optional<std::string>& content, std::optional<float> confidence,
                         const std::optional<Embedding>& embedding) {
  if (content && is_blank(*content)) return KovraError::invalid_input("node content must not be empty");
  if (content && content->size() > kMaxContentBytes) {
    return KovraError::invalid_input("node content exceeds 100KB limit (" + std::to_string(content->size()) +
                                     " bytes)");
  }
  // The negated form also rejects NaN, since every comparison with NaN is false.
  if (confidence && !(*confidence >= 0.0f && *confidence <= 1.0f)) {
    return KovraError::invalid_input("confidence must be between 0.0 and 1.0");
  }
  std::optional<Embedding> vector = embedding;
  std::string model;
  // A vector is only needed when one is supplied, or when new content can be re-embedded.
  if (vector || (content && embedder_ != nullptr)) {
    KOVRA_ASSIGN(const std::optional<size_t> dimension, stored_embedding_dimension(conn_));
    if (!vector) {
      // Before the transaction, as for an episode; a missing node is not embedded.
      KOVRA_TRY(get_semantic_node(conn_, id));
      auto produced = embed_each(*embedder_, {*content});
      if (produced) {
        vector = std::move(produced->front());
        // model is set only for an embedder-produced vector; a supplied vector is stored with an
        // empty model.
        model = embedder_->model_name();
      } else if (produced.error().kind() != ErrorKind::Provider) {
        return std::move(produced).error();  // an interrupt, or a wrong number of vectors
      }
      // Otherwise the embedder's own failure leaves the old vector.
    }
    // A Provider failure leaves vector empty here, so no check runs and the old embedding is kept.
    if (vector) KOVRA_TRY(check_embedding(*vector, dimension));
  }
  return transact(conn_, [&](Connection& conn) -> Status {
    KOVRA_TRY(update_semantic_node(conn, id, content, confidence));
    if (content) {
      // A label drawn from the old words must not keep them.
      const int64_t raw[] = {id.value};
      // Only categories this node leads are relabelled, each from its prototype, after the content
      // has changed.
      KOVRA_ASSIGN(const std::vector<CategoryId> led, categories_led_by(conn, raw));
      for (const CategoryId category : led) KOVRA_TRY(relabel_from_prototype(conn, category));
    }
    // With no vector the stored embedding is left as it was, even when the content changed.
    if (!vector) return {};
    return store_embedding(conn, to_str(NodeKind::Semantic), id.value, *vector, model);
  });
}

Result<NodeId> Knowledge::add(NewSemanticNode node, std::span<const NodeId> supersedes,
                              ConsolidationProvider* resolver) {
  if (is_blank(node.content)) return KovraError::invalid_input("node content must not be empty");
  // The negated range check rejects NaN confidence as well as values outside [0, 1].
  if (!(node.confidence >= 0.0f && node.confidence <= 1.0f)) {
    return KovraError::invalid_input("confidence must be between 0.0 and 1.0");
  }
  if (node.metadata) KOVRA_TRY(check_metadata_bounds(*node.metadata, "knowledge metadata"));
  if (node.embedding) {
    KOVRA_ASSIGN(const std::optional<size_t> dimension, stored_embedding_dimension(conn_));
    KOVRA_TRY(kovra::check_embedding(*node.embedding, dimension));
  }
  // Sources and superseded nodes are looked up before any embedding or provider call, so a missing
  // id fails with NotFound cheaply.
  for (const EpisodeId source : node.source_episodes) KOVRA_TRY(get_episode(conn_, source));
  for (const NodeId old : supersedes) KOVRA_TRY(get_semantic_node(conn_, old));

  // Wrapped in a one-element vector because embed_missing and judge_contradictions work on a
  // batch.
  std::vector<NewSemanticNode> nodes{std::move(node)};
  if (embedder_ != nullptr) KOVRA_TRY(embed_missing(conn_, *embedder_, nodes));
  std::optional<ContradictionJudgement> judgement;
  if (resolver != nullptr) {
    KOVRA_ASSIGN(judgement, judge_contradictions(conn_, *resolver, nodes));
    // What the caller replaces is settled already.
    std::erase_if(judgement->contradictions, [&](const Contradiction& c) {
      return std::any_of(supersedes.begin(), supersedes.end(), [&](NodeId old) {
        return c.older.stored == old || c.newer.stored == old;
      });
    });
  }
  // The last interrupt check before writing, so a cancel during the model calls writes nothing.
  KOVRA_TRY(conn_.check_interrupt());
  return transact(conn_, [&](Connection& conn) -> Result<NodeId> {
    ConsolidationReport report;
    KOVRA_ASSIGN(const NodeId id, process_node(conn, nodes.front(), report));
    for (const NodeId old : supersedes) {
      // Skips an old id equal to the returned id, so a node is never marked as superseding itself.
      if (old != id) KOVRA_TRY(supersede(conn, old, id));
    }
    if (judgement) KOVRA_TRY(resolve_contradictions(conn, *judgement, std::span<const NodeId>(&id, 1)));
    return id;
  });
}

Result<std::vector<SemanticNode>> Knowledge::history(NodeId id) {
  KOVRA_ASSIGN(SemanticNode head, get_semantic_node(conn_, id));
  // Up to the current version; a loop in the chain (only a damaged file has
  // one) stops at the first node seen twice.
  std::vector<int64_t> seen{head.id.value};
  while (head.superseded_by) {
    const NodeId next = *head.superseded_by;
    // seen holds every node visited so far; meeting one again ends the forward walk.
    if (std::find(seen.begin(), seen.end(), next.value) != seen.end()) break;
    auto successor = get_semantic_node(conn_, next);
    if (!successor) break;  // a dangling reference: the chain ends here
    head = std::move(*successor);
    seen.push_back(head.id.value);
  }
  std::vector<SemanticNode> versions{std::move(head)};
  std::vector<int64_t> listed{versions.front().id.value};
  // Breadth-first: each pass appends the nodes replaced by the previous level, and the loop ends
  // when a level adds nothing.
  for (size_t level_start = 0; level_start < versions.size();) {
    const size_t level_end = versions.size();
    for (size_t i = level_start; i < level_end; ++i) {
      KOVRA_ASSIGN(std::vector<SemanticNode> replaced, nodes_superseded_by(conn_, versions[i].id));
      for (SemanticNode& older : replaced) {
        // listed stops a node reached by two paths, or by a loop, from appearing twice.
        if (std::find(listed.begin(), listed.end(), older.id.value) != listed.end()) continue;
        listed.push_back(older.id.value);
        versions.push_back(std::move(older));
      }
    }
    level_start = level_end;
  }
  return versions;
}

Result<std::vector<SemanticNode>> Knowledge::filter(const std::optional<KnowledgeFilter>& filter) {
  const KnowledgeFilter criteria = filter.value_or(KnowledgeFilter{});
  // The limit applies to each type separately; without a node_type up to four times as many nodes
  // are fetched before the final trim.
  const uint32_t per_type = listing_limit(criteria.limit.value_or(kDefaultFilterLimit));

  std::vector<SemanticNode> nodes;
  if (criteria.node_type) {
    KOVRA_ASSIGN(nodes, find_by_type(conn_, *criteria.node_type, per_type, criteria.metadata));
  } else {
    for (SemanticType type : kAllTypes) {
      KOVRA_ASSIGN(auto listed, find_by_type(conn_, type, per_type, criteria.metadata));
      nodes.insert(nodes.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    }
  }

  if (criteria.min_confidence) {
    const float min = *criteria.min_confidence;
    // The negated test also drops nodes whose confidence is NaN.
    std::erase_if(nodes, [min](const SemanticNode& node) { return !(node.confidence >= min); });
  }
  if (criteria.category) {
    // Each remaining node costs one category lookup.
    std::erase_if(nodes, [&](const SemanticNode& node) { return !in_category(conn_, node.id, *criteria.category); });
  }
  // Most confident first; a NaN confidence sorts last.
  const auto key = [](float c) { return std::isnan(c) ? -std::numeric_limits<float>::infinity() : c; };
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](const SemanticNode& a, const SemanticNode& b) { return key(a.confidence) > key(b.confidence); });
  // Trimming happens only with an explicit limit: with limit 10 and no type, up to 40 are fetched,
  // sorted, and the top 10 kept. With no limit, up to four default-sized lists are returned
  // untrimmed.
  if (criteria.limit && nodes.size() > *criteria.limit) nodes.resize(*criteria.limit);
  return nodes;
}

Result<std::map<SemanticType, uint64_t>> Knowledge::breakdown() {
  KOVRA_ASSIGN(const auto counts, count_nodes_by_type(conn_));
  std::map<SemanticType, uint64_t> out;
  // Counts are cast to uint64_t as they come; only types that appear in the counts get an entry.
  for (const auto& [type, count] : counts) out[type] = static_cast<uint64_t>(count);
  return out;
}

}  // namespace kovra

// Answering a query: three candidate channels (full-text search over
// episodes, vector similarity over every stored embedding, spreading
// activation from the best hits of both), weighted rank fusion, loading,
// rerank by context and recency, then the side effects of being retrieved.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db.h"
#include "text.h"
#include "types.h"
#include "store/embedding_index.h"

namespace kovra {

// The answer to a validated query, best first, at most `max_results` long.
//
// Each channel is bounded by three times `max_results`. The context's time
// and session bounds hold in every channel before its list is cut: a bounded
// query answers with episodes within them only (knowledge and preferences
// belong to no session), the vector channel searching those episodes alone
// and the graph channel keeping those it reaches. The first three hits
// of the full-text and of the vector channel seed one pass of spreading
// activation (kGraphThreshold, kGraphDecay); the activated non-seed nodes form the
// graph channel. The lists are fused (kFusionK, weights from `fusion_weights`,
// 1.0 each by default; a query matching any word fuses by score instead, the
// sum of weight × the BM25 score as a share of the best match's, weight × the
// similarity (0 when negative) and weight × kNeighbourShare of the activation
// (capped at 1)) and up to three times `max_results` fused entries are
// loaded: episodes, semantic nodes with a confidence above 0, and preferences
// ("preference: {domain}: {text}"); whatever fails to load is left out, and so
// are categories. A metadata scope in the context keeps only the episodes
// whose metadata matches and the semantic nodes whose own scope matches
// (store/knowledge_scopes.h; preferences are left out); the full-text channel applies it in its
// search, the others when their entries are loaded. After the rerank (now = `context.current_time` or the
// clock) and the cut to `max_results`, results containing an exclude term
// (compared in Unicode lower case) are removed without refilling.
//
// What is true now ranks first: a candidate turn whose claims (facts,
// relationships) were superseded passes kStaleEvidenceFactor of its score to
// the current knowledge that replaced them, which joins the candidates if
// need be; stale memories (superseded knowledge returned with
// `include_superseded`, and turns all of whose claims were superseded) are
// marked so and keep kStaleEvidenceFactor of their score, before the rerank.
// Where nothing was superseded, no score changes. A query matching any word
// also scores the turns stored next to its first `max_results` word matches,
// in their sessions (kContextShare), with the graph channel.
//
// Being retrieved changes the memory: every result is strengthened, every
// ordered pair of results (earlier → later) gets or strengthens its
// co_retrieval link, and the other episodes of the returned episodes'
// sessions have their retrieval strength multiplied by kSuppressFactor. These writes are
// a few set-based statements (one for the strengths, two for the links, one
// per session) under one savepoint, and their failures are ignored; they
// never change the results. A failure of a channel ends the query before them.
//
// A channel whose fusion weight is 0 is not run and seeds nothing; a blank
// text (allowed with an embedding) leaves the full-text channel out. A query
// made with `reinforce` false makes none of the writes of being retrieved.
//
// `vectors`, when given, answers the vector channel (with the same hits);
// `vector_hits`, when given, is that channel's answer already found (by
// `search_vector_channel` or a search of many queries at once).
Result<std::vector<ScoredMemory>> execute_query(Connection& conn, const Query& query,
                                                EmbeddingIndex* vectors = nullptr,
                                                const std::vector<VectorHit>* vector_hits = nullptr);

// The answers of several validated queries, item i equal to
// execute_query(conn, queries[i], vectors) run in order (a query sees the
// writes of being retrieved of those before it). The vector channels that
// `vectors` answers are searched together first, as one matrix product. The
// writes of being retrieved go into one transaction (a savepoint inside a
// caller's), taken with the same short wait as one query's and skipped for
// every query when it cannot be had; a failing query rolls all of them
// back, and its error names the item ("queries[2]: ...").
Result<std::vector<std::vector<ScoredMemory>>> execute_queries(Connection& conn, std::span<const Query> queries,
                                                               EmbeddingIndex* vectors);

// The vector channel of a query that has an embedding: the `limit` nodes most
// similar to it, from `vectors` when given, except that a query wanting one
// kind of node scans that kind's rows of the table.
Result<std::vector<VectorHit>> search_vector_channel(Connection& conn, const Query& query, size_t limit,
                                                     EmbeddingIndex* vectors);

}  // namespace kovra

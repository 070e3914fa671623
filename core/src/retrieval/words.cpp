#include "retrieval/words.h"

#include <algorithm>
#include <cstdint>

#include "retrieval/bm25.h"
#include "store/word_index.h"
#include "tuning.h"

namespace kovra {

Result<std::vector<WordMatch>> search_any_words(Connection& conn, std::string_view text, size_t limit,
                                                const QueryContext& context,
                                                const std::optional<std::vector<NodeKind>>& kinds,
                                                bool include_superseded) {
  std::vector<WordMatch> matches;
  const std::string expression = any_word_expression(query_words(text));
  if (expression.empty()) return matches;
  const auto wanted = [&](NodeKind kind) {
    return !kinds || std::find(kinds->begin(), kinds->end(), kind) != kinds->end();
  };
  const size_t rows = limit > SIZE_MAX / kFullTextOversampling ? SIZE_MAX : limit * kFullTextOversampling;
  WordHits hits;
  const auto add = [&](WordHits found) { hits.insert(hits.end(), found.begin(), found.end()); };

  if (wanted(NodeKind::Episode)) {
    KOVRA_ASSIGN(WordHits episodes, search_episode_words(conn, expression, rows, context));
    add(std::move(episodes));
  }
  const bool bounded = context.since || context.until || context.session_id;
  if (!bounded && wanted(NodeKind::Semantic)) {
    KOVRA_ASSIGN(WordHits semantic, search_semantic_words(conn, expression, rows, include_superseded));
    add(std::move(semantic));
  }
  if (!bounded && wanted(NodeKind::Preference)) {
    KOVRA_ASSIGN(WordHits preferences, search_preference_words(conn, expression, rows));
    add(std::move(preferences));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (hits.size() > rows) hits.resize(rows);

  std::vector<double> ranks;
  ranks.reserve(hits.size());
  for (const auto& hit : hits) ranks.push_back(hit.second);
  const std::vector<double> scores = bm25_scores_from_ranks(ranks);
  // FTS5's ranks are BM25 scores negated, so the best is the most negative.
  // Without a usable one (none below 0), every match shares the best place.
  const double best = hits.empty() ? 0.0 : ranks.front();
  const bool usable = best < 0.0;
  const size_t keep = std::min(limit, hits.size());
  matches.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const double share = usable && ranks[i] <= 0.0 ? ranks[i] / best : (usable ? 0.0 : 1.0);
    matches.push_back(WordMatch{hits[i].first, scores[i], share});
  }
  return matches;
}

}  // namespace kovra

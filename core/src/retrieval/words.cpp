#include "retrieval/words.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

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

  const bool bounded = context.since || context.until || context.session_id;
  const bool episodes = wanted(NodeKind::Episode);
  const bool semantic = !bounded && wanted(NodeKind::Semantic);
  const bool preferences = !bounded && wanted(NodeKind::Preference);
  // The tables rank their rows by FTS5's bm25() when one at most holds a
  // match (its ranks are then the only ones); else by the statistics of every
  // table holding one, summed (store/shared_ranking.h). The small tables
  // (knowledge, preferences) are asked theirs first; the episodes' own are
  // measured by their search, as bm25() would, and read back after it.
  std::optional<WordStatistics> semantic_stats;
  std::optional<WordStatistics> preference_stats;
  if (semantic) {
    KOVRA_ASSIGN(semantic_stats, word_statistics(conn, WordTable::Semantic, expression));
  }
  if (preferences) {
    KOVRA_ASSIGN(preference_stats, word_statistics(conn, WordTable::Preferences, expression));
  }
  const bool small_match = semantic_stats || preference_stats;
  const auto others = [](std::initializer_list<const std::optional<WordStatistics>*> tables) {
    WordStatistics sum;
    for (const auto* table : tables) {
      if (*table) sum.add(**table);
    }
    return sum;
  };
  std::optional<WordStatistics> episode_stats;
  if (episodes) {
    const std::string rank =
        small_match ? shared_rank_expression(others({&semantic_stats, &preference_stats})) : std::string();
    KOVRA_ASSIGN(WordHits found, search_episode_words(conn, expression, rows, context, rank));
    if (small_match) {
      KOVRA_ASSIGN(episode_stats, ranked_statistics(conn));
    }
    add(std::move(found));
  }
  const bool shared = (episode_stats ? 1 : 0) + (semantic_stats ? 1 : 0) + (preference_stats ? 1 : 0) > 1;
  if (semantic_stats) {
    const std::string rank = shared ? shared_rank_expression(others({&episode_stats, &preference_stats})) : "";
    KOVRA_ASSIGN(WordHits found, search_semantic_words(conn, expression, rows, include_superseded, rank));
    add(std::move(found));
  }
  if (preference_stats) {
    const std::string rank = shared ? shared_rank_expression(others({&episode_stats, &semantic_stats})) : "";
    KOVRA_ASSIGN(WordHits found, search_preference_words(conn, expression, rows, rank));
    add(std::move(found));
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

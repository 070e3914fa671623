/*
 * Turns query text into its distinct content words and finds the nodes that contain any of them.
 * query_words lower-cases the match text, removes repeats and drops stop words, and
 * any_word_expression quotes the words and joins them with OR. search_any_words first reads word
 * statistics from the knowledge and preference tables, then searches episodes with a rank that
 * shares those statistics. It then searches each small table with the others' statistics added,
 * merges all hits by rank, and scores them on two scales.
 */
#include "retrieval/words.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "retrieval/bm25.h"
#include "retrieval/pipeline.h"
#include "store/word_index.h"

namespace kovra {

namespace {

// Function words of English questions and statements, with the pieces that
// contractions split into once the apostrophe is gone ("i'm" -> "i", "m").
// Sorted, for binary search.
constexpr std::string_view kStopWords[] = {
    "a",       "about",   "above",  "after",  "again",  "against", "all",     "am",     "an",     "and",
    "any",     "are",     "as",     "at",     "be",     "because", "been",    "before", "being",  "below",
    "between", "both",    "but",    "by",     "can",    "could",   "d",       "did",    "do",     "does",
    "doing",   "don",     "down",   "during", "each",   "few",     "for",     "from",   "further", "had",
    "has",     "have",    "having", "he",     "her",    "here",    "hers",    "herself", "him",   "himself",
    "his",     "how",     "i",      "if",     "in",     "into",    "is",      "it",     "its",    "itself",
    "just",    "ll",      "m",      "me",     "might",  "more",    "most",    "must",   "my",     "myself",
    "no",      "nor",     "not",    "now",    "of",     "off",     "on",      "once",   "only",   "or",
    "other",   "our",     "ours",   "ourselves", "out", "over",    "own",     "re",     "s",      "same",
    "shall",   "she",     "should", "so",     "some",   "such",    "t",       "than",   "that",   "the",
    "their",   "theirs",  "them",   "themselves", "then", "there", "these",   "they",   "this",   "those",
    "through", "to",      "too",    "under",  "until",  "up",      "us",      "ve",     "very",   "was",
    "we",      "were",    "what",   "when",   "where",  "which",   "while",   "who",    "whom",   "whose",
    "why",     "will",    "with",   "would",  "you",    "your",    "yours",   "yourself", "yourselves", "ain",
    "aren",    "couldn",  "didn",   "doesn",  "hadn",   "hasn",    "haven",   "isn",    "let",    "o",
    "shan",    "shouldn", "wasn",   "weren",  "won",    "wouldn",  "y",
};

}  // namespace

bool is_stop_word(std::string_view word) {
  // Sorting a copy once, on the first call, gives binary_search an ordered range whatever the
  // array's order.
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> words(std::begin(kStopWords), std::end(kStopWords));
    std::sort(words.begin(), words.end());
    return words;
  }();
  // The match is exact, byte for byte, so callers pass words already lower-cased.
  return std::binary_search(sorted.begin(), sorted.end(), word);
}

std::vector<std::string> query_words(std::string_view query) {
  // The stream splits on whitespace, so words are whatever fts_match_text leaves between spaces.
  std::istringstream stream(to_lower_unicode(fts_match_text(query)));
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;  // a search of `all` per word would be quadratic in a long text
  for (std::string word; stream >> word;) {
    // insert reports true only for a word's first occurrence, which keeps first-appearance order.
    if (seen.insert(word).second) all.push_back(word);
  }
  std::vector<std::string> content;
  std::copy_if(all.begin(), all.end(), std::back_inserter(content),
               [](const std::string& word) { return !is_stop_word(word); });
  // A query made only of stop words, such as "what is it", keeps all its words rather than none.
  return content.empty() ? all : content;
}

std::string any_word_expression(const std::vector<std::string>& words) {
  std::string expression;
  for (const std::string& word : words) {
    if (!expression.empty()) expression += " OR ";
    expression += '"' + word + '"';
  }
  return expression;
}

Result<std::vector<WordMatch>> search_any_words(Connection& conn, std::string_view text, size_t limit,
                                                const QueryContext& context,
                                                const std::optional<std::vector<NodeKind>>& kinds,
                                                bool include_superseded) {
  std::vector<WordMatch> matches;
  const std::string expression = any_word_expression(query_words(text));
  // Empty or all-punctuation text yields no words, and then no table is read.
  if (expression.empty()) return matches;
  // Without a kinds list, every kind is wanted.
  const auto wanted = [&](NodeKind kind) {
    return !kinds || std::find(kinds->begin(), kinds->end(), kind) != kinds->end();
  };
  // Three times the limit, saturating instead of wrapping; for example, limit 10 reads 30 rows.
  const size_t rows = limit > SIZE_MAX / 3 ? SIZE_MAX : limit * 3;
  WordHits hits;
  const auto add = [&](WordHits found) { hits.insert(hits.end(), found.begin(), found.end()); };

  // Any time or session bound narrows the search to episodes.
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
    // A table is searched later only when its statistics came back, so an absent result skips it.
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
    // With no small-table match, the empty rank string leaves episodes to FTS5's own bm25().
    const std::string rank =
        small_match ? shared_rank_expression(others({&semantic_stats, &preference_stats})) : std::string();
    KOVRA_ASSIGN(WordHits found, search_episode_words(conn, expression, rows, context, rank));
    if (small_match) {
      // Episode statistics are read only when they will be shared with a small table.
      KOVRA_ASSIGN(episode_stats, ranked_statistics(conn));
    }
    add(std::move(found));
  }
  // For example, episodes and knowledge matching gives two sets and a shared scale, while
  // knowledge alone with episodes not wanted keeps plain bm25().
  const bool shared = (episode_stats ? 1 : 0) + (semantic_stats ? 1 : 0) + (preference_stats ? 1 : 0) > 1;
  if (semantic_stats) {
    // Each small table's rank adds the statistics of the other two tables.
    const std::string rank = shared ? shared_rank_expression(others({&episode_stats, &preference_stats})) : "";
    KOVRA_ASSIGN(WordHits found, search_semantic_words(conn, expression, rows, include_superseded, rank));
    add(std::move(found));
  }
  if (preference_stats) {
    const std::string rank = shared ? shared_rank_expression(others({&episode_stats, &semantic_stats})) : "";
    KOVRA_ASSIGN(WordHits found, search_preference_words(conn, expression, rows, rank));
    add(std::move(found));
  }
  // Ascending order puts the most negative, best rank first; the stable sort keeps the per-table
  // order on ties, with episodes before knowledge and preferences.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (hits.size() > rows) hits.resize(rows);

  std::vector<double> ranks;
  ranks.reserve(hits.size());
  for (const auto& hit : hits) ranks.push_back(hit.second);
  // Normalisation runs over all rows kept, up to three times the limit, so the best row reads 1.0
  // and the worst 0.0 among them.
  const std::vector<double> scores = bm25_scores_from_ranks(ranks);
  // FTS5's ranks are BM25 scores negated, so the best is the most negative.
  // Without a usable one (none below 0), every match shares the best place.
  const double best = hits.empty() ? 0.0 : ranks.front();
  const bool usable = best < 0.0;
  // Only the first `limit` matches are returned, though scores were measured over more.
  const size_t keep = std::min(limit, hits.size());
  matches.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    // With a best rank of −4, a rank of −2 gives 0.5; a positive rank gives 0 when a usable best
    // exists, and every match gets 1.0 when none does.
    const double share = usable && ranks[i] <= 0.0 ? ranks[i] / best : (usable ? 0.0 : 1.0);
    matches.push_back(WordMatch{hits[i].first, scores[i], share});
  }
  return matches;
}

}  // namespace kovra

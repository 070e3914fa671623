#include "retrieval/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "store/episodic.h"
#include "store/repeated_words.h"
#include "tuning.h"

namespace kovra {

std::vector<double> bm25_scores_from_ranks(const std::vector<double>& ranks) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (double r : ranks) {
    if (std::isnan(r)) continue;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  const double range = hi - lo;
  std::vector<double> scores;
  scores.reserve(ranks.size());
  // With no usable rank at all, lo > hi: treat it as a zero spread.
  const bool flat = !(lo <= hi) || std::fabs(range) < 1e-10;
  for (double r : ranks) scores.push_back(flat ? 1.0 : 1.0 - (r - lo) / range);
  return scores;
}

Result<std::vector<std::pair<EpisodeId, double>>> search_bm25(Connection& conn, std::string_view query,
                                                               size_t limit, const QueryContext& context) {
  std::vector<std::pair<EpisodeId, double>> hits;
  if (is_blank(query)) return hits;
  std::string match = fts_match_text(query);
  if (match.empty()) return hits;
  // A word repeated n times would cost n squared in FTS5's ranking: ask each
  // phrase once and weigh it by its repeats, with the same ranks as a result.
  KOVRA_ASSIGN(std::optional<MergedMatch> merged, merge_repeated_words(conn, match));
  if (merged) match = std::move(merged->match);

  // Three times the limit, saturating rather than wrapping for huge limits.
  constexpr uint64_t kMaxRows = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t wanted = static_cast<uint64_t>(limit);
  const int64_t row_limit = static_cast<int64_t>(
      wanted > kMaxRows / kFullTextOversampling ? kMaxRows : wanted * kFullTextOversampling);

  KOVRA_ASSIGN(const std::vector<EpisodeMatch> matches, match_episode_text(conn, match, row_limit, context,
                                                                          merged ? merged->rank : std::string_view()));
  std::vector<EpisodeId> ids;
  std::vector<double> ranks;
  for (const EpisodeMatch& m : matches) {
    ids.push_back(m.id);
    ranks.push_back(m.rank);
  }
  if (ids.empty()) return hits;

  const std::vector<double> scores = bm25_scores_from_ranks(ranks);
  const size_t keep = std::min(limit, ids.size());
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) hits.emplace_back(ids[i], scores[i]);
  return hits;
}

}  // namespace kovra

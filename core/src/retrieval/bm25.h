// The lexical channel of retrieval: full-text search over episode content
// through the FTS5 index `episodes_fts`, ranked by BM25.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.h"
#include "query_text.h"  // fts_match_text, the words of a query
#include "text.h"  // is_blank, used by the query checks
#include "types.h"

namespace kovra {

// Scores for BM25 ranks (lower is better): the best rank scores 1.0, the
// worst 0.0, the others linearly between; every score is 1.0 when the ranks
// (NaN ones ignored) span less than 1e-10.
std::vector<double> bm25_scores_from_ranks(const std::vector<double>& ranks);

// Episodes whose content matches `query`, best first, at most `limit`, each
// with a score in [0, 1]. `context.since`/`until` bound `episodes.timestamp`
// (inclusive), `context.session_id` restricts to one session and
// `context.metadata` to the episodes whose metadata matches; the other
// members are not used. The database is asked for three times `limit` rows,
// all of which take part in the score normalisation.
//
// A query with nothing searchable gives an empty list without touching the
// database; a query FTS5 rejects (for instance one starting with "NOT") gives
// an empty list too. Any other database failure, a failing step included, is
// a Database error.
Result<std::vector<std::pair<EpisodeId, double>>> search_bm25(Connection& conn, std::string_view query,
                                                               size_t limit, const QueryContext& context);

}  // namespace kovra

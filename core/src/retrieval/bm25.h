// The lexical channel of retrieval: full-text search over episode content
// through the FTS5 index `episodes_fts`, ranked by BM25.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.h"
#include "text.h"  // is_blank, used by the query checks
#include "types.h"

namespace kovra {

// The text handed to FTS5 for a user's query: every character that is not
// Unicode Alphabetic, numeric (general category Nd, Nl or No) or White_Space
// becomes a space, so quotes, asterisks, parentheses, colons, hyphens and the
// like never reach the query parser; every remaining whitespace character is
// written as an ASCII space (FTS5 separates words only at ASCII spaces, tabs
// and line ends); bytes that are not valid UTF-8 count as "other". The result
// is trimmed at both ends. Words pass unchanged, so FTS5 requires all of them,
// and a bare upper-case AND, OR or NOT is read as an operator.
std::string fts_match_text(std::string_view query);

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

// The word indexes: FTS5 tables over the words of episodes, semantic nodes
// and preferences, stemmed (Porter) and folded (case, diacritics), that the
// "any word" matching of a query searches. Triggers in the file keep them in
// step with their tables, so a program that knows nothing of them (an older
// build writing the same file) keeps them right as well.
//
// They are additions to the schema: a file without them gets them, filled
// from its rows, when it is opened; the schema version is left as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "error.h"
#include "store/shared_ranking.h"
#include "types.h"

namespace kovra {

// Creates the word indexes and their triggers where missing (each only when
// the table it indexes exists), and fills every index it created from the
// rows already stored, in one transaction (a savepoint inside a caller's).
Status ensure_word_indexes(Connection& conn);

// One table's matches for an FTS5 expression, best first: the node and its
// BM25 rank (lower is better; ranks of different tables are comparable when
// ranked with shared statistics, see store/shared_ranking.h).
using WordHits = std::vector<std::pair<NodeRef, double>>;

// The three word indexes, for asking one of them its statistics.
enum class WordTable { Episodes, Semantic, Preferences };

// The table's statistics (rows, tokens, rows per phrase) for `expression`,
// or nothing when no row matches it or the index is missing.
Result<std::optional<WordStatistics>> word_statistics(Connection& conn, WordTable table,
                                                      const std::string& expression);

// Each search below ranks by FTS5's bm25() unless given `rank`, a `rank
// MATCH` text (shared_rank_expression) ranking by statistics shared with the
// other tables searched.
//
// A store opened for reading only on a file from before the word indexes
// cannot add them; its searches then fall back as said below.
//
// Episodes matching `expression`, at most `limit`, within the context's
// `since`/`until` (timestamp, inclusive) and `session_id` when given. A
// failing step ends the list without an error. Without the word index, the
// episodes' own full-text index is searched (words unstemmed).
Result<WordHits> search_episode_words(Connection& conn, const std::string& expression, size_t limit,
                                      const QueryContext& context, std::string_view rank = {});
// Current semantic nodes (not superseded, unless `include_superseded`)
// matching `expression`, at most `limit`; none without the word index.
Result<WordHits> search_semantic_words(Connection& conn, const std::string& expression, size_t limit,
                                       bool include_superseded = false, std::string_view rank = {});
// Preferences whose domain or text matches `expression`, at most `limit`;
// none without the word index.
Result<WordHits> search_preference_words(Connection& conn, const std::string& expression, size_t limit,
                                         std::string_view rank = {});

}  // namespace kovra

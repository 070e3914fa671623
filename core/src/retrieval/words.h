// The words of a natural-language query, for matching any of them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.h"
#include "types.h"

namespace kovra {

// The distinct words of `query` in Unicode lower case, in order of first
// appearance. Punctuation separates words as in the "all words" match text
// (fts_match_text); English stop words ("what", "does", "the", "my", ...)
// are dropped unless nothing else is left.
std::vector<std::string> query_words(std::string_view query);

// An FTS5 expression matching any of `words`: each quoted, joined by OR
// ("\"dog\" OR \"name\""); empty for no words. Quoting keeps a word such as
// "not" or "and" from being read as an operator.
std::string any_word_expression(const std::vector<std::string>& words);

// True for an English stop word (lower case).
bool is_stop_word(std::string_view word);

// A node found by its words, with two scales of its BM25 rank: `score`,
// normalised as for the "all words" search (the best of the rows read 1.0,
// the worst 0.0), and `share_of_best`, its BM25 score as a share of the best
// one's (1.0 for the best, above 0 for every match), which keeps the gaps
// between matches as BM25 sees them, for fusing with other channels' scores.
struct WordMatch {
  NodeRef node;
  double score = 0.0;
  double share_of_best = 0.0;
};

// The full-text channel of a query that matches any word: episodes, current
// semantic nodes and preferences (each of `kinds` when given) containing any
// of the query's words (stemmed, case and diacritics folded), ranked together
// by BM25 on one scale (the statistics of every table that matches, summed;
// FTS5's bm25() where one alone does), best first, at most `limit`, scored over the three times `limit`
// rows read. The context's session and time bounds restrict episodes; with
// any of them set, knowledge and preferences (which belong to no session)
// are not searched. Nothing searchable gives an empty list. Superseded
// knowledge is searched only with `include_superseded`.
Result<std::vector<WordMatch>> search_any_words(Connection& conn, std::string_view text, size_t limit,
                                                const QueryContext& context,
                                                const std::optional<std::vector<NodeKind>>& kinds,
                                                bool include_superseded = false);

}  // namespace kovra

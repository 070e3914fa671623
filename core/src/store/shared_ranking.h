// BM25 over several word indexes at once, on one scale.
//
// FTS5's bm25() weighs a word by its inverse document frequency and a row's
// length by the average length, both taken from the row's own table. Rows of
// two tables ranked that way are not comparable: a word common among a few
// knowledge lines weighs nearly nothing there, while it is rare among
// thousands of turns, so a line matching every word of a question may score
// below a turn matching one. Ranked here with the statistics of the tables
// searched together (their rows, tokens and the rows holding each phrase
// summed), the formula stays bm25()'s, term for term, and one table alone
// gets bm25()'s own figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"

namespace kovra {

// A table's statistics for one match expression: its rows and tokens, and
// for each phrase of the expression the rows that hold it.
struct WordStatistics {
  int64_t rows = 0;
  int64_t tokens = 0;
  std::vector<int64_t> documents;  // per phrase, in the expression's order

  // Adds another table's statistics for the same expression.
  void add(const WordStatistics& other);
  // "rows tokens n0 n1 ...", the form the two functions below exchange.
  std::string text() const;
  static std::optional<WordStatistics> parse(std::string_view text);
};

// Makes these functions known on this connection (called once for each
// connection opened):
//   kovra_word_statistics(t): the table's WordStatistics for the current
//     match expression, as text (ask it for one row);
//   kovra_shared_bm25('stats'): bm25() with default weights, its document
//     frequencies, row count and average length those of the table (as
//     bm25() measures them, at the first row) plus the given statistics of
//     the other tables, for `rank MATCH`; what it measured of its own table
//     is kept for ranked_statistics.
Status register_shared_ranking(Connection& conn);

// What the last ranking by kovra_shared_bm25 on this connection measured of
// its own table, once (nothing when none ranked a row since): so that a large
// table's statistics are counted once, by its own search.
Result<std::optional<WordStatistics>> ranked_statistics(Connection& conn);

// The `rank MATCH` text ranking a table by its statistics and `others`.
std::string shared_rank_expression(const WordStatistics& others);

}  // namespace kovra

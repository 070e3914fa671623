// What the store's own FTS5 ranking functions share: the connection's FTS5
// interface, and a row's phrase counts and length read as FTS5's bm25() reads
// them, so that every ranking of ours sums the same terms in the same way.
#ifndef KOVRA_STORE_FTS5_RANKING_H_
#define KOVRA_STORE_FTS5_RANKING_H_

#include <sqlite3.h>

#include <vector>

#include "db.h"

namespace kovra {

// The FTS5 interface of this connection (for registering an auxiliary
// function). Database error when the library has no FTS5.
Result<fts5_api*> fts5_of(Connection& conn);

// Inside an auxiliary function: sets freq[p] to how often phrase p occurs in
// the current row (freq keeps its size, one slot per phrase of the query) and
// length to the row's tokens in all columns. Returns an SQLite result code.
int read_row_counts(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<double>& freq, double& length);

// One phrase's term of BM25 (k1 = 1.2, b = 0.75, as FTS5's bm25()).
inline double bm25_term(double idf, double freq, double length, double average_length) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  return idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * length / average_length)));
}

}  // namespace kovra

#endif  // KOVRA_STORE_FTS5_RANKING_H_

/*
 * Ranks FTS5 rows with BM25 using row, token and per-phrase document counts summed over this table
 * and statistics passed in as text, so that scores of several tables share one scale.
 * kovra_word_statistics reports a table's own counts as "rows tokens n0 n1 ...", and
 * shared_rank_expression wraps other tables' text into a kovra_shared_bm25 call. At the first
 * ranked row, shared_data measures the table, stores those figures in the connection's
 * RankedStatistics, adds the other tables' counts, and caches idf and avgdl as query auxdata that
 * later rows reuse. The scalar kovra_ranked_statistics, read through ranked_statistics, returns
 * those stored figures once and then clears them.
 */
#include "store/shared_ranking.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <new>

#include "store/fts5_ranking.h"

namespace kovra {

void WordStatistics::add(const WordStatistics& other) {
  rows += other.rows;
  tokens += other.tokens;
  // A side with fewer phrase counts is padded with zeros first: own {4, 1} plus other {} stays {4,
  // 1}, and other {2, 0} gives {6, 1}.
  if (documents.size() < other.documents.size()) documents.resize(other.documents.size(), 0);
  for (size_t i = 0; i < other.documents.size(); ++i) documents[i] += other.documents[i];
}

std::string WordStatistics::text() const {
  std::string out = std::to_string(rows) + ' ' + std::to_string(tokens);
  for (const int64_t n : documents) out += ' ' + std::to_string(n);
  return out;
}

// Spaces are skipped, and any other non-digit makes from_chars fail, so the whole text is refused.
// For example, "10 200 3 0" gives rows 10, tokens 200 and documents {3, 0}, while "10" alone or
// "10 -2" is refused.
std::optional<WordStatistics> WordStatistics::parse(std::string_view text) {
  std::vector<int64_t> numbers;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    int64_t value = 0;
    const auto [next, error] = std::from_chars(p, end, value);
    if (error != std::errc() || value < 0) return std::nullopt;
    numbers.push_back(value);
    p = next;
  }
  if (numbers.size() < 2) return std::nullopt;
  WordStatistics stats;
  stats.rows = numbers[0];
  stats.tokens = numbers[1];
  stats.documents.assign(numbers.begin() + 2, numbers.end());
  return stats;
}

std::string shared_rank_expression(const WordStatistics& shared) {
  // The text holds only digits and spaces, so it can sit inside the single-quoted SQL literal
  // without escaping.
  return "kovra_shared_bm25('" + shared.text() + "')";
}

namespace {

constexpr const char* kStatisticsFunction = "kovra_word_statistics";
constexpr const char* kSharedFunction = "kovra_shared_bm25";
constexpr const char* kRankedStatisticsFunction = "kovra_ranked_statistics";

// Callback for xQueryPhrase, which calls it once for each row holding the phrase, so the counter
// ends at that phrase's document count.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// The table's own statistics for the current expression (as bm25() reads them).
int own_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, WordStatistics& out) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  // Column -1 asks for the token total of all columns together, which is the length bm25()
  // averages.
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  const int phrases = api->xPhraseCount(fts);
  out.rows = rows;
  out.tokens = tokens;
  // The counts are sized to the phrase count before the loop, so the order matches xQueryPhrase's
  // phrase indexes.
  out.documents.assign(static_cast<size_t>(phrases), 0);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    out.documents[static_cast<size_t>(i)] = hits;
  }
  return rc;
}

void word_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int count,
                     sqlite3_value**) {
  if (count != 0) {
    sqlite3_result_error(result, "kovra_word_statistics takes no argument", -1);
    return;
  }
  try {
    WordStatistics stats;
    if (const int rc = own_statistics(api, fts, stats); rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    const std::string text = stats.text();
    // SQLITE_TRANSIENT makes SQLite take its own copy, because `text` is destroyed when this block
    // ends.
    sqlite3_result_text(result, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(result);
  }
}

// The query's weights from the shared statistics, computed at its first row.
struct SharedData {
  std::vector<double> idf;   // per phrase
  std::vector<double> freq;  // per phrase, in the current row
  double avgdl = 0.0;
};

// What the ranking of one connection last measured of its own table, for
// the caller to read back (kovra_ranked_statistics).
struct RankedStatistics {
  std::optional<WordStatistics> own;
};

int shared_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value* text, SharedData** out) {
  *out = static_cast<SharedData*>(api->xGetAuxdata(fts, 0));
  if (*out != nullptr) return SQLITE_OK;
  const char* chars = reinterpret_cast<const char*>(sqlite3_value_text(text));
  if (chars == nullptr) return SQLITE_ERROR;
  std::optional<WordStatistics> others =
      WordStatistics::parse(std::string_view(chars, static_cast<size_t>(sqlite3_value_bytes(text))));
  const int phrases = api->xPhraseCount(fts);
  // The other tables' text must carry either no phrase counts or exactly one per phrase of this
  // expression; anything else is an error and not a silent misalignment.
  if (!others || (!others->documents.empty() && others->documents.size() != static_cast<size_t>(phrases))) {
    return SQLITE_ERROR;
  }
  WordStatistics own;
  if (const int rc = own_statistics(api, fts, own); rc != SQLITE_OK) return rc;
  // Only this table's own figures are stored, before the sum, replacing whatever an earlier
  // ranking left there.
  static_cast<RankedStatistics*>(api->xUserData(fts))->own = own;
  WordStatistics stats = std::move(own);
  stats.add(*others);
  // With no rows, avgdl would divide by zero and idf would have no meaning.
  if (stats.rows <= 0) return SQLITE_ERROR;
  auto data = std::make_unique<SharedData>();
  const auto rows = static_cast<double>(stats.rows);
  data->avgdl = static_cast<double>(stats.tokens) / rows;
  data->idf.resize(static_cast<size_t>(phrases));
  data->freq.resize(static_cast<size_t>(phrases));
  for (size_t i = 0; i < data->idf.size(); ++i) {
    const auto hits = static_cast<double>(stats.documents[i]);
    // As bm25(): log((N - n + 0.5) / (n + 0.5)), at least 1e-6.
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    // A word in most rows would weigh zero or less. With rows 10 and hits 8, log(2.5 / 8.5) is
    // negative and becomes 1e-6. With rows 100 and hits 1, the weight is log(99.5 / 1.5), about
    // 4.19.
    if (idf <= 0.0) idf = 1e-6;
    data->idf[i] = idf;
  }
  const int rc = api->xSetAuxdata(fts, data.get(), [](void* p) { delete static_cast<SharedData*>(p); });
  if (rc != SQLITE_OK) return rc;  // FTS5 has already called the destructor
  *out = data.release();
  return SQLITE_OK;
}

// kovra_ranked_statistics(): the statistics the last ranking by
// kovra_shared_bm25 measured of its own table, as text, and forgets them;
// NULL when none ranked a row since.
void ranked_statistics(sqlite3_context* context, int, sqlite3_value**) {
  // This is the same RankedStatistics object that the ranking function receives as its user data.
  auto* state = static_cast<RankedStatistics*>(sqlite3_user_data(context));
  if (!state->own) {
    sqlite3_result_null(context);
    return;
  }
  try {
    const std::string text = state->own->text();
    // The figures are cleared once read, so a second call returns NULL until another ranking
    // measures again.
    state->own.reset();
    sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void shared_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int count,
                 sqlite3_value** values) {
  if (count != 1) {
    sqlite3_result_error(result, "kovra_shared_bm25 takes the shared statistics", -1);
    return;
  }
  try {
    SharedData* data = nullptr;
    int rc = shared_data(api, fts, values[0], &data);
    double length = 0.0;
    // data->freq, sized to the phrase count in shared_data, is handed over for this row's figures
    // and reused across rows.
    if (rc == SQLITE_OK) rc = read_row_counts(api, fts, data->freq, length);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    double score = 0.0;
    for (size_t i = 0; i < data->idf.size(); ++i) {
      const double f = data->freq[i];
      score += bm25_term(data->idf[i], f, length, data->avgdl);
    }
    // The score is negated, as bm25() does, so that ascending order of rank puts the best match
    // first.
    sqlite3_result_double(result, -1.0 * score);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(result);
  }
}

}  // namespace

Status register_shared_ranking(Connection& conn) {
  KOVRA_ASSIGN(fts5_api* api, fts5_of(conn));
  // The state is held by unique_ptr only until the scalar function's registration takes it over.
  auto state = std::make_unique<RankedStatistics>();
  // The scalar function owns the state (freed with the connection); the
  // ranking function shares it.
  if (sqlite3_create_function_v2(conn.raw(), kRankedStatisticsFunction, 0, SQLITE_UTF8, state.get(),
                                 ranked_statistics, nullptr, nullptr,
                                 [](void* p) { delete static_cast<RankedStatistics*>(p); }) != SQLITE_OK) {
    return KovraError::database("cannot register the shared full-text ranking");
  }
  // The ranking function gets the same pointer without a destructor, so only the scalar function's
  // destructor frees it, when the connection closes.
  RankedStatistics* shared = state.release();
  if (api->xCreateFunction(api, kStatisticsFunction, nullptr, word_statistics, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kSharedFunction, shared, shared_bm25, nullptr) != SQLITE_OK) {
    return KovraError::database("cannot register the shared full-text ranking");
  }
  return {};
}

Result<std::optional<WordStatistics>> ranked_statistics(Connection& conn) {
  // The figures are read through SQL because they live in the connection's function user data.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string("SELECT ") + kRankedStatisticsFunction + "()"));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<WordStatistics>();
  const std::optional<std::string> text = stmt.read_text(0);
  if (!text) return std::optional<WordStatistics>();
  // A NULL result, or text that does not parse, yields an empty optional and not an error.
  return WordStatistics::parse(*text);
}

}  // namespace kovra

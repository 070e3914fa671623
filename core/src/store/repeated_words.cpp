#include "store/repeated_words.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "store/fts5_ranking.h"

namespace kovra {

namespace {

constexpr const char* kRankFunction = "kovra_repeat_bm25";

// -------------------------------------------------------------- the ranking

// What the ranking keeps for one query: computed at its first row.
struct RankData {
  std::vector<int> sequence;  // for each phrase of the original text, its distinct phrase
  std::vector<double> idf;    // per distinct phrase
  std::vector<double> freq;   // per distinct phrase, in the current row
  double avgdl = 0.0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// "0,1,0,2" into indices below `phrases`; false on anything else.
bool parse_sequence(std::string_view text, int phrases, std::vector<int>& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    int index = -1;
    const auto [next, error] = std::from_chars(p, end, index);
    if (error != std::errc() || index < 0 || index >= phrases) return false;
    out.push_back(index);
    p = next;
    if (p < end && *p++ != ',') return false;
  }
  return !out.empty();
}

// The query's data, computed once: the same average length and inverse
// document frequencies as FTS5's bm25(), per distinct phrase.
int rank_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value* sequence, RankData** out) {
  *out = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
  if (*out != nullptr) return SQLITE_OK;
  auto data = std::make_unique<RankData>();
  const int phrases = api->xPhraseCount(fts);
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(sequence));
  if (text == nullptr ||
      !parse_sequence(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(sequence))), phrases,
                      data->sequence)) {
    return SQLITE_ERROR;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  data->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  data->idf.resize(static_cast<size_t>(phrases));
  data->freq.resize(static_cast<size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    // As bm25(): log((N - n + 0.5) / (n + 0.5)), at least 1e-6.
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    data->idf[static_cast<size_t>(i)] = idf;
  }
  rc = api->xSetAuxdata(fts, data.get(), [](void* p) { delete static_cast<RankData*>(p); });
  if (rc != SQLITE_OK) return rc;  // FTS5 has already called the destructor
  *out = data.release();
  return SQLITE_OK;
}

// kovra_repeat_bm25('i,j,...'): FTS5's bm25() of the text whose phrases were
// the distinct phrases of this query at the listed indices. The terms are
// added in that order, as bm25() adds them, so the sum is the same double.
void repeat_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int count,
                 sqlite3_value** values) {
  if (count != 1) {
    sqlite3_result_error(result, "kovra_repeat_bm25 takes the phrase sequence", -1);
    return;
  }
  try {
    RankData* data = nullptr;
    int rc = rank_data(api, fts, values[0], &data);
    double length = 0.0;
    if (rc == SQLITE_OK) rc = read_row_counts(api, fts, data->freq, length);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    double score = 0.0;
    for (const int i : data->sequence) {
      const double f = data->freq[static_cast<size_t>(i)];
      score += bm25_term(data->idf[static_cast<size_t>(i)], f, length, data->avgdl);
    }
    sqlite3_result_double(result, -1.0 * score);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(result);
  }
}

// ------------------------------------------------------------ the tokenizer

// The tokens of one word, as one key: each token with its length before it.
struct WordTokens {
  std::string key;
  int count = 0;
  bool colocated = false;
};

int on_token(void* context, int flags, const char* token, int size, int, int) {
  auto* tokens = static_cast<WordTokens*>(context);
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) tokens->colocated = true;
  tokens->key += std::to_string(size);
  tokens->key += ':';
  tokens->key.append(token, static_cast<size_t>(size));
  ++tokens->count;
  return SQLITE_OK;
}

// The table's tokenizer (the default one: the store's tables name none).
class Tokenizer {
 public:
  static Result<Tokenizer> open(fts5_api* api) {
    Tokenizer t;
    void* user = nullptr;
    if (api->xFindTokenizer(api, nullptr, &user, &t.methods_) != SQLITE_OK ||
        t.methods_.xCreate(user, nullptr, 0, &t.instance_) != SQLITE_OK) {
      return KovraError::database("cannot open the full-text tokenizer");
    }
    return t;
  }
  Tokenizer(Tokenizer&& other) noexcept : methods_(other.methods_), instance_(other.instance_) {
    other.instance_ = nullptr;
  }
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  Tokenizer& operator=(Tokenizer&&) = delete;
  ~Tokenizer() {
    if (instance_ != nullptr) methods_.xDelete(instance_);
  }

  Status tokens(std::string_view word, WordTokens& out) {
    if (methods_.xTokenize(instance_, &out, FTS5_TOKENIZE_QUERY, word.data(), static_cast<int>(word.size()),
                           on_token) != SQLITE_OK) {
      return KovraError::database("the full-text tokenizer failed");
    }
    return {};
  }

 private:
  Tokenizer() = default;
  fts5_tokenizer methods_{};
  Fts5Tokenizer* instance_ = nullptr;
};

}  // namespace

Status register_repeat_ranking(Connection& conn) {
  KOVRA_ASSIGN(fts5_api* api, fts5_of(conn));
  if (api->xCreateFunction(api, kRankFunction, nullptr, repeat_bm25, nullptr) != SQLITE_OK) {
    return KovraError::database("cannot register the full-text ranking");
  }
  return {};
}

Result<std::optional<MergedMatch>> merge_repeated_words(Connection& conn, std::string_view match) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start < match.size();) {
    const size_t end = std::min(match.find(' ', start), match.size());
    if (end > start) words.push_back(match.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() < 2) return std::optional<MergedMatch>();
  for (std::string_view word : words) {
    if (word == "AND" || word == "OR" || word == "NOT") return std::optional<MergedMatch>();
  }

  KOVRA_ASSIGN(fts5_api* api, fts5_of(conn));
  KOVRA_ASSIGN(Tokenizer tokenizer, Tokenizer::open(api));
  // A word without tokens is no phrase: FTS5 drops it from the text's
  // phrases, and so does the merged text.
  std::unordered_map<std::string, int> index_of;
  std::vector<std::string_view> distinct;
  std::string sequence;
  size_t phrases = 0;
  for (std::string_view word : words) {
    WordTokens tokens;
    KOVRA_TRY(tokenizer.tokens(word, tokens));
    if (tokens.colocated) return std::optional<MergedMatch>();
    if (tokens.count == 0) continue;
    const auto [at, added] = index_of.emplace(std::move(tokens.key), static_cast<int>(distinct.size()));
    if (added) distinct.push_back(word);
    if (phrases++ > 0) sequence += ',';
    sequence += std::to_string(at->second);
  }
  if (distinct.size() == phrases) return std::optional<MergedMatch>();

  MergedMatch merged;
  for (std::string_view word : distinct) {
    if (!merged.match.empty()) merged.match += ' ';
    merged.match += word;
  }
  merged.rank = std::string(kRankFunction) + "('" + sequence + "')";
  return std::optional<MergedMatch>(std::move(merged));
}

}  // namespace kovra

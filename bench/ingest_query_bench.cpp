// Ingestion rate and query latency of a file store, each beside the bare
// SQLite work it cannot avoid, at each store size given:
//   - ingestion: `Episodes::store` against the same INSERTs (episode row,
//     starting strengths, and through the schema's triggers both full-text
//     indexes) on prepared statements, one transaction each, the
//     two sides alternating episode by episode;
//   - query, in both matching modes: `Knowledge::query` (max_results 10,
//     text only) against the FTS5 MATCH statement alone on the same database
//     with the same text: for every word (`match` "all"), the words as the
//     query's own match text over `episodes_fts`; for any word ("any"), the OR
//     of the query's words over `episodes_words_fts`. The floor reads the 90
//     rows the query's full-text channel reads and nothing else: no writes,
//     no loading of the results. More lines place the full-text channel
//     alone, the whole query wrapped by the bench in one transaction, the
//     query on a read-only store of the same file (no writes of being
//     retrieved), and a second floor on the bare database: the MATCH
//     followed by the writes of being retrieved for the same results, as the
//     bare statements the design names, row by row in one transaction;
//     and the queries in groups of 16 in one transaction, whose writes of
//     being retrieved commit once per group (deferred writes);
//   - the store's file size per episode (after a checkpoint), beside the
//     bare database's.
// The bare database has the store's schema (tables, indexes, the triggers
// that keep both full-text indexes) and pragmas; only the rows an episode
// needs are written to it, with statements prepared once.
// Text is generated: sessions of 50 turns of about 20 words drawn from a
// Zipf-distributed vocabulary; queries are one to three of its rarer words.
//
// Usage: kovra_bench [directory] [queries per size] [timed episodes per size]
// [sizes...] (defaults /tmp, 200, 5000, 10000 100000). Each store is filled in
// bulk, one transaction, up to the timed episodes short of each size; those
// are then stored one by one.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kovra.h"
#include "retrieval/bm25.h"
#include "retrieval/words.h"
#include "schema.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTurnsPerSession = 50;
constexpr int64_t kStartTime = 1'700'000'000;
constexpr size_t kMaxResults = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T expect(kovra::Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  return std::move(result).value();
}

// Bare SQLite calls for the floors; any failure ends the program.
void exec_or_die(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}
sqlite3_stmt* prepare_or_die(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  return stmt;
}
void step_done_or_die(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_reset(stmt);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Common words first, then made-up rarer ones, drawn by Zipf rank.
class TextGenerator {
 public:
  explicit TextGenerator(uint64_t seed) : rng_(seed) {
    static const char* kCommon[] = {
        "the", "to", "and", "a", "of", "i", "you", "is", "that", "it", "in", "for", "we", "this", "on", "with",
        "can", "be", "my", "have", "do", "what", "so", "are", "if", "not", "just", "but", "your", "about", "will",
        "me", "at", "like", "it's", "was", "how", "would", "there", "get", "some", "should", "one", "or", "think",
        "from", "an", "they", "maybe", "also", "know", "time", "need", "could", "want", "when", "make", "good",
        "next", "week", "work", "meeting", "project", "plan", "budget", "team", "today", "tomorrow", "call",
        "email", "report", "idea", "trip", "book", "flight", "hotel", "dinner", "coffee", "lunch", "doctor",
        "appointment", "birthday", "gift", "weekend", "garden", "recipe", "movie", "music", "sister", "brother",
        "mother", "father", "friend", "school", "class", "exam", "deadline", "review", "notes", "draft", "code",
        "bug", "release", "server", "database", "design", "customer", "order", "price", "invoice", "payment",
        "bank", "account", "car", "train", "bus", "ticket", "weather", "rain", "sunny", "cold", "run", "gym",
        "yoga", "sleep", "tired", "happy", "worried", "excited", "remember", "forgot", "prefer", "love", "hate",
        "spicy", "vegetarian", "pasta", "pizza", "tea", "wine", "apartment", "rent", "move", "kitchen", "paint",
        "holiday", "beach", "mountain", "hike", "camera", "phone", "laptop", "password", "update", "schedule",
        "morning", "evening", "monday", "friday", "january", "summer", "winter", "question", "answer", "problem",
        "solution", "option", "decision", "budgeting", "savings", "insurance", "tax", "salary", "interview",
        "manager", "colleague", "client", "contract", "proposal", "presentation", "slides", "chart", "data",
        "analysis", "model", "training", "course", "language", "spanish", "french", "guitar", "piano", "lesson"};
    for (const char* w : kCommon) words_.emplace_back(w);
    static const char* kSyllables[] = {"ka", "ri", "mo", "ten", "sul", "va", "bre", "lin", "dor", "pa",
                                       "zo", "mi", "gan", "tel", "ro", "chi", "ven", "sa", "lu", "ber"};
    std::mt19937_64 make(seed ^ 0x9e3779b97f4a7c15ULL);
    std::uniform_int_distribution<int> syllable(0, 19), count(2, 4);
    while (words_.size() < 6000) {
      std::string w;
      for (int n = count(make); n > 0; --n) w += kSyllables[syllable(make)];
      words_.push_back(std::move(w));
    }
    std::vector<double> weights(words_.size());
    for (size_t r = 0; r < weights.size(); ++r) weights[r] = 1.0 / std::pow(static_cast<double>(r + 1), 1.05);
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  std::string turn() {
    std::uniform_int_distribution<int> length(12, 28);
    std::string text;
    for (int n = length(rng_); n > 0; --n) {
      if (!text.empty()) text += ' ';
      text += words_[zipf_(rng_)];
    }
    text += '.';
    return text;
  }

  // One to three content words (the twenty most common words are skipped).
  std::string query() {
    std::uniform_int_distribution<int> count(1, 3);
    std::string text;
    for (int n = count(rng_); n > 0; --n) {
      size_t rank;
      do rank = zipf_(rng_); while (rank < 20);
      if (!text.empty()) text += ' ';
      text += words_[rank];
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> zipf_;
};

struct Turn {
  std::string content;
  kovra::Role role;
  std::string session;
  int64_t timestamp;
};

std::vector<Turn> make_turns(TextGenerator& gen, size_t from, size_t to) {
  std::vector<Turn> turns;
  turns.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    const size_t session = i / kTurnsPerSession;
    turns.push_back({gen.turn(), i % 2 == 0 ? kovra::Role::User : kovra::Role::Assistant,
                     "session-" + std::to_string(session), kStartTime + static_cast<int64_t>(i) * 30});
  }
  return turns;
}

void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// A database with the store's tables, indexes and triggers (the full-text
// indexes included) and its pragmas, written below through the bare handle.
kovra::Connection open_bare(const std::string& path) { return expect(kovra::open_db(path), "open bare store"); }

// The rows an episode needs (the episode with its default context, and its
// starting strengths) written with statements prepared once. Borrows the
// connection.
class BareWriter {
 public:
  explicit BareWriter(sqlite3* db) : db_(db) {
    insert_episode_ = prepare_or_die(db_,
        "INSERT INTO episodes (content, role, session_id, timestamp, context_json) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert_strength_ = prepare_or_die(db_,
        "INSERT OR IGNORE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
        "access_count, last_accessed) VALUES ('episode', ?1, 0.5, 1.0, 1, ?2)");
  }
  ~BareWriter() {
    sqlite3_finalize(insert_episode_);
    sqlite3_finalize(insert_strength_);
  }
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;

  // One episode in its own transaction.
  void insert(const Turn& t) {
    exec_or_die(db_, "BEGIN IMMEDIATE");
    write(t);
    exec_or_die(db_, "COMMIT");
  }

  // Many episodes in one transaction: loading, not measured.
  void bulk(const std::vector<Turn>& turns) {
    exec_or_die(db_, "BEGIN IMMEDIATE");
    for (const Turn& t : turns) write(t);
    exec_or_die(db_, "COMMIT");
  }

 private:
  void write(const Turn& t) {
    static const std::string kContext =
        R"({"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],"preceding_episode":null})";
    sqlite3_bind_text(insert_episode_, 1, t.content.data(), static_cast<int>(t.content.size()), SQLITE_STATIC);
    const std::string_view role = kovra::to_str(t.role);
    sqlite3_bind_text(insert_episode_, 2, role.data(), static_cast<int>(role.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_episode_, 3, t.session.data(), static_cast<int>(t.session.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_episode_, 4, t.timestamp);
    sqlite3_bind_text(insert_episode_, 5, kContext.data(), static_cast<int>(kContext.size()), SQLITE_STATIC);
    step_done_or_die(db_, insert_episode_);
    sqlite3_bind_int64(insert_strength_, 1, sqlite3_last_insert_rowid(db_));
    sqlite3_bind_int64(insert_strength_, 2, kStartTime);
    step_done_or_die(db_, insert_strength_);
  }


  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_episode_ = nullptr;
  sqlite3_stmt* insert_strength_ = nullptr;
};

// The writes of being retrieved as bare SQL: the statements the design names
// for each step, prepared once and run row by row in one transaction (the
// strengthening upsert per result, the co-retrieval update per ordered pair
// and an insert where it changed nothing, one suppression per session of the
// returned episodes). With the bare MATCH before it, this is the floor of a
// query that writes what the design says. Borrows the connection.
class BareRetrievalWrites {
 public:
  explicit BareRetrievalWrites(sqlite3* db) : db_(db) {
    access_ = prepare_or_die(db_,
        "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, "
        "last_accessed) VALUES (?1, ?2, 0.6, 1.0, 1, ?3) ON CONFLICT(node_type, node_id) DO UPDATE SET "
        "storage_strength = MIN(1.0, storage_strength + 0.05 * (1.0 - storage_strength)), retrieval_strength = 1.0, "
        "access_count = access_count + 1, last_accessed = excluded.last_accessed");
    strengthen_ = prepare_or_die(db_,
        "UPDATE links SET forward_weight = forward_weight + 0.1 * (1.0 - forward_weight), last_activated = ?5, "
        "activation_count = activation_count + 1 WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 "
        "AND target_id = ?4 AND link_type = 'co_retrieval'");
    link_ = prepare_or_die(db_,
        "INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
        "link_type, created_at, last_activated, activation_count) "
        "VALUES (?1, ?2, ?3, ?4, 0.3, 0.15, 'co_retrieval', ?5, ?5, 1)");
    session_of_ = prepare_or_die(db_, "SELECT session_id FROM episodes WHERE id = ?1");
    suppress_ = prepare_or_die(db_,
        "UPDATE node_strengths SET retrieval_strength = retrieval_strength * 0.9 WHERE node_type = 'episode' "
        "AND node_id IN (SELECT id FROM episodes WHERE session_id = ?1) "
        "AND node_id NOT IN (SELECT value FROM json_each(?2))");
  }
  ~BareRetrievalWrites() {
    for (sqlite3_stmt* stmt : {access_, strengthen_, link_, session_of_, suppress_}) sqlite3_finalize(stmt);
  }
  BareRetrievalWrites(const BareRetrievalWrites&) = delete;
  BareRetrievalWrites& operator=(const BareRetrievalWrites&) = delete;

  void run(const std::vector<kovra::ScoredMemory>& results) {
    const int64_t now = kStartTime;
    exec_or_die(db_, "BEGIN IMMEDIATE");
    for (const auto& result : results) {
      bind_node(access_, 1, result.node);
      sqlite3_bind_int64(access_, 3, now);
      step_done_or_die(db_, access_);
    }
    for (size_t i = 0; i < results.size(); ++i) {
      for (size_t j = i + 1; j < results.size(); ++j) {
        bind_node(strengthen_, 1, results[i].node);
        bind_node(strengthen_, 3, results[j].node);
        sqlite3_bind_int64(strengthen_, 5, now);
        step_done_or_die(db_, strengthen_);
        if (sqlite3_changes(db_) == 0) {
          bind_node(link_, 1, results[i].node);
          bind_node(link_, 3, results[j].node);
          sqlite3_bind_int64(link_, 5, now);
          step_done_or_die(db_, link_);
        }
      }
    }
    std::string spared = "[";
    std::vector<std::string> sessions;
    for (const auto& result : results) {
      if (result.node.kind != kovra::NodeKind::Episode) continue;
      spared += (spared.size() > 1 ? "," : "") + std::to_string(result.node.id);
      sqlite3_bind_int64(session_of_, 1, result.node.id);
      if (sqlite3_step(session_of_) == SQLITE_ROW) {
        std::string session(reinterpret_cast<const char*>(sqlite3_column_text(session_of_, 0)));
        if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) sessions.push_back(session);
      }
      sqlite3_reset(session_of_);
    }
    spared += "]";
    for (const std::string& session : sessions) {
      sqlite3_bind_text(suppress_, 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
      sqlite3_bind_text(suppress_, 2, spared.data(), static_cast<int>(spared.size()), SQLITE_STATIC);
      step_done_or_die(db_, suppress_);
    }
    exec_or_die(db_, "COMMIT");
  }

 private:
  void bind_node(sqlite3_stmt* stmt, int first, const kovra::NodeRef& node) {
    const std::string_view type = node.type_str();
    sqlite3_bind_text(stmt, first, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, first + 1, node.id);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* access_ = nullptr;
  sqlite3_stmt* strengthen_ = nullptr;
  sqlite3_stmt* link_ = nullptr;
  sqlite3_stmt* session_of_ = nullptr;
  sqlite3_stmt* suppress_ = nullptr;
};

// Seconds per episode for each side.
struct IngestTimes {
  double kovra = 0;
  double bare = 0;
};

// The two sides alternate episode by episode, so both see the same machine.
IngestTimes ingest(kovra::Kovra& store, BareWriter& bare, const std::vector<Turn>& turns) {
  IngestTimes times;
  for (const Turn& t : turns) {
    kovra::NewEpisode e;
    e.content = t.content;
    e.role = t.role;
    e.session_id = t.session;
    e.timestamp = t.timestamp;
    auto start = Clock::now();
    expect(store.episodes().store(e), "store episode");
    times.kovra += seconds_since(start);
    start = Clock::now();
    bare.insert(t);
    times.bare += seconds_since(start);
  }
  times.kovra /= static_cast<double>(turns.size());
  times.bare /= static_cast<double>(turns.size());
  return times;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Queries whose writes of being retrieved commit together, one transaction
// per this many (what deferring the writes to a later transaction saves).
constexpr size_t kDeferredGroup = 16;

struct QueryTimes {
  std::vector<double> kovra, grouped, bare, search, reading, bare_with_writes;
  std::vector<double> group_means, deferred_group_means;  // per query, over groups of kDeferredGroup
  size_t results = 0;
};

// Runs every query on the store's own database in one matching mode: the
// bare MATCH statement (prepared once, after one untimed run to warm the
// cache), the full-text channel alone, and the whole query twice: as it runs
// (its writes of being retrieved committing once, in a transaction of their
// own), and wrapped by the bench in an explicit BEGIN IMMEDIATE ... COMMIT,
// which should cost the same. The two whole runs take turns going first. Last,
// the same query on a read-only store of the same file, which skips the
// writes of being retrieved: everything else the query does, beside the
// floor. The figures are medians (p50) and 95th percentiles over the queries.
QueryTimes run_queries(kovra::Kovra& store, kovra::Kovra& reader, sqlite3* bare_db,
                       const std::vector<std::string>& queries, kovra::TextMatch mode) {
  const bool any = mode == kovra::TextMatch::Any;
  sqlite3* db = store.connection().raw();
  const char* sql = any ? "SELECT e.id, w.rank FROM episodes_words_fts w JOIN episodes e ON e.id = w.rowid "
                          "WHERE episodes_words_fts MATCH ?1 ORDER BY w.rank LIMIT ?2"
                        : "SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid "
                          "WHERE episodes_fts MATCH ?1 ORDER BY rank LIMIT ?2";
  sqlite3_stmt* match = prepare_or_die(db, sql);
  sqlite3_stmt* bare_match = prepare_or_die(bare_db, sql);
  const auto run_match = [&](sqlite3_stmt* stmt, const std::string& match_text) {
    sqlite3_bind_text(stmt, 1, match_text.data(), static_cast<int>(match_text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(9 * kMaxResults));
    volatile int64_t sink = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) sink = sink + sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
  };

  BareRetrievalWrites bare_writes(bare_db);
  QueryTimes times;
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::string& text = queries[i];
    const std::string match_text =
        any ? kovra::any_word_expression(kovra::query_words(text)) : kovra::fts_match_text(text);
    run_match(match, match_text);
    auto start = Clock::now();
    run_match(match, match_text);
    times.bare.push_back(seconds_since(start));

    start = Clock::now();
    if (any) {
      expect(kovra::search_any_words(store.connection(), text, 3 * kMaxResults, {}, std::nullopt), "search");
    } else {
      expect(kovra::search_bm25(store.connection(), text, 3 * kMaxResults, {}), "search");
    }
    times.search.push_back(seconds_since(start));

    kovra::Query q;
    q.text = text;
    q.max_results = kMaxResults;
    q.match = mode;
    std::vector<kovra::ScoredMemory> results;
    const auto whole = [&] {
      start = Clock::now();
      results = expect(store.knowledge().query(q), "query");
      times.kovra.push_back(seconds_since(start));
      times.results += results.size();
    };
    const auto grouped = [&] {
      start = Clock::now();
      exec_or_die(db, "BEGIN IMMEDIATE");
      expect(store.knowledge().query(q), "query");
      exec_or_die(db, "COMMIT");
      times.grouped.push_back(seconds_since(start));
    };
    if (i % 2 == 0) {
      whole();
      grouped();
    } else {
      grouped();
      whole();
    }
    start = Clock::now();
    expect(reader.knowledge().query(q), "read-only query");
    times.reading.push_back(seconds_since(start));

    // The floor of a query that writes, on the bare database (the same
    // episodes under the same ids, and the links and strengths that the same
    // writes of every earlier query left): the MATCH, then the writes for the
    // results the store returned.
    start = Clock::now();
    run_match(bare_match, match_text);
    if (!results.empty()) bare_writes.run(results);
    times.bare_with_writes.push_back(seconds_since(start));
  }
  // The same queries again in groups, each group in one transaction: the
  // writes of every query of a group commit once, as writes deferred to a
  // later transaction would. Beside it, the same mean over the queries run
  // one transaction each, above.
  for (size_t first = 0; first + kDeferredGroup <= queries.size(); first += kDeferredGroup) {
    double sum = 0;
    for (size_t i = first; i < first + kDeferredGroup; ++i) sum += times.kovra[i];
    times.group_means.push_back(sum / kDeferredGroup);
    kovra::Query q;
    q.max_results = kMaxResults;
    q.match = mode;
    const auto start = Clock::now();
    exec_or_die(db, "BEGIN IMMEDIATE");
    for (size_t i = first; i < first + kDeferredGroup; ++i) {
      q.text = queries[i];
      expect(store.knowledge().query(q), "query");
    }
    exec_or_die(db, "COMMIT");
    times.deferred_group_means.push_back(seconds_since(start) / kDeferredGroup);
  }
  sqlite3_finalize(match);
  sqlite3_finalize(bare_match);
  return times;
}

void report_ingest(const char* label, const IngestTimes& t) {
  std::printf("ingest %-12s Episodes::store %8.1f us/episode (%7.0f/s) | bare INSERTs %8.1f us (%7.0f/s) | ratio %.2f\n",
              label, t.kovra * 1e6, 1 / t.kovra, t.bare * 1e6, 1 / t.bare, t.kovra / t.bare);
}

void report_queries(const std::string& label, const QueryTimes& t) {
  const double k50 = percentile(t.kovra, 0.5), k95 = percentile(t.kovra, 0.95);
  const double b50 = percentile(t.bare, 0.5), b95 = percentile(t.bare, 0.95);
  const double s50 = percentile(t.search, 0.5), s95 = percentile(t.search, 0.95);
  const double g50 = percentile(t.grouped, 0.5), g95 = percentile(t.grouped, 0.95);
  std::printf("query  %-12s Knowledge::query p50 %8.3f ms p95 %8.3f ms | MATCH alone p50 %7.3f ms p95 %7.3f ms | "
              "ratio p50 %.1f p95 %.1f\n",
              label.c_str(), k50 * 1e3, k95 * 1e3, b50 * 1e3, b95 * 1e3, k50 / b50, k95 / b95);
  std::printf("       %-12s channel alone     p50 %7.3f ms p95 %7.3f ms | ratio to MATCH p50 %.2f p95 %.2f | "
              "%.1f results/query\n",
              "", s50 * 1e3, s95 * 1e3, s50 / b50, s95 / b95,
              static_cast<double>(t.results) / static_cast<double>(t.kovra.size()));
  std::printf("       %-12s same query in one transaction p50 %7.3f ms p95 %7.3f ms | ratio to MATCH p50 %.1f p95 %.1f\n",
              "", g50 * 1e3, g95 * 1e3, g50 / b50, g95 / b95);
  const double w50 = percentile(t.bare_with_writes, 0.5), w95 = percentile(t.bare_with_writes, 0.95);
  std::printf("       %-12s MATCH + the writes as bare SQL p50 %7.3f ms p95 %7.3f ms | query's ratio to it p50 %.2f p95 %.2f\n",
              "", w50 * 1e3, w95 * 1e3, k50 / w50, k95 / w95);
  if (!t.group_means.empty()) {
    const double one = percentile(t.group_means, 0.5), together = percentile(t.deferred_group_means, 0.5);
    std::printf("       %-12s writes committed per %zu queries: mean per query %7.3f ms | one commit each %7.3f ms | "
                "ratio %.2f\n",
                "", kDeferredGroup, together * 1e3, one * 1e3, together / one);
  }
  const double r50 = percentile(t.reading, 0.5), r95 = percentile(t.reading, 0.95);
  std::printf("       %-12s read-only, no writes        p50 %7.3f ms p95 %7.3f ms | ratio to MATCH p50 %.1f p95 %.1f\n",
              "", r50 * 1e3, r95 * 1e3, r50 / b50, r95 / b95);
}

// Bytes of the database file and its write-ahead log, after a checkpoint.
double file_bytes(sqlite3* db, const std::string& path) {
  exec_or_die(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  double bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path + suffix, error);
    if (!error) bytes += static_cast<double>(size);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const size_t query_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const size_t measured = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5000;
  std::vector<size_t> sizes;
  for (int i = 4; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10'000, 100'000};
  std::sort(sizes.begin(), sizes.end());
  const std::string kovra_path = dir + "/kovra_bench.db";
  const std::string bare_path = dir + "/kovra_bench_bare.db";
  remove_db(kovra_path);
  remove_db(bare_path);

  TextGenerator gen(42);
  auto store = expect(kovra::Kovra::open(kovra_path), "open store");
  kovra::Connection bare_conn = open_bare(bare_path);
  sqlite3* bare_db = bare_conn.raw();
  {
    BareWriter loader(store.connection().raw());
    BareWriter bare(bare_db);
    size_t loaded = 0;
    for (size_t size : sizes) {
      if (size <= loaded) continue;
      // Fill both stores up to `measured` short of the size in one
      // transaction each, then time the last `measured` episodes one by one.
      const size_t timed_from = size - std::min(measured, size - loaded);
      const auto load_start = Clock::now();
      const std::vector<Turn> filler = make_turns(gen, loaded, timed_from);
      loader.bulk(filler);
      const double load_seconds = seconds_since(load_start);
      bare.bulk(filler);
      const std::vector<Turn> timed = make_turns(gen, timed_from, size);
      const std::string label = std::to_string(timed_from / 1000) + "k-" + std::to_string(size / 1000) + "k";
      report_ingest(label.c_str(), ingest(store, bare, timed));
      std::printf("       %-12s bulk load of %zu episodes into the store: %.1f s (%.0f/s)\n", "",
                  filler.size(), load_seconds, static_cast<double>(filler.size()) / load_seconds);
      loaded = size;

      std::vector<std::string> queries;
      for (size_t i = 0; i < query_count; ++i) queries.push_back(gen.query());
      const std::string at = "@" + std::to_string(size / 1000) + "k";
      auto reader = expect(kovra::Kovra::open(kovra_path, {.read_only = true}), "open read-only store");
      report_queries(at + " all", run_queries(store, reader, bare_db, queries, kovra::TextMatch::All));
      report_queries(at + " any", run_queries(store, reader, bare_db, queries, kovra::TextMatch::Any));

      const double n = static_cast<double>(size);
      const double store_bytes = file_bytes(store.connection().raw(), kovra_path);
      const double bare_bytes = file_bytes(bare_db, bare_path);
      std::printf("size   %-12s store file %8.1f MB, %6.0f bytes/episode | bare database %8.1f MB, %6.0f bytes/episode "
                  "| ratio %.2f\n",
                  at.c_str(), store_bytes / 1e6, store_bytes / n, bare_bytes / 1e6, bare_bytes / n,
                  store_bytes / bare_bytes);
      std::fflush(stdout);
    }
  }
  bare_conn = expect(kovra::open_memory_db(), "close bare store");
  remove_db(kovra_path);
  remove_db(bare_path);
  return 0;
}

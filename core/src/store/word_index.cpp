/*
 * Adds the three stemmed FTS5 word indexes to a store that lacks them and runs the word searches
 * against them. ensure_word_indexes checks each entry of kWordIndexes and, only when one is
 * wanted, opens a savepoint. Inside it, create_missing runs each wanted creation script and fills
 * the new index with FTS5's 'rebuild' from the rows already stored. Each search collects numbered
 * parameters in a Param list, runs its SQL through read_hits, and uses failed_for_want_of to tell
 * a missing index from a failed query; only the episode search then falls back to episodes_fts.
 */
#include "store/word_index.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

namespace kovra {

namespace {

// One word index: its table, what it indexes and the triggers that keep it in step.
struct WordIndex {
  // The FTS5 table's name, which create_missing also uses as the column name in the rebuild
  // command.
  const char* table;
  const char* indexed;  // the table whose rows it indexes
  // The virtual table is created without IF NOT EXISTS, so this script is run only after wanted
  // has found the table missing.
  const char* create;
};

// Stemmed and folded like this, "runs", "running" and "Running" meet at
// "run", and "Inês" meets "Ines".
#define KOVRA_WORD_TOKENIZER "tokenize = 'porter unicode61 remove_diacritics 2'"

// These are external-content tables: FTS5 reads the text from the indexed table by content_rowid,
// so the delete and update triggers must pass the old values to remove the right tokens. The
// update triggers fire only when an indexed column changes.
constexpr WordIndex kWordIndexes[] = {
    {"episodes_words_fts", "episodes", R"sql(
CREATE VIRTUAL TABLE episodes_words_fts
    USING fts5(content, content=episodes, content_rowid=id, )sql" KOVRA_WORD_TOKENIZER R"sql();
CREATE TRIGGER IF NOT EXISTS episodes_words_ai AFTER INSERT ON episodes
BEGIN
    INSERT INTO episodes_words_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS episodes_words_ad AFTER DELETE ON episodes
BEGIN
    INSERT INTO episodes_words_fts(episodes_words_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS episodes_words_au AFTER UPDATE OF content ON episodes
BEGIN
    INSERT INTO episodes_words_fts(episodes_words_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO episodes_words_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql"},
    {"semantic_words_fts", "semantic_nodes", R"sql(
CREATE VIRTUAL TABLE semantic_words_fts
    USING fts5(content, content=semantic_nodes, content_rowid=id, )sql" KOVRA_WORD_TOKENIZER R"sql();
CREATE TRIGGER IF NOT EXISTS semantic_words_ai AFTER INSERT ON semantic_nodes
BEGIN
    INSERT INTO semantic_words_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS semantic_words_ad AFTER DELETE ON semantic_nodes
BEGIN
    INSERT INTO semantic_words_fts(semantic_words_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS semantic_words_au AFTER UPDATE OF content ON semantic_nodes
BEGIN
    INSERT INTO semantic_words_fts(semantic_words_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO semantic_words_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql"},
    {"preferences_words_fts", "preferences", R"sql(
CREATE VIRTUAL TABLE preferences_words_fts
    USING fts5(domain, preference, content=preferences, content_rowid=id, )sql" KOVRA_WORD_TOKENIZER R"sql();
CREATE TRIGGER IF NOT EXISTS preferences_words_ai AFTER INSERT ON preferences
BEGIN
    INSERT INTO preferences_words_fts(rowid, domain, preference) VALUES (new.id, new.domain, new.preference);
END;
CREATE TRIGGER IF NOT EXISTS preferences_words_ad AFTER DELETE ON preferences
BEGIN
    INSERT INTO preferences_words_fts(preferences_words_fts, rowid, domain, preference)
        VALUES ('delete', old.id, old.domain, old.preference);
END;
CREATE TRIGGER IF NOT EXISTS preferences_words_au AFTER UPDATE OF domain, preference ON preferences
BEGIN
    INSERT INTO preferences_words_fts(preferences_words_fts, rowid, domain, preference)
        VALUES ('delete', old.id, old.domain, old.preference);
    INSERT INTO preferences_words_fts(rowid, domain, preference) VALUES (new.id, new.domain, new.preference);
END;
)sql"},
};

#undef KOVRA_WORD_TOKENIZER

// An FTS5 virtual table is recorded in sqlite_master with type 'table' as well, so this finds the
// word indexes too.
Result<bool> table_exists(Connection& conn, const char* table) {
  KOVRA_ASSIGN(const int64_t count,
               conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                std::string_view(table)));
  return count > 0;
}

// Whether the index is missing while the table it indexes is there.
Result<bool> wanted(Connection& conn, const WordIndex& index) {
  KOVRA_ASSIGN(const bool exists, table_exists(conn, index.table));
  // An existing index is kept as it is. When the indexed table is missing, there is nothing to
  // cover, so no index is wanted.
  if (exists) return false;
  return table_exists(conn, index.indexed);
}

Status create_missing(Connection& conn) {
  for (const WordIndex& index : kWordIndexes) {
    KOVRA_ASSIGN(const bool create, wanted(conn, index));
    if (!create) continue;
    KOVRA_TRY(conn.execute_batch(index.create));
    const std::string table = index.table;
    // 'rebuild' fills the new index from every row already in the indexed table; the triggers
    // cover only later writes.
    KOVRA_TRY(conn.execute_batch("INSERT INTO " + table + "(" + table + ") VALUES ('rebuild')"));
  }
  return {};
}

using Param = std::variant<int64_t, std::string>;

// Runs a search statement: binds the parameters in order and reads (id, rank)
// rows as nodes of `kind`. A failing step (an FTS5 syntax error among
// others) ends the list.
Result<WordHits> read_hits(Connection& conn, const std::string& sql, const std::vector<Param>& params, NodeKind kind) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(sql));
  // SQLite parameters count from 1: params[0] binds ?1, the expression, and params[1] binds ?2,
  // the limit.
  for (size_t p = 0; p < params.size(); ++p) {
    const int index = static_cast<int>(p) + 1;
    KOVRA_TRY(std::visit([&](const auto& value) { return stmt.bind(index, value); }, params[p]));
  }
  WordHits hits;
  for (;;) {
    Result<bool> row = stmt.step();
    // A failed step is treated like the end of rows, so a rejected MATCH expression yields the
    // hits read so far, usually none, instead of an error.
    if (!row || !*row) break;
    const std::optional<int64_t> id = stmt.read_int64(0);
    const std::optional<double> rank = stmt.read_double(1);
    if (!id || !rank) continue;
    hits.emplace_back(NodeRef{kind, *id}, *rank);
  }
  return hits;
}

int64_t row_limit(size_t limit) {
  // SQLite binds signed 64-bit integers, so a size_t above INT64_MAX, such as SIZE_MAX on a 64-bit
  // platform, is clamped instead of turning negative.
  return static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
}

// Whether a search that failed did so because its word index is missing: a
// store opened for reading only on a file from before the word indexes
// cannot add them. Any other failure is the search's own.
bool failed_for_want_of(Connection& conn, const Result<WordHits>& hits, const char* table) {
  // A successful search, or one whose table check itself fails, is not blamed on a missing index.
  if (hits) return false;
  const Result<bool> exists = table_exists(conn, table);
  return exists && !*exists;
}

// " AND w.rank MATCH ?n" for a ranking given, its text added to `params`.
std::string rank_filter(std::string_view rank, std::vector<Param>& params) {
  if (rank.empty()) return {};
  params.emplace_back(std::string(rank));
  // The placeholder number is the parameter's position after appending: with the expression and
  // limit already in params, the rank text becomes ?3.
  return " AND w.rank MATCH ?" + std::to_string(params.size());
}

}  // namespace

Result<std::optional<WordStatistics>> word_statistics(Connection& conn, WordTable table,
                                                      const std::string& expression) {
  // Any value other than Episodes or Semantic selects the preferences index.
  const char* name = table == WordTable::Episodes   ? "episodes_words_fts"
                     : table == WordTable::Semantic ? "semantic_words_fts"
                                                    : "preferences_words_fts";
  KOVRA_ASSIGN(const bool exists, table_exists(conn, name));
  if (!exists) return std::optional<WordStatistics>();
  // The function is applied to the table's hidden column named after the table. One matching row
  // is enough to ask for the statistics, and no row means nothing matched.
  const std::string sql = std::string("SELECT kovra_word_statistics(") + name + ") FROM " + name + " WHERE " + name +
                          " MATCH ?1 LIMIT 1";
  KOVRA_ASSIGN(Statement stmt, conn.prepare(sql));
  KOVRA_TRY(stmt.bind(1, expression));
  Result<bool> row = stmt.step();
  // An expression FTS5 rejects matches nothing, as in the searches.
  if (!row || !*row) return std::optional<WordStatistics>();
  const std::optional<std::string> text = stmt.read_text(0);
  if (!text) return std::optional<WordStatistics>();
  return WordStatistics::parse(*text);
}

Status ensure_word_indexes(Connection& conn) {
  // This is checked before any savepoint is opened, so a store that already has every wanted index
  // writes nothing.
  bool any_wanted = false;
  for (const WordIndex& index : kWordIndexes) {
    KOVRA_ASSIGN(const bool create, wanted(conn, index));
    any_wanted = any_wanted || create;
  }
  if (!any_wanted) return {};
  KOVRA_TRY(conn.execute_batch("SAVEPOINT word_indexes"));
  Status created = create_missing(conn);
  // ROLLBACK TO leaves the savepoint open, so it is released afterwards. The errors of both steps
  // are ignored so that the caller sees the creation error.
  if (!created) {
    (void)conn.execute_batch("ROLLBACK TO word_indexes");
    (void)conn.execute_batch("RELEASE word_indexes");
    return created;
  }
  return conn.execute_batch("RELEASE word_indexes");
}

Result<WordHits> search_episode_words(Connection& conn, const std::string& expression, size_t limit,
                                      const QueryContext& context, std::string_view rank) {
  // The order of params sets the placeholder numbers: the optional filters take ?3 upward in the
  // order since, until, session, and the rank text comes last. For example, with only session_id
  // given, the filter is " AND e.session_id = ?3" and a rank becomes ?4.
  std::vector<Param> params{expression, row_limit(limit)};
  std::string filter;
  if (context.since) {
    params.emplace_back(*context.since);
    filter += " AND e.timestamp >= ?" + std::to_string(params.size());
  }
  if (context.until) {
    params.emplace_back(*context.until);
    filter += " AND e.timestamp <= ?" + std::to_string(params.size());
  }
  if (context.session_id) {
    params.emplace_back(*context.session_id);
    filter += " AND e.session_id = ?" + std::to_string(params.size());
  }
  // Only the word-index query carries the rank filter; filter without it is kept for the fallback
  // below.
  const std::string words_filter = filter + rank_filter(rank, params);
  Result<WordHits> hits = read_hits(conn,
                                    "SELECT e.id, w.rank FROM episodes_words_fts w JOIN episodes e ON e.id = w.rowid\n"
                                    "         WHERE episodes_words_fts MATCH ?1" + words_filter + "\n"
                                    "         ORDER BY w.rank LIMIT ?2",
                                    params, NodeKind::Episode);
  // The fallback runs only when the search failed and episodes_words_fts does not exist; any other
  // result, an error included, is returned as it is.
  if (!failed_for_want_of(conn, hits, "episodes_words_fts")) return hits;
  // Without it, the episodes' own full-text index: the same words, unstemmed.
  return read_hits(conn,
                   "SELECT e.id, f.rank FROM episodes_fts f JOIN episodes e ON e.id = f.rowid\n"
                   "         WHERE episodes_fts MATCH ?1" + filter + "\n"
                   "         ORDER BY f.rank LIMIT ?2",
                   params, NodeKind::Episode);
}

Result<WordHits> search_semantic_words(Connection& conn, const std::string& expression, size_t limit,
                                       bool include_superseded, std::string_view rank) {
  std::vector<Param> params{expression, row_limit(limit)};
  const std::string ranked = rank_filter(rank, params);
  Result<WordHits> hits =
      read_hits(conn,
                std::string("SELECT s.id, w.rank FROM semantic_words_fts w JOIN semantic_nodes s ON s.id = w.rowid\n"
                            "         WHERE semantic_words_fts MATCH ?1") +
                    (include_superseded ? "" : " AND s.superseded_by IS NULL") + ranked +
                    "\n         ORDER BY w.rank LIMIT ?2",
                params, NodeKind::Semantic);
  // Semantic nodes have no other index to fall back on, so a missing word index gives an empty
  // list instead of an error.
  if (failed_for_want_of(conn, hits, "semantic_words_fts")) return WordHits{};
  return hits;
}

Result<WordHits> search_preference_words(Connection& conn, const std::string& expression, size_t limit,
                                         std::string_view rank) {
  std::vector<Param> params{expression, row_limit(limit)};
  const std::string ranked = rank_filter(rank, params);
  Result<WordHits> hits = read_hits(conn,
                                    "SELECT p.id, w.rank FROM preferences_words_fts w JOIN preferences p ON p.id = w.rowid\n"
                                    "         WHERE preferences_words_fts MATCH ?1" + ranked + "\n"
                                    "         ORDER BY w.rank LIMIT ?2",
                                    params, NodeKind::Preference);
  if (failed_for_want_of(conn, hits, "preferences_words_fts")) return WordHits{};
  return hits;
}

}  // namespace kovra

/*
 * Implements the episode store's queries over SQLite. Single-episode reads and listings share one
 * column order, which kEpisodeColumns lists and map_episode decodes by position. Most functions
 * that take a list of ids bind it as one JSON text to ?1 and expand it with json_each;
 * all_unconsolidated binds one placeholder per id instead. Each test for whether an episode is
 * unconsolidated splices in the same kUnconsolidated text, so listing, counting, checking and
 * expiry all agree on what unconsolidated means. match_episode_text numbers its optional filters
 * as it builds them and checks that count against the prepared statement before binding.
 */
#include "store/episodic.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "json.h"
#include "store/metadata_match.h"
#include "store/rows.h"

namespace kovra {
namespace {

// The json_each arguments that reach the metadata of the episode row `e` (an
// unreadable context has none).
constexpr std::string_view kContextMetadata =
    "CASE WHEN json_valid(e.context_json) THEN e.context_json ELSE '{}' END, '$.metadata'";

// The column order here must match the indexes map_episode reads, 0 to 5. The trailing newline
// separates it from the FROM clause each caller appends.
constexpr std::string_view kEpisodeColumns = "SELECT id, content, role, session_id, timestamp, context_json\n";

// Episode `e` is unconsolidated: no link joins it to a semantic node in
// either direction, and no successful consolidation has offered it yet.
// The unary + keeps the first look-up on the index by target: on the index
// of pairs, which covers the query but leads with the source, SQLite would
// otherwise read every link from a semantic node for every episode, and
// finding the next batch to consolidate grew with the square of the store.
constexpr const char* kUnconsolidated =
    "NOT EXISTS (\n"
    "             SELECT 1 FROM links l\n"
    "             WHERE l.target_type = 'episode' AND l.target_id = e.id\n"
    "               AND +l.source_type = 'semantic'\n"
    "         )\n"
    "         AND NOT EXISTS (\n"
    "             SELECT 1 FROM links l\n"
    "             WHERE l.source_type = 'episode' AND l.source_id = e.id\n"
    "               AND l.target_type = 'semantic'\n"
    "         )\n"
    "         AND NOT EXISTS (SELECT 1 FROM consolidated_episodes c WHERE c.episode_id = e.id)\n";

// Only the exact lowercase texts map to System or Assistant; anything else, such as "System" or an
// empty text, reads as User.
Role role_or_user(std::string_view text) {
  if (text == "system") return Role::System;
  if (text == "assistant") return Role::Assistant;
  return Role::User;
}

// Maps the six episode columns; nothing on a conversion error.
std::optional<Episode> map_episode(const Statement& row) {
  // All six columns are read before any is checked, and a single failed conversion drops the whole
  // row.
  auto id = row.read_int64(0);
  auto content = row.read_text(1);
  auto role = row.read_text(2);
  auto session_id = row.read_text(3);
  auto timestamp = row.read_int64(4);
  auto context = row.read_text(5);
  if (!id || !content || !role || !session_id || !timestamp || !context) return std::nullopt;
  Episode episode;
  episode.id = EpisodeId(*id);
  episode.content = std::move(*content);
  episode.role = role_or_user(*role);
  episode.session_id = std::move(*session_id);
  episode.timestamp = *timestamp;
  episode.context = context_from_json_or_default(*context);
  return episode;
}

}  // namespace

Result<EpisodeId> store_episode(Connection& conn, const NewEpisode& episode) {
  // A context that cannot be serialized returns here, before any statement runs.
  KOVRA_ASSIGN(std::string context_json, to_json(episode.context));
  KOVRA_TRY(conn.execute(
      "INSERT INTO episodes (content, role, session_id, timestamp, context_json)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5)",
      episode.content, to_str(episode.role), episode.session_id, episode.timestamp, context_json));
  return EpisodeId(conn.last_insert_rowid());
}

Result<std::vector<EpisodeId>> store_episodes(Connection& conn, std::span<const NewEpisode> episodes) {
  if (episodes.empty()) return std::vector<EpisodeId>{};
  // Placeholders are numbered five per episode from 5k+1; for two episodes this builds "(?1, ?2,
  // ?3, ?4, ?5), (?6, ?7, ?8, ?9, ?10)".
  std::string sql = "INSERT INTO episodes (content, role, session_id, timestamp, context_json)\n         VALUES ";
  for (size_t k = 0; k < episodes.size(); ++k) {
    const int first = static_cast<int>(5 * k) + 1;
    sql += k == 0 ? "(" : ", (";
    for (int c = 0; c < 5; ++c) sql += (c == 0 ? "?" : ", ?") + std::to_string(first + c);
    sql += ")";
  }
  KOVRA_ASSIGN(Statement stmt, conn.prepare(sql));
  // One counter runs across every episode, so the k-th episode binds ?5k+1 to ?5k+5, in the order
  // of the column list.
  int index = 0;
  for (const NewEpisode& episode : episodes) {
    // A serialization failure returns here, before run(), so nothing from the batch is inserted.
    KOVRA_ASSIGN(const std::string context_json, to_json(episode.context));
    KOVRA_TRY(stmt.bind(++index, episode.content));
    KOVRA_TRY(stmt.bind(++index, to_str(episode.role)));
    KOVRA_TRY(stmt.bind(++index, episode.session_id));
    KOVRA_TRY(stmt.bind(++index, episode.timestamp));
    KOVRA_TRY(stmt.bind(++index, context_json));
  }
  KOVRA_TRY(stmt.run());
  // The writer holds the lock and AUTOINCREMENT numbers the rows in order,
  // so they are the last ids handed out.
  const auto count = static_cast<int64_t>(episodes.size());
  // This check guards the id arithmetic below, which assumes every row went in as one contiguous
  // block.
  if (conn.changes() != count) return KovraError::database("episodes were not all inserted");
  const int64_t last = conn.last_insert_rowid();
  std::vector<EpisodeId> ids;
  ids.reserve(episodes.size());
  // For example, last = 12 and count = 3 gives ids 10, 11 and 12, in the order the episodes were
  // given.
  for (int64_t id = last - count + 1; id <= last; ++id) ids.emplace_back(id);
  return ids;
}

Result<Episode> get_episode(Connection& conn, EpisodeId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kEpisodeColumns) + "         FROM episodes WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(id.value));
  KOVRA_ASSIGN(bool row, stmt.step());
  // No row means the id does not exist. A row that exists but cannot be mapped is reported as a
  // Database error below instead.
  if (!row) return KovraError::not_found("episode " + std::to_string(id.value));
  auto episode = map_episode(stmt);
  if (!episode) return KovraError::database("episode row holds a value of the wrong type");
  return std::move(*episode);
}

Result<std::vector<Episode>> get_episodes(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<Episode>{};
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kEpisodeColumns) +
                                            "         FROM episodes WHERE id IN (SELECT value FROM json_each(?1))"));
  // The whole id list goes in as a single bound value, so the SQL stays the same no matter how
  // many ids there are.
  KOVRA_TRY(stmt.bind_all(json_id_list(ids)));
  return collect_rows(stmt, map_episode);
}

Result<std::vector<SessionNeighbours>> session_neighbours(Connection& conn, std::span<const int64_t> ids) {
  std::vector<SessionNeighbours> found;
  if (ids.empty()) return found;
  // Each correlated subquery looks only within the episode's own session. The largest smaller id
  // is the previous turn and the smallest larger id is the next one; a session end yields NULL,
  // which becomes the absent side.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT e.id,\n"
      "       (SELECT max(p.id) FROM episodes p WHERE p.session_id = e.session_id AND p.id < e.id),\n"
      "       (SELECT min(n.id) FROM episodes n WHERE n.session_id = e.session_id AND n.id > e.id)\n"
      "  FROM episodes e WHERE e.id IN (SELECT value FROM json_each(?1))"));
  KOVRA_TRY(stmt.bind(1, json_id_list(ids)));
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    const std::optional<int64_t> id = stmt.read_int64(0);
    // A row whose id cannot be read is skipped, and the other rows are still returned.
    if (!id) continue;
    found.push_back(SessionNeighbours{*id, stmt.read_int64(1), stmt.read_int64(2)});
  }
  return found;
}

Result<std::vector<int64_t>> episodes_within(Connection& conn, std::span<const int64_t> ids,
                                             const QueryContext& bounds) {
  std::vector<int64_t> within;
  if (ids.empty()) return within;
  std::string filter;
  // Each bound keeps a fixed parameter number whether or not it is used. With only `until` given,
  // the SQL references ?1 and ?3, and only those two are bound.
  if (bounds.since) filter += " AND timestamp >= ?2";
  if (bounds.until) filter += " AND timestamp <= ?3";
  if (bounds.session_id) filter += " AND session_id = ?4";
  KOVRA_ASSIGN(Statement stmt,
               conn.prepare("SELECT id FROM episodes WHERE id IN (SELECT value FROM json_each(?1))" + filter));
  KOVRA_TRY(stmt.bind(1, json_id_list(ids)));
  if (bounds.since) KOVRA_TRY(stmt.bind(2, *bounds.since));
  if (bounds.until) KOVRA_TRY(stmt.bind(3, *bounds.until));
  if (bounds.session_id) KOVRA_TRY(stmt.bind(4, *bounds.session_id));
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    if (const std::optional<int64_t> id = stmt.read_int64(0)) within.push_back(*id);
  }
  return within;
}

Result<int64_t> count_episodes(Connection& conn) { return conn.query_int64("SELECT count(*) FROM episodes"); }

Result<std::vector<Episode>> get_episodes_by_session(Connection& conn, std::string_view session_id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kEpisodeColumns) +
                                            "         FROM episodes WHERE session_id = ?1 ORDER BY timestamp ASC"));
  KOVRA_TRY(stmt.bind_all(session_id));
  return collect_rows(stmt, map_episode);
}

// Ordering by timestamp and then id gives a total order, the same one that EpisodeOrder marks a
// place in.
Result<std::vector<Episode>> get_unconsolidated_episodes(Connection& conn, uint32_t limit) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT e.id, e.content, e.role, e.session_id, e.timestamp, e.context_json\n"
      "         FROM episodes e\n"
      "         WHERE " + std::string(kUnconsolidated) +
      "         ORDER BY e.timestamp ASC, e.id ASC\n"
      "         LIMIT ?1"));
  KOVRA_TRY(stmt.bind_all(limit));
  return collect_rows(stmt, map_episode);
}

Result<std::vector<Episode>> get_unconsolidated_episodes_after(Connection& conn, uint32_t limit, EpisodeOrder after) {
  // The first condition is the timestamp index's range; the second settles ties.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT e.id, e.content, e.role, e.session_id, e.timestamp, e.context_json\n"
      "         FROM episodes e\n"
      "         WHERE e.timestamp >= ?2 AND (e.timestamp > ?2 OR e.id > ?3)\n"
      "         AND " + std::string(kUnconsolidated) +
      "         ORDER BY e.timestamp ASC, e.id ASC\n"
      "         LIMIT ?1"));
  // Parameters bind as ?1 = limit, ?2 = timestamp, ?3 = id. After {100, 7}, this reads episodes at
  // timestamp 100 with an id above 7, and any episode after 100.
  KOVRA_TRY(stmt.bind_all(limit, after.timestamp, after.id));
  return collect_rows(stmt, map_episode);
}

Result<int64_t> count_unconsolidated_episodes(Connection& conn) {
  return conn.query_int64("SELECT count(*) FROM episodes e WHERE " + std::string(kUnconsolidated));
}

Result<std::optional<int64_t>> latest_timestamp(Connection& conn, std::span<const EpisodeId> ids) {
  // An empty list returns nothing without querying.
  if (ids.empty()) return std::optional<int64_t>();
  std::vector<int64_t> raw;
  raw.reserve(ids.size());
  for (const EpisodeId id : ids) raw.push_back(id.value);
  KOVRA_ASSIGN(Statement stmt,
               conn.prepare("SELECT max(timestamp) FROM episodes WHERE id IN (SELECT value FROM json_each(?1))"));
  KOVRA_TRY(stmt.bind_all(json_id_list(raw)));
  KOVRA_ASSIGN(const bool row, stmt.step());
  // max() over no matching rows still returns one row, holding NULL, which means none of the ids
  // exists.
  if (!row || stmt.column_is_null(0)) return std::optional<int64_t>();
  return stmt.read_int64(0);
}

Result<std::vector<EpisodeId>> expirable_episodes(Connection& conn, const EpisodeExpiry& expiry) {
  // An absent option reaches the statement as NULL, and the IS NULL tests read that as no bound.
  // Consolidated episodes are always eligible. Unconsolidated ones are eligible only when ?3 is
  // given and they are stamped before it. A negative ?4 means no limit in SQLite.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT e.id FROM episodes e\n"
      "         WHERE (?1 IS NULL OR e.timestamp < ?1)\n"
      "           AND NOT (?2 IS NOT NULL AND EXISTS (\n"
      "             SELECT 1 FROM node_strengths s\n"
      "             WHERE s.node_type = 'episode' AND s.node_id = e.id\n"
      "               AND s.access_count > 1 AND s.last_accessed >= ?2))\n"
      "           AND ((?3 IS NOT NULL AND e.timestamp < ?3) OR NOT (" + std::string(kUnconsolidated) + "))\n"
      "         ORDER BY e.timestamp ASC, e.id ASC\n"
      "         LIMIT ?4"));
  KOVRA_TRY(stmt.bind_all(expiry.before, expiry.retrieved_since, expiry.unconsolidated_before, expiry.limit));
  return collect_ids<EpisodeId>(stmt, "episodes");
}

Result<bool> all_unconsolidated(Connection& conn, std::span<const EpisodeId> ids) {
  if (ids.empty()) return true;
  std::string sql = "SELECT count(*) FROM episodes e WHERE e.id IN (";
  // Placeholders are unnumbered, so binding the ids in order to positions 1 to n fills them.
  for (size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ") AND " + std::string(kUnconsolidated);
  KOVRA_ASSIGN(Statement stmt, conn.prepare(sql));
  for (size_t i = 0; i < ids.size(); ++i) KOVRA_TRY(stmt.bind(static_cast<int>(i) + 1, ids[i].value));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return KovraError::database("query returned no rows");
  // An IN list matches each row once, so the count is compared with the number of distinct ids.
  // For {4, 4, 9}, both existing and unconsolidated gives 2 == 2, which is true; if 9 is gone, the
  // result is 1 ≠ 2, which is false.
  std::vector<EpisodeId> distinct(ids.begin(), ids.end());
  std::sort(distinct.begin(), distinct.end(), [](EpisodeId a, EpisodeId b) { return a.value < b.value; });
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return stmt.column_int64(0) == static_cast<int64_t>(distinct.size());
}

Status mark_consolidated(Connection& conn, std::span<const EpisodeId> ids, int64_t at) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "INSERT OR IGNORE INTO consolidated_episodes (episode_id, consolidated_at) VALUES (?1, ?2)"));
  for (const EpisodeId id : ids) {
    // The statement is reused for every id and must be reset before it is rebound. A failure stops
    // the loop, and the ids already handled stay recorded.
    KOVRA_TRY(stmt.reset());
    KOVRA_TRY(stmt.bind_all(id.value, at));
    KOVRA_TRY(stmt.run());
  }
  return {};
}

Result<std::vector<EpisodeId>> episode_ids_in_session(Connection& conn, std::string_view session_id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT id FROM episodes WHERE session_id = ?1 ORDER BY timestamp, id"));
  KOVRA_TRY(stmt.bind_all(session_id));
  return collect_ids<EpisodeId>(stmt, "episodes");
}

Result<std::vector<EpisodeId>> episode_ids_in_scope(Connection& conn, const Metadata& scope) {
  // "WHERE 1" gives the appended metadata condition something to follow, so an empty scope leaves
  // every row selected.
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT e.id FROM episodes e WHERE 1" +
                                            metadata_condition(kContextMetadata, scope, 1) + " ORDER BY e.id"));
  KOVRA_TRY(bind_metadata_condition(stmt, scope, 1));
  return collect_ids<EpisodeId>(stmt, "episodes");
}

Result<std::vector<EpisodeId>> episode_ids_before(Connection& conn, int64_t timestamp) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT id FROM episodes WHERE timestamp < ?1 ORDER BY id"));
  KOVRA_TRY(stmt.bind_all(timestamp));
  return collect_ids<EpisodeId>(stmt, "episodes");
}

Result<int64_t> delete_episode_rows(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return int64_t{0};
  // SQLite's change count leaves out rows removed by triggers, so only episode rows are counted,
  // not their full-text rows.
  KOVRA_TRY(conn.execute("DELETE FROM episodes WHERE id IN (SELECT value FROM json_each(?1))", json_id_list(ids)));
  return conn.changes();
}

Result<int64_t> delete_all_episodes(Connection& conn) {
  KOVRA_TRY(conn.execute("DELETE FROM episodes"));
  return conn.changes();
}

namespace {

// FTS5 reports a query it cannot parse as an error of the statement.
bool is_fts_syntax_error(const KovraError& error) {
  // This test depends on the text of FTS5's error message beginning with this exact prefix.
  return error.kind() == ErrorKind::Database && error.text().starts_with("fts5: syntax error");
}

}  // namespace

Result<std::vector<EpisodeMatch>> match_episode_text(Connection& conn, std::string_view match, int64_t limit,
                                                  const QueryContext& context, std::string_view rank) {
  using Param = std::variant<int64_t, std::string>;
  // ?1 is the match and ?2 the limit. Each filter takes the next number as it is added. With since
  // and session_id given, they become ?3 and ?4, and the metadata pairs start at ?5.
  std::vector<Param> params;
  params.emplace_back(std::string(match));
  params.emplace_back(limit);
  std::string filter;
  const auto add_filter = [&](std::string_view condition, Param value) {
    params.push_back(std::move(value));
    filter += " AND " + std::string(condition) + std::to_string(params.size());
  };
  if (context.since) add_filter("e.timestamp >= ?", *context.since);
  if (context.until) add_filter("e.timestamp <= ?", *context.until);
  if (context.session_id) add_filter("e.session_id = ?", *context.session_id);
  if (!rank.empty()) add_filter("fts.rank MATCH ?", std::string(rank));
  const int metadata_index = static_cast<int>(params.size()) + 1;
  filter += metadata_condition(kContextMetadata, context.metadata, metadata_index);

  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT e.id, rank\n"
      "         FROM episodes_fts fts\n"
      "         JOIN episodes e ON e.id = fts.rowid\n"
      "         WHERE episodes_fts MATCH ?1" + filter + "\n"
      "         ORDER BY rank\n"
      "         LIMIT ?2"));
  // The metadata condition takes two parameters per pair. This check catches any disagreement
  // between the SQL built above and the values about to be bound, before anything is bound.
  const size_t given = params.size() + 2 * context.metadata.size();
  if (stmt.parameter_count() != static_cast<int>(given)) {
    return KovraError::database("wrong number of parameters: got " + std::to_string(given) + ", needed " +
                                std::to_string(stmt.parameter_count()));
  }
  for (size_t p = 0; p < params.size(); ++p) {
    const int index = static_cast<int>(p) + 1;
    // Each value binds as whichever of int64 or string it holds.
    KOVRA_TRY(std::visit([&](const auto& value) { return stmt.bind(index, value); }, params[p]));
  }
  KOVRA_TRY(bind_metadata_condition(stmt, context.metadata, metadata_index));

  std::vector<EpisodeMatch> matches;
  for (;;) {
    Result<bool> row = stmt.step();
    if (!row) {
      // The syntax error only surfaces on the first step, not at prepare time, so it is caught
      // here and turned into an empty result.
      if (is_fts_syntax_error(row.error())) return std::vector<EpisodeMatch>();
      return std::move(row).error();
    }
    if (!*row) break;
    const std::optional<int64_t> id = stmt.read_int64(0);
    const std::optional<double> rank = stmt.read_double(1);
    // A row whose id or rank has the wrong SQL type is skipped, while later rows are still read.
    if (!id || !rank) continue;
    matches.push_back({EpisodeId(*id), *rank});
  }
  return matches;
}

}  // namespace kovra

// The episodic store: raw conversation turns, one row of `episodes` each.
//
// The store writes what it is given (validation happens at ingestion); the
// full-text index follows every insert and delete through the table's
// triggers. Reads are lenient about stored texts: an unknown role reads as
// user and an unreadable context as the default context. A column of the
// wrong SQL type is a conversion error: single-row reads report it as a
// Database error, listings skip the row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

// Inserts the episode (its embedding is not stored here) and returns its id.
// A context that cannot be written is a Serialization error; nothing is
// inserted then.
Result<EpisodeId> store_episode(Connection& conn, const NewEpisode& episode);

// Inserts the episodes with one statement and returns their ids, in order.
// One statement, not one per episode, because FTS5 writes out the words it
// holds at the start of every statement of a transaction: both full-text
// indexes then take the episodes in with one write instead of one each.
// On any error nothing is inserted (and no episode is named).
Result<std::vector<EpisodeId>> store_episodes(Connection& conn, std::span<const NewEpisode> episodes);

// The episode with that id; NotFound "episode {id}" when there is none.
Result<Episode> get_episode(Connection& conn, EpisodeId id);

// The episodes with these ids that exist, in no particular order, read with
// one statement. Rows that cannot be read are skipped; any other failure is
// returned.
Result<std::vector<Episode>> get_episodes(Connection& conn, std::span<const int64_t> ids);

// Number of rows in `episodes`.
Result<int64_t> count_episodes(Connection& conn);

// The turns stored next to each of these episodes in its session: for each
// id found, the episode stored just before it in the same session and the
// one just after (either absent at a session's ends). Order of storing is the
// order of ids; the session index finds each in one seek.
struct SessionNeighbours {
  int64_t id = 0;
  std::optional<int64_t> before;
  std::optional<int64_t> after;
};
Result<std::vector<SessionNeighbours>> session_neighbours(Connection& conn, std::span<const int64_t> ids);

// Which of these episode ids lie within the context's bounds: `since` and
// `until` (timestamp, inclusive) and `session_id`, those given.
Result<std::vector<int64_t>> episodes_within(Connection& conn, std::span<const int64_t> ids,
                                             const QueryContext& bounds);

// The episodes of the session (exact, case-sensitive match), oldest first.
// Rows that cannot be read are skipped; any other failure, a failing step
// included, is returned.
Result<std::vector<Episode>> get_episodes_by_session(Connection& conn, std::string_view session_id);

// Up to `limit` episodes that no link joins to a semantic node (in either
// direction) and that no successful consolidation has offered to its provider
// yet, oldest first. Unreadable rows are skipped as in the session listing,
// so fewer than `limit` may come back.
Result<std::vector<Episode>> get_unconsolidated_episodes(Connection& conn, uint32_t limit);

// A place in the order of unconsolidated episodes: by timestamp, then id.
struct EpisodeOrder {
  int64_t timestamp = 0;
  int64_t id = 0;
};

// As get_unconsolidated_episodes, among the episodes ordered after `after`
// only: the caller knows that none before it is unconsolidated, and the
// search skips them instead of testing each one.
Result<std::vector<Episode>> get_unconsolidated_episodes_after(Connection& conn, uint32_t limit, EpisodeOrder after);

// The number of unconsolidated episodes (as get_unconsolidated_episodes
// counts them).
Result<int64_t> count_unconsolidated_episodes(Connection& conn);

// The latest timestamp among the episodes with these ids that exist; nothing
// when none does.
Result<std::optional<int64_t>> latest_timestamp(Connection& conn, std::span<const EpisodeId> ids);

// Whether every episode in `ids` still exists and is still unconsolidated
// (repeated ids count once).
Result<bool> all_unconsolidated(Connection& conn, std::span<const EpisodeId> ids);

// Records that a successful consolidation at time `at` has offered these
// episodes to its provider, so they are not offered again. An id already
// recorded keeps its first time.
Status mark_consolidated(Connection& conn, std::span<const EpisodeId> ids, int64_t at);

// The ids of the session's episodes (exact, case-sensitive match), oldest
// first (ascending id among equal timestamps). Any failure is returned.
Result<std::vector<EpisodeId>> episode_ids_in_session(Connection& conn, std::string_view session_id);

// The ids of the episodes whose metadata holds every pair of `scope` (see
// metadata_matches), in ascending id; every episode for an empty scope. Any
// failure is returned.
Result<std::vector<EpisodeId>> episode_ids_in_scope(Connection& conn, const Metadata& scope);

// The ids of the episodes stamped strictly before `timestamp`, in ascending
// id. Any failure is returned.
Result<std::vector<EpisodeId>> episode_ids_before(Connection& conn, int64_t timestamp);

// Which episodes a retention policy may expire (see expirable_episodes).
struct EpisodeExpiry {
  std::optional<int64_t> before;                 // only those stamped strictly before this
  std::optional<int64_t> retrieved_since;        // spare those retrieved (more than at storing) since
  std::optional<int64_t> unconsolidated_before;  // unconsolidated ones only when stamped before this;
                                                 // absent: never
  int64_t limit = -1;                            // at most this many (negative: no limit)
};

// The episodes `expiry` allows to expire, oldest first (ascending id among
// equal timestamps). An episode is unconsolidated as for
// get_unconsolidated_episodes. Any failure is returned.
Result<std::vector<EpisodeId>> expirable_episodes(Connection& conn, const EpisodeExpiry& expiry);

// The rows of the episodes with these ids (their full-text rows follow through
// the delete trigger); returns the number deleted. Only the rows: delete
// episodes with `delete_episodes` (store/deletion.h), which also removes what
// hangs off them.
Result<int64_t> delete_episode_rows(Connection& conn, std::span<const int64_t> ids);

// Deletes every episode row; returns the number deleted.
Result<int64_t> delete_all_episodes(Connection& conn);

// One full-text match: the episode and FTS5's rank (lower is better).
struct EpisodeMatch {
  EpisodeId id;
  double rank = 0.0;
};

// The episodes whose content matches the FTS5 query `match`, best rank first,
// at most `limit` rows. `context.since`/`until` bound the timestamp
// (inclusive), `context.session_id` restricts to one session and
// `context.metadata` to the episodes whose metadata holds every pair; the
// other members are not used. A query FTS5 rejects as a syntax error gives an
// empty list; rows whose values have the wrong SQL type are skipped; any
// other failure, while stepping included, is returned. A non-empty `rank`
// is an FTS5 rank expression that ranks in place of bm25() (see
// store/repeated_words.h).
Result<std::vector<EpisodeMatch>> match_episode_text(Connection& conn, std::string_view match, int64_t limit,
                                                  const QueryContext& context, std::string_view rank = {});

}  // namespace kovra

// Deleting memories together with everything that hangs off them.
//
// An episode, a semantic node or a preference is more than its row: its
// embedding, the links that start or end at it, its strength row and its
// full-text row belong to it, and a semantic node may be a category's member
// or prototype. Every path that deletes a memory (purges, forgetting,
// duplicate merging, category dissolution, and deletes asked for by the host)
// goes through these functions, so none leaves rows behind that name
// something gone.
//
// The full-text rows follow the deleted rows through the tables' triggers.
//
// None of these functions opens a transaction: run them inside the caller's
// (`transact`), so that a failure part-way undoes the whole deletion. Every
// database failure comes back as a `Database` error.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

// Tombstone reasons written by the deleting paths of the library itself.
inline constexpr std::string_view kPurgeTombstoneReason = "purge";
inline constexpr std::string_view kTransformTombstoneReason = "dedup/transform";
// ...and of a deletion the host asked for by id.
inline constexpr std::string_view kDeleteTombstoneReason = "delete";

// Notes the deletion of each node of the list in `tombstones`: one row per
// id, in list order, all stamped now.
Status record_tombstones(Connection& conn, std::string_view node_type, std::span<const int64_t> node_ids,
                         std::string_view reason);

// Deletes the tombstones stamped before `cutoff` (Unix seconds); returns how
// many went.
Result<int64_t> delete_tombstones_before(Connection& conn, int64_t cutoff);

// The rows a deletion removed, per table. Counts only rows that existed.
struct DeletedRows {
  int64_t episodes = 0;
  int64_t nodes = 0;       // semantic nodes
  int64_t links = 0;
  int64_t embeddings = 0;
  int64_t strengths = 0;   // node_strengths rows
  int64_t categories = 0;  // categories dissolved, as a prototype's category or asked for
  int64_t preferences = 0;
  int64_t impressions = 0;  // those a deleted preference quoted
  DeletedRows& operator+=(const DeletedRows& other);
  bool operator==(const DeletedRows&) const = default;
};

// Deletes the episodes with these ids, with their embeddings, every link into
// or out of them and their strength rows, then records a tombstone
// ("episode", id, now, `reason`) for every id of the list, in order, repeats
// and ids naming no episode included. Any number of ids may be given.
Result<DeletedRows> delete_episodes(Connection& conn, std::span<const EpisodeId> ids,
                                    std::string_view reason = kPurgeTombstoneReason);

// Deletes the semantic nodes with these ids, with their embeddings, every link
// into or out of them, their strength rows, their scopes and the conflicts
// they take part in, then records a tombstone ("semantic", id, now, `reason`) for every id of
// the list, in order, missing ids included. Before the rows go:
//   - each deleted node leaves its category, whose member count is recounted;
//   - a category whose prototype is deleted takes as prototype its remaining
//     member with the highest corroboration count (the lowest id among equals),
//     and its label is drawn again from that prototype, or is dissolved (`dissolve_category`) when no member remains;
//   - a node superseded by a deleted node is taken over by the nearest
//     successor of the deleted node that stays (with a `supersedes` link from
//     it); only when none stays (the newest version went) does it become
//     current again;
//   - a conflict won by a deleted node is left without a winner.
Result<DeletedRows> delete_nodes(Connection& conn, std::span<const NodeId> ids,
                                 std::string_view reason = kTransformTombstoneReason);

// `delete_nodes` of one node.
Result<DeletedRows> delete_node(Connection& conn, NodeId id, std::string_view reason = kTransformTombstoneReason);

// Deletes the preferences with these ids, with their embeddings, every link
// into or out of them, their strength rows and the impressions each was drawn
// from and quotes (of its domain, with its text: they would carry the deleted
// words and crystallize the same preference again), then records a tombstone
// ("preference", id, now, `reason`) for every id of the list, in order,
// missing ids included. Other impressions of the domain stay.
Result<DeletedRows> delete_preferences(Connection& conn, std::span<const PreferenceId> ids,
                                       std::string_view reason);

// Dissolves the category: its subcategories become top-level, its members
// become uncategorized, every link into or out of it, its embedding and its
// strength row are deleted, and then its row. No tombstone is written. A
// missing id deletes nothing (`categories` stays 0).
Result<DeletedRows> dissolve_category(Connection& conn, CategoryId id);

// Empties every table but `tombstones`: episodes, impressions, preferences,
// embeddings, links, strengths, categories, semantic nodes, their scopes and
// conflicts. No
// tombstones are written.
Result<DeletedRows> delete_everything(Connection& conn);

}  // namespace kovra

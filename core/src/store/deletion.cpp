/*
 * Deletes episodes, semantic nodes, preferences and categories together with what depends on them
 * (embeddings, links in both directions, strength rows), and records a tombstone for each deleted
 * episode, node or preference. Deleting nodes also repairs what referred to them: older versions
 * pass to a surviving successor, member counts are redone, and each category they led either
 * elects a new prototype and is relabelled, or is dissolved. Large row deletions go through
 * remove_rows, which wraps them in the bulk word removal of store/secure_delete.h. Counts of
 * deleted rows come back as DeletedRows and are summed with +=. Nothing here opens a transaction,
 * so a failure midway is undone only by the caller's.
 */
#include "store/deletion.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store/categories.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/implicit.h"
#include "store/knowledge_scopes.h"
#include "store/links.h"
#include "store/rows.h"
#include "store/secure_delete.h"
#include "store/semantic.h"
#include "store/strengths.h"
#include "tuning.h"

namespace kovra {

namespace {

// Unwraps typed ids into the plain integers the SQL helpers bind.
template <class Id>
std::vector<int64_t> raw_ids(std::span<const Id> ids) {
  std::vector<int64_t> raw;
  raw.reserve(ids.size());
  for (const Id& id : ids) raw.push_back(id.value);
  return raw;
}

// The embeddings, links (both directions) and strength rows of the nodes.
Result<DeletedRows> delete_dependents(Connection& conn, NodeKind kind, std::span<const int64_t> ids) {
  DeletedRows deleted;
  KOVRA_ASSIGN(deleted.embeddings, delete_embeddings_of(conn, kind, ids));
  KOVRA_ASSIGN(deleted.links, delete_links_touching(conn, kind, ids));
  KOVRA_ASSIGN(deleted.strengths, delete_strengths_of(conn, kind, ids));
  return deleted;
}

// What a deleted version superseded is taken over by the nearest of its
// successors that stays, with a `supersedes` link, so that an outdated
// version never becomes current again; only when the newest version goes do
// the ones it superseded become current (release_node_references).
Status hand_over_older_versions(Connection& conn, std::span<const int64_t> deleted) {
  // Sorted once so that each membership test is a binary search rather than a scan of the list.
  std::vector<int64_t> sorted(deleted.begin(), deleted.end());
  std::sort(sorted.begin(), sorted.end());
  const auto is_deleted = [&](int64_t id) { return std::binary_search(sorted.begin(), sorted.end(), id); };
  KOVRA_ASSIGN(const auto older, nodes_superseded_by_any(conn, deleted));
  for (const auto& [node, successor] : older) {
    // An older version that is itself being deleted needs no heir.
    if (is_deleted(node.value)) continue;
    // With versions 1, 2, 3, each superseded by the next, deleting 2 makes 3 the heir of 1: 1 is
    // marked superseded by 3 and 3 gets a supersedes link to it.
    KOVRA_ASSIGN(const std::vector<NodeId> versions, versions_from(conn, successor));
    const auto heir = std::find_if(versions.begin(), versions.end(), [&](NodeId v) { return !is_deleted(v.value); });
    if (heir == versions.end() || *heir == node) continue;  // the latter only in a looped, damaged chain
    // When every successor goes, the node gets no heir here and is left to
    // release_node_references.
    KOVRA_TRY(supersede_node(conn, node, *heir));
    KOVRA_TRY(create_link(conn, NodeRef::semantic(*heir), NodeRef::semantic(node), kSupersedesLinkWeight,
                          LinkType::Supersedes));
  }
  return {};
}

// Runs `remove` (a deletion of about `rows` rows of `table`, returning the
// count deleted) with the words of a large deletion removed in bulk
// (store/secure_delete.h).
template <class Remove>
Result<int64_t> remove_rows(Connection& conn, std::string_view table, int64_t rows, Remove remove) {
  // The begin step takes the table name and an estimate of the row count; the finish step receives
  // what begin returned.
  KOVRA_ASSIGN(const std::vector<std::string> bulk, begin_bulk_word_removal(conn, table, rows));
  KOVRA_ASSIGN(const int64_t removed, remove());
  KOVRA_TRY(finish_bulk_word_removal(conn, bulk));
  return removed;
}

}  // namespace

DeletedRows& DeletedRows::operator+=(const DeletedRows& other) {
  // Every counter is summed, so counts from dissolved categories and dependents add to those
  // already gathered.
  episodes += other.episodes;
  nodes += other.nodes;
  links += other.links;
  embeddings += other.embeddings;
  strengths += other.strengths;
  categories += other.categories;
  preferences += other.preferences;
  impressions += other.impressions;
  return *this;
}

Result<DeletedRows> delete_episodes(Connection& conn, std::span<const EpisodeId> ids, std::string_view reason) {
  if (ids.empty()) return DeletedRows{};
  const std::vector<int64_t> raw = raw_ids(ids);
  // Embeddings, links and strengths go before the episode rows that they name.
  KOVRA_ASSIGN(DeletedRows deleted, delete_dependents(conn, NodeKind::Episode, raw));
  KOVRA_ASSIGN(deleted.episodes, remove_rows(conn, "episodes", static_cast<int64_t>(raw.size()),
                                              [&] { return delete_episode_rows(conn, raw); }));
  // Tombstones are written only after the rows are gone, so a failure anywhere before leaves none.
  KOVRA_TRY(record_tombstones(conn, to_str(NodeKind::Episode), raw, reason));
  return deleted;
}

Result<DeletedRows> delete_nodes(Connection& conn, std::span<const NodeId> ids, std::string_view reason) {
  if (ids.empty()) return DeletedRows{};
  const std::vector<int64_t> raw = raw_ids(ids);
  // Both lists are read before release_node_references clears the nodes' category references,
  // after which neither could be found.
  KOVRA_ASSIGN(const std::vector<CategoryId> memberships, categories_of_nodes(conn, raw));
  KOVRA_ASSIGN(const std::vector<CategoryId> led, categories_led_by(conn, raw));
  // The heirs are settled first, while the supersession chains still name the nodes being deleted.
  KOVRA_TRY(hand_over_older_versions(conn, raw));
  // The nodes leave their categories first, so that none of them is elected.
  KOVRA_TRY(release_node_references(conn, raw));

  DeletedRows deleted;
  // Each category that lost members is recounted once per entry of `memberships`.
  for (const CategoryId category : memberships) KOVRA_TRY(recount_members(conn, category));
  for (const CategoryId category : led) {
    KOVRA_ASSIGN(const bool elected, elect_prototype(conn, category));
    if (elected) {
      // The label was drawn from the deleted prototype's words.
      KOVRA_TRY(relabel_from_prototype(conn, category));
      continue;
    }
    // No member remains to lead the category, so it goes with its links and embeddings, and its
    // counts join the total.
    KOVRA_ASSIGN(const DeletedRows dissolved, dissolve_category(conn, category));
    deleted += dissolved;
  }

  KOVRA_ASSIGN(const DeletedRows dependents, delete_dependents(conn, NodeKind::Semantic, raw));
  deleted += dependents;
  // Scopes of the nodes go before the node rows themselves.
  KOVRA_TRY(delete_scopes_of(conn, raw));
  KOVRA_ASSIGN(deleted.nodes, remove_rows(conn, "semantic_nodes", static_cast<int64_t>(raw.size()),
                                           [&] { return delete_node_rows(conn, raw); }));
  KOVRA_TRY(record_tombstones(conn, to_str(NodeKind::Semantic), raw, reason));
  return deleted;
}

Result<DeletedRows> delete_node(Connection& conn, NodeId id, std::string_view reason) {
  // A one-element span over the argument, so a single deletion follows the same path as a batch.
  return delete_nodes(conn, std::span<const NodeId>(&id, 1), reason);
}

Result<DeletedRows> delete_preferences(Connection& conn, std::span<const PreferenceId> ids, std::string_view reason) {
  if (ids.empty()) return DeletedRows{};
  KOVRA_ASSIGN(DeletedRows deleted, delete_dependents(conn, NodeKind::Preference, ids));
  // Impressions that quote these preferences go before the preference rows.
  KOVRA_ASSIGN(deleted.impressions, delete_impressions_quoted_by(conn, ids));
  KOVRA_ASSIGN(deleted.preferences, delete_preference_rows(conn, ids));
  KOVRA_TRY(record_tombstones(conn, to_str(NodeKind::Preference), ids, reason));
  return deleted;
}

Result<DeletedRows> dissolve_category(Connection& conn, CategoryId id) {
  // Children become top-level and members lose their category_id before the row goes, so nothing
  // is left naming a missing category; members are not recounted, since the row is deleted.
  KOVRA_TRY(detach_subcategories(conn, id));
  KOVRA_TRY(uncategorize_members(conn, id));
  // A one-element array, viewed as a span by delete_dependents.
  const int64_t raw[] = {id};
  KOVRA_ASSIGN(DeletedRows deleted, delete_dependents(conn, NodeKind::Category, raw));
  KOVRA_ASSIGN(deleted.categories, delete_category_row(conn, id));
  return deleted;
}

Result<DeletedRows> delete_everything(Connection& conn) {
  DeletedRows deleted;
  // Rows that refer to others go first: conflicts and memberships before the
  // nodes, categories before the nodes that may be their prototypes.
  KOVRA_TRY(delete_all_conflicts(conn));
  KOVRA_ASSIGN(deleted.episodes,
               remove_rows(conn, "episodes", kAllRows, [&] { return delete_all_episodes(conn); }));
  KOVRA_TRY(delete_all_impressions(conn));
  KOVRA_TRY(remove_rows(conn, "preferences", kAllRows, [&] { return delete_all_preferences(conn); }));
  KOVRA_ASSIGN(deleted.embeddings, delete_all_embeddings(conn));
  KOVRA_ASSIGN(deleted.links, delete_all_links(conn));
  KOVRA_ASSIGN(deleted.strengths, delete_all_strengths(conn));
  // Nodes are uncategorized before the categories are deleted, so no category_id is left naming a
  // deleted row.
  KOVRA_TRY(uncategorize_all_nodes(conn));
  KOVRA_ASSIGN(deleted.categories, delete_all_categories(conn));
  KOVRA_TRY(delete_all_scopes(conn));
  KOVRA_ASSIGN(deleted.nodes,
               remove_rows(conn, "semantic_nodes", kAllRows, [&] { return delete_all_nodes(conn); }));
  return deleted;
}

Status record_tombstones(Connection& conn, std::string_view node_type, std::span<const int64_t> node_ids,
                         std::string_view reason) {
  if (node_ids.empty()) return {};
  // json_each expands the id list, and ORDER BY key keeps the tombstones in the order the ids were
  // given; all of them share one deleted_at.
  return conn.execute(
      "INSERT INTO tombstones (node_type, node_id, deleted_at, reason)\n"
      "         SELECT ?2, value, ?3, ?4 FROM json_each(?1) ORDER BY key",
      json_id_list(node_ids), node_type, now_unix(), reason);
}

Result<int64_t> delete_tombstones_before(Connection& conn, int64_t cutoff) {
  // Strictly earlier: a tombstone stamped exactly at the cutoff stays.
  KOVRA_TRY(conn.execute("DELETE FROM tombstones WHERE deleted_at < ?1", cutoff));
  return conn.changes();
}

}  // namespace kovra

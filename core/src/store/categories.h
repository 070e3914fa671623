// The category store: rows of the emergent ontology over semantic nodes, and
// membership of a node in (at most) one category.
//
// Membership is kept twice and in step: `semantic_nodes.category_id`, and a
// pair of `member_of` links (node → category and category → node, forward
// weight kMemberOfWeight). `member_count` always equals the number of nodes whose
// category_id names the category: every function that moves a node in or out
// of a category recounts the categories it touched. Centroids are stored with the embedding encoding
// (4 little-endian bytes per element); stability grows by closing kCategoryReinforcementRate of its
// gap to 1.0 at each reinforcement.
//
// These functions open no transaction: a multi-statement operation relies on
// its caller's transaction to undo what ran before a failure. Database
// failures (including foreign-key rejections) come back as `Database` errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"
#include "tuning.h"
#include "types.h"

namespace kovra {

// Inserts a category with no members and stability 0.0, created and updated
// now; returns its id. An absent centroid is stored as NULL.
Result<CategoryId> store_category(Connection& conn, std::string_view label, NodeId prototype,
                                  const std::optional<Embedding>& centroid, std::optional<CategoryId> parent);

// The category with this id; NotFound "category {id}" when there is none, a
// Database error when its row cannot be read.
Result<Category> get_category(Connection& conn, CategoryId id);

// All categories, or those with stability at or above the minimum: most
// stable first, then the larger first. Unreadable rows are skipped; any other
// failure, a failing step included, is returned.
Result<std::vector<Category>> list_categories(Connection& conn, std::optional<float> min_stability);

// Replaces the centroid and renews last_updated. A missing id changes nothing.
Status update_centroid(Connection& conn, CategoryId id, std::span<const float> centroid);

Result<uint64_t> count_categories(Connection& conn);

// The node's category; nothing when the node does not exist or has none.
// A category id naming no category gives get_category's NotFound.
Result<std::optional<Category>> get_node_category(Connection& conn, NodeId node);

// The direct children of `parent`, largest first; read like list_categories.
Result<std::vector<Category>> get_subcategories(Connection& conn, CategoryId parent);

// Moves the node into the category: leaves its previous category (both
// member_of links removed, that count recounted), then sets category_id,
// recounts the category, renews last_updated and creates both member_of links. Assigning a node to the category it already belongs to
// does nothing. A node that does not exist is NotFound "semantic node {id}".
Status assign_node_to_category(Connection& conn, NodeId node, CategoryId category);

// Takes the node out of its category (category_id, both member_of links, the
// category's count and last_updated); returns the category it left, nothing
// when it had none. The centroid and the prototype are the caller's.
Result<std::optional<CategoryId>> leave_category(Connection& conn, NodeId node);
// The current semantic nodes without a category, in ascending id.
Result<std::vector<NodeId>> get_uncategorized_node_ids(Connection& conn);

// Stability += kCategoryReinforcementRate × (1 − stability); renews last_updated.
Status reinforce_category(Connection& conn, CategoryId id);

// Sets member_count to the number of nodes whose category_id names the
// category. A missing id changes nothing.
Status recount_members(Connection& conn, CategoryId id);

// Makes the category's member with the highest corroboration count (the
// lowest id among equals) its prototype. False, changing nothing, when the
// category has no member.
Result<bool> elect_prototype(Connection& conn, CategoryId id);

// Labels the category after its prototype's current content (see
// category_label in text.h), or "category-<id>" when that gives nothing or it
// has no prototype, so that no label keeps the words of a prototype that was
// deleted or rewritten. A missing id changes nothing.
Status relabel_from_prototype(Connection& conn, CategoryId id);

// The ids of the nodes whose category_id names the category, in ascending
// id. Rows whose id is not an integer are skipped; a failure while stepping is
// returned.
Result<std::vector<NodeId>> member_ids(Connection& conn, CategoryId id);

// The embeddings of the category's members, in the order the database returns
// them. Rows whose vector is not a blob are skipped; a failure while stepping
// is returned.
Result<std::vector<Embedding>> member_embeddings(Connection& conn, CategoryId id);

// Moves every member of `from` into `to` (category_id only: links, counts and
// centroids are the caller's).
Status move_members(Connection& conn, CategoryId from, CategoryId to);

// The subcategories of `removed` become subcategories of `kept`. Should `kept`
// itself be one of them, it takes `removed`'s parent instead (never itself).
Status hand_over_subcategories(Connection& conn, CategoryId kept, CategoryId removed);

// The categories whose prototype is one of the nodes with these ids.
Result<std::vector<CategoryId>> categories_led_by(Connection& conn, std::span<const int64_t> node_ids);

// The category's subcategories become top-level.
Status detach_subcategories(Connection& conn, CategoryId id);
// The category's members become uncategorized (no recount: the row is going).
Status uncategorize_members(Connection& conn, CategoryId id);

// The category's row alone; returns the number deleted (0 or 1). Dissolve a
// category with `dissolve_category` (store/deletion.h), which also removes
// what hangs off it.
Result<int64_t> delete_category_row(Connection& conn, CategoryId id);

// Deletes every category row (their members must have left first); returns
// the number deleted.
Result<int64_t> delete_all_categories(Connection& conn);

// Maps one row of the nine-column category select; nothing on a conversion
// error.
std::optional<Category> map_category(const Statement& row);

}  // namespace kovra

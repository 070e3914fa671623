/*
 * Reads and writes the rows of `categories` and the `category_id` column of `semantic_nodes` with
 * one SQL statement per step, mapping rows through map_category. The functions that move a node in
 * or out of a category (assign_node_to_category, leave_category) keep three things together: the
 * node's category_id, the pair of member_of links, and member_count, which is recounted from
 * semantic_nodes after each move. Bulk helpers such as move_members and uncategorize_members
 * change category_id alone and leave links and counts to their caller, as dissolve_category and
 * delete_nodes in deletion.cpp do. Nothing here opens a transaction.
 */
#include "store/categories.h"

#include <string>

#include "store/links.h"
#include "store/embeddings.h"
#include "store/rows.h"
#include "text.h"
#include "tuning.h"

namespace kovra {

namespace {

// A centroid as stored: the blob, or NULL when absent.
std::optional<std::vector<unsigned char>> centroid_blob(const std::optional<Embedding>& centroid) {
  // No centroid gives nullopt, which store_category binds in place of the encoded blob.
  if (!centroid) return std::nullopt;
  return encode_embedding(*centroid);
}

// The node's current category as its row says: nothing when the node has
// none or does not exist.
Result<std::optional<CategoryId>> current_category(Connection& conn, NodeId node) {
  // A missing node and a node with a NULL category_id both give an empty result; only a
  // category_id that is not an integer is an error.
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT category_id FROM semantic_nodes WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(node.value));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::optional<CategoryId>();
  auto id = stmt.read_int64(0);
  if (!id) return KovraError::database("conversion error in a row of semantic_nodes");
  return std::optional<CategoryId>(*id);
}

}  // namespace

// Columns in select order: id, label, prototype, member_count, centroid, created_at, last_updated,
// stability, parent. The centroid (4) and parent (8) may be NULL and are then left unset; any
// other column that fails to convert makes the whole row unreadable.
std::optional<Category> map_category(const Statement& row) {
  auto id = row.read_int64(0);
  auto label = row.read_text(1);
  auto prototype = row.read_int64(2);
  auto member_count = read_uint32(row, 3);
  auto created_at = row.read_int64(5);
  auto last_updated = row.read_int64(6);
  auto stability = read_float(row, 7);
  if (!id || !label || !prototype || !member_count || !created_at || !last_updated || !stability) {
    return std::nullopt;
  }

  Category category;
  if (!row.column_is_null(4)) {
    auto blob = row.read_blob(4);
    if (!blob) return std::nullopt;
    category.centroid_embedding = decode_embedding(*blob);
  }
  if (!row.column_is_null(8)) {
    auto parent = row.read_int64(8);
    if (!parent) return std::nullopt;
    category.parent_id = *parent;
  }
  category.id = *id;
  category.label = std::move(*label);
  category.prototype_node = NodeId(*prototype);
  category.member_count = *member_count;
  category.created_at = *created_at;
  category.last_updated = *last_updated;
  category.stability = *stability;
  return category;
}

Result<CategoryId> store_category(Connection& conn, std::string_view label, NodeId prototype,
                                  const std::optional<Embedding>& centroid, std::optional<CategoryId> parent) {
  // One timestamp serves as both created_at and last_updated, so a new category has the two equal.
  const int64_t now = now_unix();
  KOVRA_TRY(conn.execute(
      "INSERT INTO categories (label, prototype_node_id, centroid_embedding, created_at, last_updated, parent_id)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      label, prototype.value, centroid_blob(centroid), now, now, parent));
  // The id SQLite gave the row just inserted on this connection.
  return conn.last_insert_rowid();
}

Result<Category> get_category(Connection& conn, CategoryId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id, label, prototype_node_id, member_count, centroid_embedding,\n"
      "            created_at, last_updated, stability, parent_id\n"
      "     FROM categories WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(id));
  KOVRA_ASSIGN(bool row, stmt.step());
  // No row means no such id; a row that is there but cannot be mapped is reported as a Database
  // error.
  if (!row) return KovraError::not_found("category " + std::to_string(id));
  auto category = map_category(stmt);
  if (!category) return KovraError::database("conversion error in a row of categories");
  return std::move(*category);
}

Result<std::vector<Category>> list_categories(Connection& conn, std::optional<float> min_stability) {
  // Without a minimum, nothing is bound; the two statements differ only in the WHERE clause and
  // share the same columns and order.
  if (!min_stability) {
    KOVRA_ASSIGN(Statement stmt, conn.prepare(
        "SELECT id, label, prototype_node_id, member_count, centroid_embedding,\n"
        "                created_at, last_updated, stability, parent_id\n"
        "         FROM categories\n"
        "         ORDER BY stability DESC, member_count DESC"));
    return collect_rows(stmt, map_category);
  }
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id, label, prototype_node_id, member_count, centroid_embedding,\n"
      "                created_at, last_updated, stability, parent_id\n"
      "         FROM categories WHERE stability >= ?1\n"
      "         ORDER BY stability DESC, member_count DESC"));
  KOVRA_TRY(stmt.bind_all(*min_stability));
  return collect_rows(stmt, map_category);
}

Status update_centroid(Connection& conn, CategoryId id, std::span<const float> centroid) {
  const int64_t now = now_unix();
  return conn.execute("UPDATE categories SET centroid_embedding = ?1, last_updated = ?2 WHERE id = ?3",
                      encode_embedding(centroid), now, id);
}

Result<uint64_t> count_categories(Connection& conn) {
  // count(*) is never negative, so the cast to unsigned keeps the value.
  KOVRA_ASSIGN(int64_t count, conn.query_int64("SELECT count(*) FROM categories"));
  return static_cast<uint64_t>(count);
}

Result<std::optional<Category>> get_node_category(Connection& conn, NodeId node) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT category_id FROM semantic_nodes WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(node.value));
  KOVRA_ASSIGN(bool row, stmt.step());
  // The node's category_id is read first; only when it names an id is the category row fetched,
  // and a dangling id surfaces as get_category's NotFound.
  if (!row || stmt.column_is_null(0)) return std::optional<Category>();
  auto category_id = stmt.read_int64(0);
  if (!category_id) return KovraError::database("conversion error in a row of semantic_nodes");
  KOVRA_ASSIGN(Category category, get_category(conn, *category_id));
  return std::optional<Category>(std::move(category));
}

Result<std::vector<Category>> get_subcategories(Connection& conn, CategoryId parent) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id, label, prototype_node_id, member_count, centroid_embedding,\n"
      "            created_at, last_updated, stability, parent_id\n"
      "     FROM categories WHERE parent_id = ?1\n"
      "     ORDER BY member_count DESC"));
  KOVRA_TRY(stmt.bind_all(parent));
  return collect_rows(stmt, map_category);
}

Status assign_node_to_category(Connection& conn, NodeId node, CategoryId category) {
  const int64_t now = now_unix();
  // An empty `current` means either no category or no such node; the UPDATE below tells the two
  // apart.
  KOVRA_ASSIGN(const std::optional<CategoryId> current, current_category(conn, node));
  // Already a member: counting it again would inflate member_count.
  if (current == category) return {};

  // The old pair of member_of links goes before the move, while `current` still names the category
  // they join.
  if (current) {
    KOVRA_TRY(delete_member_links(conn, node, *current));
  }

  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET category_id = ?1 WHERE id = ?2", category, node.value));
  // Joining a node that does not exist would count a phantom member and leave
  // links to nowhere.
  if (conn.changes() == 0) return KovraError::not_found("semantic node " + std::to_string(node.value));
  // Both counts are taken after the UPDATE, so the old category no longer counts the node and the
  // new one does.
  if (current) KOVRA_TRY(recount_members(conn, *current));
  KOVRA_TRY(recount_members(conn, category));
  KOVRA_TRY(conn.execute("UPDATE categories SET last_updated = ?2 WHERE id = ?1", category, now));
  // Both directions are created, category to node as well as node to category, so each side
  // reaches the other.
  KOVRA_TRY(create_link(conn, NodeRef::semantic(node), NodeRef::category(category), kMemberOfWeight,
                        LinkType::MemberOf));
  KOVRA_TRY(create_link(conn, NodeRef::category(category), NodeRef::semantic(node), kMemberOfWeight,
                        LinkType::MemberOf));
  return {};
}

Result<std::optional<CategoryId>> leave_category(Connection& conn, NodeId node) {
  KOVRA_ASSIGN(const std::optional<CategoryId> current, current_category(conn, node));
  // Nothing to leave: the empty result is returned as it came.
  if (!current) return current;
  KOVRA_TRY(delete_member_links(conn, node, *current));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET category_id = NULL WHERE id = ?1", node.value));
  // Recounted after category_id is cleared, so the count no longer includes this node.
  KOVRA_TRY(recount_members(conn, *current));
  KOVRA_TRY(conn.execute("UPDATE categories SET last_updated = ?2 WHERE id = ?1", *current, now_unix()));
  return current;
}

Result<std::vector<NodeId>> get_uncategorized_node_ids(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt,
               conn.prepare("SELECT id FROM semantic_nodes WHERE category_id IS NULL AND superseded_by IS NULL"));
  return collect_readable_ids<NodeId>(stmt);
}

Status reinforce_category(Connection& conn, CategoryId id) {
  const int64_t now = now_unix();
  // Each call closes a fixed share of the gap to 1.0. With a rate of 0.1, stability 0.5 becomes
  // 0.55, then 0.595; for a rate between 0 and 1, a stability below 1.0 stays below 1.0.
  return conn.execute(
      "UPDATE categories SET stability = stability + ?3 * (1.0 - stability), last_updated = ?2 WHERE id = ?1", id,
      now, kCategoryReinforcementRate);
}

Status recount_members(Connection& conn, CategoryId id) {
  return conn.execute(
      "UPDATE categories SET member_count = (SELECT count(*) FROM semantic_nodes WHERE category_id = ?1)\n"
      "         WHERE id = ?1",
      id);
}

Result<bool> elect_prototype(Connection& conn, CategoryId id) {
  // Without the EXISTS guard, a category with no members would match and get the subquery's NULL
  // as its prototype. Ties in corroboration_count go to the lowest id.
  KOVRA_TRY(conn.execute(
      "UPDATE categories SET prototype_node_id = (\n"
      "             SELECT id FROM semantic_nodes WHERE category_id = ?1\n"
      "             ORDER BY corroboration_count DESC, id ASC LIMIT 1)\n"
      "         WHERE id = ?1 AND EXISTS (SELECT 1 FROM semantic_nodes WHERE category_id = ?1)",
      id));
  // SQLite counts a matched row even when the prototype stays the same, so true means the category
  // exists and has a member, not that the prototype changed.
  return conn.changes() > 0;
}

Status relabel_from_prototype(Connection& conn, CategoryId id) {
  // The INNER JOIN gives no row when the prototype node no longer exists; the second column tells
  // category_label whether the category is a subcategory.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT sn.content, c.parent_id IS NOT NULL FROM categories c\n"
      "         INNER JOIN semantic_nodes sn ON sn.id = c.prototype_node_id WHERE c.id = ?1"));
  KOVRA_TRY(stmt.bind_all(id));
  KOVRA_ASSIGN(const bool row, stmt.step());
  std::string label;
  if (row) label = category_label(stmt.column_text(0), stmt.column_int64(1) != 0);
  if (label.empty()) label = "category-" + std::to_string(id);
  // IS NOT compares NULL as a value, so a NULL label is replaced and an equal one is left
  // untouched.
  return conn.execute("UPDATE categories SET label = ?2 WHERE id = ?1 AND label IS NOT ?2", id, label);
}

Result<std::vector<NodeId>> member_ids(Connection& conn, CategoryId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT id FROM semantic_nodes WHERE category_id = ?1 ORDER BY id"));
  KOVRA_TRY(stmt.bind_all(id));
  return collect_readable_ids<NodeId>(stmt);
}

Result<std::vector<Embedding>> member_embeddings(Connection& conn, CategoryId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT e.embedding FROM embeddings e\n"
      "         INNER JOIN semantic_nodes sn ON sn.id = e.node_id AND e.node_type = 'semantic'\n"
      "         WHERE sn.category_id = ?1"));
  KOVRA_TRY(stmt.bind_all(id));
  std::vector<Embedding> vectors;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    // Rows whose embedding is not a blob are passed over rather than failing the read.
    if (auto blob = stmt.read_blob(0)) vectors.push_back(decode_embedding(*blob));
  }
  return vectors;
}

Status move_members(Connection& conn, CategoryId from, CategoryId to) {
  return conn.execute("UPDATE semantic_nodes SET category_id = ?1 WHERE category_id = ?2", to, from);
}

Status hand_over_subcategories(Connection& conn, CategoryId kept, CategoryId removed) {
  // Order matters. Step one: if `kept` is itself a child of `removed`, it takes `removed`'s
  // parent. Step two: should that parent be `kept` itself, it becomes top-level. Step three: the
  // remaining children move under `kept`; since `kept` no longer names `removed`, it is not made
  // its own child. Example: removed 5 under 2, with children 7 and kept 9: 9 goes under 2, then 7
  // goes under 9.
  KOVRA_TRY(conn.execute(
      "UPDATE categories SET parent_id = (SELECT parent_id FROM categories WHERE id = ?2)\n"
      "         WHERE id = ?1 AND parent_id = ?2",
      kept, removed));
  KOVRA_TRY(conn.execute("UPDATE categories SET parent_id = NULL WHERE id = ?1 AND parent_id = ?1", kept));
  return conn.execute("UPDATE categories SET parent_id = ?1 WHERE parent_id = ?2", kept, removed);
}

Result<std::vector<CategoryId>> categories_led_by(Connection& conn, std::span<const int64_t> node_ids) {
  // An empty list returns at once, without a query.
  if (node_ids.empty()) return std::vector<CategoryId>{};
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id FROM categories WHERE prototype_node_id IN (SELECT value FROM json_each(?1))"));
  KOVRA_TRY(stmt.bind_all(json_id_list(node_ids)));
  return collect_ids<CategoryId>(stmt, "categories");
}

Status detach_subcategories(Connection& conn, CategoryId id) {
  return conn.execute("UPDATE categories SET parent_id = NULL WHERE parent_id = ?1", id);
}

Status uncategorize_members(Connection& conn, CategoryId id) {
  return conn.execute("UPDATE semantic_nodes SET category_id = NULL WHERE category_id = ?1", id);
}

Result<int64_t> delete_category_row(Connection& conn, CategoryId id) {
  KOVRA_TRY(conn.execute("DELETE FROM categories WHERE id = ?1", id));
  // 0 when the id named no category, 1 otherwise.
  return conn.changes();
}

Result<int64_t> delete_all_categories(Connection& conn) {
  KOVRA_TRY(conn.execute("DELETE FROM categories"));
  return conn.changes();
}

}  // namespace kovra

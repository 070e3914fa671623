#include "store/deletion.h"

#include <string>
#include <type_traits>
#include <vector>

#include "store/categories.h"

namespace kovra {

namespace {

// An id list as a JSON array, bound as one parameter and read with json_each:
// the number of ids is then not bounded by the statement's parameter limit.
template <class Id>
std::string json_id_list(std::span<const Id> ids) {
  std::string json = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) json.push_back(',');
    if constexpr (std::is_integral_v<Id>) {
      json += std::to_string(ids[i]);
    } else {
      json += std::to_string(ids[i].value);
    }
  }
  json.push_back(']');
  return json;
}

// Runs a statement binding ?1.. and returns the rows it changed.
template <class... Args>
Result<int64_t> changed_rows(Connection& conn, std::string_view sql, const Args&... args) {
  KOVRA_TRY(conn.execute(sql, args...));
  return conn.changes();
}

// The embeddings, links (both directions) and strength rows of the nodes of
// one kind listed in `ids_json`.
Result<DeletedRows> delete_dependents(Connection& conn, NodeKind kind, const std::string& ids_json) {
  const std::string_view type = to_str(kind);
  DeletedRows deleted;
  KOVRA_ASSIGN(deleted.embeddings,
               changed_rows(conn,
                            "DELETE FROM embeddings WHERE node_type = ?2 "
                            "AND node_id IN (SELECT value FROM json_each(?1))",
                            ids_json, type));
  // Two statements, so that each uses its index on (type, id).
  KOVRA_ASSIGN(const int64_t outgoing,
               changed_rows(conn,
                            "DELETE FROM links WHERE source_type = ?2 "
                            "AND source_id IN (SELECT value FROM json_each(?1))",
                            ids_json, type));
  KOVRA_ASSIGN(const int64_t incoming,
               changed_rows(conn,
                            "DELETE FROM links WHERE target_type = ?2 "
                            "AND target_id IN (SELECT value FROM json_each(?1))",
                            ids_json, type));
  deleted.links = outgoing + incoming;
  KOVRA_ASSIGN(deleted.strengths,
               changed_rows(conn,
                            "DELETE FROM node_strengths WHERE node_type = ?2 "
                            "AND node_id IN (SELECT value FROM json_each(?1))",
                            ids_json, type));
  return deleted;
}

// One tombstone per listed id, in list order.
Status record_tombstones(Connection& conn, NodeKind kind, const std::string& ids_json, std::string_view reason) {
  return conn.execute(
      "INSERT INTO tombstones (node_type, node_id, deleted_at, reason)\n"
      "         SELECT ?2, value, ?3, ?4 FROM json_each(?1) ORDER BY key",
      ids_json, to_str(kind), now_unix(), reason);
}

// The ids the statement returns in its first column.
Result<std::vector<int64_t>> id_column(Connection& conn, std::string_view sql, const std::string& ids_json) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(sql));
  KOVRA_TRY(stmt.bind_all(ids_json));
  std::vector<int64_t> ids;
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    auto id = stmt.read_int64(0);
    if (!id) return KovraError::database("conversion error in an id column");
    ids.push_back(*id);
  }
  return ids;
}

// Releases the references other rows hold to the nodes, so that their rows
// can go: membership, supersession and conflicts.
Status release_node_references(Connection& conn, const std::string& ids_json) {
  KOVRA_TRY(conn.execute(
      "UPDATE semantic_nodes SET category_id = NULL\n"
      "         WHERE id IN (SELECT value FROM json_each(?1)) AND category_id IS NOT NULL",
      ids_json));
  KOVRA_TRY(conn.execute(
      "UPDATE semantic_nodes SET superseded_by = NULL WHERE superseded_by IN (SELECT value FROM json_each(?1))",
      ids_json));
  KOVRA_TRY(conn.execute(
      "DELETE FROM conflicts WHERE node_a_id IN (SELECT value FROM json_each(?1))\n"
      "                          OR node_b_id IN (SELECT value FROM json_each(?1))",
      ids_json));
  return conn.execute("UPDATE conflicts SET winner_id = NULL WHERE winner_id IN (SELECT value FROM json_each(?1))",
                      ids_json);
}

}  // namespace

DeletedRows& DeletedRows::operator+=(const DeletedRows& other) {
  episodes += other.episodes;
  nodes += other.nodes;
  links += other.links;
  embeddings += other.embeddings;
  strengths += other.strengths;
  categories += other.categories;
  return *this;
}

Result<DeletedRows> delete_episodes(Connection& conn, std::span<const EpisodeId> ids, std::string_view reason) {
  if (ids.empty()) return DeletedRows{};
  const std::string ids_json = json_id_list(ids);
  KOVRA_ASSIGN(DeletedRows deleted, delete_dependents(conn, NodeKind::Episode, ids_json));
  // The full-text rows follow through the table's delete trigger.
  KOVRA_ASSIGN(deleted.episodes,
               changed_rows(conn, "DELETE FROM episodes WHERE id IN (SELECT value FROM json_each(?1))", ids_json));
  KOVRA_TRY(record_tombstones(conn, NodeKind::Episode, ids_json, reason));
  return deleted;
}

Result<DeletedRows> delete_nodes(Connection& conn, std::span<const NodeId> ids, std::string_view reason) {
  if (ids.empty()) return DeletedRows{};
  const std::string ids_json = json_id_list(ids);
  KOVRA_ASSIGN(const std::vector<CategoryId> memberships,
               id_column(conn,
                         "SELECT DISTINCT category_id FROM semantic_nodes\n"
                         "         WHERE id IN (SELECT value FROM json_each(?1)) AND category_id IS NOT NULL",
                         ids_json));
  KOVRA_ASSIGN(const std::vector<CategoryId> orphaned,
               id_column(conn, "SELECT id FROM categories WHERE prototype_node_id IN (SELECT value FROM json_each(?1))",
                         ids_json));
  KOVRA_TRY(release_node_references(conn, ids_json));

  DeletedRows deleted;
  for (const CategoryId category : memberships) KOVRA_TRY(recount_members(conn, category));
  for (const CategoryId category : orphaned) {
    KOVRA_ASSIGN(const bool elected, elect_prototype(conn, category));
    if (elected) continue;
    KOVRA_ASSIGN(const DeletedRows dissolved, dissolve_category(conn, category));
    deleted += dissolved;
  }

  KOVRA_ASSIGN(const DeletedRows dependents, delete_dependents(conn, NodeKind::Semantic, ids_json));
  deleted += dependents;
  KOVRA_ASSIGN(deleted.nodes,
               changed_rows(conn, "DELETE FROM semantic_nodes WHERE id IN (SELECT value FROM json_each(?1))",
                            ids_json));
  KOVRA_TRY(record_tombstones(conn, NodeKind::Semantic, ids_json, reason));
  return deleted;
}

Result<DeletedRows> delete_node(Connection& conn, NodeId id, std::string_view reason) {
  return delete_nodes(conn, std::span<const NodeId>(&id, 1), reason);
}

Result<DeletedRows> dissolve_category(Connection& conn, CategoryId id) {
  KOVRA_TRY(conn.execute("UPDATE categories SET parent_id = NULL WHERE parent_id = ?1", id));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET category_id = NULL WHERE category_id = ?1", id));
  const std::string ids_json = json_id_list(std::span<const CategoryId>(&id, 1));
  KOVRA_ASSIGN(DeletedRows deleted, delete_dependents(conn, NodeKind::Category, ids_json));
  KOVRA_ASSIGN(deleted.categories, changed_rows(conn, "DELETE FROM categories WHERE id = ?1", id));
  return deleted;
}

Result<DeletedRows> delete_everything(Connection& conn) {
  DeletedRows deleted;
  // Rows that refer to others go first: conflicts and memberships before the
  // nodes, categories before the nodes that may be their prototypes.
  KOVRA_TRY(conn.execute("DELETE FROM conflicts"));
  KOVRA_ASSIGN(deleted.episodes, changed_rows(conn, "DELETE FROM episodes"));
  KOVRA_TRY(conn.execute("DELETE FROM impressions"));
  KOVRA_TRY(conn.execute("DELETE FROM preferences"));
  KOVRA_ASSIGN(deleted.embeddings, changed_rows(conn, "DELETE FROM embeddings"));
  KOVRA_ASSIGN(deleted.links, changed_rows(conn, "DELETE FROM links"));
  KOVRA_ASSIGN(deleted.strengths, changed_rows(conn, "DELETE FROM node_strengths"));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET category_id = NULL WHERE category_id IS NOT NULL"));
  KOVRA_ASSIGN(deleted.categories, changed_rows(conn, "DELETE FROM categories"));
  KOVRA_ASSIGN(deleted.nodes, changed_rows(conn, "DELETE FROM semantic_nodes"));
  return deleted;
}

}  // namespace kovra

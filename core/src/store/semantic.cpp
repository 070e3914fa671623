/*
 * Reads and writes semantic nodes and the rows tied to them: observations, scopes, embeddings,
 * conflicts. Every full-node read shares `kNodeColumns` and `map_semantic_node`; the observed time
 * is computed at read time from the node's observation row, else its surviving source episodes.
 * Supersession is a chain through `superseded_by`, which `supersede_node` and `absorb_duplicate`
 * write and `versions_from` and `outdated_claims_of` walk. Batch calls bind their id list as one
 * JSON array that `json_each` expands. Deletion goes `release_node_references` then
 * `delete_node_rows`, or `uncategorize_all_nodes` then `delete_all_nodes`.
 */
#include "store/semantic.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "json.h"
#include "store/embeddings.h"
#include "store/knowledge_scopes.h"
#include "store/rows.h"
#include "tuning.h"

namespace kovra {
namespace {

// When the user said what node `n` holds: its row of semantic_observations,
// else the latest of its source episodes that still exist (an unreadable
// source list counts as none).
#define KOVRA_OBSERVED_AT(n)                                                                              \
  "coalesce((SELECT o.observed_at FROM semantic_observations o WHERE o.node_id = " n ".id),\n"           \
  "         (SELECT max(e.timestamp) FROM episodes e WHERE e.id IN (SELECT value FROM json_each(\n"     \
  "              CASE WHEN json_valid(" n ".source_episodes_json) THEN " n ".source_episodes_json\n"   \
  "                   ELSE '[]' END))))"

// The columns are in the order `map_semantic_node` reads by index; the text stops after the column
// list so each caller appends its own FROM, WHERE and ORDER BY.
constexpr std::string_view kNodeColumns =
    "SELECT n.id, n.content, n.node_type, n.confidence, n.source_episodes_json,\n"
    "                n.created_at, n.last_corroborated, n.corroboration_count, n.superseded_by,\n"
    "                " KOVRA_OBSERVED_AT("n") "\n";

}  // namespace

std::optional<SemanticNode> map_semantic_node(const Statement& row) {
  // Each read yields nothing on NULL or on a value of the wrong type.
  auto id = row.read_int64(0);
  auto content = row.read_text(1);
  auto node_type = row.read_text(2);
  auto confidence = read_float(row, 3);
  auto sources = row.read_text(4);
  auto created_at = row.read_int64(5);
  auto last_corroborated = row.read_int64(6);
  auto corroboration_count = read_uint32(row, 7);
  auto superseded_by = row.read_int64(8);
  auto observed_at = row.read_int64(9);
  // Only the first eight columns are required; `superseded_by` and `observed_at` may be NULL.
  if (!id || !content || !node_type || !confidence || !sources || !created_at || !last_corroborated ||
      !corroboration_count) {
    return std::nullopt;
  }
  SemanticNode node;
  node.id = NodeId(*id);
  node.content = std::move(*content);
  // An unknown type text reads as Fact instead of rejecting the row.
  node.node_type = semantic_type_from_str(*node_type).value_or(SemanticType::Fact);
  node.confidence = *confidence;
  node.source_episodes = episode_ids_from_json_or_default(*sources);
  node.created_at = *created_at;
  node.last_corroborated = *last_corroborated;
  node.corroboration_count = *corroboration_count;
  if (superseded_by) node.superseded_by = NodeId(*superseded_by);
  node.observed_at = observed_at;
  return node;
}

Result<NodeId> store_semantic_node(Connection& conn, const NewSemanticNode& node) {
  const int64_t now = now_unix();
  // The source list is serialised before the insert, so a serialisation failure leaves no row.
  KOVRA_ASSIGN(std::string sources_json, to_json(node.source_episodes));
  // ?5 fills both created_at and last_corroborated with the same `now`.
  KOVRA_TRY(conn.execute(
      "INSERT INTO semantic_nodes (content, node_type, confidence, source_episodes_json, created_at, last_corroborated, corroboration_count)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1)",
      node.content, to_str(node.node_type), node.confidence, sources_json, now));
  // Read straight after the insert, before any other statement can change the connection's last
  // rowid.
  const NodeId id(conn.last_insert_rowid());
  // With sources 3 and 7 at timestamps 100 and 250 the observation is 250; when no source exists
  // max() is NULL and HAVING writes no row.
  KOVRA_TRY(conn.execute(
      "INSERT INTO semantic_observations (node_id, observed_at)\n"
      "         SELECT ?1, max(timestamp) FROM episodes WHERE id IN (SELECT value FROM json_each(?2))\n"
      "         HAVING max(timestamp) IS NOT NULL",
      id.value, sources_json));
  // Explicit metadata wins; otherwise the node takes the pairs its existing sources share.
  if (node.metadata) {
    KOVRA_TRY(store_scope(conn, id, *node.metadata));
  } else {
    KOVRA_ASSIGN(const Metadata shared, scope_of_sources(conn, node.source_episodes));
    KOVRA_TRY(store_scope(conn, id, shared));
  }
  if (node.embedding) KOVRA_TRY(store_embedding(conn, to_str(NodeKind::Semantic), id.value, *node.embedding, node.embedding_model));
  return id;
}

Result<SemanticNode> get_semantic_node(Connection& conn, NodeId id) {
  // No `superseded_by` filter here, unlike the listings.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kNodeColumns) + "         FROM semantic_nodes n WHERE n.id = ?1"));
  KOVRA_TRY(stmt.bind_all(id.value));
  KOVRA_ASSIGN(bool row, stmt.step());
  if (!row) return KovraError::not_found("semantic node " + std::to_string(id.value));
  auto node = map_semantic_node(stmt);
  // A row that exists but fails to map is a database error, kept apart from NotFound.
  if (!node) return KovraError::database("semantic node row holds a value of the wrong type");
  return std::move(*node);
}

Result<std::vector<SemanticNode>> get_semantic_nodes(Connection& conn, std::span<const int64_t> ids) {
  // Returns before preparing anything, so an empty list costs no query.
  if (ids.empty()) return std::vector<SemanticNode>{};
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kNodeColumns) +
                                            "         FROM semantic_nodes n WHERE n.id IN (SELECT value FROM json_each(?1))"));
  KOVRA_TRY(stmt.bind_all(json_id_list(ids)));
  return collect_rows(stmt, map_semantic_node);
}

Status update_semantic_node(Connection& conn, NodeId id, const std::optional<std::string>& content,
                            std::optional<float> confidence) {
  // coalesce keeps a column when its parameter binds NULL, so passing neither value still rewrites
  // the row unchanged.
  KOVRA_TRY(conn.execute(
      "UPDATE semantic_nodes SET content = coalesce(?2, content), confidence = coalesce(?3, confidence)\n"
      "         WHERE id = ?1",
      id.value, content, confidence));
  // changes() counts rows the UPDATE matched, so only a missing id gives zero.
  if (conn.changes() == 0) return KovraError::not_found("semantic node " + std::to_string(id.value));
  return {};
}

// Ties go by id, so that a listing read page by page sees one order every time.
Result<std::vector<SemanticNode>> find_by_type(Connection& conn, SemanticType node_type, uint32_t limit,
                                              const Metadata& scope) {
  // The scope condition's parameters start at ?3 because ?1 and ?2 are taken;
  // `bind_scope_condition` must be given the same start.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kNodeColumns) +
                                            "         FROM semantic_nodes n WHERE n.node_type = ?1 AND n.superseded_by IS NULL" +
                                            scope_condition("n.id", scope, 3) + "\n"
                                            "         ORDER BY n.confidence DESC, n.id LIMIT ?2"));
  KOVRA_TRY(stmt.bind_all(to_str(node_type), limit));
  KOVRA_TRY(bind_scope_condition(stmt, scope, 3));
  return collect_rows(stmt, map_semantic_node);
}

Result<std::map<SemanticType, int64_t>> count_nodes_by_type(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT node_type, count(*) FROM semantic_nodes WHERE superseded_by IS NULL GROUP BY node_type"));
  std::map<SemanticType, int64_t> counts;
  for (;;) {
    KOVRA_ASSIGN(bool row, stmt.step());
    if (!row) break;
    auto type_text = stmt.read_text(0);
    auto count = stmt.read_int64(1);
    if (!type_text || !count) return KovraError::database("node type count row holds a value of the wrong type");
    // A stored type text that names no type is dropped, not reported.
    if (auto type = semantic_type_from_str(*type_text)) counts[*type] = *count;
  }
  return counts;
}

Result<int64_t> count_nodes(Connection& conn) {
  return conn.query_int64("SELECT count(*) FROM semantic_nodes WHERE superseded_by IS NULL");
}

Result<int64_t> count_all_nodes(Connection& conn) { return conn.query_int64("SELECT count(*) FROM semantic_nodes"); }

Result<std::vector<NodeId>> weakest_nodes(Connection& conn, int64_t limit, std::optional<int64_t> retrieved_since) {
  // With ?2 NULL the filter keeps every node; with a time, a node is dropped only if its strength
  // row shows more than one access, the last at or after ?2, and a node without a strength row is
  // kept. Example: retrieval 0.5 × storage 2 × confidence 0.8 ranks as 0.8.
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT n.id FROM semantic_nodes n\n"
      "         LEFT JOIN node_strengths s ON s.node_type = 'semantic' AND s.node_id = n.id\n"
      "         WHERE NOT (?2 IS NOT NULL AND coalesce(s.access_count > 1 AND s.last_accessed >= ?2, 0))\n"
      "         ORDER BY coalesce(s.retrieval_strength, ?3) * coalesce(s.storage_strength, ?4) * n.confidence ASC,\n"
      "                  n.last_corroborated ASC, n.id ASC\n"
      "         LIMIT ?1"));
  // Bound in parameter order: limit, cutoff, then the starting strengths standing in for a missing
  // strength row.
  KOVRA_TRY(stmt.bind_all(limit, retrieved_since, kInitialRetrievalStrength, kInitialStorageStrength));
  return collect_ids<NodeId>(stmt, "semantic_nodes");
}

Result<int64_t> read_corroboration_count(Connection& conn, NodeId id) {
  // COALESCE turns a NULL count into 0, so only a missing row is NotFound.
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT COALESCE(corroboration_count, 0) FROM semantic_nodes WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(id.value));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return KovraError::not_found("semantic node " + std::to_string(id.value));
  auto count = stmt.read_int64(0);
  if (!count) return KovraError::database("conversion error in a row of semantic_nodes");
  return *count;
}

Result<std::string> read_node_content(Connection& conn, NodeId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT content FROM semantic_nodes WHERE id = ?1"));
  KOVRA_TRY(stmt.bind_all(id.value));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return KovraError::not_found("semantic node " + std::to_string(id.value));
  auto content = stmt.read_text(0);
  if (!content) return KovraError::database("conversion error in a row of semantic_nodes");
  return std::move(*content);
}

Status absorb_duplicate(Connection& conn, NodeId survivor, NodeId duplicate) {
  // The steps run in order: the count first, then the supersession rewrites.
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET corroboration_count = corroboration_count + 1 WHERE id = ?1",
                         survivor.value));
  // Cleared first so the redirect below cannot make the survivor supersede itself.
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET superseded_by = NULL WHERE id = ?1 AND superseded_by = ?2",
                         survivor.value, duplicate.value));
  // Every node the duplicate superseded now points at the survivor.
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET superseded_by = ?1 WHERE superseded_by = ?2", survivor.value,
                         duplicate.value));
  // A current duplicate keeps the merged knowledge current: a stale version
  // said again later must not stay superseded (nor close a loop of versions).
  KOVRA_TRY(conn.execute(
      "UPDATE semantic_nodes SET superseded_by = NULL\n"
      "         WHERE id = ?1 AND (SELECT superseded_by FROM semantic_nodes WHERE id = ?2) IS NULL",
      survivor.value, duplicate.value));
  // The survivor keeps the later of the two observed times.
  return conn.execute(
      "INSERT INTO semantic_observations (node_id, observed_at)\n"
      "         SELECT ?1, max(" KOVRA_OBSERVED_AT("n") ") FROM semantic_nodes n WHERE n.id IN (?1, ?2)\n"
      "         HAVING max(" KOVRA_OBSERVED_AT("n") ") IS NOT NULL\n"
      "         ON CONFLICT(node_id) DO UPDATE SET observed_at = excluded.observed_at",
      survivor.value, duplicate.value);
}

Status supersede_node(Connection& conn, NodeId loser, NodeId winner) {
  // A zero change count means there is no loser row.
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET superseded_by = ?2 WHERE id = ?1", loser.value, winner.value));
  if (conn.changes() == 0) return KovraError::not_found("semantic node " + std::to_string(loser.value));
  return {};
}

Result<std::vector<NodeId>> versions_from(Connection& conn, NodeId id) {
  // Prepared once and reused for each step of the walk.
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT superseded_by FROM semantic_nodes WHERE id = ?1"));
  std::vector<NodeId> chain;
  for (NodeId at = id;;) {
    // Reset before rebinding so the statement can step again.
    KOVRA_TRY(stmt.reset());
    KOVRA_TRY(stmt.bind_all(at.value));
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) {
      if (chain.empty()) return KovraError::not_found("semantic node " + std::to_string(id.value));
      break;  // a dangling successor: the chain ends before it
    }
    chain.push_back(at);
    const std::optional<int64_t> next = stmt.read_int64(0);
    // Stops on a NULL successor or on one already in the chain; a damaged 5 → 8 → 5 yields [5, 8].
    if (!next || std::find(chain.begin(), chain.end(), NodeId(*next)) != chain.end()) break;
    at = NodeId(*next);
  }
  return chain;
}

Result<std::vector<SemanticNode>> nodes_superseded_by(Connection& conn, NodeId winner) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(std::string(kNodeColumns) +
                                            "         FROM semantic_nodes n WHERE n.superseded_by = ?1 ORDER BY n.id DESC"));
  KOVRA_TRY(stmt.bind_all(winner.value));
  return collect_rows(stmt, map_semantic_node);
}

Result<std::vector<std::pair<NodeId, NodeId>>> nodes_superseded_by_any(Connection& conn,
                                                                       std::span<const int64_t> ids) {
  std::vector<std::pair<NodeId, NodeId>> found;
  // Returns before preparing anything, so an empty list costs no query.
  if (ids.empty()) return found;
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id, superseded_by FROM semantic_nodes WHERE superseded_by IN (SELECT value FROM json_each(?1))"));
  KOVRA_TRY(stmt.bind_all(json_id_list(ids)));
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    const std::optional<int64_t> id = stmt.read_int64(0);
    const std::optional<int64_t> successor = stmt.read_int64(1);
    // Unlike the listings, a row with a wrong-typed column fails the whole call.
    if (!id || !successor) return KovraError::database("conversion error in a row of semantic_nodes");
    found.emplace_back(NodeId(*id), NodeId(*successor));
  }
  return found;
}

Result<std::vector<int64_t>> superseded_among(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<int64_t>{};
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT id FROM semantic_nodes\n"
      "         WHERE id IN (SELECT value FROM json_each(?1)) AND superseded_by IS NOT NULL"));
  KOVRA_TRY(stmt.bind_all(json_id_list(ids)));
  // Collected as NodeIds, then unwrapped to raw ids for the caller.
  KOVRA_ASSIGN(const std::vector<NodeId> found, collect_ids<NodeId>(stmt, "semantic_nodes"));
  std::vector<int64_t> raw;
  raw.reserve(found.size());
  for (const NodeId id : found) raw.push_back(id.value);
  return raw;
}

Result<std::vector<OutdatedClaims>> outdated_claims_of(Connection& conn, std::span<const int64_t> ids) {
  std::vector<OutdatedClaims> outdated;
  if (ids.empty()) return outdated;
  // Each superseded claim of the episodes with the current end of its chain
  // of replacements (a chain is short; the depth bound guards a damaged file).
  KOVRA_ASSIGN(Statement superseded, conn.prepare(
      "WITH RECURSIVE claims(episode, node, next, depth) AS (\n"
      "    SELECT DISTINCT l.target_id, s.id, s.superseded_by, 0 FROM links l JOIN semantic_nodes s ON s.id = l.source_id\n"
      "     WHERE l.target_type = 'episode' AND l.target_id IN (SELECT value FROM json_each(?1))\n"
      "       AND l.source_type = 'semantic' AND l.link_type = 'causal' AND s.superseded_by IS NOT NULL\n"
      "       AND s.node_type IN ('fact', 'relationship')\n"
      "    UNION ALL\n"
      "    SELECT c.episode, n.id, n.superseded_by, c.depth + 1 FROM claims c JOIN semantic_nodes n ON n.id = c.next\n"
      "     WHERE c.depth < 64)\n"
      "SELECT episode, node FROM claims WHERE next IS NULL AND depth > 0 ORDER BY episode, node"));
  // The anchor takes superseded facts and relationships causally linked to the episodes; the
  // recursion follows successors; the final select keeps each chain's current end. Episode 4
  // linked to node 10, superseded by 12, superseded by current 15, gives rows (4,10,12,0),
  // (4,12,15,1), (4,15,NULL,2) and returns (4,15). A chain ending in a missing node returns
  // nothing.
  KOVRA_TRY(superseded.bind_all(json_id_list(ids)));
  std::vector<int64_t> episodes;
  for (;;) {
    KOVRA_ASSIGN(const bool row, superseded.step());
    if (!row) break;
    const std::optional<int64_t> episode = superseded.read_int64(0);
    const std::optional<int64_t> successor = superseded.read_int64(1);
    // Rows with wrong-typed values are skipped.
    if (!episode || !successor) continue;
    // Rows arrive ordered by episode, so a new entry starts only when the episode changes;
    // `all_superseded` starts true and is settled below.
    if (outdated.empty() || outdated.back().episode != *episode) {
      outdated.push_back(OutdatedClaims{*episode, {}, true});
      episodes.push_back(*episode);
    }
    // Several superseded claims can end in the same current node; each successor is kept once.
    if (std::find(outdated.back().successors.begin(), outdated.back().successors.end(), *successor) ==
        outdated.back().successors.end()) {
      outdated.back().successors.push_back(*successor);
    }
  }
  // Nothing was superseded, so the scan of current claims is skipped.
  if (outdated.empty()) return outdated;
  KOVRA_ASSIGN(Statement current, conn.prepare(
      "SELECT DISTINCT CAST(j.value AS INTEGER) FROM semantic_nodes s, json_each(s.source_episodes_json) j\n"
      "         WHERE s.superseded_by IS NULL AND s.node_type IN ('fact', 'relationship')\n"
      "           AND json_valid(s.source_episodes_json)\n"
      "           AND j.value IN (SELECT value FROM json_each(?1))"));
  // Only the episodes found above are checked; source lists that are not valid JSON are excluded
  // by the query.
  KOVRA_TRY(current.bind_all(json_id_list(episodes)));
  std::unordered_set<int64_t> current_sources;
  for (;;) {
    KOVRA_ASSIGN(const bool row, current.step());
    if (!row) break;
    if (const std::optional<int64_t> id = current.read_int64(0)) current_sources.insert(*id);
  }
  // An episode stays all-superseded only when no current fact or relationship names it as a
  // source.
  for (OutdatedClaims& claims : outdated) claims.all_superseded = !current_sources.contains(claims.episode);
  return outdated;
}

Status record_resolved_conflict(Connection& conn, NodeId a, NodeId b, float similarity, NodeId winner) {
  // The pair is keyed as given, (a, b); on conflict detected_at keeps its first value while
  // resolved_at takes now.
  return conn.execute(
      "INSERT INTO conflicts (node_a_id, node_b_id, similarity, status, resolution, winner_id, detected_at,\n"
      "                       resolved_at)\n"
      "         VALUES (?1, ?2, ?3, 'resolved', 'superseded', ?4, ?5, ?5)\n"
      "         ON CONFLICT(node_a_id, node_b_id) DO UPDATE SET similarity = excluded.similarity,\n"
      "             status = excluded.status, resolution = excluded.resolution, winner_id = excluded.winner_id,\n"
      "             resolved_at = excluded.resolved_at",
      a.value, b.value, similarity, winner.value, now_unix());
}

Result<std::vector<CategoryId>> categories_of_nodes(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<CategoryId>{};
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT DISTINCT category_id FROM semantic_nodes\n"
      "         WHERE id IN (SELECT value FROM json_each(?1)) AND category_id IS NOT NULL"));
  KOVRA_TRY(stmt.bind_all(json_id_list(ids)));
  return collect_ids<CategoryId>(stmt, "semantic_nodes");
}

Status release_node_references(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  const std::string ids_json = json_id_list(ids);
  // Categories are cleared without recounting them.
  KOVRA_TRY(conn.execute(
      "UPDATE semantic_nodes SET category_id = NULL\n"
      "         WHERE id IN (SELECT value FROM json_each(?1)) AND category_id IS NOT NULL",
      ids_json));
  // Nodes these ids superseded become current.
  KOVRA_TRY(conn.execute(
      "UPDATE semantic_nodes SET superseded_by = NULL WHERE superseded_by IN (SELECT value FROM json_each(?1))",
      ids_json));
  // Conflicts with one of these nodes on either side are deleted.
  KOVRA_TRY(conn.execute(
      "DELETE FROM conflicts WHERE node_a_id IN (SELECT value FROM json_each(?1))\n"
      "                          OR node_b_id IN (SELECT value FROM json_each(?1))",
      ids_json));
  // Conflicts that remain but name one of these nodes as winner keep their row with no winner.
  return conn.execute("UPDATE conflicts SET winner_id = NULL WHERE winner_id IN (SELECT value FROM json_each(?1))",
                      ids_json);
}

Result<int64_t> delete_node_rows(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return int64_t{0};
  KOVRA_TRY(conn.execute("DELETE FROM semantic_nodes WHERE id IN (SELECT value FROM json_each(?1))",
                         json_id_list(ids)));
  // Counts only rows deleted: ids [1, 2, 99] with no node 99 return 2.
  return conn.changes();
}

Result<int64_t> delete_all_conflicts(Connection& conn) {
  KOVRA_TRY(conn.execute("DELETE FROM conflicts"));
  // Returns the number of conflict rows deleted.
  return conn.changes();
}

Status uncategorize_all_nodes(Connection& conn) {
  // Clears every category reference so the node rows can then be deleted.
  return conn.execute("UPDATE semantic_nodes SET category_id = NULL WHERE category_id IS NOT NULL");
}

Result<int64_t> delete_all_nodes(Connection& conn) {
  // Returns the number of node rows deleted.
  KOVRA_TRY(conn.execute("DELETE FROM semantic_nodes"));
  return conn.changes();
}

}  // namespace kovra

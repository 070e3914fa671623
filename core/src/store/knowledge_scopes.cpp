#include "store/knowledge_scopes.h"

#include <algorithm>
#include <utility>

#include "json.h"
#include "store/episodic.h"
#include "store/metadata_match.h"
#include "store/rows.h"

namespace kovra {

namespace {

// The table's stand-in for a file opened read-only that lacks it: the same
// rows, in the connection's temporary schema (which holds no semantic_nodes
// for a foreign key to name). Nothing reaches the file.
constexpr const char* kKnowledgeScopesStandInSql =
    "CREATE TEMP TABLE IF NOT EXISTS knowledge_scopes (node_id INTEGER PRIMARY KEY, "
    "metadata_json TEXT NOT NULL DEFAULT '{}');";

// Nodes filled per read of their sources: bounds the episodes held at once
// when an old store of many nodes is opened for the first time.
constexpr size_t kFillBatch = 512;

struct Unscoped {
  int64_t id;
  std::vector<EpisodeId> sources;
};

Result<std::vector<Unscoped>> nodes_without_scope(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT n.id, n.source_episodes_json FROM semantic_nodes n\n"
      "         WHERE NOT EXISTS (SELECT 1 FROM knowledge_scopes s WHERE s.node_id = n.id) ORDER BY n.id"));
  return collect_rows(stmt, [](const Statement& row) -> std::optional<Unscoped> {
    auto id = row.read_int64(0);
    if (!id) return std::nullopt;
    auto sources = row.read_text(1);
    return Unscoped{*id, sources ? episode_ids_from_json_or_default(*sources) : std::vector<EpisodeId>{}};
  });
}

// The metadata of the existing episodes among `ids`, by id.
Result<std::unordered_map<int64_t, Metadata>> episode_metadata(Connection& conn, std::span<const int64_t> ids) {
  KOVRA_ASSIGN(std::vector<Episode> episodes, get_episodes(conn, ids));
  std::unordered_map<int64_t, Metadata> metadata;
  metadata.reserve(episodes.size());
  for (Episode& episode : episodes) metadata.emplace(episode.id.value, std::move(episode.context.metadata));
  return metadata;
}

Metadata shared_by(const std::vector<EpisodeId>& sources, const std::unordered_map<int64_t, Metadata>& metadata) {
  std::vector<Metadata> present;
  for (const EpisodeId source : sources) {
    if (auto it = metadata.find(source.value); it != metadata.end()) present.push_back(it->second);
  }
  return shared_metadata(present);
}

}  // namespace

Status ensure_knowledge_scopes(Connection& conn, bool exists) {
  if (!exists) KOVRA_TRY(conn.execute_batch(conn.read_only() ? kKnowledgeScopesStandInSql : kKnowledgeScopesSql));
  // A read-only file that has the table cannot be given missing rows: those
  // nodes are outside every scope until the next open for writing.
  if (exists && conn.read_only()) return {};
  return fill_missing_scopes(conn);
}

Status fill_missing_scopes(Connection& conn) {
  // A row exists only for a node (its foreign key takes it with the node, in
  // a reader without scopes too), so equal counts mean every node has one:
  // this is what every open asks, and counting is far cheaper than looking
  // for the nodes without a row.
  KOVRA_ASSIGN(const int64_t missing, conn.query_int64(
      "SELECT (SELECT count(*) FROM semantic_nodes) - (SELECT count(*) FROM knowledge_scopes)"));
  if (missing <= 0) return {};
  // A file migrated from a bare schema may lack what scopes are drawn from.
  KOVRA_ASSIGN(const int64_t drawable, conn.query_int64(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'episodes')\n"
      "   AND EXISTS (SELECT 1 FROM pragma_table_info('semantic_nodes') WHERE name = 'source_episodes_json')"));
  if (drawable == 0) return {};
  KOVRA_ASSIGN(const std::vector<Unscoped> unscoped, nodes_without_scope(conn));
  if (unscoped.empty()) return {};
  const auto fill = [&](Connection& c) -> Status {
    for (size_t start = 0; start < unscoped.size(); start += kFillBatch) {
      const size_t end = std::min(unscoped.size(), start + kFillBatch);
      std::vector<int64_t> source_ids;
      for (size_t i = start; i < end; ++i) {
        for (const EpisodeId source : unscoped[i].sources) source_ids.push_back(source.value);
      }
      KOVRA_ASSIGN(const auto metadata, episode_metadata(c, source_ids));
      for (size_t i = start; i < end; ++i) {
        KOVRA_TRY(store_scope(c, NodeId(unscoped[i].id), shared_by(unscoped[i].sources, metadata)));
      }
    }
    return {};
  };
  // One commit for an old store's every node; the temporary table of a
  // read-only connection needs none, and a caller's transaction has one.
  if (conn.in_transaction() || conn.read_only()) return fill(conn);
  return transact(conn, fill);
}

Result<std::vector<int64_t>> scopes_not_from_sources(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT n.id, n.source_episodes_json, s.metadata_json FROM semantic_nodes n\n"
      "         JOIN knowledge_scopes s ON s.node_id = n.id ORDER BY n.id"));
  struct Held {
    int64_t id;
    std::vector<EpisodeId> sources;
    Metadata scope;
  };
  KOVRA_ASSIGN(const std::vector<Held> held, collect_rows(stmt, [](const Statement& row) -> std::optional<Held> {
    auto id = row.read_int64(0);
    if (!id) return std::nullopt;
    auto sources = row.read_text(1);
    auto scope = row.read_text(2);
    return Held{*id, sources ? episode_ids_from_json_or_default(*sources) : std::vector<EpisodeId>{},
                scope ? metadata_from_json(*scope).value_or(Metadata{}) : Metadata{}};
  }));
  std::vector<int64_t> stated;
  for (size_t start = 0; start < held.size(); start += kFillBatch) {
    const size_t end = std::min(held.size(), start + kFillBatch);
    std::vector<int64_t> source_ids;
    for (size_t i = start; i < end; ++i) {
      for (const EpisodeId source : held[i].sources) source_ids.push_back(source.value);
    }
    KOVRA_ASSIGN(const auto metadata, episode_metadata(conn, source_ids));
    for (size_t i = start; i < end; ++i) {
      if (shared_by(held[i].sources, metadata) != held[i].scope) stated.push_back(held[i].id);
    }
  }
  return stated;
}

Result<Metadata> scope_of_sources(Connection& conn, std::span<const EpisodeId> sources) {
  std::vector<int64_t> ids;
  ids.reserve(sources.size());
  for (const EpisodeId source : sources) ids.push_back(source.value);
  KOVRA_ASSIGN(const auto metadata, episode_metadata(conn, ids));
  return shared_by(std::vector<EpisodeId>(sources.begin(), sources.end()), metadata);
}

Status store_scope(Connection& conn, NodeId node, const Metadata& scope) {
  return conn.execute(
      "INSERT INTO knowledge_scopes (node_id, metadata_json) VALUES (?1, ?2)\n"
      "         ON CONFLICT(node_id) DO UPDATE SET metadata_json = excluded.metadata_json",
      node.value, to_json(scope));
}

Status keep_shared_scope(Connection& conn, NodeId survivor, NodeId duplicate) {
  const int64_t ids[] = {survivor.value, duplicate.value};
  KOVRA_ASSIGN(const auto scopes, scopes_of(conn, ids));
  std::vector<Metadata> both;
  for (const int64_t id : ids) {
    const auto it = scopes.find(id);
    both.push_back(it == scopes.end() ? Metadata{} : it->second);
  }
  return store_scope(conn, survivor, shared_metadata(both));
}

Result<std::unordered_map<int64_t, Metadata>> scopes_of(Connection& conn, std::span<const int64_t> ids) {
  std::unordered_map<int64_t, Metadata> scopes;
  if (ids.empty()) return scopes;
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT node_id, metadata_json FROM knowledge_scopes WHERE node_id IN (SELECT value FROM json_each(?1))"));
  KOVRA_TRY(stmt.bind_all(json_id_list(ids)));
  for (;;) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    const auto id = stmt.read_int64(0);
    const auto text = stmt.read_text(1);
    if (!id || !text) continue;
    // An unreadable scope is no scope.
    scopes.emplace(*id, metadata_from_json(*text).value_or(Metadata{}));
  }
  return scopes;
}

std::string scope_condition(std::string_view node_id, const Metadata& scope, int first_index) {
  if (scope.empty()) return {};
  return " AND EXISTS (SELECT 1 FROM knowledge_scopes s WHERE s.node_id = " + std::string(node_id) +
         " AND json_valid(s.metadata_json)" + metadata_condition("s.metadata_json", scope, first_index) + ")";
}

Status bind_scope_condition(Statement& stmt, const Metadata& scope, int first_index) {
  return bind_metadata_condition(stmt, scope, first_index);
}

Result<std::vector<NodeId>> nodes_in_scope(Connection& conn, const Metadata& scope) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT n.id FROM semantic_nodes n WHERE 1" +
                                            scope_condition("n.id", scope, 1) + " ORDER BY n.id"));
  KOVRA_TRY(bind_scope_condition(stmt, scope, 1));
  return collect_ids<NodeId>(stmt, "semantic_nodes");
}

Result<int64_t> delete_scopes_of(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return int64_t{0};
  KOVRA_TRY(conn.execute("DELETE FROM knowledge_scopes WHERE node_id IN (SELECT value FROM json_each(?1))",
                         json_id_list(ids)));
  return conn.changes();
}

Result<int64_t> delete_all_scopes(Connection& conn) {
  KOVRA_TRY(conn.execute("DELETE FROM knowledge_scopes"));
  return conn.changes();
}

}  // namespace kovra

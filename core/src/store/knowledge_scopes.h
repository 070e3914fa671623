// The scope of each semantic node: the metadata pairs (`{"user": "maya"}`)
// that say whose knowledge it is, one row per node, `{}` for a node that
// belongs to no scope.
//
// A node's scope is its own, not read through its source episodes, so that
// it outlives their purge: consolidation gives a node the pairs all of its
// sources share, the caller may state it, and a duplicate merge keeps the
// pairs both nodes share. A scoped query, a scoped listing and the
// forgetting of a scope all match it as episode metadata is matched
// (store/metadata_match.h).
//
// Kept apart from the designed tables, so that a reader of the same schema
// version still opens the file (it ignores the table). Created on open in
// older files and filled there for every node without a row, from the
// metadata its source episodes share; a node a reader without the table
// stored is filled alike on the next open. A file opened read-only that
// lacks the table gets the same rows in a temporary table of the
// connection. A row goes with its node (the deletion cascade, and the
// foreign key).
//
// None of these functions opens a transaction; database failures come back
// as `Database` errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

inline constexpr const char* kKnowledgeScopesSql = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_scopes (
    node_id       INTEGER PRIMARY KEY REFERENCES semantic_nodes(id) ON DELETE CASCADE,
    metadata_json TEXT    NOT NULL DEFAULT '{}'
);
)sql";

// Creates the table when `exists` is false (in the connection's temporary
// schema when it is read-only), then gives every node without a row the
// scope its sources share. A store whose every node has a row is only read.
Status ensure_knowledge_scopes(Connection& conn, bool exists);

// The pairs the existing episodes among `sources` all share; nothing without
// any.
Result<Metadata> scope_of_sources(Connection& conn, std::span<const EpisodeId> sources);

// Sets the node's scope, replacing any it had.
Status store_scope(Connection& conn, NodeId node, const Metadata& scope);

// Narrows the survivor's scope of a duplicate merge to the pairs it shares
// with the duplicate's. A node without a row counts as having no scope.
Status keep_shared_scope(Connection& conn, NodeId survivor, NodeId duplicate);

// The scopes of the nodes with these ids that have a row, by id.
Result<std::unordered_map<int64_t, Metadata>> scopes_of(Connection& conn, std::span<const int64_t> ids);

// Every node, superseded or not, whose scope holds every pair of `scope`, in
// ascending id.
Result<std::vector<NodeId>> nodes_in_scope(Connection& conn, const Metadata& scope);

// A condition on the node id `node_id` (an SQL expression) that holds when
// the node's scope holds every pair of `scope`: empty for an empty scope,
// else " AND ..." with two parameters per pair numbered from `first_index`,
// which `bind_scope_condition` binds.
std::string scope_condition(std::string_view node_id, const Metadata& scope, int first_index);
Status bind_scope_condition(Statement& stmt, const Metadata& scope, int first_index);

// The rows of the nodes with these ids, or of every node; each returns the
// number deleted. Only the rows: they go with their nodes in
// store/deletion.h.
Result<int64_t> delete_scopes_of(Connection& conn, std::span<const int64_t> ids);
Result<int64_t> delete_all_scopes(Connection& conn);

// Gives every node without a row the scope its sources share, in one
// transaction (the caller's when one is open).
Status fill_missing_scopes(Connection& conn);

// The nodes, in ascending id, whose scope is not the one their existing
// sources share (stated by the caller, narrowed by a merge, or left by
// sources since purged): what an export must carry for an import, which
// gives every other node its sources' scope, to restore every scope.
Result<std::vector<int64_t>> scopes_not_from_sources(Connection& conn);

}  // namespace kovra

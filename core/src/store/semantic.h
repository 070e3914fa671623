// The semantic store: knowledge nodes (facts, relationships, events,
// concepts) distilled from episodes, one row of `semantic_nodes` each.
//
// A node is current while `superseded_by` is NULL; listings and counts see
// only current nodes, the single-node read sees every node. Reads are lenient
// about stored texts: an unknown node type reads as a fact, an unreadable
// source list as the empty list. A column of the wrong SQL type is a
// conversion error: the single-node read reports it, the listing skips the row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "error.h"
#include "types.h"

namespace kovra {

// Inserts the node (created_at = last_corroborated = now, corroboration count
// 1, no category), its observed time (the latest timestamp among the source
// episodes that exist; none without them), its scope (the node's metadata,
// else the pairs its existing sources share) and, when it carries one, its
// embedding as node kind "semantic". A source list that cannot be written is a Serialization error
// and nothing is inserted. No strength row and no link are written here.
Result<NodeId> store_semantic_node(Connection& conn, const NewSemanticNode& node);

// The node with that id, superseded or not; NotFound "semantic node {id}"
// when there is none.
Result<SemanticNode> get_semantic_node(Connection& conn, NodeId id);
// The semantic nodes with these ids, in no order, read with one statement;
// ids without a node and malformed rows are left out.
Result<std::vector<SemanticNode>> get_semantic_nodes(Connection& conn, std::span<const int64_t> ids);

// Up to `limit` current nodes of that type, highest confidence first, only
// those whose scope holds every pair of `scope` (store/knowledge_scopes.h).
// Rows that cannot be read are skipped; any other failure, a failing step
// included, is returned.
Result<std::vector<SemanticNode>> find_by_type(Connection& conn, SemanticType node_type, uint32_t limit,
                                              const Metadata& scope = {});

// Number of current nodes per type; types without nodes, and stored type
// texts that name no type, are absent. Any failure is returned.
Result<std::map<SemanticType, int64_t>> count_nodes_by_type(Connection& conn);

// Number of current nodes.
Result<int64_t> count_nodes(Connection& conn);
// Every semantic node, superseded ones included.
Result<int64_t> count_all_nodes(Connection& conn);

// At most `limit` semantic nodes, the weakest first: by retrieval strength ×
// storage strength × confidence (a node without a strength row at the
// starting strengths), then the least recently corroborated, then ascending
// id. With `retrieved_since`, nodes retrieved (more than at storing) since
// then are left out. Any failure is returned.
Result<std::vector<NodeId>> weakest_nodes(Connection& conn, int64_t limit, std::optional<int64_t> retrieved_since);

// Replaces the content and/or the confidence of the node (an absent value
// stays as it was); nothing else changes. NotFound "semantic node {id}" when
// there is no such node.
Status update_semantic_node(Connection& conn, NodeId id, const std::optional<std::string>& content,
                            std::optional<float> confidence);


// A node's corroboration count (0 when NULL) and content, read alone.
// NotFound "semantic node {id}" when there is no such node.
Result<int64_t> read_corroboration_count(Connection& conn, NodeId id);
Result<std::string> read_node_content(Connection& conn, NodeId id);

// The survivor of a duplicate pair takes over: its corroboration count rises
// by one, nodes the duplicate supersedes are superseded by the survivor, the
// survivor, if the duplicate superseded it or is current, becomes current, and
// it keeps the later of the two observed times.
Status absorb_duplicate(Connection& conn, NodeId survivor, NodeId duplicate);

// Marks `loser` as superseded by `winner` (nothing else changes). NotFound
// "semantic node {id}" when there is no loser.
Status supersede_node(Connection& conn, NodeId loser, NodeId winner);

// `id`, then its successor, that one's successor and so on up to the current
// version of its chain (the last). A successor that is missing or seen before
// (only a damaged file has one) ends the walk. NotFound "semantic node {id}"
// when there is no node `id`.
Result<std::vector<NodeId>> versions_from(Connection& conn, NodeId id);

// The nodes `winner` directly supersedes, newest id first.
Result<std::vector<SemanticNode>> nodes_superseded_by(Connection& conn, NodeId winner);

// Each node superseded by one of these ids, with the id that supersedes it
// (one pass over the table, however many ids).
Result<std::vector<std::pair<NodeId, NodeId>>> nodes_superseded_by_any(Connection& conn,
                                                                       std::span<const int64_t> ids);

// Which of these ids name superseded nodes.
Result<std::vector<int64_t>> superseded_among(Connection& conn, std::span<const int64_t> ids);

// What these episodes claimed that has since been superseded. The claims
// counted are facts and relationships: events and concepts summarise a
// conversation or a topic across many turns ("Conversation with Maya on
// Monday", "Home and neighbourhood, a recurring topic"); they say nothing a
// later turn contradicts, and counting them would leave no turn outdated.
// The knowledge an episode gave is found through the causal links
// consolidation draws from each node to its sources (indexed by target, a
// lookup per id); `all_superseded` is then checked against every current
// claim naming the episode among its sources, linked or not (a scan, made
// only where something was superseded).
struct OutdatedClaims {
  int64_t episode = 0;
  std::vector<int64_t> successors;  // the current node that replaced each superseded claim
  bool all_superseded = false;      // no current claim was drawn from the episode
};
Result<std::vector<OutdatedClaims>> outdated_claims_of(Connection& conn, std::span<const int64_t> ids);

// Records the contradiction between `a` and `b` as resolved in favour of
// `winner` (a row of `conflicts`, replacing an earlier one of the same pair).
Status record_resolved_conflict(Connection& conn, NodeId a, NodeId b, float similarity, NodeId winner);

// The categories the nodes with these ids belong to, each once.
Result<std::vector<CategoryId>> categories_of_nodes(Connection& conn, std::span<const int64_t> ids);

// Releases what other rows hold on the nodes with these ids, so that their
// rows can go: they leave their categories (no recount here), nodes they
// supersede become current, conflicts between them and others are deleted and
// conflicts they won lose their winner.
Status release_node_references(Connection& conn, std::span<const int64_t> ids);

// The rows of the nodes with these ids; returns the number deleted. Only the
// rows: delete nodes with `delete_nodes` (store/deletion.h), which also
// removes what hangs off them.
Result<int64_t> delete_node_rows(Connection& conn, std::span<const int64_t> ids);

// Every conflict row, then every node row (after they left their categories
// with `uncategorize_all_nodes`); each returns the number deleted.
Result<int64_t> delete_all_conflicts(Connection& conn);
Status uncategorize_all_nodes(Connection& conn);
Result<int64_t> delete_all_nodes(Connection& conn);

// Maps one row of the ten-column node select (id, content, node_type,
// confidence, source_episodes_json, created_at, last_corroborated,
// corroboration_count, superseded_by, observed_at). Nothing when one of the
// first eight holds NULL or a value of the wrong type, or the corroboration
// count is outside 0..4294967295; the last two are absent when NULL.
std::optional<SemanticNode> map_semantic_node(const Statement& row);

}  // namespace kovra

// Hebbian links: typed, directed, weighted edges between any two nodes of the
// memory, kept in the table `links`.
//
// Between two nodes, in one direction, there is at most one link of each
// `LinkType`. A link starts with the forward weight its creator gives it and a
// backward weight of half that, activation count 1. Each co-retrieval of the
// pair closes 10% of the gap between the forward weight and 1.0; maintenance
// shrinks all weights by a factor and deletes links whose both weights fell
// below a threshold.
//
// Weights cross to the database as 32-bit floats: they are bound as the
// widened single-precision value (0.3 is stored as 0.30000001192092896) and
// read back by narrowing. Every database failure comes back as a `Database`
// error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "db.h"
#include "error.h"
#include "tuning.h"
#include "types.h"
#include "tuning.h"

namespace kovra {

// Inserts the link (source → target, `link_type`) unless that triple already
// exists, and returns the id of the row for the triple, new or old. An
// existing link is left exactly as it was: the weight passed in is ignored.
Result<int64_t> create_link(Connection& conn, const NodeRef& source, const NodeRef& target, float forward_weight,
                            LinkType link_type);

// Every link leaving `source` (all link types), strongest forward weight
// first; links that only arrive at `source` are not listed. Rows that cannot
// be read are skipped; any other failure, a failing step included, is
// returned.
Result<std::vector<Link>> get_links_from(Connection& conn, const NodeRef& source);

// (source, target, forward weight) of the link with the greatest forward
// weight in the whole table, or nothing when the table is empty. Unlike the
// listing, an unreadable row is an error here.
Result<std::optional<std::tuple<NodeRef, NodeRef, float>>> strongest_link(Connection& conn);

// The two nodes of each (source, target) pair were retrieved together:
// strengthens the co_retrieval link source → target (forward weight +=
// kCoRetrievalLearningRate × (1 − forward weight), count + 1, last activation
// now), creating it as `create_link` would at kCoRetrievalInitialWeight when
// absent. Only that one direction and link type is touched; the backward
// weight never changes here. Two statements per batch of pairs: one update of
// the existing links, one insert of the missing ones (in the order of the
// pairs).
Status on_co_retrieval_all(Connection& conn, std::span<const std::pair<NodeRef, NodeRef>> pairs);

// Number of rows in `links`.
Result<int64_t> count_links(Connection& conn);

// Multiplies both weights of every link with either weight above
// kLinkDecayFloor by `factor`; returns the number of links changed.
Result<int64_t> decay_links(Connection& conn, float factor);

// Deletes every link whose both weights are below `threshold`; returns the
// number of links deleted.
Result<int64_t> prune_links(Connection& conn, float threshold);

// Maps one row of the eleven-column link select (id, source_type, source_id,
// target_type, target_id, forward_weight, backward_weight, link_type,
// created_at, last_activated, activation_count). Nothing when a column holds
// NULL, a value of the wrong type, or an activation count outside 32 bits.
// An unknown node kind text reads as the episode with id 0, an unknown link
// type text as co_retrieval.
std::optional<Link> map_link(const Statement& row);

// Points the links that start or end at `from` at `to` instead (of
// `only_type`, or of every type), keeping their weights, timestamps and
// counts; a link that would collide with one `to` already has (same ends and
// type) is left where it was. Sources move first, then targets.
Status repoint_links(Connection& conn, const NodeRef& from, const NodeRef& to, std::optional<LinkType> only_type);

// Deletes both member_of links between the node and the category; returns the
// number deleted.
Result<int64_t> delete_member_links(Connection& conn, NodeId node, CategoryId category);

// Deletes every link that starts or ends at one of the nodes of kind `kind`
// with these ids; returns the number deleted.
Result<int64_t> delete_links_touching(Connection& conn, NodeKind kind, std::span<const int64_t> ids);

// Deletes every link; returns the number deleted.
Result<int64_t> delete_all_links(Connection& conn);

}  // namespace kovra

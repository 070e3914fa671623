/*
 * Maintains the links table of weighted, typed edges between two NodeRefs, each stored as a kind
 * text and an id. Links are created one at a time or as batches of co-retrieval pairs, then
 * strengthened on reuse, decayed and pruned by weight, repointed from one node to another, and
 * deleted by endpoint. A new link's backward weight is its forward weight times
 * kBackwardWeightRatio. Co-retrieval only moves the forward weight, while decay scales both.
 * map_link reads rows in kLinkColumns' column order, and the maintenance calls return
 * conn.changes().
 */
#include "store/links.h"

#include <algorithm>
#include <string>

#include "store/rows.h"
#include "tuning.h"

namespace kovra {

namespace {

// Used by get_links_from with ?1 as the source kind text and ?2 as the source id, strongest
// forward weight first.
constexpr const char* kLinkColumns =
    "SELECT id, source_type, source_id, target_type, target_id,\n"
    "                forward_weight, backward_weight, link_type,\n"
    "                created_at, last_activated, activation_count\n"
    "         FROM links WHERE source_type = ?1 AND source_id = ?2\n"
    "         ORDER BY forward_weight DESC";

// A node from its stored kind text and id; an unknown kind gives the episode 0.
NodeRef node_or_episode_zero(const std::string& kind, int64_t id) {
  return NodeRef::from_parts(kind, id).value_or(NodeRef{NodeKind::Episode, 0});
}

KovraError conversion_error(int column) {
  return KovraError::database("conversion error in column " + std::to_string(column) + " of links");
}

}  // namespace

// An unreadable column gives nothing. An unknown kind text still yields a row, with episode 0 as
// that end, and an unknown link_type text becomes CoRetrieval instead of rejecting the row.
std::optional<Link> map_link(const Statement& row) {
  auto id = row.read_int64(0);
  auto source_type = row.read_text(1);
  auto source_id = row.read_int64(2);
  auto target_type = row.read_text(3);
  auto target_id = row.read_int64(4);
  auto forward = read_float(row, 5);
  auto backward = read_float(row, 6);
  auto link_type = row.read_text(7);
  auto created_at = row.read_int64(8);
  auto last_activated = row.read_int64(9);
  auto count = read_uint32(row, 10);
  if (!id || !source_type || !source_id || !target_type || !target_id || !forward || !backward || !link_type ||
      !created_at || !last_activated || !count) {
    return std::nullopt;
  }

  Link link;
  link.id = *id;
  link.source = node_or_episode_zero(*source_type, *source_id);
  link.target = node_or_episode_zero(*target_type, *target_id);
  link.forward_weight = *forward;
  link.backward_weight = *backward;
  link.link_type = link_type_from_str(*link_type).value_or(LinkType::CoRetrieval);
  link.created_at = *created_at;
  link.last_activated = *last_activated;
  link.activation_count = *count;
  return link;
}

Result<int64_t> create_link(Connection& conn, const NodeRef& source, const NodeRef& target, float forward_weight,
                            LinkType link_type) {
  const int64_t now = now_unix();
  // The backward weight is derived only here. For example, a forward weight of 0.5 with a ratio of
  // 0.4 stores 0.2.
  const float backward_weight = forward_weight * kBackwardWeightRatio;
  // If the insert is ignored because of a constraint conflict, the existing row keeps its weights,
  // timestamps and count. The id is therefore looked up by source, target and type rather than
  // read from last_insert_rowid, which an ignored insert does not update.
  KOVRA_TRY(conn.execute(
      "INSERT OR IGNORE INTO links (source_type, source_id, target_type, target_id, forward_weight, "
      "backward_weight, link_type, created_at, last_activated, activation_count)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1)",
      source.type_str(), source.id, target.type_str(), target.id, forward_weight, backward_weight,
      to_str(link_type), now));
  return conn.query_int64(
      "SELECT id FROM links WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 AND target_id = ?4 "
      "AND link_type = ?5",
      source.type_str(), source.id, target.type_str(), target.id, to_str(link_type));
}

Result<std::vector<Link>> get_links_from(Connection& conn, const NodeRef& source) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(kLinkColumns));
  KOVRA_TRY(stmt.bind_all(source.type_str(), source.id));
  return collect_rows(stmt, map_link);
}

Result<std::optional<std::tuple<NodeRef, NodeRef, float>>> strongest_link(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT source_type, source_id, target_type, target_id, forward_weight\n"
      "         FROM links ORDER BY forward_weight DESC LIMIT 1"));
  std::optional<std::tuple<NodeRef, NodeRef, float>> strongest;
  // The statement is stepped to the end, but only the first row is kept, and LIMIT 1 allows no
  // more. An empty table gives nothing. A row with any unreadable column returns a Database error
  // naming that column.
  for (;;) {
    KOVRA_ASSIGN(bool row, stmt.step());
    if (!row) break;
    auto source_type = stmt.read_text(0);
    if (!source_type) return conversion_error(0);
    auto source_id = stmt.read_int64(1);
    if (!source_id) return conversion_error(1);
    auto target_type = stmt.read_text(2);
    if (!target_type) return conversion_error(2);
    auto target_id = stmt.read_int64(3);
    if (!target_id) return conversion_error(3);
    auto weight = read_float(stmt, 4);
    if (!weight) return conversion_error(4);
    if (!strongest) {
      strongest.emplace(node_or_episode_zero(*source_type, *source_id),
                        node_or_episode_zero(*target_type, *target_id), *weight);
    }
  }
  return strongest;
}

Status on_co_retrieval_all(Connection& conn, std::span<const std::pair<NodeRef, NodeRef>> pairs) {
  // Batching bounds each statement's parameter count: pair r uses ?(4r+4) to ?(4r+7) after the
  // three shared parameters, so 200 pairs reach ?803.
  constexpr size_t kPairsPerStatement = 200;
  const int64_t now = now_unix();
  const float initial_backward = kCoRetrievalInitialWeight * kBackwardWeightRatio;
  for (size_t start = 0; start < pairs.size(); start += kPairsPerStatement) {
    const size_t count = std::min(kPairsPerStatement, pairs.size() - start);
    std::string rows;
    // For two pairs this builds "(?4, ?5, ?6, ?7), (?8, ?9, ?10, ?11)".
    for (size_t r = 0; r < count; ++r) {
      const int first = static_cast<int>(4 * r) + 4;
      rows += r == 0 ? "(" : ", (";
      for (int c = 0; c < 4; ++c) rows += (c == 0 ? "?" : ", ?") + std::to_string(first + c);
      rows += ")";
    }
    // The pairs are ?4 on in both statements (the update leaves ?3 unused).
    const auto bind_pairs = [&](Statement& stmt) -> Status {
      // Starting at 3 and pre-incrementing makes the first bound index 4, matching the numbering
      // in `rows`.
      int index = 3;
      for (size_t k = start; k < start + count; ++k) {
        KOVRA_TRY(stmt.bind(++index, pairs[k].first.type_str()));
        KOVRA_TRY(stmt.bind(++index, pairs[k].first.id));
        KOVRA_TRY(stmt.bind(++index, pairs[k].second.type_str()));
        KOVRA_TRY(stmt.bind(++index, pairs[k].second.id));
      }
      return {};
    };
    {
      // The update runs before the insert. If the order were reversed, links created in this call
      // would be strengthened at once. The update moves the forward weight part of the way toward
      // 1.0: with a rate of 0.2, a weight of 0.5 becomes 0.5 + 0.2 × 0.5 = 0.6. Only existing
      // co_retrieval links change, and their backward weight is left as it is.
      KOVRA_ASSIGN(Statement update, conn.prepare(
          "UPDATE links SET\n"
          "            forward_weight = forward_weight + ?2 * (1.0 - forward_weight),\n"
          "            last_activated = ?1,\n"
          "            activation_count = activation_count + 1\n"
          "         WHERE link_type = 'co_retrieval'\n"
          "           AND (source_type, source_id, target_type, target_id) IN (VALUES " + rows + ")"));
      KOVRA_TRY(update.bind_all(now, kCoRetrievalLearningRate));
      KOVRA_TRY(bind_pairs(update));
      KOVRA_TRY(update.run());
    }
    // New links start at kCoRetrievalInitialWeight forward, that weight times the ratio backward,
    // an activation count of 1, and `now` as both created_at and last_activated.
    KOVRA_ASSIGN(Statement insert, conn.prepare(
        "INSERT OR IGNORE INTO links (source_type, source_id, target_type, target_id, forward_weight, "
        "backward_weight, link_type, created_at, last_activated, activation_count)\n"
        "         SELECT p.column1, p.column2, p.column3, p.column4, ?2, ?3, 'co_retrieval', ?1, ?1, 1\n"
        "         FROM (VALUES " + rows + ") AS p\n"
        // Only the missing links: an ignored row would still use up an id.
        "         WHERE NOT EXISTS (SELECT 1 FROM links l WHERE l.source_type = p.column1 AND l.source_id = p.column2\n"
        "                             AND l.target_type = p.column3 AND l.target_id = p.column4\n"
        "                             AND l.link_type = 'co_retrieval')"));
    KOVRA_TRY(insert.bind_all(now, kCoRetrievalInitialWeight, initial_backward));
    KOVRA_TRY(bind_pairs(insert));
    KOVRA_TRY(insert.run());
  }
  return {};
}

Result<int64_t> count_links(Connection& conn) { return conn.query_int64("SELECT count(*) FROM links"); }

// Both weights of a link are scaled whenever either one is above the floor. A weight already under
// the floor therefore keeps shrinking while its partner is still above it.
Result<int64_t> decay_links(Connection& conn, float factor) {
  KOVRA_TRY(conn.execute(
      "UPDATE links SET\n"
      "            forward_weight = forward_weight * ?1,\n"
      "            backward_weight = backward_weight * ?1\n"
      "         WHERE forward_weight > ?2 OR backward_weight > ?2",
      factor, kLinkDecayFloor));
  return conn.changes();
}

Result<int64_t> prune_links(Connection& conn, float threshold) {
  // A link is deleted only when both weights are under `threshold`. One weight at or above it
  // keeps the link.
  KOVRA_TRY(conn.execute("DELETE FROM links WHERE forward_weight < ?1 AND backward_weight < ?1", threshold));
  return conn.changes();
}

// A null only_type binds ?5 as NULL, which makes the type test pass for every link. Because of OR
// IGNORE, a row whose new ends would break a constraint is left pointing at `from`. Outgoing ends
// are moved first, so a link from `from` to itself has both of its ends moved, one per statement.
Status repoint_links(Connection& conn, const NodeRef& from, const NodeRef& to, std::optional<LinkType> only_type) {
  const std::optional<std::string_view> type =
      only_type ? std::optional<std::string_view>(to_str(*only_type)) : std::nullopt;
  KOVRA_TRY(conn.execute(
      "UPDATE OR IGNORE links SET source_type = ?3, source_id = ?4\n"
      "         WHERE source_type = ?1 AND source_id = ?2 AND (?5 IS NULL OR link_type = ?5)",
      from.type_str(), from.id, to.type_str(), to.id, type));
  return conn.execute(
      "UPDATE OR IGNORE links SET target_type = ?3, target_id = ?4\n"
      "         WHERE target_type = ?1 AND target_id = ?2 AND (?5 IS NULL OR link_type = ?5)",
      from.type_str(), from.id, to.type_str(), to.id, type);
}

Result<int64_t> delete_member_links(Connection& conn, NodeId node, CategoryId category) {
  // Removes the member_of link in both directions: node to category and category to node.
  KOVRA_TRY(conn.execute(
      "DELETE FROM links WHERE link_type = 'member_of'\n"
      "         AND ((source_type = 'semantic' AND source_id = ?1 AND target_type = 'category' AND target_id = ?2)\n"
      "           OR (source_type = 'category' AND source_id = ?2 AND target_type = 'semantic' AND target_id = ?1))",
      node.value, category));
  return conn.changes();
}

Result<int64_t> delete_links_touching(Connection& conn, NodeKind kind, std::span<const int64_t> ids) {
  if (ids.empty()) return int64_t{0};
  // The JSON list is built once and bound in both statements.
  const std::string ids_json = json_id_list(ids);
  // Two statements, so that each uses its index on (type, id).
  KOVRA_TRY(conn.execute(
      "DELETE FROM links WHERE source_type = ?2 AND source_id IN (SELECT value FROM json_each(?1))", ids_json,
      to_str(kind)));
  const int64_t outgoing = conn.changes();
  KOVRA_TRY(conn.execute(
      "DELETE FROM links WHERE target_type = ?2 AND target_id IN (SELECT value FROM json_each(?1))", ids_json,
      to_str(kind)));
  // A link whose two ends are both among the ids is removed by the first statement, so it is
  // counted only once.
  return outgoing + conn.changes();
}

Result<int64_t> delete_all_links(Connection& conn) {
  // conn.changes() here counts every link removed.
  KOVRA_TRY(conn.execute("DELETE FROM links"));
  return conn.changes();
}

}  // namespace kovra

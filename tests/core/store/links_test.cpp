/*
 * Tests the links store: creating links between nodes, strengthening them on co-retrieval, listing
 * outgoing links, finding the strongest link, and decaying and pruning weights. A link is keyed by
 * source, target and link type, with a forward weight and a backward weight. The fixture reads a
 * row back by that key and can insert raw rows, so tests can see stored doubles and reach states
 * the API cannot create, such as unknown kinds or badly typed columns. Weights pass through
 * floats, so many expectations are float values widened to double.
 */
#include "store/links.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "db.h"
#include "memory_db.h"

namespace kovra {
namespace {

// Three nodes of different kinds, used as sources and targets throughout.
const NodeRef A = NodeRef::episode(EpisodeId(1));
const NodeRef B = NodeRef::semantic(NodeId(2));
const NodeRef C = NodeRef::category(3);

// One stored link row, read back as the database holds it.
struct Row {
  int64_t id = 0;
  std::string source_type;
  int64_t source_id = 0;
  std::string target_type;
  int64_t target_id = 0;
  double forward = 0;
  double backward = 0;
  std::string link_type;
  int64_t created_at = 0;
  int64_t last_activated = 0;
  int64_t count = 0;
};

class LinksTest : public MemoryDbTest {
 protected:
  // Looks up by all five key columns and returns nullopt when no row matches.
  std::optional<Row> row(const NodeRef& s, const NodeRef& t, LinkType type) {
    auto stmt = conn().prepare(
        "SELECT id, source_type, source_id, target_type, target_id, forward_weight, backward_weight, link_type, "
        "created_at, last_activated, activation_count FROM links "
        "WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 AND target_id = ?4 AND link_type = ?5");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(s.type_str(), s.id, t.type_str(), t.id, to_str(type)).ok());
    auto has = stmt->step();
    EXPECT_TRUE(has.ok());
    if (!*has) return std::nullopt;
    return Row{stmt->column_int64(0), stmt->column_text(1), stmt->column_int64(2), stmt->column_text(3),
               stmt->column_int64(4), stmt->column_double(5), stmt->column_double(6), stmt->column_text(7),
               stmt->column_int64(8), stmt->column_int64(9), stmt->column_int64(10)};
  }

  // Inserts a raw row, bypassing create_link, to reach states the API cannot make.
  void insert_raw(const std::string& values) {
    auto st = conn().execute_batch(
        "INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
        "link_type, created_at, last_activated, activation_count) VALUES " + values);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // Returns -1 when counting fails.
  int64_t count() {
    auto n = count_links(conn());
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  // One pair retrieved together, through the batch write a query makes.
  Status co_retrieve(const NodeRef& source, const NodeRef& target) {
    // A single pair is wrapped in a one-element span so the batch entry point is used, as a query
    // would use it.
    const std::pair<NodeRef, NodeRef> pair{source, target};
    return on_co_retrieval_all(conn(), std::span<const std::pair<NodeRef, NodeRef>>(&pair, 1));
  }
};

TEST_F(LinksTest, CreateStoresHalfBackwardWeightAndIsIdempotentPerTriple) {
  const int64_t before = now_unix();
  auto id = create_link(conn(), A, B, 0.8f, LinkType::Temporal);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto r = row(A, B, LinkType::Temporal);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, *id);
  EXPECT_EQ(r->source_type, "episode");
  EXPECT_EQ(r->source_id, 1);
  EXPECT_EQ(r->target_type, "semantic");
  EXPECT_EQ(r->target_id, 2);
  EXPECT_EQ(r->forward, static_cast<double>(0.8f));
  // The backward weight is half the forward one: 0.8f gives 0.4f.
  EXPECT_EQ(r->backward, static_cast<double>(0.4f));
  EXPECT_EQ(r->forward, 0.800000011920929);
  EXPECT_EQ(r->link_type, "temporal");
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(r->created_at, r->last_activated);
  EXPECT_GE(r->created_at, before);
  EXPECT_LE(r->created_at, now_unix());

  // Same triple again: same id, nothing changes.
  auto again = create_link(conn(), A, B, 0.2f, LinkType::Temporal);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  auto r2 = row(A, B, LinkType::Temporal);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->forward, r->forward);
  EXPECT_EQ(r2->backward, r->backward);
  EXPECT_EQ(r2->count, 1);
  EXPECT_EQ(count(), 1);
}

// Changing the link type or reversing the direction makes a separate link, so three rows exist.
TEST_F(LinksTest, LinkTypeAndDirectionMakeDistinctLinks) {
  auto t = create_link(conn(), A, B, 0.5f, LinkType::Temporal);
  auto c = create_link(conn(), A, B, 0.5f, LinkType::CoRetrieval);
  auto back = create_link(conn(), B, A, 0.5f, LinkType::Temporal);
  ASSERT_TRUE(t.ok() && c.ok() && back.ok());
  EXPECT_NE(*t, *c);
  EXPECT_NE(*t, *back);
  EXPECT_NE(*c, *back);
  EXPECT_EQ(count(), 3);
}

TEST_F(LinksTest, CoRetrievalCreatesThenStrengthensOnlyItsOwnLink) {
  ASSERT_TRUE(create_link(conn(), A, B, 0.5f, LinkType::Temporal).ok());
  ASSERT_TRUE(create_link(conn(), B, A, 0.6f, LinkType::CoRetrieval).ok());

  // The first co-retrieval creates a co_retrieval link with forward weight 0.3f and backward
  // weight 0.15f (half of it). The existing temporal link and the reversed co_retrieval link do
  // not count.
  ASSERT_TRUE(co_retrieve(A, B).ok());
  auto first = row(A, B, LinkType::CoRetrieval);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->forward, 0.30000001192092896);
  EXPECT_EQ(first->backward, 0.15000000596046448);
  EXPECT_EQ(first->count, 1);

  ASSERT_TRUE(co_retrieve(A, B).ok());
  auto second = row(A, B, LinkType::CoRetrieval);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_DOUBLE_EQ(second->forward, 0.37000001072883604);
  // Each further co-retrieval moves the forward weight a tenth of the way to one: 0.3 + 0.1 * 0.7
  // = 0.37. The backward weight is unchanged and the activation count goes up by one.
  EXPECT_EQ(second->forward, 0.30000001192092896 + 0.1 * (1.0 - 0.30000001192092896));
  EXPECT_EQ(second->backward, 0.15000000596046448);
  EXPECT_EQ(second->count, 2);

  // The temporal A→B link and the co_retrieval B→A link are untouched.
  auto temporal = row(A, B, LinkType::Temporal);
  ASSERT_TRUE(temporal);
  EXPECT_EQ(temporal->forward, 0.5);
  EXPECT_EQ(temporal->count, 1);
  auto reverse = row(B, A, LinkType::CoRetrieval);
  ASSERT_TRUE(reverse);
  EXPECT_EQ(reverse->forward, static_cast<double>(0.6f));
  EXPECT_EQ(reverse->count, 1);
  EXPECT_EQ(count(), 3);
}

// After n retrievals the forward weight is 1 - 0.7 * 0.9^(n-1). It rises every time but never
// passes one, and after 500 it is well above 0.999.
TEST_F(LinksTest, RepeatedCoRetrievalApproachesButNeverExceedsOne) {
  double previous = 0;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(co_retrieve(A, B).ok());
    auto r = row(A, B, LinkType::CoRetrieval);
    ASSERT_TRUE(r);
    EXPECT_LE(r->forward, 1.0);
    EXPECT_GE(r->forward, previous);
    previous = r->forward;
  }
  EXPECT_GT(previous, 0.999);
  EXPECT_EQ(row(A, B, LinkType::CoRetrieval)->count, 500);
}

TEST_F(LinksTest, LinksFromListsOutgoingOnlyStrongestFirst) {
  ASSERT_TRUE(create_link(conn(), A, B, 0.2f, LinkType::Temporal).ok());
  ASSERT_TRUE(create_link(conn(), A, C, 0.9f, LinkType::MemberOf).ok());
  ASSERT_TRUE(create_link(conn(), A, B, 0.5f, LinkType::Causal).ok());
  ASSERT_TRUE(create_link(conn(), B, A, 1.0f, LinkType::Temporal).ok());

  // Only links whose source is A, by falling forward weight: 0.9, then 0.5, then 0.2. The incoming
  // B→A link is excluded.
  auto links = get_links_from(conn(), A);
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links->size(), 3u);
  EXPECT_EQ((*links)[0].target, C);
  EXPECT_EQ((*links)[0].forward_weight, 0.9f);
  // Half of 0.9f.
  EXPECT_EQ((*links)[0].backward_weight, 0.45f);
  EXPECT_EQ((*links)[0].link_type, LinkType::MemberOf);
  EXPECT_EQ((*links)[1].link_type, LinkType::Causal);
  EXPECT_EQ((*links)[2].link_type, LinkType::Temporal);
  for (const Link& l : *links) {
    EXPECT_EQ(l.source, A);
    EXPECT_EQ(l.activation_count, 1u);
  }

  // C has only an incoming link.
  auto none = get_links_from(conn(), C);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(LinksTest, LinksFromReadsUnknownTextsLenientlyAndSkipsBadRows) {
  // Of six raw rows, only two can be read. A text weight, a count above 32 bits, a negative count
  // and a text created_at each make their row skipped.
  insert_raw(
      "('episode', 1, 'widget', 7, 0.9, 0.1, 'friendship', 10, 11, 4),"  // unknown kind and link type
      "('episode', 1, 'semantic', 8, 0.8, 'x', 'causal', 10, 11, 1),"      // text weight: skipped
      "('episode', 1, 'semantic', 9, 0.7, 0.1, 'causal', 10, 11, 4294967296),"  // count beyond 32 bits
      "('episode', 1, 'semantic', 10, 0.6, 0.1, 'causal', 10, 11, -1),"
      "('episode', 1, 'semantic', 11, 0.5, 0.1, 'causal', 'x', 11, 1),"
      "('episode', 1, 'semantic', 12, 1, 0, 'topical', 10, 11, 4294967295)");  // integer weights convert
  auto links = get_links_from(conn(), A);
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links->size(), 2u);
  const Link& integer = (*links)[0];
  // Integer weights 1 and 0 convert to floats, and the largest 32-bit count is still accepted. The
  // forward weight of 1 sorts this row first.
  EXPECT_EQ(integer.target, NodeRef::semantic(NodeId(12)));
  EXPECT_EQ(integer.forward_weight, 1.0f);
  EXPECT_EQ(integer.backward_weight, 0.0f);
  EXPECT_EQ(integer.activation_count, 4294967295u);
  const Link& odd = (*links)[1];
  // An unknown target kind reads as episode 0 and an unknown link type as CoRetrieval; the other
  // fields keep their stored values.
  EXPECT_EQ(odd.target, NodeRef::episode(EpisodeId(0)));
  EXPECT_EQ(odd.link_type, LinkType::CoRetrieval);
  EXPECT_EQ(odd.forward_weight, 0.9f);
  EXPECT_EQ(odd.created_at, 10);
  EXPECT_EQ(odd.last_activated, 11);
  EXPECT_EQ(odd.activation_count, 4u);
}

TEST_F(LinksTest, StrongestLink) {
  // No links gives a success holding an empty optional.
  auto empty = strongest_link(conn());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(create_link(conn(), A, B, 0.4f, LinkType::Temporal).ok());
  ASSERT_TRUE(create_link(conn(), B, C, 0.7f, LinkType::MemberOf).ok());
  auto best = strongest_link(conn());
  ASSERT_TRUE(best.ok());
  ASSERT_TRUE(best->has_value());
  // Chosen by forward weight: B→C at 0.7 beats A→B at 0.4.
  EXPECT_EQ(std::get<0>(**best), B);
  EXPECT_EQ(std::get<1>(**best), C);
  EXPECT_EQ(std::get<2>(**best), 0.7f);
}

TEST_F(LinksTest, StrongestLinkWithUnknownSourceKindReadsEpisodeZero) {
  // An unknown source kind does not fail the read; it reads as episode 0.
  insert_raw("('gadget', 5, 'semantic', 6, 0.5, 0.25, 'temporal', 1, 1, 1)");
  auto best = strongest_link(conn());
  ASSERT_TRUE(best.ok());
  ASSERT_TRUE(best->has_value());
  EXPECT_EQ(std::get<0>(**best), NodeRef::episode(EpisodeId(0)));
  EXPECT_EQ(std::get<1>(**best), NodeRef::semantic(NodeId(6)));
  EXPECT_EQ(std::get<2>(**best), 0.5f);
}

TEST_F(LinksTest, StrongestLinkReportsUnreadableRow) {
  // A text source id cannot be read, so the call fails as a Database error with no context
  // attached.
  insert_raw("('episode', 'five', 'semantic', 6, 0.5, 0.25, 'temporal', 1, 1, 1)");
  auto best = strongest_link(conn());
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(best.error().context().empty());
}

// Decay multiplies both weights by 0.95f, and skips a row only when both weights are at most 0.01.
// That leaves the 0.01/0.01 row unchanged and gives a count of 2.
TEST_F(LinksTest, DecayMultipliesBothWeightsUnlessBothNegligible) {
  insert_raw(
      "('episode', 1, 'episode', 2, 0.011, 0.0, 'temporal', 1, 1, 1),"
      "('episode', 1, 'episode', 3, 0.01, 0.01, 'temporal', 1, 1, 1),"
      "('episode', 1, 'episode', 4, 0.5, 0.005, 'temporal', 1, 1, 1)");

  auto changed = decay_links(conn(), 0.95f);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 2);

  auto first = row(A, NodeRef::episode(EpisodeId(2)), LinkType::Temporal);
  ASSERT_TRUE(first);
  // 0.011 times 0.95f widened to double (0.949999988...) gives 0.010449999868869781.
  EXPECT_EQ(first->forward, 0.010449999868869781);
  EXPECT_EQ(first->backward, 0.0);
  auto negligible = row(A, NodeRef::episode(EpisodeId(3)), LinkType::Temporal);
  ASSERT_TRUE(negligible);
  EXPECT_EQ(negligible->forward, 0.01);
  EXPECT_EQ(negligible->backward, 0.01);
  auto mixed = row(A, NodeRef::episode(EpisodeId(4)), LinkType::Temporal);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->forward, 0.5 * static_cast<double>(0.95f));
  // One weight above the negligible level is enough for both to be decayed, even the 0.005
  // backward weight.
  EXPECT_EQ(mixed->backward, 0.005 * static_cast<double>(0.95f));
}

TEST_F(LinksTest, PruneDeletesOnlyLinksWithBothWeightsBelowThreshold) {
  // The parameters are bound as floats, so the stored 0.02 equals the 0.02f threshold exactly.
  ASSERT_TRUE(conn().execute(
      "INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
      "link_type, created_at, last_activated) VALUES "
      "('episode', 1, 'episode', 2, ?1, ?1, 'temporal', 1, 1),"
      "('episode', 1, 'episode', 3, ?1, ?2, 'temporal', 1, 1),"
      "('episode', 1, 'episode', 4, ?3, 0.0, 'temporal', 1, 1)",
      0.019f, 0.02f, 0.5f).ok());
  // A link is deleted only when both weights are below the threshold. The row with a backward
  // weight equal to it is kept, as is the row whose backward weight is 0 but whose forward weight
  // is 0.5.
  auto deleted = prune_links(conn(), 0.02f);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1);
  EXPECT_FALSE(row(A, NodeRef::episode(EpisodeId(2)), LinkType::Temporal));
  EXPECT_TRUE(row(A, NodeRef::episode(EpisodeId(3)), LinkType::Temporal));
  EXPECT_TRUE(row(A, NodeRef::episode(EpisodeId(4)), LinkType::Temporal));
  EXPECT_EQ(count(), 2);
}

TEST_F(LinksTest, DatabaseFailuresComeBackAsDatabaseErrors) {
  // With the table gone, each operation, including the batch co-retrieval write, fails. Create is
  // also checked to report a Database error.
  ASSERT_TRUE(conn().execute_batch("DROP TABLE links").ok());
  auto created = create_link(conn(), A, B, 0.5f, LinkType::Temporal);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(get_links_from(conn(), A).ok());
  EXPECT_FALSE(strongest_link(conn()).ok());
  EXPECT_FALSE(co_retrieve(A, B).ok());
  EXPECT_FALSE(count_links(conn()).ok());
  EXPECT_FALSE(decay_links(conn(), 0.95f).ok());
  EXPECT_FALSE(prune_links(conn(), 0.02f).ok());
}

}  // namespace
}  // namespace kovra

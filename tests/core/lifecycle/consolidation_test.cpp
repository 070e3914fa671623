/*
 * Tests the consolidation stage against an in-memory database. Episodes are stored through the
 * episodic store. A PlantedProvider returns preset nodes or a preset error and records every batch
 * it is handed, and `run` drives fetch, extract and apply inside one transaction. Results are
 * checked through the returned ConsolidationReport and by querying tables such as links,
 * node_strengths, embeddings and consolidated_episodes directly. The cases cover batch selection
 * and cursors, rejection of non-finite provider numbers, stored links and strength records,
 * category placement by centroid similarity or by vote, the running-mean centroid update, and
 * rollback of a whole batch on any failure.
 */
#include "lifecycle/consolidation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "store/links.h"
#include "lifecycle/fakes.h"
#include "store/categories.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/semantic.h"
#include "memory_db.h"

namespace kovra {
namespace {

using testing::PlantedProvider;
using testing::planted_node;

// The stage's three steps in one go, inside the caller's transaction (the
// stage itself asks the provider with no transaction open): fetches a batch,
// hands it to the provider and applies the answer. No batch gives an all-zero
// report without asking; a provider that extracts nothing gives `counted_only`.
Result<ConsolidationReport> consolidate_batch(Connection& conn, ConsolidationProvider& provider,
                                              uint32_t batch_size) {
  KOVRA_ASSIGN(const std::vector<Episode> batch, fetch_consolidation_batch(conn, batch_size));
  if (batch.empty()) return ConsolidationReport{};
  if (!provider.extracts_knowledge()) return counted_only(batch);
  KOVRA_ASSIGN(const std::vector<NewSemanticNode> nodes, provider.extract_knowledge(batch));
  // The nodes are applied against the same batch that was handed to the provider, so uncited
  // episodes in it are still marked consolidated.
  return apply_consolidation(conn, batch, nodes);
}

// Fixture helpers store rows through the real store functions and flag a failed call with
// EXPECT_TRUE, returning a sentinel such as -1 so the test goes on to report its own mismatches
// instead of crashing.
class ConsolidationTest : public MemoryDbTest {
 protected:
  EpisodeId episode(int64_t timestamp) {
    NewEpisode e;
    e.content = "turn at " + std::to_string(timestamp);
    e.session_id = "s";
    e.timestamp = timestamp;
    auto id = store_episode(conn(), e);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : EpisodeId(-1);
  }

  std::vector<EpisodeId> episodes(int count, int64_t first_timestamp = 100) {
    std::vector<EpisodeId> ids;
    // Timestamps are consecutive: episodes(6) stamps 100, 101, … 105, and episodes(3, 1000) stamps
    // 1000 to 1002.
    for (int i = 0; i < count; ++i) ids.push_back(episode(first_timestamp + i));
    return ids;
  }

  NodeId node(const std::string& content) {
    auto id = store_semantic_node(conn(), planted_node(content, {}));
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : NodeId(-1);
  }

  // A category (its prototype is a fresh node) with `members` other nodes in it.
  CategoryId category(const std::string& label, std::optional<Embedding> centroid, int members = 0) {
    // The prototype node is only named by the category; the loop below assigns just the `members`
    // extra nodes.
    auto id = store_category(conn(), label, node(label + " prototype"), centroid, std::nullopt);
    EXPECT_TRUE(id.ok());
    for (int i = 0; i < members; ++i) {
      EXPECT_TRUE(assign_node_to_category(conn(), node(label + " member " + std::to_string(i)), *id).ok());
    }
    return id.ok() ? *id : -1;
  }

  Category read_category(CategoryId id) {
    auto c = get_category(conn(), id);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : Category{};
  }

  std::optional<CategoryId> category_of(NodeId id) {
    auto c = get_node_category(conn(), id);
    EXPECT_TRUE(c.ok());
    // Both a failed lookup and a node without a category come back as nullopt.
    if (!c.ok() || !c->has_value()) return std::nullopt;
    return (*c)->id;
  }

  // (forward, backward) of the link, or nothing.
  std::optional<std::pair<double, double>> weights(const NodeRef& s, const NodeRef& t, LinkType type) {
    // Reads the links table directly so a test can see one direction of a link and both stored
    // weights, bound in the order of the placeholders ?1 to ?5.
    auto stmt = conn().prepare(
        "SELECT forward_weight, backward_weight FROM links WHERE source_type = ?1 AND source_id = ?2 "
        "AND target_type = ?3 AND target_id = ?4 AND link_type = ?5");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(s.type_str(), s.id, t.type_str(), t.id, to_str(type)).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    // No row means no link of this type in this direction.
    if (!row.ok() || !*row) return std::nullopt;
    return std::make_pair(stmt->column_double(0), stmt->column_double(1));
  }

  Result<ConsolidationReport> run(ConsolidationProvider& provider) {
    // Wrapping the stage in transact is what lets a failing batch leave nothing behind, as the
    // last test checks.
    return transact(conn(), [&](Connection& c) { return consolidate_batch(c, provider, kConsolidationBatchSize); });
  }

  // The id the next semantic node will get.
  NodeId next_node_id() { return NodeId(int_of("SELECT coalesce(max(id), 0) + 1 FROM semantic_nodes")); }

  std::vector<int64_t> unconsolidated_ids() {
    // The limit of 100 is above anything a test stores, so the list is every unconsolidated
    // episode.
    auto list = get_unconsolidated_episodes(conn(), 100);
    EXPECT_TRUE(list.ok());
    std::vector<int64_t> ids;
    if (list.ok()) {
      for (const Episode& e : *list) ids.push_back(e.id.value);
    }
    return ids;
  }
};

// A cursor is followed only while its counters match the database: a write
// since (a turn stamped before it, say) sends the search back to the oldest.
TEST_F(ConsolidationTest, ABatchCursorIsFollowedOnlyWhileTheDatabaseIsUnchanged) {
  const std::vector<EpisodeId> ids = episodes(6);  // stamped 100 to 105
  // A cursor starts as the database's current counters, which is what later lets the fetch tell
  // whether anything changed.
  auto counters = database_counters(conn());
  ASSERT_TRUE(counters.ok());
  BatchCursor cursor = *counters;
  // Position just after the third episode (timestamp 102), so the three stamped 103 to 105 remain.
  cursor.after = EpisodeOrder{102, ids[2].value};
  auto after = fetch_consolidation_batch(conn(), 10, cursor);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ(after->front().id.value, ids[3].value);

  // Storing an episode changes the counters, so the old cursor no longer matches and the fetch
  // restarts at the oldest: all seven, with timestamp 50 first.
  const EpisodeId late = episode(50);
  auto again = fetch_consolidation_batch(conn(), 10, cursor);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 7u);
  EXPECT_EQ(again->front().id.value, late.value);
}

TEST_F(ConsolidationTest, FewerThanThreeEpisodesSkipTheProviderAndFifteenGiveTheTenOldest) {
  PlantedProvider provider;
  episode(1500);
  episode(1400);
  auto report = run(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // With only two episodes waiting, the stage returns an all-zero report and the provider is never
  // asked.
  EXPECT_EQ(*report, (ConsolidationReport{0, 0, 0, 0}));
  EXPECT_TRUE(provider.knowledge_calls.empty());

  // Thirteen more, stored newest first, so the oldest are not the first rows.
  for (int64_t t = 1300; t >= 100; t -= 100) episode(t);
  report = run(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Fifteen are now waiting; one batch takes ten, and only the first report field counts them, as
  // no nodes come back.
  EXPECT_EQ(*report, (ConsolidationReport{10, 0, 0, 0}));
  ASSERT_EQ(provider.knowledge_calls.size(), 1u);
  std::vector<int64_t> timestamps;
  for (const Episode& e : provider.knowledge_calls[0]) timestamps.push_back(e.timestamp);
  // Batches are taken oldest first by timestamp, not in insertion order.
  EXPECT_EQ(timestamps, (std::vector<int64_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  EXPECT_EQ(provider.knowledge_calls[0][0].content, "turn at 100");

  // A batch size of zero fetches nothing, so no provider call is added.
  auto empty = transact(conn(), [&](Connection& c) { return consolidate_batch(c, provider, 0); });
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (ConsolidationReport{0, 0, 0, 0}));
  EXPECT_EQ(provider.knowledge_calls.size(), 1u);
}

TEST_F(ConsolidationTest, AnEmptyAnswerStillMovesTheNextConsolidationOnToNewerEpisodes) {
  // Small talk a model answers with nothing must not be offered (and paid
  // for) again: the batches walk forward until too few are left.
  PlantedProvider provider;
  episodes(14);
  // Fourteen episodes give a batch of ten, then the remaining four, then an empty fetch; the third
  // run makes no provider call, hence two calls in all.
  const std::vector<uint32_t> expected = {10, 4, 0};
  for (uint32_t processed : expected) {
    auto report = run(provider);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(*report, (ConsolidationReport{processed, 0, 0, 0}));
  }
  ASSERT_EQ(provider.knowledge_calls.size(), 2u);
  // The second batch starts right after the first ten, at 100 + 10.
  EXPECT_EQ(provider.knowledge_calls[1].front().timestamp, 110);
  EXPECT_TRUE(unconsolidated_ids().empty());
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 0);
  // Each offered episode gets a consolidated_episodes record even when no node was extracted.
  EXPECT_EQ(int_of("SELECT count(*) FROM consolidated_episodes"), 14);
  // The record goes with its episode.
  exec("DELETE FROM episodes WHERE id <= 3");
  // Deleting episodes 1 to 3 takes their three records with them, 14 − 3 = 11.
  EXPECT_EQ(int_of("SELECT count(*) FROM consolidated_episodes"), 11);
}

TEST_F(ConsolidationTest, NonFiniteNumbersFromTheProviderFailTheBatch) {
  // The same three episodes serve every case below, since each failed run leaves them
  // unconsolidated.
  episodes(3);
  const float nan = std::nanf("");
  const float inf = INFINITY;
  struct Case {
    float confidence;
    std::optional<Embedding> embedding;
  };
  // Each case breaks one number: NaN or infinite confidence, or a NaN or infinite component in the
  // embedding.
  for (const Case& c : {Case{nan, std::nullopt}, Case{inf, std::nullopt}, Case{0.5f, Embedding{1.0f, nan}},
                        Case{0.5f, Embedding{-inf}}}) {
    PlantedProvider provider;
    NewSemanticNode good = planted_node("fine", {});
    NewSemanticNode bad = planted_node("broken", {});
    bad.confidence = c.confidence;
    bad.embedding = c.embedding;
    // The valid node comes first, so a failure must also undo or prevent storing it: the node
    // count stays at zero.
    provider.nodes = {good, bad};
    auto report = run(provider);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), ErrorKind::Provider);
    EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 0);
    EXPECT_EQ(unconsolidated_ids().size(), 3u);  // offered again next time
  }
}

TEST_F(ConsolidationTest, NodesAreStoredWithCausalLinksAndStrengthRecords) {
  const auto e = episodes(4);
  PlantedProvider provider;
  // The second node cites e[0] twice; e[3] is cited by neither.
  provider.nodes = {planted_node("alice likes tea", {e[0], e[1], e[2]}, Embedding{0.5f, 0.25f}),
                    planted_node("alice lives in Oslo", {e[0], e[0]})};
  // Ids are predicted before the run, so the test relies on the two nodes being inserted in list
  // order.
  const NodeId first = next_node_id();
  const NodeId second(first.value + 1);

  auto report = run(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Four episodes offered, two nodes stored, five citations counted (3 + 2), no category
  // placements.
  EXPECT_EQ(*report, (ConsolidationReport{4, 2, 5, 0}));

  auto stored = get_semantic_node(conn(), first);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->content, "alice likes tea");
  EXPECT_EQ(stored->source_episodes, (std::vector<EpisodeId>{e[0], e[1], e[2]}));
  auto vector = get_embedding(conn(), "semantic", first.value);
  ASSERT_TRUE(vector.ok() && vector->has_value());
  EXPECT_EQ(**vector, (Embedding{0.5f, 0.25f}));

  for (int i = 0; i < 3; ++i) {
    auto w = weights(NodeRef::semantic(first), NodeRef::episode(e[i]), LinkType::Causal);
    ASSERT_TRUE(w) << i;
    // The weights are compared with float constants widened to double, because the stored values
    // match 0.7f and 0.35f rather than 0.7 and 0.35.
    EXPECT_EQ(w->first, static_cast<double>(0.7f));
    EXPECT_EQ(w->second, static_cast<double>(0.35f));
  }
  // A repeated citation is counted twice but makes one link.
  EXPECT_EQ(int_of("SELECT count(*) FROM links WHERE source_type = 'semantic' AND source_id = " +
                   std::to_string(second.value)),
            1);
  // Both new nodes get one strength record each with these starting values.
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths WHERE node_type = 'semantic' AND storage_strength = 0.5 "
                   "AND retrieval_strength = 1.0 AND access_count = 1"),
            2);

  // The uncited episode was offered too: it is not offered again.
  EXPECT_TRUE(unconsolidated_ids().empty());
  provider.nodes.clear();
  report = run(provider);
  ASSERT_TRUE(report.ok());
  // A second run finds no unconsolidated episodes, so the report is all zero even though the
  // provider still answers.
  EXPECT_EQ(*report, (ConsolidationReport{0, 0, 0, 0}));
}

TEST_F(ConsolidationTest, WithoutCategoriesNothingIsPlaced) {
  const auto e = episodes(3);
  PlantedProvider provider;
  // The node has an embedding, but with no category to compare it against nothing is assigned.
  provider.nodes = {planted_node("a fact", {e[0]}, Embedding{1.0f, 0.0f})};
  auto report = run(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->categories_assigned, 0u);
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes WHERE category_id IS NOT NULL"), 0);
}

TEST_F(ConsolidationTest, PlacementBySimilarityNeedsTheBestCentroidAtLeastPointSix) {
  struct Case {
    std::string name;
    std::vector<Embedding> centroids;  // categories in list order (earlier ones made more stable)
    Embedding embedding;
    std::optional<size_t> placed_in;   // index into centroids
  };
  const float below = 0.59f;
  // Worked cases against the 0.6 threshold: (3, 4)·(1, 0) / 5 = 0.6 exactly and is placed. A unit
  // vector with x = 0.59 has cosine 0.59 and is not. A 4-long embedding is never matched to a
  // 3-long centroid. (0.2, 0.98) scores about 0.98 against (0, 1) and 0.2 against (1, 0). Equal
  // scores go to the first listed category. A cosine of −1 is not placed.
  const std::vector<Case> cases = {
      {"exactly 0.6", {{1.0f, 0.0f}}, {3.0f, 4.0f}, 0},
      {"0.59", {{1.0f, 0.0f}}, {below, std::sqrt(1.0f - below * below)}, std::nullopt},
      {"other length", {{1.0f, 0.0f, 0.0f}}, {1.0f, 0.0f, 0.0f, 0.0f}, std::nullopt},
      {"most similar wins", {{1.0f, 0.0f}, {0.0f, 1.0f}}, {0.2f, 0.98f}, 1},
      {"first of equal bests", {{1.0f, 0.0f}, {1.0f, 0.0f}}, {1.0f, 0.1f}, 0},
      {"only above zero", {{-1.0f, 0.0f}}, {1.0f, 0.0f}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with reopen() before building its categories.
    reopen();
    std::vector<CategoryId> ids;
    for (size_t i = 0; i < c.centroids.size(); ++i) {
      ids.push_back(category("c" + std::to_string(i), c.centroids[i]));
    }
    // Stability decides the list order: the first category is reinforced most.
    for (size_t i = 0; i < ids.size(); ++i) {
      // Category i is reinforced ids.size() − 1 − i times; with two categories, the first once and
      // the second not at all.
      for (size_t k = i; k + 1 < ids.size(); ++k) ASSERT_TRUE(reinforce_category(conn(), ids[i]).ok());
    }
    const auto e = episodes(3);
    PlantedProvider provider;
    provider.nodes = {planted_node("new fact", {e[0]}, c.embedding)};
    // The id is predicted before the run because the report gives only a count of placements.
    const NodeId id = next_node_id();

    auto report = run(provider);
    ASSERT_TRUE(report.ok()) << report.error().message();
    if (c.placed_in) {
      EXPECT_EQ(report->categories_assigned, 1u);
      EXPECT_EQ(category_of(id), ids[*c.placed_in]);
    } else {
      EXPECT_EQ(report->categories_assigned, 0u);
      EXPECT_EQ(category_of(id), std::nullopt);
    }
  }
}

TEST_F(ConsolidationTest, PlacementByVoteNeedsAStrictMajority) {
  struct Case {
    std::string name;
    std::vector<int> votes;         // links from the cited episodes to members of category 0, 1, 2
    std::optional<size_t> placed_in;
  };
  // A category needs more than half of all votes: 2 of 4 in the first two cases is not enough,
  // while 3 of 5 and 1 of 1 are.
  const std::vector<Case> cases = {
      {"2 to 2", {2, 2, 0}, std::nullopt},
      {"2 to 1 to 1", {2, 1, 1}, std::nullopt},
      {"3 to 2", {3, 2, 0}, 0},
      {"1 to 0", {1, 0, 0}, 0},
      {"0 to 3 to 2", {0, 3, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    // The cited episodes: the links that carry votes make them count as
    // consolidated, so the batch itself is three other episodes.
    const auto e = episodes(3);
    episodes(3, 1000);
    std::vector<CategoryId> ids;
    for (size_t k = 0; k < c.votes.size(); ++k) {
      // Categories here have no centroid, so only votes can place the node, which also has no
      // embedding.
      ids.push_back(category("v" + std::to_string(k), std::nullopt));
      for (int v = 0; v < c.votes[k]; ++v) {
        const NodeId member = node("voter " + std::to_string(k) + "." + std::to_string(v));
        ASSERT_TRUE(assign_node_to_category(conn(), member, ids[k]).ok());
        // Alternate the two cited episodes: votes of both are counted.
        const EpisodeId from = e[v % 2];
        ASSERT_TRUE(create_link(conn(), NodeRef::episode(from), NodeRef::semantic(member), 0.3f,
                                LinkType::CoRetrieval).ok());
      }
    }
    // Links that give no vote: to an episode, and to a node without a category.
    ASSERT_TRUE(create_link(conn(), NodeRef::episode(e[0]), NodeRef::episode(e[2]), 0.5f, LinkType::Temporal).ok());
    ASSERT_TRUE(create_link(conn(), NodeRef::episode(e[0]), NodeRef::semantic(node("loner")), 0.3f,
                            LinkType::CoRetrieval).ok());
    std::vector<uint32_t> members_before;
    for (CategoryId id : ids) members_before.push_back(read_category(id).member_count);

    PlantedProvider provider;
    // The node cites e[0] and e[1], the two episodes that carry all the votes.
    provider.nodes = {planted_node("voted fact", {e[0], e[1]})};
    const NodeId id = next_node_id();
    auto report = run(provider);
    ASSERT_TRUE(report.ok()) << report.error().message();

    if (!c.placed_in) {
      EXPECT_EQ(report->categories_assigned, 0u);
      EXPECT_EQ(category_of(id), std::nullopt);
      continue;
    }
    const CategoryId winner = ids[*c.placed_in];
    EXPECT_EQ(report->categories_assigned, 1u);
    EXPECT_EQ(category_of(id), winner);
    const Category placed = read_category(winner);
    // Placement adds exactly one member to the winning category's count.
    EXPECT_EQ(placed.member_count, members_before[*c.placed_in] + 1);
    // The centroid stays absent because neither the category nor the placed node has a vector.
    EXPECT_FALSE(placed.centroid_embedding);
    // The membership link keeps the 0.3 of the assignment, not the 0.8 asked for.
    auto w = weights(NodeRef::semantic(id), NodeRef::category(winner), LinkType::MemberOf);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, static_cast<double>(0.3f));
    // The membership is linked in both directions, category to node as well as node to category.
    EXPECT_TRUE(weights(NodeRef::category(winner), NodeRef::semantic(id), LinkType::MemberOf));
  }
}

TEST_F(ConsolidationTest, ANodeTooFarFromEveryCentroidIsPlacedByVoteAndMovesThatCentroid) {
  const auto e = episodes(3);
  const CategoryId near = category("near", Embedding{1.0f, 0.0f});
  const CategoryId voted = category("voted", Embedding{0.0f, 1.0f}, 0);
  const NodeId member = node("member");
  ASSERT_TRUE(assign_node_to_category(conn(), member, voted).ok());  // member count 1
  ASSERT_TRUE(create_link(conn(), NodeRef::episode(e[0]), NodeRef::semantic(member), 0.3f, LinkType::CoRetrieval).ok());
  episodes(3, 1000);  // e[0] now counts as consolidated; these make the batch

  const float below = 0.59f;
  const Embedding embedding = {below, std::sqrt(1.0f - below * below)};
  // Confirms the new embedding scores below 0.6 against the `near` centroid.
  ASSERT_LT(cosine_similarity(Embedding{1.0f, 0.0f}, embedding), 0.6f);
  PlantedProvider provider;
  provider.nodes = {planted_node("new fact", {e[0]}, embedding)};
  const NodeId id = next_node_id();
  auto report = run(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->categories_assigned, 1u);
  EXPECT_EQ(category_of(id), voted);
  const Category c = read_category(voted);
  ASSERT_TRUE(c.centroid_embedding);
  // Running mean with one earlier member: (old × 1 + new) / 2 for each component.
  EXPECT_EQ(*c.centroid_embedding, (Embedding{(0.0f * 1.0f) / 2.0f + embedding[0] / 2.0f,
                                              (1.0f * 1.0f) / 2.0f + embedding[1] / 2.0f}));
  // The other category gains no member.
  EXPECT_EQ(read_category(near).member_count, 0u);
}

TEST_F(ConsolidationTest, AssignAndUpdateMovesTheCentroidByTheRunningMean) {
  struct Case {
    std::string name;
    std::optional<Embedding> centroid;
    int members;
    Embedding embedding;
    std::optional<Embedding> expected;
  };
  // Worked means: (0, 1) with one member plus (1, 0) gives (0.5, 0.5). (1, 1, 1) with three
  // members plus (0, 0) gives (3 + 0) / 4 = 0.75, cut to the shorter length 2. (2) with no members
  // plus (4, 9) gives 4, cut to length 1. With no centroid none is created.
  const std::vector<Case> cases = {
      {"one member", Embedding{0.0f, 1.0f}, 1, {1.0f, 0.0f}, Embedding{0.5f, 0.5f}},
      {"shorter embedding", Embedding{1.0f, 1.0f, 1.0f}, 3, {0.0f, 0.0f}, Embedding{0.75f, 0.75f}},
      {"shorter centroid", Embedding{2.0f}, 0, {4.0f, 9.0f}, Embedding{4.0f}},
      {"no centroid", std::nullopt, 2, {1.0f, 0.0f}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    const CategoryId id = category("cat", c.centroid, c.members);
    const Category before = read_category(id);
    const NodeId newcomer = node("newcomer");

    // Takes the category as read before the call, so the mean is computed from that snapshot's
    // centroid and member count.
    auto placed = assign_and_update(conn(), newcomer, id, c.embedding, before);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    EXPECT_EQ(*placed, id);
    const Category after = read_category(id);
    EXPECT_EQ(after.centroid_embedding, c.expected);
    // The member count rises by one whether or not there is a centroid.
    EXPECT_EQ(after.member_count, static_cast<uint32_t>(c.members + 1));
    EXPECT_EQ(category_of(newcomer), id);
    auto w = weights(NodeRef::semantic(newcomer), NodeRef::category(id), LinkType::MemberOf);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, static_cast<double>(0.3f));
  }
}

TEST_F(ConsolidationTest, AnyFailureInTheBatchLeavesNothingBehind) {
  const auto e = episodes(3);
  category("cat", Embedding{1.0f, 0.0f});
  const int64_t nodes_before = int_of("SELECT count(*) FROM semantic_nodes");
  const int64_t links_before = int_of("SELECT count(*) FROM links");

  PlantedProvider failing;
  // The provider error is returned unchanged, and `nodes` is never applied.
  failing.knowledge_error = KovraError::provider("extract_knowledge failed: boom");
  failing.nodes = {planted_node("never stored", {e[0]})};
  auto report = run(failing);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), KovraError::provider("extract_knowledge failed: boom"));

  // The first node is stored and placed before the second one fails.
  exec("CREATE TRIGGER poison BEFORE INSERT ON semantic_nodes WHEN new.content = 'poison' "
       "BEGIN SELECT RAISE(ABORT, 'poisoned node'); END");
  PlantedProvider halfway;
  halfway.nodes = {planted_node("fine", {e[0], e[1]}, Embedding{1.0f, 0.0f}), planted_node("poison", {e[2]}),
                   planted_node("never reached", {e[2]})};
  report = run(halfway);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Database);

  // All counts are back to what they were before the runs, including the category's member count
  // of zero and the three episodes still waiting.
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), nodes_before);
  EXPECT_EQ(int_of("SELECT count(*) FROM links"), links_before);
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 0);
  EXPECT_EQ(int_of("SELECT member_count FROM categories"), 0);
  EXPECT_EQ(unconsolidated_ids().size(), 3u);
}

}  // namespace
}  // namespace kovra

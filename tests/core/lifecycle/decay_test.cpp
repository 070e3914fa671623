/*
 * Tests the decay and forgetting pass over node_strengths. apply_multiplicative_sql scales one
 * column of one table by a factor but leaves values at or below a floor of 0.01. forget_weak_nodes
 * decays retrieval strength, then archives weak episodes and semantic nodes, and reports how many
 * records decayed and how many were archived. The fixture plants strength records, episodes and
 * semantic rows directly, and runs forgetting inside transact so a failing run can be checked for
 * a full rollback. Archiving removes a node together with its links, embedding and strength
 * record, and leaves a tombstone whose reason differs between episodes and semantic nodes.
 */
#include "lifecycle/decay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "store/links.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/implicit.h"
#include "memory_db.h"

namespace kovra {
namespace {

// One pass turns a retrieval strength of 1.0 into exactly this value, so it is also the expected
// result for full-strength records.
constexpr double kFactor = 0.949999988079071;

class DecayTest : public MemoryDbTest {
 protected:
  // Writes the node's strength record, replacing any it already has, with one access at time zero.
  void set_strength(const NodeRef& node, double storage, double retrieval) {
    auto status = conn().execute(
        "INSERT OR REPLACE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
        "access_count, last_accessed) VALUES (?1, ?2, ?3, ?4, 1, 0)",
        node.type_str(), node.id, storage, retrieval);
    ASSERT_TRUE(status.ok()) << status.error().message();
  }

  // The retrieval strength of the node's record, or nothing without a record.
  std::optional<double> retrieval(const NodeRef& node) {
    auto stmt = conn().prepare("SELECT retrieval_strength FROM node_strengths WHERE node_type = ?1 AND node_id = ?2");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(node.type_str(), node.id).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    // A statement error and a missing row both give nullopt, so an archived node reads as empty in
    // the assertions.
    if (!row.ok() || !*row) return std::nullopt;
    return stmt->column_double(0);
  }

  // Stores an episode in session s, with its timestamp in both date and content; after a failed
  // store it returns EpisodeId(-1).
  EpisodeId episode(int64_t timestamp) {
    NewEpisode e;
    e.content = "turn " + std::to_string(timestamp);
    e.session_id = "s";
    e.timestamp = timestamp;
    auto id = store_episode(conn(), e);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : EpisodeId(-1);
  }

  // Inserts a bare fact node through plain SQL, with zero creation and corroboration times, and
  // returns its rowid.
  NodeId semantic_row(const std::string& content) {
    exec("INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) VALUES ('" + content +
         "', 'fact', 0, 0)");
    return NodeId(conn().last_insert_rowid());
  }

  // A failed query yields -1, which never equals an expected count.
  int64_t tombstones(const NodeRef& node, const std::string& reason) {
    auto n = conn().query_int64("SELECT count(*) FROM tombstones WHERE node_type = ?1 AND node_id = ?2 AND reason = ?3",
                                node.type_str(), node.id, reason);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  // Goes through transact, so an error undoes the decay and any deletions together, as the failure
  // test checks.
  Result<ForgettingReport> forget() {
    return transact(conn(), [](Connection& c) { return forget_weak_nodes(c); });
  }
};

TEST_F(DecayTest, MultiplyDecaysOnlyValuesAboveTheFloor) {
  const NodeRef full = NodeRef::episode(EpisodeId(1));
  const NodeRef at_floor = NodeRef::episode(EpisodeId(2));
  const NodeRef near_floor = NodeRef::episode(EpisodeId(3));
  set_strength(full, 0.5, 1.0);
  set_strength(at_floor, 0.5, 0.01);
  set_strength(near_floor, 0.5, 0.0105);

  // The result counts the rows changed: two here, because 0.01 sits exactly on the floor and is
  // not decayed.
  auto changed = apply_multiplicative_sql(conn(), "node_strengths", "retrieval_strength", kFactor);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(retrieval(full), 0.949999988079071);
  EXPECT_EQ(retrieval(at_floor), 0.01);
  EXPECT_EQ(retrieval(near_floor), 0.0105 * kFactor);  // about 0.009975

  // On this pass only the full record still changes.
  changed = apply_multiplicative_sql(conn(), "node_strengths", "retrieval_strength", kFactor);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 1);  // 0.009975 is now at or below the floor
  EXPECT_EQ(retrieval(near_floor), 0.0105 * kFactor);
  // Only the named column moves, so storage strength stays at 0.5 everywhere.
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths WHERE storage_strength <> 0.5"), 0);
}

TEST_F(DecayTest, MultiplyRefusesNamesThatAreNotPlainIdentifiers) {
  const NodeRef node = NodeRef::episode(EpisodeId(1));
  set_strength(node, 0.5, 1.0);
  // Each pair breaks the plain-identifier rule in its own way: embedded SQL, a space, an empty
  // name, a leading digit or quotes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"node_strengths SET retrieval_strength = 0; --", "retrieval_strength"},
      {"node_strengths", "retrieval_strength = 0 WHERE 1 OR retrieval_strength"},
      {"node_strengths", "retrieval strength"},
      {"", "retrieval_strength"},
      {"node_strengths", ""},
      {"1node_strengths", "retrieval_strength"},
      {"\"node_strengths\"", "retrieval_strength"},
  };
  for (const auto& [table, column] : refused) {
    // A factor of 0.0 would zero the column if any statement ran, so the unchanged 1.0 below shows
    // each pair is rejected before any SQL executes.
    auto changed = apply_multiplicative_sql(conn(), table, column, 0.0);
    ASSERT_FALSE(changed.ok()) << table << " / " << column;
    EXPECT_EQ(changed.error().kind(), ErrorKind::InvalidInput) << table << " / " << column;
  }
  EXPECT_EQ(retrieval(node), 1.0);

  // A well-formed name of a table that does not exist passes the identifier check and fails in the
  // database instead, with the Database kind.
  auto missing = apply_multiplicative_sql(conn(), "no_such_table", "retrieval_strength", kFactor);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Database);
}

TEST_F(DecayTest, EmptyStoreGivesAZeroReport) {
  auto report = forget();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (ForgettingReport{0, 0}));
}

TEST_F(DecayTest, FullStrengthsDecayOnceAndNothingIsArchived) {
  // Three full-strength episodes each decay once, and none is weak enough to archive.
  for (int64_t t = 1; t <= 3; ++t) set_strength(NodeRef::episode(episode(t)), 0.5, 1.0);
  auto report = forget();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (ForgettingReport{3, 0}));
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths WHERE retrieval_strength = 0.949999988079071"), 3);
  EXPECT_EQ(int_of("SELECT count(*) FROM episodes"), 3);
}

TEST_F(DecayTest, ArchivesWeakEpisodesAndSemanticNodesButNeverPreferencesOrCategories) {
  const NodeRef anchor = NodeRef::episode(episode(1));      // strong storage, retrieval at the floor
  const NodeRef weak_episode = NodeRef::episode(episode(2));
  const NodeRef fading = NodeRef::episode(episode(3));      // retrieval crosses 0.05 only by this run's decay
  const NodeRef holding = NodeRef::episode(episode(4));     // stays above 0.05 after the decay
  const NodeRef weak_node = NodeRef::semantic(semantic_row("weak fact"));
  const NodeRef other_node = NodeRef::semantic(semantic_row("other fact"));
  auto pref = store_preference(conn(), "food", "likes soup", 0.6f);
  ASSERT_TRUE(pref.ok());
  const NodeRef preference = NodeRef::preference(*pref);
  const NodeRef category = NodeRef::category(7);
  const NodeRef vanished = NodeRef::episode(EpisodeId(999));  // a record whose node no longer exists

  // Traced through one run: anchor keeps 0.001 because it is at or below the floor, and its
  // storage of 0.5 keeps it. weak_episode and weak_node fall to 0.038. fading goes from 0.052 to
  // about 0.0494, under 0.05. holding goes to 0.057 and stays.
  set_strength(anchor, 0.5, 0.001);
  set_strength(weak_episode, 0.05, 0.04);
  set_strength(fading, 0.09, 0.052);
  set_strength(holding, 0.09, 0.06);
  set_strength(weak_node, 0.05, 0.04);
  set_strength(other_node, 0.5, 1.0);
  set_strength(preference, 0.05, 0.04);
  set_strength(category, 0.05, 0.04);
  set_strength(vanished, 0.05, 0.04);

  // These links touch the doomed nodes, except the one from other_node, which is the only link
  // that must survive.
  ASSERT_TRUE(create_link(conn(), anchor, weak_episode, 0.5f, LinkType::Temporal).ok());
  ASSERT_TRUE(create_link(conn(), weak_node, anchor, 0.7f, LinkType::Causal).ok());
  ASSERT_TRUE(create_link(conn(), anchor, weak_node, 0.3f, LinkType::CoRetrieval).ok());
  ASSERT_TRUE(create_link(conn(), other_node, anchor, 0.7f, LinkType::Causal).ok());
  const std::vector<float> vec = {1.0f, 0.0f};
  // The two doomed nodes get embeddings so the test can check that archiving removes those too.
  ASSERT_TRUE(store_embedding(conn(), "episode", weak_episode.id, vec, "").ok());
  ASSERT_TRUE(store_embedding(conn(), "semantic", weak_node.id, vec, "").ok());

  auto report = forget();
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Decayed: every record above 0.01 (all but the anchor); archived: the weak
  // episode, the fading one, the weak node and the vanished record.
  EXPECT_EQ(*report, (ForgettingReport{8, 4}));

  EXPECT_EQ(int_of("SELECT count(*) FROM episodes WHERE id = " + std::to_string(weak_episode.id)), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM episodes WHERE id = " + std::to_string(fading.id)), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM episodes"), 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 1);
  // Each archived record is gone from node_strengths, including vanished, which never had a node.
  for (const NodeRef& gone : {weak_episode, fading, weak_node, vanished}) EXPECT_FALSE(retrieval(gone));
  EXPECT_EQ(retrieval(holding), 0.06 * kFactor);
  EXPECT_EQ(retrieval(anchor), 0.001);

  // The episode goes with the link to it and its embedding.
  EXPECT_EQ(tombstones(weak_episode, "purge"), 1);
  EXPECT_EQ(tombstones(vanished, "purge"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM links WHERE target_type = 'episode' AND target_id = " +
                   std::to_string(weak_episode.id)),
            0);
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings WHERE node_type = 'episode'"), 0);
  // The semantic node goes with its embedding, every link touching it and its record.
  EXPECT_EQ(tombstones(weak_node, "dedup/transform"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings WHERE node_type = 'semantic'"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM links WHERE (source_type = 'semantic' AND source_id = " +
                   std::to_string(weak_node.id) + ") OR (target_type = 'semantic' AND target_id = " +
                   std::to_string(weak_node.id) + ")"),
            0);
  // Of the four links, only other_node to anchor touches neither archived node.
  EXPECT_EQ(int_of("SELECT count(*) FROM links"), 1);

  // Preferences and categories stay, records included, and are not counted.
  EXPECT_EQ(retrieval(preference), 0.04 * kFactor);
  EXPECT_EQ(retrieval(category), 0.04 * kFactor);
  EXPECT_EQ(int_of("SELECT count(*) FROM preferences"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM tombstones"), 4);  // weak episode, fading, vanished, weak node
}

TEST_F(DecayTest, AFailureLeavesNeitherTheDecayNorAnyDeletion) {
  const NodeRef strong = NodeRef::episode(episode(1));
  const NodeRef weak = NodeRef::episode(episode(2));
  set_strength(strong, 0.5, 1.0);
  set_strength(weak, 0.05, 0.04);
  // The trigger aborts the first tombstone insert, which comes after the decay. Because of
  // transact, strong is back at 1.0 and both episodes remain.
  exec("CREATE TRIGGER no_tombstones BEFORE INSERT ON tombstones BEGIN SELECT RAISE(ABORT, 'tombstones refused'); "
       "END");

  auto report = forget();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Database);
  // The trigger's message reaches the caller inside the Database error.
  EXPECT_NE(report.error().message().find("tombstones refused"), std::string::npos);
  EXPECT_EQ(retrieval(strong), 1.0);
  EXPECT_EQ(retrieval(weak), 0.04);
  EXPECT_EQ(int_of("SELECT count(*) FROM episodes"), 2);
}

}  // namespace
}  // namespace kovra

/*
 * Tests the deletion functions on a store built by the LifecycleTest fixture helpers and by raw
 * SQL. Each test runs one deletion inside transact and checks the DeletedRows counts it returns.
 * It also checks how categories, supersession chains and conflicts are repaired afterwards.
 * orphans() then confirms that nothing still names a removed row and that no full-text index is
 * stale. Two tests make the deletion fail part way, one by dropping a table and one through a
 * trigger, and check that every row is still in place.
 */
#include "store/deletion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db.h"
#include "lifecycle/lifecycle_fixture.h"
#include "store/categories.h"
#include "store/episodic.h"
#include "store/links.h"

namespace kovra {
namespace {

using testing::LifecycleTest;

// Rows that name a semantic node, an episode or a category that is gone.
constexpr const char* kOrphansSql =
    "SELECT (SELECT count(*) FROM embeddings e WHERE"
    "          (e.node_type = 'episode' AND e.node_id NOT IN (SELECT id FROM episodes))"
    "       OR (e.node_type = 'semantic' AND e.node_id NOT IN (SELECT id FROM semantic_nodes)))"
    "     + (SELECT count(*) FROM node_strengths s WHERE"
    "          (s.node_type = 'episode' AND s.node_id NOT IN (SELECT id FROM episodes))"
    "       OR (s.node_type = 'semantic' AND s.node_id NOT IN (SELECT id FROM semantic_nodes)))"
    "     + (SELECT count(*) FROM links l WHERE"
    "          (l.source_type = 'episode' AND l.source_id NOT IN (SELECT id FROM episodes))"
    "       OR (l.target_type = 'episode' AND l.target_id NOT IN (SELECT id FROM episodes))"
    "       OR (l.source_type = 'semantic' AND l.source_id NOT IN (SELECT id FROM semantic_nodes))"
    "       OR (l.target_type = 'semantic' AND l.target_id NOT IN (SELECT id FROM semantic_nodes))"
    "       OR (l.source_type = 'category' AND l.source_id NOT IN (SELECT id FROM categories))"
    "       OR (l.target_type = 'category' AND l.target_id NOT IN (SELECT id FROM categories)))"
    "     + (SELECT count(*) FROM categories c WHERE c.member_count !="
    "          (SELECT count(*) FROM semantic_nodes n WHERE n.category_id = c.id))"
    "     + (SELECT count(*) FROM categories c WHERE c.prototype_node_id NOT IN (SELECT id FROM semantic_nodes))";

class DeletionTest : public LifecycleTest {
 protected:
  // Rows left behind, plus one for each full-text index that no longer
  // matches its table: an index over a table's own rows reads them from the
  // table, so only FTS5's integrity check can tell that it still holds a
  // deleted row.
  int64_t orphans() {
    int64_t count = query(kOrphansSql);
    // Each index gets FTS5's integrity-check command with rank 1. A mismatch makes execute_batch
    // fail, so each stale index adds exactly one to the count, however many rows it holds wrongly.
    for (const std::string index : {"episodes_fts", "episodes_words_fts", "semantic_words_fts"}) {
      if (!conn().execute_batch("INSERT INTO " + index + "(" + index + ", rank) VALUES ('integrity-check', 1)").ok()) {
        ++count;
      }
    }
    return count;
  }
  // True only when exactly one semantic_nodes row has this id, so a deleted node gives false.
  bool node_exists(NodeId id) {
    return query("SELECT count(*) FROM semantic_nodes WHERE id = " + std::to_string(id.value)) == 1;
  }

  // Runs delete_nodes inside transact on the fixture's connection, so each test sees one whole
  // transaction. The failure test relies on this to find everything undone. The ids are captured
  // by reference and outlive the call.
  Result<DeletedRows> delete_in_transaction(std::vector<NodeId> ids) {
    return transact(conn(), [&](Connection& c) { return delete_nodes(c, ids); });
  }
};

TEST_F(DeletionTest, APrototypeHandsItsRoleToTheMostCorroboratedRemainingMember) {
  // The third argument ranks the members: deleting lead (9) leaves first (2), strongest (5) and
  // tied (5). The top value 5 is shared, and strongest was added before tied, so it has the lower
  // id.
  const NodeId lead = add_node("lead", std::nullopt, 9);
  const NodeId first = add_node("first", std::nullopt, 2);
  const NodeId strongest = add_node("strongest", std::nullopt, 5);
  const NodeId tied = add_node("tied", std::nullopt, 5);
  const CategoryId cat = add_category("topic", {lead, first, strongest, tied}, std::nullopt);

  auto deleted = delete_in_transaction({lead});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->nodes, 1);
  EXPECT_EQ(deleted->categories, 0);
  EXPECT_EQ(deleted->links, 2);  // the two member_of links
  EXPECT_EQ(category(cat).prototype_node, strongest);  // the lower id of the two fives
  EXPECT_EQ(category(cat).member_count, 3u);
  EXPECT_EQ(orphans(), 0);
  expect_foreign_keys_hold();
}

TEST_F(DeletionTest, ACategoryLeftWithoutAnyMemberIsDissolved) {
  const NodeId a = add_node("a", Embedding{1.0f, 0.0f});
  const NodeId b = add_node("b", Embedding{0.0f, 1.0f});
  const NodeId outsider = add_node("outsider", std::nullopt);
  const CategoryId cat = add_category("pair", {a, b}, Embedding{1.0f, 1.0f});
  const CategoryId child = add_category("child", {outsider}, std::nullopt);
  // Making child a sub-category of cat means dissolving cat must also clear child's parent_id.
  exec("UPDATE categories SET parent_id = " + std::to_string(cat) + " WHERE id = " + std::to_string(child));
  // This topical link names cat but points at outsider, which stays, so it must go only because
  // its source goes.
  ASSERT_TRUE(create_link(conn(), NodeRef::category(cat), NodeRef::semantic(outsider), 0.5f, LinkType::Topical).ok());

  // Both members at once: no member of the list may be elected.
  auto deleted = delete_in_transaction({a, b});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->nodes, 2);
  EXPECT_EQ(deleted->categories, 1);
  EXPECT_EQ(deleted->embeddings, 2);
  EXPECT_EQ(deleted->links, 5);  // four member_of links and the topical one
  EXPECT_FALSE(category_exists(cat));
  EXPECT_EQ(category(child).parent_id, std::nullopt);
  EXPECT_EQ(orphans(), 0);
  expect_foreign_keys_hold();
}

// Versions a <- b <- c <- d (each superseded by the next), some deleted in one
// call: what a deleted version superseded goes to the nearest successor that
// stays, with a supersedes link from it.
TEST_F(DeletionTest, DeletedVersionsHandWhatTheySupersededToTheNearestSuccessorThatStays) {
  // Worked case {1, 2}: b and c go, so a's chain runs b, c, d and lands on d, with a supersedes
  // link from d to a. Case {2, 1} lists the same versions in the other order and expects the same
  // result. In case {1, 3}, d, the current version, goes, so c becomes current and a is handed to
  // c.
  struct Case {
    std::vector<size_t> deleted;         // indexes into a, b, c, d
    std::vector<int> successor_of_kept;  // per version: index of its successor, -1 current, -2 deleted
  };
  const Case cases[] = {
      {{1, 2}, {3, -2, -2, -1}},
      {{2, 1}, {3, -2, -2, -1}},
      {{1, 3}, {2, -2, -1, -2}},
      {{0, 3}, {-2, 2, -1, -2}},
      {{1, 2, 3}, {-1, -2, -2, -2}},
  };
  for (const Case& c : cases) {
    std::vector<NodeId> v;
    // Fresh versions are created for every case, because the previous case deleted all of its own.
    for (const char* content : {"a", "b", "c", "d"}) v.push_back(add_node(content, std::nullopt));
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(v[i + 1].value) + " WHERE id = " +
           std::to_string(v[i].value));
    }
    std::vector<NodeId> doomed;
    for (size_t i : c.deleted) doomed.push_back(v[i]);
    auto deleted = delete_in_transaction(doomed);
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    for (size_t i = 0; i < v.size(); ++i) {
      const int expected = c.successor_of_kept[i];
      const std::string id = std::to_string(v[i].value);
      if (expected == -2) {
        EXPECT_FALSE(node_exists(v[i]));
        continue;
      }
      // coalesce turns a NULL superseded_by, meaning a current version, into -1 to match the
      // table's marker.
      EXPECT_EQ(query("SELECT coalesce(superseded_by, -1) FROM semantic_nodes WHERE id = " + id),
                expected == -1 ? -1 : v[static_cast<size_t>(expected)].value)
          << "version " << i;
      // A version that keeps its immediate successor was linked only by the raw UPDATE above, so a
      // supersedes link is expected only where the deletion handed the version on.
      if (expected >= 0 && !(expected == static_cast<int>(i) + 1)) {
        EXPECT_EQ(query("SELECT count(*) FROM links WHERE link_type = 'supersedes' AND source_type = 'semantic'"
                        " AND target_type = 'semantic' AND source_id = " +
                        std::to_string(v[static_cast<size_t>(expected)].value) + " AND target_id = " + id),
                  1)
            << "version " << i;
      }
    }
    // Deleting the survivors one by one leaves an empty store for the next case. It also runs the
    // single-node path, whose result orphans() then checks.
    for (size_t i = 0; i < v.size(); ++i) {
      if (c.successor_of_kept[i] != -2) {
        ASSERT_TRUE(delete_in_transaction({v[i]}).ok());
      }
    }
    EXPECT_EQ(orphans(), 0);
  }
}

TEST_F(DeletionTest, AMemberLeavingIsUncountedAndReferencesToItAreReleased) {
  const NodeId lead = add_node("lead", std::nullopt);
  const NodeId doomed = add_node("doomed", std::nullopt);
  const NodeId older = add_node("older", std::nullopt);
  const NodeId rival = add_node("rival", std::nullopt);
  const CategoryId cat = add_category("topic", {lead, doomed}, std::nullopt);
  const std::string d = std::to_string(doomed.value);
  // older is superseded by doomed, so deleting doomed, which has no successor, must make older
  // current again.
  exec("UPDATE semantic_nodes SET superseded_by = " + d + " WHERE id = " + std::to_string(older.value));
  // Conflict rows are set up on both sides of the rule. A conflict naming doomed as a party is
  // removed. One where doomed is only the winner stays with winner_id cleared.
  exec("INSERT INTO conflicts (node_a_id, node_b_id, similarity, detected_at) VALUES (" + d + ", " +
       std::to_string(rival.value) + ", 0.9, 0)");
  exec("INSERT INTO conflicts (node_a_id, node_b_id, similarity, winner_id, detected_at) VALUES (" +
       std::to_string(lead.value) + ", " + std::to_string(rival.value) + ", 0.9, " + d + ", 0)");

  // NodeId(999) names no node and is passed over: only one node is counted.
  auto deleted = delete_in_transaction({doomed, NodeId(999)});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->nodes, 1);
  EXPECT_EQ(category(cat).member_count, 1u);
  EXPECT_EQ(category(cat).prototype_node, lead);
  EXPECT_EQ(query("SELECT superseded_by IS NULL FROM semantic_nodes WHERE id = " + std::to_string(older.value)), 1);
  EXPECT_EQ(query("SELECT count(*) FROM conflicts"), 1);
  EXPECT_EQ(query("SELECT winner_id IS NULL FROM conflicts"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM tombstones WHERE node_type = 'semantic' AND reason = 'dedup/transform'"), 2);
  EXPECT_EQ(orphans(), 0);
  expect_foreign_keys_hold();
}

TEST_F(DeletionTest, AFailurePartWayLeavesEverythingInTheCallersTransaction) {
  const NodeId lead = add_node("lead", Embedding{1.0f});
  const NodeId other = add_node("other", std::nullopt);
  const CategoryId cat = add_category("topic", {lead, other}, std::nullopt);
  // The tombstone, written last, cannot be written.
  exec("DROP TABLE tombstones");
  auto deleted = delete_in_transaction({lead});
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(node_exists(lead));
  EXPECT_EQ(category(cat).prototype_node, lead);
  EXPECT_EQ(category(cat).member_count, 2u);
  EXPECT_EQ(query("SELECT count(*) FROM embeddings"), 1);
  // These four are the two members' member_of links, two each, as in the first test.
  EXPECT_EQ(query("SELECT count(*) FROM links"), 4);
}

// A deletion large enough to remove its words in bulk turns the indexes'
// secure delete off for its duration; a failure in the middle must leave
// the option on and every row and word in place.
TEST_F(DeletionTest, ABulkDeletionThatFailsPartWayLeavesSecureDeleteOnAndEveryRow) {
  std::vector<EpisodeId> ids;
  // 120 episodes is enough to take the bulk path, as the second, successful run below shows.
  for (int n = 0; n < 120; ++n) {
    NewEpisode e;
    e.content = "turn number " + std::to_string(n) + " about the garden";
    e.role = Role::User;
    e.session_id = "s";
    e.timestamp = 1000 + n;
    auto id = store_episode(conn(), e);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ids.push_back(*id);
  }
  // The trigger refuses only the episode at index 100, so the bulk deletion is already under way,
  // with secure delete off, when it aborts.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON episodes WHEN old.id = " + std::to_string(ids[100].value) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto option = [&](const std::string& index) {
    // FTS5 keeps its options in the index's _config shadow table, where a v of 1 for
    // 'secure-delete' means on.
    return query("SELECT v FROM " + index + "_config WHERE k = 'secure-delete'");
  };
  ASSERT_EQ(option("episodes_fts"), 1);
  auto deleted = transact(conn(), [&](Connection& c) { return delete_episodes(c, ids); });
  ASSERT_FALSE(deleted.ok());
  EXPECT_NE(deleted.error().message().find("refused"), std::string::npos) << deleted.error().message();
  EXPECT_EQ(query("SELECT count(*) FROM episodes"), 120);
  // Every episode still matches 'garden', so the index lost none of its words in the failed run.
  EXPECT_EQ(query("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'garden'"), 120);
  for (const std::string index : {"episodes_fts", "episodes_words_fts"}) EXPECT_EQ(option(index), 1) << index;
  EXPECT_EQ(orphans(), 0);
  // Without the refusal the same deletion goes through, on the bulk path.
  exec("DROP TRIGGER refuse");
  deleted = transact(conn(), [&](Connection& c) { return delete_episodes(c, ids); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->episodes, 120);
  EXPECT_EQ(option("episodes_fts"), 1);
  EXPECT_EQ(orphans(), 0);
}

TEST_F(DeletionTest, EverythingGoesButTombstonesAndIsCounted) {
  const NodeId a = add_node("a", Embedding{1.0f});
  const NodeId b = add_node("b", std::nullopt);
  add_category("topic", {a, b}, std::nullopt);
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(a.value) + " WHERE id = " +
       std::to_string(b.value));
  exec("INSERT INTO conflicts (node_a_id, node_b_id, similarity, detected_at) VALUES (" + std::to_string(a.value) +
       ", " + std::to_string(b.value) + ", 0.9, 0)");
  // This tombstone is planted before the call, and the count of 1 afterwards shows
  // delete_everything keeps tombstones and writes none of its own.
  exec("INSERT INTO tombstones (node_type, node_id, deleted_at) VALUES ('episode', 1, 0)");

  auto deleted = transact(conn(), [](Connection& c) { return delete_everything(c); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  // The expected counts come from the setup: two nodes, each with two member_of links, an
  // embedding on a alone, a strength row per node, and one category. The conflicts row is emptied
  // but has no field here.
  EXPECT_EQ(*deleted, (DeletedRows{.nodes = 2, .links = 4, .embeddings = 1, .strengths = 2, .categories = 1}));
  for (const char* table : {"semantic_nodes", "categories", "links", "embeddings", "node_strengths", "conflicts"}) {
    EXPECT_EQ(query(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(query("SELECT count(*) FROM tombstones"), 1);
}

}  // namespace
}  // namespace kovra

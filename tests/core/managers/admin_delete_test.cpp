// Deleting one record the host names (an episode, a semantic node, a
// preference, a session's episodes) through Admin: what goes with it, what stays, the
// tombstone, and a missing id changing nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/lifecycle_fixture.h"
#include "managers/admin.h"
#include "store/episodic.h"
#include "store/implicit.h"
#include "store/links.h"

namespace kovra {
namespace {

using testing::LifecycleTest;

// Each table's rows, every full-text index included; tombstones apart.
constexpr const char* kCountedTables[] = {
    "episodes",       "semantic_nodes",        "embeddings",      "links",
    "node_strengths", "categories",            "consolidated_episodes", "semantic_observations",
    "preferences",    "impressions",
    "episodes_fts_docsize", "episodes_words_fts_docsize", "semantic_words_fts_docsize",
    "preferences_words_fts_docsize"};

class AdminDeleteTest : public LifecycleTest {
 protected:
  // Three episodes in two sessions and three nodes in one category, each with
  // a vector and a strength row, linked across kinds:
  //   e1 -> e2, e3 -> e1 (temporal), n1 -> e1 (causal); e1 consolidated;
  //   category "drinks" {n1 prototype, n2 corroborated 5, n3};
  //   preferences p1 "likes spicy ramen" (vector, strength, p1 -> n2) and p2,
  //   both of "food"; impressions of "food" quoting p1 twice and another
  //   text once, and one of "travel" with p1's text.
  void SetUp() override {
    LifecycleTest::SetUp();
    e1 = add_episode("espresso in Lisbon", "s1", Embedding{1.0f, 0.0f, 0.0f});
    e2 = add_episode("piano lessons", "s1", Embedding{0.0f, 1.0f, 0.0f});
    e3 = add_episode("ramen tonight", "s2", Embedding{0.0f, 0.0f, 1.0f});
    n1 = add_node("likes espresso", Embedding{1.0f, 0.0f, 0.0f}, 3);
    n2 = add_node("drinks matcha", Embedding{0.0f, 1.0f, 0.0f}, 5);
    n3 = add_node("tried kombucha", Embedding{0.0f, 0.0f, 1.0f}, 1);
    cat = add_category("drinks", {n1, n2, n3}, std::nullopt);
    link(NodeRef::episode(e1), NodeRef::episode(e2), LinkType::Temporal);
    link(NodeRef::episode(e3), NodeRef::episode(e1), LinkType::Temporal);
    link(NodeRef::semantic(n1), NodeRef::episode(e1), LinkType::Causal);
    const EpisodeId consolidated[] = {e1};
    ASSERT_TRUE(mark_consolidated(conn(), consolidated, 100).ok());
    p1 = add_preference("food", "likes spicy ramen");
    p2 = add_preference("food", "likes miso soup");
    ASSERT_TRUE(store_embedding(conn(), "preference", p1, Embedding{0.0f, 1.0f, 1.0f}, "").ok());
    exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('preference', " +
         std::to_string(p1) + ", 100)");
    link(NodeRef::preference(p1), NodeRef::semantic(n2), LinkType::Topical);
    const std::pair<const char*, const char*> impressions[] = {
        {"food", "likes spicy ramen"}, {"food", "likes spicy ramen"}, {"food", "likes miso soup"},
        {"travel", "likes spicy ramen"}};
    for (const auto& [domain, observation] : impressions) {
      ASSERT_TRUE(store_impression(conn(), NewImpression{domain, observation, 0.5f}).ok());
    }
  }

  PreferenceId add_preference(const std::string& domain, const std::string& text) {
    auto id = store_preference(conn(), domain, text, 0.6f);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return *id;
  }

  EpisodeId add_episode(const std::string& content, const std::string& session, const Embedding& vector) {
    NewEpisode e;
    e.content = content;
    e.session_id = session;
    e.timestamp = 100;
    auto id = store_episode(conn(), e);
    EXPECT_TRUE(id.ok()) << id.error().message();
    EXPECT_TRUE(store_embedding(conn(), "episode", id->value, vector, "").ok());
    exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('episode', " +
         std::to_string(id->value) + ", 100)");
    return *id;
  }

  void link(const NodeRef& from, const NodeRef& to, LinkType type) {
    auto made = create_link(conn(), from, to, 0.5f, type);
    ASSERT_TRUE(made.ok()) << made.error().message();
  }

  std::vector<int64_t> table_counts() {
    std::vector<int64_t> counts;
    for (const char* table : kCountedTables) counts.push_back(query(std::string("SELECT count(*) FROM ") + table));
    counts.push_back(query("SELECT count(*) FROM tombstones"));
    return counts;
  }

  // Rows anywhere that still name the record of this kind and id.
  int64_t rows_naming(const char* kind, int64_t id) {
    const std::string k = std::string("'") + kind + "'", i = std::to_string(id);
    return query("SELECT (SELECT count(*) FROM embeddings WHERE node_type = " + k + " AND node_id = " + i + ")" +
                 " + (SELECT count(*) FROM node_strengths WHERE node_type = " + k + " AND node_id = " + i + ")" +
                 " + (SELECT count(*) FROM links WHERE (source_type = " + k + " AND source_id = " + i +
                 ") OR (target_type = " + k + " AND target_id = " + i + "))");
  }

  // Hits of `word` in a full-text index, read from the index itself.
  int64_t word_hits(const char* index, const char* word) {
    return query(std::string("SELECT count(*) FROM ") + index + " WHERE " + index + " MATCH '" + word + "'");
  }

  // Every full-text index agrees with the table it indexes, row for row.
  void expect_indexes_match_tables() {
    for (const char* index : {"episodes_fts", "episodes_words_fts", "semantic_words_fts", "preferences_words_fts"}) {
      auto checked =
          conn().execute_batch(std::string("INSERT INTO ") + index + "(" + index + ", rank) VALUES ('integrity-check', 1)");
      EXPECT_TRUE(checked.ok()) << index << ": " << checked.error().message();
    }
  }

  // (node_type, node_id, reason) of every tombstone, in order.
  std::vector<std::string> tombstones() {
    std::vector<std::string> out;
    auto stmt = conn().prepare("SELECT node_type || ' ' || node_id || ' ' || reason FROM tombstones ORDER BY id");
    EXPECT_TRUE(stmt.ok());
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      out.push_back(stmt->column_text(0));
    }
    return out;
  }

  Admin admin() { return Admin(conn()); }

  EpisodeId e1{0}, e2{0}, e3{0};
  NodeId n1{0}, n2{0}, n3{0};
  CategoryId cat = 0;
  PreferenceId p1 = 0, p2 = 0;
};

TEST_F(AdminDeleteTest, EpisodeGoesWithEverythingHangingOffIt) {
  auto deleted = admin().delete_episode(e1);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  // The two temporal links and the causal one, in and out; its one vector.
  EXPECT_EQ(*deleted, (PurgeReport{1, 0, 3, 1}));
  EXPECT_EQ(query("SELECT count(*) FROM episodes WHERE id = " + std::to_string(e1.value)), 0);
  EXPECT_EQ(rows_naming("episode", e1.value), 0);
  EXPECT_EQ(query("SELECT count(*) FROM consolidated_episodes"), 0);
  EXPECT_EQ(word_hits("episodes_fts", "espresso"), 0);
  EXPECT_EQ(word_hits("episodes_words_fts", "lisbon"), 0);
  expect_indexes_match_tables();
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"episode " + std::to_string(e1.value) + " delete"}));

  // The rest stays: the other episodes, the node drawn from it, their rows.
  EXPECT_EQ(query("SELECT count(*) FROM episodes"), 2);
  EXPECT_EQ(query("SELECT count(*) FROM semantic_nodes"), 3);
  EXPECT_EQ(rows_naming("episode", e2.value), 2);  // its vector and strength
  EXPECT_EQ(rows_naming("semantic", n1.value), 4);  // vector, strength, two member links
  EXPECT_EQ(word_hits("episodes_words_fts", "piano"), 1);
  expect_foreign_keys_hold();
}

// Which node goes, and what its category looks like afterwards.
struct NodeDeletionCase {
  const char* name;
  int which;  // 1, 2 or 3: n1 (the prototype), n2 or n3
  const char* word;  // a word of its content
  int64_t links;     // its links: two member links each, and n1's causal one
  int prototype;     // the category's prototype afterwards
};

TEST_F(AdminDeleteTest, NodeGoesWithItsRowsAndItsCategoryIsMended) {
  const NodeDeletionCase cases[] = {
      {"the prototype hands over to the most corroborated member", 1, "espresso", 3, 2},
      {"a member leaves the count", 3, "kombucha", 2, 1},
  };
  for (const NodeDeletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh store for each case
    const NodeId nodes[] = {n1, n2, n3};
    const NodeId doomed = nodes[c.which - 1];
    auto deleted = admin().delete_node(doomed);
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    EXPECT_EQ(*deleted, (PurgeReport{0, 1, static_cast<uint32_t>(c.links), 1}));
    EXPECT_EQ(query("SELECT count(*) FROM semantic_nodes WHERE id = " + std::to_string(doomed.value)), 0);
    EXPECT_EQ(rows_naming("semantic", doomed.value), 0);
    EXPECT_EQ(word_hits("semantic_words_fts", c.word), 0);
    expect_indexes_match_tables();
    EXPECT_EQ(category(cat).member_count, 2u);
    EXPECT_EQ(category(cat).prototype_node, nodes[c.prototype - 1]);
    EXPECT_EQ(tombstones(), (std::vector<std::string>{"semantic " + std::to_string(doomed.value) + " delete"}));
    EXPECT_EQ(query("SELECT count(*) FROM episodes"), 3);
    expect_foreign_keys_hold();
  }
}

TEST_F(AdminDeleteTest, TheLastMemberTakesItsCategoryAlong) {
  for (NodeId n : {n2, n3}) ASSERT_TRUE(admin().delete_node(n).ok());
  auto deleted = admin().delete_node(n1);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_FALSE(category_exists(cat));
  EXPECT_EQ(query("SELECT count(*) FROM semantic_nodes"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM links WHERE source_type = 'category' OR target_type = 'category'"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM tombstones WHERE node_type = 'semantic' AND reason = 'delete'"), 3);
  expect_foreign_keys_hold();
}

TEST_F(AdminDeleteTest, PreferenceGoesWithItsRowsAndTheImpressionsThatCarryItsText) {
  auto deleted = admin().delete_preference(p1);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, (PurgeReport{0, 1, 1, 1}));  // the preference, its link to n2, its vector
  EXPECT_EQ(query("SELECT count(*) FROM preferences WHERE id = " + std::to_string(p1)), 0);
  EXPECT_EQ(rows_naming("preference", p1), 0);
  EXPECT_EQ(word_hits("preferences_words_fts", "ramen"), 0);
  expect_indexes_match_tables();
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"preference " + std::to_string(p1) + " delete"}));

  // The same text in another domain, the domain's other impression and
  // preference, and what p1 linked to stay.
  EXPECT_EQ(query("SELECT count(*) FROM impressions WHERE domain = 'travel' AND observation = 'likes spicy ramen'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM impressions WHERE domain = 'food'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM preferences WHERE id = " + std::to_string(p2)), 1);
  EXPECT_EQ(word_hits("preferences_words_fts", "miso"), 1);
  EXPECT_EQ(rows_naming("semantic", n2.value), 4);  // vector, strength, two member links
  expect_foreign_keys_hold();
}

TEST_F(AdminDeleteTest, ForgettingASessionTakesOnlyItsEpisodes) {
  auto deleted = admin().purge(PurgeSession{"s1"});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  // e1 and e2 with their vectors; the three links touching either.
  EXPECT_EQ(*deleted, (PurgeReport{2, 0, 3, 2}));
  for (EpisodeId gone : {e1, e2}) EXPECT_EQ(rows_naming("episode", gone.value), 0);
  EXPECT_EQ(rows_naming("episode", e3.value), 2);
  EXPECT_EQ(word_hits("episodes_words_fts", "piano"), 0);
  EXPECT_EQ(word_hits("episodes_words_fts", "ramen"), 1);
  expect_indexes_match_tables();
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"episode " + std::to_string(e1.value) + " purge",
                                                    "episode " + std::to_string(e2.value) + " purge"}));
  EXPECT_EQ(query("SELECT count(*) FROM semantic_nodes"), 3);
}

TEST_F(AdminDeleteTest, AMissingIdIsNotFoundAndChangesNothing) {
  const std::vector<int64_t> before = table_counts();
  const std::pair<const char*, std::function<Result<PurgeReport>()>> cases[] = {
      {"episode 99", [&] { return admin().delete_episode(EpisodeId(99)); }},
      {"semantic node 99", [&] { return admin().delete_node(NodeId(99)); }},
      {"preference 99", [&] { return admin().delete_preference(99); }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    auto deleted = call();
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(deleted.error().text(), what);
    EXPECT_EQ(table_counts(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
  // A session without episodes is no error, and deletes nothing either.
  EXPECT_EQ(*admin().purge(PurgeSession{"nobody"}), PurgeReport{});
  EXPECT_EQ(table_counts(), before);
}

TEST_F(AdminDeleteTest, AFailureUndoesTheWholeDeletion) {
  const std::vector<int64_t> before = table_counts();
  exec("CREATE TRIGGER refuse_tombstones BEFORE INSERT ON tombstones BEGIN SELECT RAISE(ABORT, 'no'); END");
  const std::function<Result<PurgeReport>()> calls[] = {
      [&] { return admin().delete_episode(e1); },
      [&] { return admin().delete_node(n1); },
      [&] { return admin().delete_preference(p1); },
      [&] { return admin().purge(PurgeSession{"s1"}); },
  };
  for (const auto& call : calls) {
    auto deleted = call();
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().kind(), ErrorKind::Database);
    EXPECT_EQ(table_counts(), before);
    EXPECT_EQ(category(cat).prototype_node, n1);
    EXPECT_FALSE(conn().in_transaction());
  }
  expect_indexes_match_tables();
}

}  // namespace
}  // namespace kovra

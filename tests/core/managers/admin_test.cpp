/*
 * Tests Admin, taken from the store fixture, against rows seeded directly through the store
 * functions: status counts, purges by age, by session and of everything, rollback of a failed
 * purge, label text per node kind, and listing categories by stability. The helpers decide exactly
 * which vectors and strength rows exist, so each test can predict the row counts a purge removes
 * or leaves. A PurgeReport's four numbers read, going by the expectations here, as episodes, other
 * records, links and vectors deleted.
 */
#include <gtest/gtest.h>

#include "kovra.h"
#include "memory_store.h"
#include "store/categories.h"
#include "store/deletion.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/implicit.h"
#include "store/links.h"
#include "store/semantic.h"

namespace kovra {
namespace {

class AdminTest : public MemoryStoreTest {
 protected:
  Admin admin() { return store().admin(); }

  // Every episode gets a strength row, but a vector only when one is passed, so tests choose how
  // many embeddings a purge should find.
  EpisodeId episode(std::string content, std::string session, int64_t timestamp,
                    std::optional<Embedding> embedding = std::nullopt) {
    NewEpisode e;
    e.content = std::move(content);
    e.session_id = std::move(session);
    e.timestamp = timestamp;
    auto id = store_episode(conn(), e);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (embedding) {
      EXPECT_TRUE(store_embedding(conn(), "episode", id->value, *embedding, "").ok());
    }
    EXPECT_TRUE(conn().execute("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('episode', ?1, 0)", id->value).ok());
    return *id;
  }
  // Every node carries the same two-value vector, stored along with the node; that is why nodes
  // add to embedding counts below.
  NodeId node(std::string content) {
    NewSemanticNode n;
    n.content = std::move(content);
    n.embedding = Embedding{1.0f, 0.0f};
    auto id = store_semantic_node(conn(), n);
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // Dereferences the query result unchecked, so it only suits tables that exist.
  int64_t count(const char* table) { return *conn().query_int64(std::string("SELECT count(*) FROM ") + table); }
};

TEST_F(AdminTest, StatusCountsEachStore) {
  EXPECT_EQ(*admin().status(), MemoryStatus{});
  episode("one", "s", 1, Embedding{1.0f});
  episode("two", "s", 2, Embedding{0.5f});
  const NodeId a = node("fact a");
  const NodeId b = node("fact b");
  ASSERT_TRUE(conn().execute("UPDATE semantic_nodes SET superseded_by = ?1 WHERE id = ?2", b.value, a.value).ok());
  ASSERT_TRUE(store_impression(conn(), NewImpression{"food", "likes tea", 0.5f}).ok());

  MemoryStatus s = *admin().status();
  EXPECT_EQ(s.episode_count, 2u);
  EXPECT_EQ(s.semantic_node_count, 1u);  // the superseded node is not counted
  EXPECT_EQ(s.impression_count, 1u);
  // Two episode vectors plus the vectors of both nodes: the superseded node's vector is still
  // counted even though the node is not.
  EXPECT_EQ(s.embedding_count, 4u);
  EXPECT_EQ(s.preference_count, 0u);
}

// Links form a cycle before -> at -> after -> before, so deleting only `before` removes exactly
// two of the three.
TEST_F(AdminTest, PurgeOlderThanKeepsTheBoundaryAndTakesWhatHangsOnTheEpisodes) {
  const int64_t t = 1000;
  const EpisodeId before = episode("before", "s", t - 1, Embedding{1.0f});
  const EpisodeId at = episode("at", "s", t, Embedding{1.0f});
  const EpisodeId after = episode("after", "s", t + 1);
  ASSERT_TRUE(create_link(conn(), NodeRef::episode(before), NodeRef::episode(at), 0.5f, LinkType::Temporal).ok());
  ASSERT_TRUE(create_link(conn(), NodeRef::episode(after), NodeRef::episode(before), 0.5f, LinkType::Temporal).ok());
  ASSERT_TRUE(create_link(conn(), NodeRef::episode(at), NodeRef::episode(after), 0.5f, LinkType::Temporal).ok());

  // Only timestamp t - 1 is strictly older than t; the episode at t survives, so the cutoff is
  // exclusive.
  PurgeReport r = *admin().purge(PurgeOlderThan{t});
  // One episode, the two links touching it, and its one vector; `after` had no vector to lose.
  EXPECT_EQ(r, (PurgeReport{1, 0, 2, 1}));
  EXPECT_EQ(count("episodes"), 2);
  EXPECT_EQ(count("links"), 1);
  EXPECT_EQ(count("embeddings"), 1);
  EXPECT_EQ(count("node_strengths"), 2);
  EXPECT_EQ(*conn().query_int64("SELECT count(*) FROM tombstones WHERE node_type = 'episode' AND node_id = ?1 "
                                "AND reason = 'purge'", before.value),
            1);
  EXPECT_EQ(count("tombstones"), 1);
  EXPECT_EQ(*conn().query_int64("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'before'"), 0);
}

TEST_F(AdminTest, PurgeSessionDeletesItsEpisodesWithTombstones) {
  for (int i = 0; i < 3; ++i) episode("turn", "s1", i);
  // Differs from "s1" only in case and survives the purge, so session ids match case-sensitively.
  episode("other", "S1", 5);
  EXPECT_EQ(admin().purge(PurgeSession{"s1"})->episodes_deleted, 3u);
  EXPECT_EQ(count("episodes"), 1);
  EXPECT_EQ(*conn().query_int64("SELECT count(*) FROM tombstones WHERE node_type = 'episode' AND reason = 'purge'"), 3);
  // A session with no episodes reports zero rather than failing.
  EXPECT_EQ(admin().purge(PurgeSession{"nobody"})->episodes_deleted, 0u);
}

TEST_F(AdminTest, PurgeAllEmptiesEverythingButTombstones) {
  const EpisodeId e = episode("hello world", "s", 1, Embedding{1.0f});
  const NodeId a = node("prototype");
  auto cat = store_category(conn(), "label", a, Embedding{1.0f, 0.0f}, std::nullopt);
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  ASSERT_TRUE(assign_node_to_category(conn(), a, *cat).ok());
  ASSERT_TRUE(store_impression(conn(), NewImpression{"food", "likes tea", 0.5f}).ok());
  ASSERT_TRUE(store_preference(conn(), "food", "tea", 0.5f).ok());
  // A tombstone recorded beforehand, to show that PurgeAll keeps the tombstone table.
  const int64_t tombstoned[] = {e.value};
  ASSERT_TRUE(record_tombstones(conn(), "episode", tombstoned, "purge").ok());

  // The episode and the node; the two member links; the episode's embedding
  // and the node's (stored with it by node()).
  EXPECT_EQ(*admin().purge(PurgeAll{}), (PurgeReport{1, 1, 2, 2}));
  EXPECT_EQ(*admin().status(), MemoryStatus{});
  EXPECT_EQ(count("node_strengths"), 0);
  // Still exactly the one seeded row: PurgeAll removed everything else but recorded no tombstones
  // of its own.
  EXPECT_EQ(count("tombstones"), 1);
  EXPECT_EQ(*conn().query_int64("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'hello'"), 0);
}

TEST_F(AdminTest, FailedPurgeLeavesEverything) {
  episode("kept", "s", 1);
  // The guard row holds a foreign key to the new preference, so PurgeAll's removal of preferences
  // fails with a database error.
  ASSERT_TRUE(conn().execute_batch(
      "CREATE TABLE guard (id INTEGER REFERENCES preferences(id));"
      "INSERT INTO preferences (domain, preference, first_observed, last_reinforced) VALUES ('d','p',1,1);"
      "INSERT INTO guard VALUES (last_insert_rowid());").ok());
  auto r = admin().purge(PurgeAll{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  // Both the episode and the preference are intact, and no transaction is left open, so the whole
  // purge was undone.
  EXPECT_EQ(count("episodes"), 1);
  EXPECT_EQ(count("preferences"), 1);
  EXPECT_FALSE(conn().in_transaction());
}

// Labels keep 30 characters and then get "..."; 31 'a's become 30 plus "...", and 40 two-byte
// characters are cut at byte 60, which is 30 characters.
TEST(TruncateLabel, CountsCharactersNotBytes) {
  const std::string thirty(30, 'a');
  EXPECT_EQ(truncate_label(thirty), thirty);
  EXPECT_EQ(truncate_label(thirty + "b"), thirty + "...");
  std::string two_byte;
  for (int i = 0; i < 40; ++i) two_byte += "\xC3\xA9";  // é
  EXPECT_EQ(truncate_label(two_byte), two_byte.substr(0, 60) + "...");
  EXPECT_EQ(truncate_label(""), "");
}

TEST_F(AdminTest, NodeContentByKind) {
  const EpisodeId e = episode(std::string(31, 'x'), "s", 1);
  const NodeId n = node("short fact");
  auto cat = store_category(conn(), "a category label that is rather long", n, std::nullopt, std::nullopt);
  ASSERT_TRUE(cat.ok());

  // 31 characters truncate to 30 plus "..."; the category label is cut the same way.
  EXPECT_EQ(*admin().node_content(NodeRef::episode(e)), std::string(30, 'x') + "...");
  EXPECT_EQ(*admin().node_content(NodeRef::semantic(n)), "short fact");
  EXPECT_EQ(*admin().node_content(NodeRef::category(*cat)), "a category label that is rathe...");
  // Preference 7 was never stored, yet a fixed "preference#" text comes back instead of an absent
  // result.
  EXPECT_EQ(*admin().node_content(NodeRef::preference(7)), "preference#7");
  // Missing episodes, nodes and categories give an ok result holding nullopt, not an error.
  for (NodeRef missing : {NodeRef::episode(EpisodeId(99)), NodeRef::semantic(NodeId(99)), NodeRef::category(99)}) {
    auto r = admin().node_content(missing);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
  }
}

TEST_F(AdminTest, CategoriesAboveAStability) {
  const NodeId n = node("p");
  // Stabilities are written out of order, so the ordering checked below comes from the call
  // itself.
  for (float stability : {0.2f, 0.7f, 0.5f}) {
    auto id = store_category(conn(), "c", n, std::nullopt, std::nullopt);
    ASSERT_TRUE(conn().execute("UPDATE categories SET stability = ?1 WHERE id = ?2", stability, *id).ok());
  }
  // 0.5 is kept and 0.2 dropped, so the threshold is inclusive; results come highest stability
  // first.
  auto listed = *admin().categories(0.5f);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].stability, 0.7f);
  EXPECT_EQ(listed[1].stability, 0.5f);
  EXPECT_EQ(admin().categories(std::nullopt)->size(), 3u);
}

}  // namespace
}  // namespace kovra

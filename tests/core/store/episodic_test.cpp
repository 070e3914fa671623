/*
 * Tests the episodic store: storing and reading episodes, session and unconsolidated listings, id
 * listings, and deletion with its tombstones. Each test writes through store_episode (via the add
 * helper) or through raw SQL on the MemoryDbTest connection when it needs rows the API would not
 * produce, such as wrong column types or odd role and context text. Links, embeddings, the
 * full-text index and the tombstones tables are inspected directly to show what a store or delete
 * touches besides the episodes table.
 */
#include "store/episodic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db.h"
#include "store/deletion.h"
#include "memory_db.h"

namespace kovra {
namespace {

class EpisodicStoreTest : public MemoryDbTest {
 protected:
  // Returns EpisodeId(-1) when the store fails, so later checks fail visibly instead of acting on
  // an unset id.
  EpisodeId add(const std::string& content, const std::string& session, int64_t timestamp, Role role = Role::User) {
    NewEpisode e;
    e.content = content;
    e.role = role;
    e.session_id = session;
    e.timestamp = timestamp;
    auto id = store_episode(conn(), e);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : EpisodeId(-1);
  }

  // Reduces episodes to their content, in order, so listings can be compared as plain string
  // lists.
  static std::vector<std::string> contents(const std::vector<Episode>& episodes) {
    std::vector<std::string> out;
    for (const Episode& e : episodes) out.push_back(e.content);
    return out;
  }
};

TEST_F(EpisodicStoreTest, StoreAndGetRoundTrip) {
  NewEpisode e;
  // Surrounding whitespace and a negative timestamp are used to show both are kept exactly.
  e.content = "  the cat sat \n";
  e.role = Role::Assistant;
  e.session_id = "s1";
  e.timestamp = -5;
  e.context.topics = {"cats", "mats"};
  e.context.sentiment = 0.25f;
  e.context.conversation_turn = 3;
  e.context.preceding_episode = EpisodeId(9);
  e.embedding = Embedding{1.0f};
  auto id = store_episode(conn(), e);
  ASSERT_TRUE(id.ok()) << id.error().message();

  auto stmt = conn().prepare("SELECT role, context_json FROM episodes WHERE id = ?1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_all(id->value).ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "assistant");
  // An exact string compare, so the key order and the empty mentioned_entities array are part of
  // what is checked.
  EXPECT_EQ(stmt->column_text(1),
            R"({"topics":["cats","mats"],"sentiment":0.25,"conversation_turn":3,"mentioned_entities":[],)"
            R"("preceding_episode":9})");
  // The embedding set on the NewEpisode is not written to the embeddings table by store_episode.
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 0);  // not this store's business

  auto got = get_episode(conn(), *id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->id, *id);
  EXPECT_EQ(got->content, e.content);
  EXPECT_EQ(got->role, Role::Assistant);
  EXPECT_EQ(got->session_id, "s1");
  EXPECT_EQ(got->timestamp, -5);
  EXPECT_EQ(got->context, e.context);

  // The full-text index follows the insert.
  EXPECT_EQ(int_of("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'cat'"), 1);
}

// Deleting the newest episode does not free its id: the next insert takes b+1, not b.
TEST_F(EpisodicStoreTest, IdsAreConsecutiveAndNeverReused) {
  const EpisodeId a = add("one", "s", 1);
  const EpisodeId b = add("two", "s", 2);
  EXPECT_EQ(b.value, a.value + 1);
  auto deleted = delete_episodes(conn(), std::vector<EpisodeId>{b});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(add("three", "s", 3).value, b.value + 1);
  auto count = count_episodes(conn());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
}

TEST_F(EpisodicStoreTest, GetMissingIsNotFound) {
  auto got = get_episode(conn(), EpisodeId(42));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  // The error message embeds the kind and the numeric id.
  EXPECT_EQ(got.error().message(), "not found: episode 42");
}

// Reading is lenient. 'User' and 'bot' both read as User; a context that is an empty object, not
// JSON, has wrongly typed topics, or is an empty string reads as the default context, with no
// error.
TEST_F(EpisodicStoreTest, LenientRoleAndContextReading) {
  struct Case {
    const char* role;
    const char* context;
    Role expected;
  };
  const std::vector<Case> cases = {
      {"User", "{}", Role::User},
      {"bot", "not json", Role::User},
      {"system", R"({"topics":[1]})", Role::System},
      {"assistant", "", Role::Assistant},
  };
  for (const Case& c : cases) {
    // Inserted directly to bypass store_episode and reach role and context text it would never
    // write.
    auto stmt = conn().prepare("INSERT INTO episodes (content, role, session_id, timestamp, context_json) "
                               "VALUES ('x', ?1, 's', 0, ?2)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_all(c.role, c.context).ok());
    ASSERT_TRUE(stmt->run().ok());
    // The row just inserted is read back through its rowid.
    auto got = get_episode(conn(), EpisodeId(conn().last_insert_rowid()));
    ASSERT_TRUE(got.ok()) << c.role;
    EXPECT_EQ(got->role, c.expected) << c.role;
    EXPECT_EQ(got->context, EpisodeContext{}) << c.context;
  }
}

TEST_F(EpisodicStoreTest, WrongColumnTypeFailsSingleReadButIsSkippedByListings) {
  add("good early", "s", 1);
  // A BLOB content and an INTEGER session cannot be read as text.
  exec("INSERT INTO episodes (content, role, session_id, timestamp, context_json) "
       "VALUES (x'00', 'user', 's', 2, '{}')");
  const int64_t bad_id = conn().last_insert_rowid();
  exec("INSERT INTO episodes (content, role, session_id, timestamp, context_json) "
       "VALUES ('bad ts', 'user', 's', 'noon', '{}')");
  add("good late", "s", 3);

  // A single read of an unreadable row fails as a Database error, while the listings below skip
  // such rows.
  auto got = get_episode(conn(), EpisodeId(bad_id));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Database);

  auto listed = get_episodes_by_session(conn(), "s");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(contents(*listed), (std::vector<std::string>{"good early", "good late"}));
  // Both listings come back in timestamp order, from 1 to 3, with the bad rows between them
  // dropped.
  auto pending = get_unconsolidated_episodes(conn(), 10);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(contents(*pending), (std::vector<std::string>{"good early", "good late"}));
  // The limit counts rows before mapping: two rows, one readable.
  pending = get_unconsolidated_episodes(conn(), 2);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(contents(*pending), (std::vector<std::string>{"good early"}));
}

// Session match is exact: 'S1' differs in case and 's10' only shares a prefix, so neither is
// listed. Results are ordered by timestamp, not by insertion.
TEST_F(EpisodicStoreTest, SessionListingIsExactAndOrderedByTimestamp) {
  add("late", "s1", 30);
  add("other case", "S1", 10);
  add("early", "s1", 10);
  add("prefix", "s10", 5);
  add("middle", "s1", 20);
  auto listed = get_episodes_by_session(conn(), "s1");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(contents(*listed), (std::vector<std::string>{"early", "middle", "late"}));
  listed = get_episodes_by_session(conn(), "nobody");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

// Pending means no link with a semantic node at either end. Episode-to-episode links do not count.
TEST_F(EpisodicStoreTest, UnconsolidatedMeansNoLinkToASemanticNode) {
  const EpisodeId from_semantic = add("from semantic", "s", 1);
  const EpisodeId to_semantic = add("to semantic", "s", 2);
  const EpisodeId episodes_only = add("episodes only", "s", 3);
  const EpisodeId free = add("free", "s", 0);
  const EpisodeId semantic_same_id = add("semantic with same id", "s", 4);
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
       "VALUES ('semantic', 100, 'episode', " + std::to_string(from_semantic.value) + ", 'causal', 0, 0), "
       "('episode', " + std::to_string(to_semantic.value) + ", 'semantic', 100, 'causal', 0, 0), "
       "('episode', " + std::to_string(episodes_only.value) + ", 'episode', " + std::to_string(free.value) +
       ", 'temporal', 0, 0), "
       // A semantic-to-semantic link whose ids happen to equal an episode id is not about that episode.
       "('semantic', " + std::to_string(semantic_same_id.value) + ", 'semantic', " +
       std::to_string(semantic_same_id.value) + ", 'topical', 0, 0)");

  auto pending = get_unconsolidated_episodes(conn(), 10);
  ASSERT_TRUE(pending.ok());
  // The order is by timestamp, not id: "free" was added fourth but has timestamp 0, so it comes
  // first.
  EXPECT_EQ(contents(*pending), (std::vector<std::string>{"free", "episodes only", "semantic with same id"}));

  // A limit of 1 keeps the earliest pending episode; a limit of 0 returns none.
  pending = get_unconsolidated_episodes(conn(), 1);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(contents(*pending), (std::vector<std::string>{"free"}));
  pending = get_unconsolidated_episodes(conn(), 0);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
}

TEST_F(EpisodicStoreTest, DeleteCountsRowsAndTombstonesEveryGivenId) {
  // An explicit id of 5 gives this episode a known value that is then passed twice.
  exec("INSERT INTO episodes (id, content, role, session_id, timestamp) VALUES (5, 'five', 'user', 's', 0)");
  const EpisodeId keep = add("keep", "s", 0);
  // An empty blob embedding for episode 5, so the delete must also remove it from the embeddings
  // table.
  exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('episode', 5, x'', 0)");

  // A duplicate id and a missing id (999) are mixed in. Only one episode row is removed, but each
  // of the three given ids gets a tombstone, in input order.
  const std::vector<EpisodeId> ids = {EpisodeId(5), EpisodeId(5), EpisodeId(999)};
  const int64_t before = now_unix();
  auto deleted = delete_episodes(conn(), ids);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->episodes, 1);
  EXPECT_EQ(deleted->embeddings, 1);
  EXPECT_FALSE(get_episode(conn(), EpisodeId(5)).ok());
  EXPECT_TRUE(get_episode(conn(), keep).ok());
  EXPECT_EQ(int_of("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'five'"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 0);

  auto stmt = conn().prepare("SELECT node_type, node_id, reason, deleted_at FROM tombstones ORDER BY id");
  ASSERT_TRUE(stmt.ok());
  std::vector<int64_t> tombstoned;
  while (*stmt->step()) {
    EXPECT_EQ(stmt->column_text(0), "episode");
    EXPECT_EQ(stmt->column_text(2), "purge");
    EXPECT_GE(stmt->column_int64(3), before);
    tombstoned.push_back(stmt->column_int64(1));
  }
  EXPECT_EQ(tombstoned, (std::vector<int64_t>{5, 5, 999}));

  // An empty id list deletes nothing and writes no tombstone, so the count stays at 3.
  auto none = delete_episodes(conn(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, DeletedRows{});
  EXPECT_EQ(int_of("SELECT count(*) FROM tombstones"), 3);
}

TEST_F(EpisodicStoreTest, DeleteTakesMoreIdsThanAStatementHasParameters) {
  const EpisodeId id = add("doomed", "s", 0);
  const EpisodeId keep = add("kept", "s", 0);
  // 40000 copies of a missing id, with the real one last. The final tombstone naming it shows that
  // the whole list was processed in order.
  std::vector<EpisodeId> ids(40000, EpisodeId(999));
  ids.back() = id;
  auto deleted = delete_episodes(conn(), ids);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->episodes, 1);
  EXPECT_TRUE(get_episode(conn(), keep).ok());
  EXPECT_EQ(int_of("SELECT count(*) FROM tombstones"), 40000);
  EXPECT_EQ(int_of("SELECT node_id FROM tombstones ORDER BY id DESC LIMIT 1"), id.value);
}

// Ids in a session come back in timestamp order (early before late), and the session match is
// case-sensitive.
TEST_F(EpisodicStoreTest, IdListingsBySessionAndAge) {
  const EpisodeId late = add("late", "s", 20);
  const EpisodeId early = add("early", "s", 10);
  const EpisodeId other = add("other", "t", 5);
  EXPECT_EQ(*episode_ids_in_session(conn(), "s"), (std::vector<EpisodeId>{early, late}));
  EXPECT_EQ(*episode_ids_in_session(conn(), "S"), std::vector<EpisodeId>{});
  // Strictly before: the boundary stays.
  EXPECT_EQ(*episode_ids_before(conn(), 10), (std::vector<EpisodeId>{other}));
  // With a cutoff of 21 all three are returned in insertion order (late, early, other), not
  // timestamp order.
  EXPECT_EQ(*episode_ids_before(conn(), 21), (std::vector<EpisodeId>{late, early, other}));
  // Dropping the tables makes both id queries fail, and the failures come back as errors rather
  // than as empty lists.
  exec("DROP TABLE episodes_fts; DROP TABLE episodes");
  EXPECT_FALSE(episode_ids_in_session(conn(), "s").ok());
  EXPECT_FALSE(episode_ids_before(conn(), 0).ok());
}

}  // namespace
}  // namespace kovra

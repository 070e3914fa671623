/*
 * Tests the episode manager behind store().episodes(). It covers how a new episode is validated
 * and which rows one store call writes: the episode, its embedding, its node strength and, when a
 * preceding episode is named, a temporal link. It also covers when the store's embedder is asked,
 * rollback after a failed write, the session and unconsolidated listings, and the batch store_all.
 * Fakes record what the embedder saw in state owned by the fixture, and rows are read back through
 * conn(). Most failure tests end with expect_store_empty, so a partial write to any of the four
 * tables fails the test.
 */
#include "managers/episodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kovra.h"
#include "lifecycle/fakes.h"
#include "memory_store.h"
#include "store/embeddings.h"

namespace kovra {
namespace {

// What the embedder saw, kept outside it because the store owns it.
struct Seen {
  // Every text passed to embed, in call order, including calls that then fail.
  std::vector<std::string> embedded;
  // Runs parallel to embedded: whether the connection had an open transaction at that call.
  std::vector<bool> embed_inside_transaction;
};

// Records each call in Seen before deciding the outcome, then either fails with a provider error
// or answers every text with the same vector {0.5, 0.25}, so tests can recognise an embedder-made
// vector in the embeddings table.
class FakeEmbedder final : public EmbeddingProvider {
 public:
  FakeEmbedder(Seen& seen, Connection& conn, bool fail) : seen_(seen), conn_(conn), fail_(fail) {}
  Result<Embedding> embed(std::string_view text) override {
    seen_.embedded.emplace_back(text);
    seen_.embed_inside_transaction.push_back(conn_.in_transaction());
    if (fail_) return KovraError::provider("embedder down");
    return Embedding{0.5f, 0.25f};
  }

 private:
  Seen& seen_;
  Connection& conn_;
  bool fail_;
};

// Builds a valid episode with a fixed timestamp of 1000; tests that check ordering set their own
// timestamps afterwards.
NewEpisode episode(std::string content, std::string session = "s1") {
  NewEpisode e;
  e.content = std::move(content);
  e.session_id = std::move(session);
  e.timestamp = 1000;
  return e;
}

class EpisodesTest : public MemoryStoreTest {
 protected:
  // The store takes ownership of the embedder, which is why the fake writes into the fixture's
  // seen_ rather than into its own members.
  void use_embedder(bool fail) {
    store().set_embedder(std::make_unique<FakeEmbedder>(seen_, conn(), fail));
  }

  // On a failed query this records a non-fatal failure naming the SQL and returns -1, which no
  // count equals, so the calling expectation fails too instead of the test stopping.
  int64_t int_of(const std::string& sql) {
    auto value = conn().query_int64(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }

  // Nothing of any kind was written.
  void expect_store_empty() {
    // Covers every table a single store call can write to, so a leftover row from any step fails
    // and is named by the streamed table.
    for (const char* table : {"episodes", "embeddings", "node_strengths", "links"}) {
      EXPECT_EQ(int_of(std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
  }

  Seen seen_;
};

TEST_F(EpisodesTest, ValidationFailsFirstRuleFirstAndWritesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One byte over 102400, the largest content the next test shows is accepted.
  const std::string too_long(102401, 'a');
  struct Case {
    const char* name;
    std::string content;
    std::string session;
    std::optional<Embedding> embedding;
    std::string message;
  };
  // The same blank-content message covers plain spaces, the empty string and a content made only
  // of Unicode spaces and a newline, so the blank check is not limited to ASCII whitespace.
  const std::string empty_content = "invalid input: episode content must not be empty";
  const std::string empty_session = "invalid input: session_id must not be empty";
  const std::string bad_vector = "invalid input: embedding contains NaN or infinity values";
  // Cases that break two rules show the order of the checks: blank content before blank session,
  // blank session before the size limit, size before the vector values. Each message names only
  // the first rule broken. A nullopt embedding means no vector, while an engaged but empty
  // Embedding is refused on its own.
  const std::vector<Case> cases = {
      {"spaces", "   ", "s1", {}, empty_content},
      {"empty", "", "s1", {}, empty_content},
      {"unicode spaces", "\u3000\u00a0\u2029\n", "s1", {}, empty_content},
      {"tab session", "hello", "\t", {}, empty_session},
      {"empty session", "hello", "", {}, empty_session},
      {"both blank", " ", " ", {}, empty_content},
      {"blank session beats size", too_long, " ", {}, empty_session},
      {"too long", too_long, "s1", {}, "invalid input: episode content exceeds 100KB limit (102401 bytes)"},
      {"size beats vector", too_long, "s1", Embedding{nan}, "invalid input: episode content exceeds 100KB limit (102401 bytes)"},
      {"nan", "hello", "s1", Embedding{1.0f, nan}, bad_vector},
      {"infinity", "hello", "s1", Embedding{-inf}, bad_vector},
      {"empty vector", "hello", "s1", Embedding{}, "invalid input: embedding must not be empty"},
  };
  for (const Case& c : cases) {
    NewEpisode e = episode(c.content, c.session);
    e.embedding = c.embedding;
    auto id = store().episodes().store(e);
    // ASSERT stops at the first case that unexpectedly succeeds, since a stored episode would also
    // leave rows behind for the final check.
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(id.error().message(), c.message) << c.name;
  }
  // Checked once after all twelve cases: none of the refused calls left a row anywhere.
  expect_store_empty();
}

TEST_F(EpisodesTest, ContentAtTheLimitAndPaddedTextsAreStoredAsGiven) {
  // Exactly 102400 bytes is accepted, so the size limit is inclusive.
  const std::string at_limit(102400, 'a');
  auto id = store().episodes().store(episode(at_limit));
  ASSERT_TRUE(id.ok()) << id.error().message();

  // Blankness is judged on trimmed text, but content and session are stored untrimmed: the session
  // must be looked up with its spaces and tab, and the content reads back with its padding and
  // newline.
  NewEpisode padded = episode("  hi \n", " s2\t");
  padded.embedding = Embedding{2.0f};
  auto padded_id = store().episodes().store(padded);
  ASSERT_TRUE(padded_id.ok()) << padded_id.error().message();
  auto listed = store().episodes().by_session(" s2\t");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].content, "  hi \n");
  auto vector = get_embedding(conn(), "episode", padded_id->value);
  ASSERT_TRUE(vector.ok());
  EXPECT_EQ(*vector, std::optional<Embedding>(Embedding{2.0f}));
}

TEST_F(EpisodesTest, StoreWritesRowEmbeddingAndStrength) {
  NewEpisode e = episode("the first turn");
  e.embedding = Embedding{1.0f, 0.0f};
  // Taken before the call so last_accessed can be checked to be no earlier than the moment of
  // storing.
  const int64_t before = now_unix();
  auto id = store().episodes().store(e);
  ASSERT_TRUE(id.ok()) << id.error().message();

  auto vector = get_embedding(conn(), "episode", id->value);
  ASSERT_TRUE(vector.ok());
  EXPECT_EQ(*vector, std::optional<Embedding>(Embedding{1.0f, 0.0f}));

  // A new episode starts with storage strength 0.5, retrieval strength 1.0 and an access count of
  // 1, and exactly one strength row is written.
  auto stmt = conn().prepare("SELECT node_type, node_id, storage_strength, retrieval_strength, access_count, "
                             "last_accessed FROM node_strengths");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "episode");
  EXPECT_EQ(stmt->column_int64(1), id->value);
  EXPECT_EQ(stmt->column_double(2), 0.5);
  EXPECT_EQ(stmt->column_double(3), 1.0);
  EXPECT_EQ(stmt->column_int64(4), 1);
  EXPECT_GE(stmt->column_int64(5), before);
  EXPECT_FALSE(*stmt->step());

  EXPECT_EQ(int_of("SELECT count(*) FROM links"), 0);  // no preceding episode, no link
}

TEST_F(EpisodesTest, PrecedingEpisodeGetsATemporalLinkToTheNewOne) {
  auto first = store().episodes().store(episode("first"));
  ASSERT_TRUE(first.ok());
  NewEpisode second = episode("second");
  // Naming a preceding episode is what makes the store write a link; the expected row runs from
  // the earlier episode to the new one, with forward weight 0.5 and type temporal.
  second.context.preceding_episode = *first;
  auto id = store().episodes().store(second);
  ASSERT_TRUE(id.ok()) << id.error().message();

  auto stmt = conn().prepare("SELECT source_type, source_id, target_type, target_id, forward_weight, link_type "
                             "FROM links");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "episode");
  EXPECT_EQ(stmt->column_int64(1), first->value);
  EXPECT_EQ(stmt->column_text(2), "episode");
  EXPECT_EQ(stmt->column_int64(3), id->value);
  EXPECT_EQ(stmt->column_double(4), 0.5);
  EXPECT_EQ(stmt->column_text(5), "temporal");
  EXPECT_FALSE(*stmt->step());

  // The earlier episode is not looked up.
  NewEpisode orphan = episode("orphan");
  orphan.context.preceding_episode = EpisodeId(777);
  ASSERT_TRUE(store().episodes().store(orphan).ok());
  // The link is written with source 777 even though no episode 777 exists.
  EXPECT_EQ(int_of("SELECT count(*) FROM links WHERE source_id = 777 AND link_type = 'temporal'"), 1);
}

TEST_F(EpisodesTest, EmbedderFillsInOnlyWhenNoVectorIsGiven) {
  use_embedder(false);
  auto produced = store().episodes().store(episode("embed me"));
  ASSERT_TRUE(produced.ok());
  NewEpisode given = episode("has its own");
  given.embedding = Embedding{3.0f, 4.0f};
  auto own = store().episodes().store(given);
  ASSERT_TRUE(own.ok());

  // Only the episode without a vector reached the embedder; the given vector {3, 4} was stored as
  // is.
  EXPECT_EQ(seen_.embedded, std::vector<std::string>{"embed me"});
  EXPECT_EQ(seen_.embed_inside_transaction, std::vector<bool>{false});  // it may be slow, or use the store
  EXPECT_EQ(*get_embedding(conn(), "episode", produced->value), std::optional<Embedding>(Embedding{0.5f, 0.25f}));
  EXPECT_EQ(*get_embedding(conn(), "episode", own->value), std::optional<Embedding>(Embedding{3.0f, 4.0f}));
}

TEST_F(EpisodesTest, EmbedderFailureFailsTheCallAndWritesNothing) {
  use_embedder(true);
  // The embedder's error comes back unchanged, not wrapped as a database or input error.
  auto id = store().episodes().store(episode("no vector today"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), KovraError::provider("embedder down"));
  // In store_all the provider error is also returned as is, without the episodes[i] position
  // prefix that validation failures get in StoreAllWritesNothingWhenOneEpisodeFailsAndNamesIt.
  auto ids = store().episodes().store_all(std::vector<NewEpisode>{episode("one"), episode("two")});
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error(), KovraError::provider("embedder down"));
  // One call from store and one from store_all: the batch reached the embedder for only one of its
  // two texts before failing.
  EXPECT_EQ(seen_.embedded.size(), 2u);
  expect_store_empty();
}

TEST_F(EpisodesTest, AFailingWriteStepRollsEverythingBack) {
  // A temporary trigger aborts any insert into links, so the temporal-link step is the one that
  // fails.
  ASSERT_TRUE(conn().execute_batch("CREATE TEMP TRIGGER no_links BEFORE INSERT ON links "
                                   "BEGIN SELECT RAISE(ABORT, 'links are closed'); END;").ok());
  NewEpisode e = episode("doomed");
  e.embedding = Embedding{1.0f};
  // A preceding episode is needed so the store attempts the link insert; id 1 need not exist, as
  // the orphan case shows.
  e.context.preceding_episode = EpisodeId(1);
  auto id = store().episodes().store(e);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind(), ErrorKind::Database);
  // The SQLite RAISE message reaches the caller behind the database error prefix.
  EXPECT_EQ(id.error().message(), "database error: links are closed");
  // Whatever rows the call wrote before the trigger fired are gone, and no transaction is left
  // open for the next call.
  expect_store_empty();
  EXPECT_FALSE(conn().in_transaction());

  // The store stays usable, and ids are not consumed by the rolled-back insert.
  auto next = store().episodes().store(episode("fine"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->value, 1);
}

TEST_F(EpisodesTest, ListingsForwardTheEpisodicStore) {
  NewEpisode late = episode("late");
  late.timestamp = 20;
  NewEpisode early = episode("early");
  early.timestamp = 10;
  NewEpisode elsewhere = episode("elsewhere", "s2");
  // Late is stored before early, so the listings below must order by timestamp rather than by id.
  ASSERT_TRUE(store().episodes().store(late).ok());
  ASSERT_TRUE(store().episodes().store(early).ok());
  auto other = store().episodes().store(elsewhere);
  ASSERT_TRUE(other.ok());

  // Only session s1 is listed, earliest timestamp first.
  auto session = store().episodes().by_session("s1");
  ASSERT_TRUE(session.ok());
  ASSERT_EQ(session->size(), 2u);
  EXPECT_EQ((*session)[0].content, "early");
  EXPECT_EQ((*session)[1].content, "late");

  // A link from semantic node 1 to the s2 episode takes it out of the unconsolidated listing,
  // while the two s1 episodes with no such link stay, again in timestamp order.
  ASSERT_TRUE(conn().execute("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, "
                             "created_at, last_activated) VALUES ('semantic', 1, 'episode', ?1, 'causal', 0, 0)",
                             other->value).ok());
  auto pending = store().episodes().unconsolidated(10);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].content, "early");
  EXPECT_EQ((*pending)[1].content, "late");

  // With links dropped, unconsolidated fails with a database error, showing it reads the links
  // table and passes the error on rather than returning an empty list.
  ASSERT_TRUE(conn().execute_batch("DROP TABLE links").ok());
  EXPECT_EQ(store().episodes().unconsolidated(10).error().kind(), ErrorKind::Database);
}

// Counts its batch calls and checks that none comes inside a transaction.
class BatchEmbedder final : public EmbeddingProvider {
 public:
  BatchEmbedder(std::vector<std::vector<std::string>>& batches, Connection& conn) : batches_(batches), conn_(conn) {}
  // Single-text embed always fails, so any path that bypassed embed_batch would fail its test; the
  // next test shows even a lone store call goes through embed_batch.
  Result<Embedding> embed(std::string_view) override { return KovraError::provider("one at a time"); }
  Result<std::vector<Embedding>> embed_batch(const std::vector<std::string>& texts) override {
    EXPECT_FALSE(conn_.in_transaction());
    batches_.emplace_back(texts.begin(), texts.end());
    // Answers with exactly one vector per text, so the caller can pair vectors with texts by
    // position.
    return std::vector<Embedding>(texts.size(), Embedding{0.5f, 0.25f});
  }

 private:
  std::vector<std::vector<std::string>>& batches_;
  Connection& conn_;
};

TEST_F(EpisodesTest, StoreAllWritesEveryEpisodeWithOneEmbedderCall) {
  std::vector<std::vector<std::string>> batches;
  store().set_embedder(std::make_unique<BatchEmbedder>(batches, conn()));
  auto first = store().episodes().store(episode("before the batch"));
  ASSERT_TRUE(first.ok());
  std::vector<NewEpisode> list = {episode("one"), episode("two"), episode("three")};
  list[1].embedding = Embedding{1.0f, 0.0f};
  // Only the last episode names a preceding one, so exactly one temporal link is expected.
  list[2].context.preceding_episode = *first;
  auto ids = store().episodes().store_all(list);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  // Ids come back in input order and run consecutively after the earlier episode, from first+1 to
  // first+3.
  EXPECT_EQ((*ids)[0].value, first->value + 1);
  EXPECT_EQ((*ids)[2].value, first->value + 3);
  // The single call before the batch plus one for the two without a vector.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"before the batch"}));
  // The batch holds only the texts that lack a vector, in list order; two brings its own vector
  // and is skipped.
  EXPECT_EQ(batches[1], (std::vector<std::string>{"one", "three"}));
  // Four rows in each table: the lone episode plus the three of the batch, the given vector
  // included.
  EXPECT_EQ(int_of("SELECT count(*) FROM episodes"), 4);
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 4);
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths"), 4);
  EXPECT_EQ(int_of("SELECT count(*) FROM links WHERE link_type = 'temporal'"), 1);
  EXPECT_TRUE(store().episodes().store_all({}).ok());
}

TEST_F(EpisodesTest, StoreAllWritesNothingWhenOneEpisodeFailsAndNamesIt) {
  std::vector<std::vector<std::string>> batches;
  store().set_embedder(std::make_unique<BatchEmbedder>(batches, conn()));
  // Refuses only the content boom, so that case fails at the write, after validation and embedding
  // have passed.
  ASSERT_TRUE(conn().execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON episodes WHEN new.content = 'boom' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;").ok());
  struct Case {
    size_t bad;
    NewEpisode episode;
    std::string message;
  };
  NewEpisode nan_vector = episode("fine text");
  nan_vector.embedding = Embedding{std::numeric_limits<float>::quiet_NaN()};
  const std::vector<Case> cases = {
      {1, episode("  "), "invalid input: episodes[1]: episode content must not be empty"},
      {2, nan_vector, "invalid input: episodes[2]: embedding contains NaN or infinity values"},
      {2, episode("boom"), "episodes[2]: refused"},
  };
  for (const Case& c : cases) {
    std::vector<NewEpisode> list = {episode("a"), episode("b"), episode("c")};
    // Each case replaces one of three otherwise valid episodes, so the expected message must name
    // that index.
    list[c.bad] = c.episode;
    auto ids = store().episodes().store_all(list);
    ASSERT_FALSE(ids.ok());
    // Matched as a substring: validation messages carry the invalid-input label, then the
    // position, then the rule, while the refused write is only checked from the position onward.
    EXPECT_NE(ids.error().message().find(c.message), std::string::npos) << ids.error().message();
    // The valid episodes around the bad one are not written either.
    expect_store_empty();
  }
  // Validation fails before the embedder is asked; a refused write after.
  EXPECT_EQ(batches.size(), 1u);

  // An error keeps the cause it carries when the position is put in front.
  struct HostFailure final : ErrorCause {};
  // prefixed puts the position after the kind's label rather than before it, and keeps the same
  // cause pointer.
  const KovraError carried = KovraError::provider("embedder failed").with_cause(std::make_shared<const HostFailure>());
  const KovraError named = carried.prefixed("episodes[3]: ");
  EXPECT_EQ(named.message(), "provider error: episodes[3]: embedder failed");
  EXPECT_EQ(named.cause(), carried.cause());

  // Given vectors form one space with each other, as with the store's own.
  std::vector<NewEpisode> mixed = {episode("a"), episode("b")};
  mixed[0].embedding = Embedding{1.0f, 0.0f};
  mixed[1].embedding = Embedding{1.0f, 0.0f, 0.0f};
  auto ids = store().episodes().store_all(mixed);
  ASSERT_FALSE(ids.ok());
  // The store is empty here, so the first given vector sets two dimensions for the batch and the
  // three-dimensional one at index 1 is refused.
  EXPECT_NE(ids.error().message().find("episodes[1]: embedding has 3 dimensions"), std::string::npos)
      << ids.error().message();
  expect_store_empty();
}

}  // namespace
}  // namespace kovra

/*
 * Exercises the query pipeline of the store's knowledge end to end, against a database that the
 * MemoryStoreTest fixture prepares. The fixture's helpers write episodes, semantic nodes,
 * embeddings and links straight into that database. Each test then runs a Query through
 * store().knowledge().query() and checks the fused order, the scores after the context rerank, and
 * what the query writes back (strengths and co_retrieval links). Expected scores are built from
 * the same tuning constants the pipeline uses, so a change to a constant moves the code and the
 * test together; a change to the formula does not.
 */
#include "retrieval/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kovra.h"
#include "memory_store.h"
#include "store/embeddings.h"
#include "store/episodic.h"
#include "store/implicit.h"
#include "store/links.h"
#include "store/semantic.h"
#include "store/strengths.h"
#include "tuning.h"

namespace kovra {
namespace {

// Fixed clock shared by every stored timestamp and by each Query's current_time, so the recency
// factor is exactly known: a memory stamped kNow is fully fresh.
constexpr int64_t kNow = 1'700'000'000;
// The rerank's factors for a memory and a query that both carry the default
// context (of the context match, only the equal sentiments count) ...
constexpr double kDefaultContextFactor = 1.0 + kContextBoost * kSentimentMatchWeight;
// ... and for one stamped now.
constexpr double kFresh = kDefaultContextFactor * (1.0 + kRecencyBoost);

class PipelineTest : public MemoryStoreTest {
 protected:
  // Stores a user turn and, unless told otherwise, gives it a strength row; with_strength=false
  // lets a test see a row created by the query itself or see that none is created.
  NodeRef episode(const std::string& content, const std::string& session = "s1", int64_t timestamp = kNow,
                  bool with_strength = true) {
    NewEpisode e;
    e.content = content;
    e.session_id = session;
    e.timestamp = timestamp;
    auto id = store_episode(conn(), e);
    EXPECT_TRUE(id.ok());
    const NodeRef node = NodeRef::episode(*id);
    if (with_strength) {
      EXPECT_TRUE(init_strength(conn(), node).ok());
    }
    return node;
  }

  NodeRef semantic(const std::string& content, float confidence) {
    NewSemanticNode n;
    n.content = content;
    n.confidence = confidence;
    auto id = store_semantic_node(conn(), n);
    EXPECT_TRUE(id.ok());
    return NodeRef::semantic(*id);
  }

  // The empty last argument is passed as given; only the vector matters to the channels tested
  // here.
  void embed(const NodeRef& node, std::vector<float> vector) {
    ASSERT_TRUE(store_embedding(conn(), node.type_str(), node.id, vector, "").ok());
  }

  // Every fixture link is Topical, so it never counts among the co_retrieval links that the
  // queries create and that the tests count or delete.
  void link(const NodeRef& from, const NodeRef& to, float weight) {
    ASSERT_TRUE(create_link(conn(), from, to, weight, LinkType::Topical).ok());
  }

  // Pins current_time to kNow; without it the recency factor would depend on the wall clock and
  // the exact score checks would drift.
  static Query query(const std::string& text, size_t max_results = 10) {
    Query q;
    q.text = text;
    q.max_results = max_results;
    q.context.current_time = kNow;
    return q;
  }

  // A failed query is reported and turned into an empty list, so a later size or order check fails
  // too instead of dereferencing an error.
  std::vector<ScoredMemory> run(const Query& q) {
    auto results = store().knowledge().query(q);
    EXPECT_TRUE(results.ok()) << results.error().message();
    return results.ok() ? *results : std::vector<ScoredMemory>{};
  }

  static std::vector<NodeRef> nodes(const std::vector<ScoredMemory>& results) {
    std::vector<NodeRef> out;
    for (const auto& r : results) out.push_back(r.node);
    return out;
  }

  int64_t count(const std::string& sql) {
    auto n = conn().query_int64(sql);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  // Reads only the co_retrieval link in the stated direction; nullopt means no such row, which is
  // how the tests tell a one-way link from a two-way one.
  std::optional<double> forward_weight(const NodeRef& from, const NodeRef& to) {
    auto stmt = conn().prepare(
        "SELECT forward_weight FROM links WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 "
        "AND target_id = ?4 AND link_type = 'co_retrieval'");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(from.type_str(), from.id, to.type_str(), to.id).ok());
    if (!*stmt->step()) return std::nullopt;
    return stmt->column_double(0);
  }

  // Returns -1 when the node has no strength row, a value no real strength takes, so a test can
  // assert that a row was never created.
  double retrieval_strength(const NodeRef& node) {
    auto stmt = conn().prepare(
        "SELECT retrieval_strength FROM node_strengths WHERE node_type = ?1 AND node_id = ?2");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(node.type_str(), node.id).ok());
    return *stmt->step() ? stmt->column_double(0) : -1.0;
  }
};

// The checks must run before any SQL: on a schemaless connection any query would fail with kind
// Database, not InvalidInput. The cases show that whitespace, including the ideographic space
// U+3000, counts as empty, and that the size limit is on bytes: 102401 fails while 102400 (checked
// last, on the real store) passes.
TEST_F(PipelineTest, ValidatesBeforeTouchingTheDatabase) {
  // No schema at all: any database work would fail with a Database error.
  auto bare = Connection::open(":memory:");
  ASSERT_TRUE(bare.ok());
  Knowledge knowledge(*bare, nullptr);
  struct Case {
    std::string text;
    size_t max_results;
    std::string message;
  };
  const std::vector<Case> cases = {
      {" \t\n ", 5, "invalid input: query text must not be empty"},
      {"", 0, "invalid input: query text must not be empty"},
      {"\u3000", 5, "invalid input: query text must not be empty"},
      {"hello", 0, "invalid input: max_results must be greater than 0"},
      {std::string(102401, 'a'), 5, "invalid input: query text exceeds 100KB limit (102401 bytes)"},
  };
  for (const auto& c : cases) {
    Query q;
    q.text = c.text;
    q.max_results = c.max_results;
    auto result = knowledge.query(q);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(store().knowledge().query(query(std::string(102400, 'a'))).ok());
}

// With no hit, no strength row is added or changed and no link appears.
TEST_F(PipelineTest, NothingFoundWritesNothing) {
  episode("an unrelated turn");
  const int64_t strengths = count("SELECT count(*) FROM node_strengths");
  EXPECT_TRUE(run(query("zebra")).empty());
  EXPECT_EQ(count("SELECT count(*) FROM node_strengths"), strengths);
  EXPECT_EQ(count("SELECT count(*) FROM links"), 0);
}

// The episode is thirty days old and has no strength row yet. Its score is rank 1 of the text
// list, 1/61, times the default context factor, times a recency factor whose decay term exp(-ln 2)
// is one half. The query then creates its row: storage 0.6, retrieval 1.0, one access.
TEST_F(PipelineTest, SingleTextHitIsScoredAndStrengthened) {
  const NodeRef hit = episode("the quarterly budget review", "s1", kNow - 2592000, /*with_strength=*/false);
  const auto results = run(query("budget"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].node, hit);
  EXPECT_EQ(results[0].content, "the quarterly budget review");
  EXPECT_EQ(results[0].role, Role::User);
  EXPECT_EQ(results[0].timestamp, kNow - 2592000);
  EXPECT_DOUBLE_EQ(results[0].score,
                   (1.0 / 61) * kDefaultContextFactor * (1 + kRecencyBoost * std::exp(-kLn2Approximation)));

  auto stmt = conn().prepare(
      "SELECT storage_strength, retrieval_strength, access_count FROM node_strengths "
      "WHERE node_type = 'episode' AND node_id = ?1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_all(hit.id).ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_double(0), 0.6);
  EXPECT_EQ(stmt->column_double(1), 1.0);
  EXPECT_EQ(stmt->column_int64(2), 1);
}

// Links run only from an earlier to a later position in the result list, so three results make
// three links with no reverse rows. A second identical query returns the same order and raises the
// first link's weight from the float 0.3 without adding a row.
TEST_F(PipelineTest, CoRetrievalLinksEarlierToLaterResults) {
  const NodeRef a = episode("budget budget budget plan");
  const NodeRef b = episode("budget notes taken during a very long and winding meeting");
  const NodeRef c = episode("budget");
  auto first = run(query("budget"));
  ASSERT_EQ(first.size(), 3u);
  // n results make n(n-1)/2 links, only from earlier to later positions.
  EXPECT_EQ(count("SELECT count(*) FROM links WHERE link_type = 'co_retrieval'"), 3);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = i + 1; j < 3; ++j) {
      // 0.30000001192092896 is the float 0.3 widened to double, so the weight is stored as a
      // float.
      EXPECT_EQ(forward_weight(first[i].node, first[j].node), 0.30000001192092896);
      EXPECT_EQ(forward_weight(first[j].node, first[i].node), std::nullopt);
    }
  }
  auto second = run(query("budget"));
  ASSERT_EQ(nodes(second), nodes(first));
  EXPECT_DOUBLE_EQ(*forward_weight(first[0].node, first[1].node), 0.37000001072883604);
  EXPECT_EQ(count("SELECT count(*) FROM links WHERE link_type = 'co_retrieval'"), 3);
  (void)a, (void)b, (void)c;
}

// The zero-confidence node matches the query vector exactly yet is dropped, while a preference
// with no confidence filter is kept. Semantic nodes and preferences carry no role, and a
// preference's content reads as its domain and text joined with prefixes.
TEST_F(PipelineTest, VectorChannelFindsAnyKindButOnlyConfidentSemanticNodes) {
  const NodeRef doubtful = semantic("a retracted fact", 0.0f);
  const NodeRef solid = semantic("user lives in Lisbon", 0.9f);
  auto pref = store_preference(conn(), "food", "likes spicy food", 0.6f);
  ASSERT_TRUE(pref.ok());
  const NodeRef preference = NodeRef::preference(*pref);
  embed(doubtful, {1.0f, 0.0f});
  embed(solid, {0.9f, 0.1f});
  embed(preference, {0.8f, 0.2f});

  Query q = query("nothing matches these words");
  q.embedding = Embedding{1.0f, 0.0f};
  const auto results = run(q);
  ASSERT_EQ(nodes(results), (std::vector<NodeRef>{solid, preference}));
  EXPECT_EQ(results[0].content, "user lives in Lisbon");
  EXPECT_EQ(results[0].role, std::nullopt);
  EXPECT_EQ(results[1].content, "preference: food: likes spicy food");
  EXPECT_EQ(results[1].role, std::nullopt);
  // Ranks 2 and 3 of the vector list; both stamped after the query.s now.
  EXPECT_DOUBLE_EQ(results[0].score, kFresh / 62);
  EXPECT_DOUBLE_EQ(results[1].score, kFresh / 63);
}

TEST_F(PipelineTest, FusionWeightsFollowTheChannels) {
  const NodeRef text_hit = episode("orchid care guide");
  const NodeRef vector_hit = episode("watering schedule");
  embed(vector_hit, {0.0f, 1.0f});
  Query q = query("orchid");
  q.embedding = Embedding{0.0f, 1.0f};

  // Equal weights: both 1/61; the tie keeps the full-text hit first.
  auto even = run(q);
  ASSERT_EQ(nodes(even), (std::vector<NodeRef>{text_hit, vector_hit}));
  EXPECT_DOUBLE_EQ(even[0].score, kFresh / 61);
  EXPECT_DOUBLE_EQ(even[1].score, kFresh / 61);

  // The three weights apply to the text, vector and graph lists in that order; doubling the vector
  // weight gives 2/61 against 1/61 and flips the order.
  q.fusion_weights = std::array<float, 3>{1.0f, 2.0f, 1.0f};
  auto weighted = run(q);
  ASSERT_EQ(nodes(weighted), (std::vector<NodeRef>{vector_hit, text_hit}));
  EXPECT_DOUBLE_EQ(weighted[0].score, kFresh * 2 / 61);
}

// The seed has rank 1 in the text list (1/61). Its strong neighbour, behind the category in the
// graph list, gets 3/62 under a graph weight of 3; 3/62 > 1/61 puts it first. The weak link's
// activation falls under the threshold, and the category never loads, so neither appears.
TEST_F(PipelineTest, GraphChannelAddsLinkedNodesAndDropsCategories) {
  const NodeRef seed = episode("sailing trip to the islands");
  const NodeRef strong = episode("packing list");
  const NodeRef weak = episode("ferry timetable");
  link(seed, strong, 0.5f);          // activation 0.3: kept
  link(seed, weak, 0.1f);            // activation 0.06: below the threshold
  link(seed, NodeRef::category(1), 0.9f);  // activated, never loaded
  Query q = query("sailing");
  q.fusion_weights = std::array<float, 3>{1.0f, 1.0f, 3.0f};
  const auto results = run(q);
  ASSERT_EQ(nodes(results), (std::vector<NodeRef>{strong, seed}));
  EXPECT_DOUBLE_EQ(results[0].score, kFresh * 3 / 62);  // rank 1 of the graph list, after the category
}

// Compares the default rank fusion with TextMatch::Any, which fuses by normalised channel scores
// instead of positions.
TEST_F(PipelineTest, AnyWordQueryFusesTheChannelsByTheirScores) {
  // Each in a session of its own, so that no turn is another's conversation context.
  const NodeRef best = episode("sailing sailing trip", "s1");
  const NodeRef second = episode("our sailing club meets on sundays near the old harbour wall", "s2");
  const NodeRef neighbour = episode("packing list", "s3");
  link(best, neighbour, 1.0f);  // activation 0.6 from the first hit
  embed(second, {0.0f, 1.0f});
  // Each query links its results; each case starts from the one link above.
  const auto run_afresh = [&](const Query& q) {
    // Co-retrieval links from an earlier case would feed the graph channel and change the next
    // case's order, so each case first deletes them.
    EXPECT_TRUE(conn().execute_batch("DELETE FROM links WHERE link_type = 'co_retrieval'").ok());
    return run(q);
  };

  // By rank, a node merely linked to the best match ties with it and passes
  // the second match.
  Query all = query("sailing");
  EXPECT_EQ(nodes(run_afresh(all)), (std::vector<NodeRef>{best, neighbour, second}));

  // By score, the linked node counts a quarter of its activation and stays
  // behind every word match, the last of which normalises to 0 on its own
  // scale but keeps its share of the best match's BM25 score in the fusion.
  Query any = query("sailing");
  any.match = TextMatch::Any;
  const auto by_score = run_afresh(any);
  ASSERT_EQ(nodes(by_score), (std::vector<NodeRef>{best, second, neighbour}));
  // The best word match normalises to 1 on its channel, so its fused score is 1 times the fresh
  // factor.
  EXPECT_DOUBLE_EQ(by_score[0].score, 1.0 * kFresh);
  EXPECT_GT(by_score[1].score, by_score[2].score);
  EXPECT_EQ(by_score[1].text_score, 0.0);
  // The neighbour's score is its share of the activation: weight 1 times link weight 1 times 0.6,
  // times the share, times the fresh factor.
  EXPECT_DOUBLE_EQ(by_score[2].score, kNeighbourShare * static_cast<double>(1.0f * 1.0f * 0.6f) * kFresh);

  // The similarity adds to the share of the words, each scaled by its weight.
  any.embedding = Embedding{0.0f, 1.0f};
  const auto with_vector = run_afresh(any);
  // An exact vector match (similarity 1.0) adds to the second episode's word share and lifts it
  // above the best word match.
  ASSERT_EQ(nodes(with_vector), (std::vector<NodeRef>{second, best, neighbour}));
  EXPECT_EQ(with_vector[0].similarity, 1.0);
  any.fusion_weights = std::array<float, 3>{1.0f, 0.0f, 8.0f};
  const auto weighted = run_afresh(any);
  ASSERT_EQ(nodes(weighted), (std::vector<NodeRef>{neighbour, best, second}));
  // With the vector weight at 0 and the graph weight at 8, the neighbour scores 8 × 0.25 × 0.6 =
  // 1.2 times the fresh factor, above the best match's 1.0.
  EXPECT_DOUBLE_EQ(weighted[0].score, 8 * 0.25 * static_cast<double>(1.0f * 1.0f * 0.6f) * kFresh);
}

// Only as many fused entries as the candidate limit allows are loaded, and a load that finds no
// row still uses up one of those places instead of letting a later entry in.
TEST_F(PipelineTest, FailedLoadsStillCountTowardsTheCandidates) {
  // Three vector hits on semantic nodes that do not exist, the first linked
  // to a real episode; with max_results 1 only three fused entries are loaded.
  const NodeRef real = episode("a real memory");
  for (int64_t id : {901, 902, 903}) embed(NodeRef::semantic(NodeId(id)), {1.0f, 0.0f});
  link(NodeRef::semantic(NodeId(901)), real, 1.0f);
  Query q = query("unmatched words", 1);
  q.embedding = Embedding{1.0f, 0.0f};
  q.fusion_weights = std::array<float, 3>{1.0f, 1.0f, 0.5f};  // graph hit fused fourth
  // At graph weight 0.5 the real episode's graph entry falls behind all three missing nodes,
  // outside the loaded entries, so nothing comes back.
  EXPECT_TRUE(run(q).empty());
  q.fusion_weights = std::array<float, 3>{1.0f, 1.0f, 1.0f};  // ties the first, fused second
  EXPECT_EQ(nodes(run(q)), std::vector<NodeRef>{real});
}

// Exclusion runs after the cut to max_results, so removing one of the top three leaves two and no
// fourth episode moves up. The term "FINAL" removes "final" content, so matching ignores case. An
// empty term is found in every content, so it removes all results.
TEST_F(PipelineTest, ExcludeTermsRemoveAfterTheCutWithoutRefilling) {
  episode("budget budget budget");
  episode("the BUDGET is final budget");
  episode("Budget talk");
  episode("an item number four in a long list of things that mentions budget once for the review");
  Query q = query("budget", 3);
  auto top = run(q);
  ASSERT_EQ(top.size(), 3u);
  const auto is_final = [](const ScoredMemory& r) { return r.content.find("final") != std::string::npos; };
  ASSERT_TRUE(std::any_of(top.begin(), top.end(), is_final));

  q.context.exclude_terms = {"FINAL"};
  auto filtered = run(q);
  EXPECT_EQ(filtered.size(), 2u);
  for (const auto& r : filtered) EXPECT_EQ(r.content.find("final"), std::string::npos);

  q.context.exclude_terms = {""};
  EXPECT_TRUE(run(q).empty());
}

// "été" removes both "ÉTÉ à Paris" and "été au Québec", leaving one; "QUÉBEC" removes only the
// Québec turn, leaving two. So lower-casing covers accented letters, not just ASCII.
TEST_F(PipelineTest, ExcludeTermsCompareInUnicodeLowerCase) {
  episode("ÉTÉ à Paris");
  episode("été au Québec");
  episode("hiver à Paris");
  Query q = query("Paris OR Québec");
  q.context.exclude_terms = {"été"};
  EXPECT_EQ(run(q).size(), 1u);
  q.context.exclude_terms = {"QUÉBEC"};
  EXPECT_EQ(run(q).size(), 2u);
}

// linked is reached from mine through the graph but belongs to the other session, so it is
// dropped; linked_mine comes through the graph inside the session.
TEST_F(PipelineTest, SessionBoundHoldsInEveryChannel) {
  const NodeRef mine = episode("garden plans", "mine");
  const NodeRef other = episode("garden plans", "other");
  const NodeRef linked = episode("seed catalogue", "other");
  const NodeRef linked_mine = episode("compost bins", "mine");
  embed(other, {1.0f, 0.0f});
  embed(linked_mine, {0.5f, 0.5f});
  link(mine, linked, 0.5f);
  link(mine, linked_mine, 0.5f);
  Query q = query("garden");
  q.context.session_id = "mine";
  // The graph reaches the other session's turn; the bound keeps it out.
  EXPECT_EQ(nodes(run(q)), (std::vector<NodeRef>{mine, linked_mine}));
  // The vector channel searches the session's turns alone.
  q.embedding = Embedding{1.0f, 0.0f};
  // The other session's episode matches the vector exactly and would otherwise be found; only two
  // results come back, both from "mine".
  const auto with_vector = run(q);
  for (const ScoredMemory& m : with_vector) EXPECT_EQ(m.session_id, std::optional<std::string>("mine"));
  EXPECT_EQ(with_vector.size(), 2u);
}

// Returning an episode multiplies the retrieval strength of the other episodes in its session by
// the float 0.9 on each query. Episodes in other sessions and the returned episode itself (kept at
// 1.0) are untouched. The session's episode without a strength row does not get one.
TEST_F(PipelineTest, ReturnedEpisodesSuppressTheRestOfTheirSession) {
  const NodeRef hit = episode("the dentist appointment", "s");
  const NodeRef sibling = episode("other talk", "s");
  const NodeRef no_row = episode("more talk", "s", kNow, /*with_strength=*/false);
  const NodeRef elsewhere = episode("unrelated", "t");
  const NodeRef pref_hit = NodeRef::preference(*store_preference(conn(), "health", "dentist visits", 0.5f));
  link(hit, pref_hit, 1.0f);
  run(query("dentist"));
  EXPECT_EQ(retrieval_strength(hit), 1.0);
  EXPECT_EQ(retrieval_strength(sibling), 0.8999999761581421);
  EXPECT_EQ(retrieval_strength(no_row), -1.0);  // still no row
  EXPECT_EQ(retrieval_strength(elsewhere), 1.0);
  run(query("dentist"));
  // A second query applies the factor again, giving 0.9 squared.
  EXPECT_DOUBLE_EQ(retrieval_strength(sibling), 0.8999999761581421 * 0.8999999761581421);
}

// Dropping links makes the graph channel fail; the query ends with a Database error and the summed
// access counts stay as they were.
TEST_F(PipelineTest, ChannelFailureEndsTheQueryBeforeAnyWrite) {
  episode("ocean view");
  ASSERT_TRUE(conn().execute_batch("DROP TABLE links").ok());
  const int64_t strengths = count("SELECT sum(access_count) FROM node_strengths");
  auto result = store().knowledge().query(query("ocean"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("SELECT sum(access_count) FROM node_strengths"), strengths);
}

// With node_strengths gone the strength update fails, yet both results come back and the
// co_retrieval link between them is still written.
TEST_F(PipelineTest, SideEffectFailuresLeaveTheResults) {
  const NodeRef a = episode("mountain hike");
  const NodeRef b = episode("mountain cabin");
  ASSERT_TRUE(conn().execute_batch("DROP TABLE node_strengths").ok());
  auto results = run(query("mountain"));
  EXPECT_EQ(results.size(), 2u);
  EXPECT_TRUE(forward_weight(results[0].node, results[1].node).has_value());
  (void)a, (void)b;
}

TEST_F(PipelineTest, WritesCommitOnTheirOwnOrJoinAnOpenTransaction) {
  const NodeRef a = episode("river trip");
  const NodeRef b = episode("river stones");
  run(query("river"));
  EXPECT_FALSE(conn().in_transaction());
  // Either direction is accepted because the order of the two results is not fixed here.
  EXPECT_TRUE(forward_weight(a, b).has_value() || forward_weight(b, a).has_value());

  // A query made while a transaction is open (as from a provider callback)
  // leaves that transaction open, and its writes go with it.
  ASSERT_TRUE(conn().execute_batch("BEGIN IMMEDIATE").ok());
  const int64_t before = count("SELECT sum(access_count) FROM node_strengths");
  run(query("river"));
  EXPECT_TRUE(conn().in_transaction());
  // Each of the two returned episodes gets one more access inside the caller's transaction, and
  // rolling that transaction back removes both.
  EXPECT_EQ(count("SELECT sum(access_count) FROM node_strengths"), before + 2);
  ASSERT_TRUE(conn().execute_batch("ROLLBACK").ok());
  EXPECT_EQ(count("SELECT sum(access_count) FROM node_strengths"), before);
}

// Test embedder that returns one fixed vector for any text, or a provider error when built without
// one.
class FixedEmbedder : public EmbeddingProvider {
 public:
  explicit FixedEmbedder(std::optional<Embedding> vector) : vector_(std::move(vector)) {}
  Result<Embedding> embed(std::string_view) override {
    if (!vector_) return KovraError::provider("embedder offline");
    return *vector_;
  }

 private:
  std::optional<Embedding> vector_;
};

// With no vector in the query, the embedder's {0,1} finds the fact, whose embedding is the same
// vector.
TEST_F(PipelineTest, EmbedderFillsAMissingVectorAndItsFailureFailsTheQuery) {
  const NodeRef fact = semantic("prefers tea over coffee", 0.8f);
  embed(fact, {0.0f, 1.0f});
  store().set_embedder(std::make_unique<FixedEmbedder>(Embedding{0.0f, 1.0f}));
  EXPECT_EQ(nodes(run(query("beverage"))), std::vector<NodeRef>{fact});

  // A vector given with the query wins over the embedder.
  Query q = query("beverage");
  // The given vector is orthogonal to the fact's, so an empty result shows that the embedder was
  // not consulted.
  q.embedding = Embedding{1.0f, 0.0f};
  EXPECT_TRUE(run(q).empty());

  store().set_embedder(std::make_unique<FixedEmbedder>(std::nullopt));
  auto failed = store().knowledge().query(query("beverage"));
  ASSERT_FALSE(failed.ok());
  // The provider error is returned as it is, not wrapped in a database error.
  EXPECT_EQ(failed.error(), KovraError::provider("embedder offline"));
}

}  // namespace
}  // namespace kovra

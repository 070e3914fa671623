/*
 * Unit tests for the rerank helpers, using literal numbers that the pipeline tests express as
 * constants. jaccard compares two lists of strings as sets of distinct, case-sensitive, untrimmed
 * texts. rerank_by_context multiplies each memory's score by a context factor, 1 plus 0.3 times a
 * weighted match of topics, entities and sentiment, and by a recency factor, 1 plus 0.2 times a
 * decay that halves over thirty days. The output keeps the input order and every field except the
 * score.
 */
#include "retrieval/rerank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra {
namespace {

TEST(Jaccard, ComparesDistinctTextsExactly) {
  using V = std::vector<std::string>;
  // {a,b} and {b,c} share one of three distinct texts; duplicates in a list count once, and two
  // empty lists give 0, not a division by zero.
  EXPECT_DOUBLE_EQ(jaccard(V{"a", "b"}, V{"b", "c"}), 1.0 / 3);
  EXPECT_DOUBLE_EQ(jaccard(V{"a", "a"}, V{"a"}), 1.0);
  EXPECT_EQ(jaccard(V{}, V{}), 0.0);
  EXPECT_EQ(jaccard(V{"A"}, V{"a"}), 0.0);
  EXPECT_EQ(jaccard(V{"a"}, V{}), 0.0);
  EXPECT_EQ(jaccard(V{"x "}, V{"x"}), 0.0);
  EXPECT_DOUBLE_EQ(jaccard(V{"a", "b", "c", "d"}, V{"d"}), 0.25);
}

ScoredMemory memory(double score, int64_t timestamp) {
  ScoredMemory m;
  m.score = score;
  m.timestamp = timestamp;
  return m;
}

TEST(Rerank, DefaultContextsAndFreshMemory) {
  const auto out = rerank_by_context({{memory(0.5, 1000), {}}}, {}, 1000);
  ASSERT_EQ(out.size(), 1u);
  // Equal default sentiments add 0.25 of context match, a factor of 1 + 0.3 × 0.25 = 1.075;
  // freshness gives 1.2; 0.5 × 1.075 × 1.2 = 0.645.
  EXPECT_DOUBLE_EQ(out[0].score, 0.645);
}

TEST(Rerank, RecencyHalvesOverThirtyDaysAndNeverExceedsOne) {
  const int64_t now = 10'000'000;
  const auto out = rerank_by_context(
      {{memory(1.0, now - 2592000), {}}, {memory(1.0, now + 5000), {}}, {memory(1.0, now), {}}}, {}, now);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out[0].score, 1.075 * (1 + 0.2 * std::exp(-0.693)));
  EXPECT_DOUBLE_EQ(out[1].score, 1.075 * 1.2);  // in the future: recency 1.0
  EXPECT_DOUBLE_EQ(out[2].score, 1.075 * 1.2);
  // Extreme times neither overflow nor leave the range of the factor.
  const auto far = rerank_by_context({{memory(1.0, std::numeric_limits<int64_t>::min()), {}}}, {},
                                     std::numeric_limits<int64_t>::max());
  // The gap from the minimum to the maximum int64 would overflow if subtracted directly; the decay
  // comes out as zero, leaving only the context factor.
  EXPECT_DOUBLE_EQ(far[0].score, 1.075);
}

TEST(Rerank, ContextSimilarityWeighsTopicsEntitiesAndSentiment) {
  EpisodeContext episode;
  episode.topics = {"travel", "food"};
  episode.mentioned_entities = {"Lisbon"};
  episode.sentiment = 1.0f;
  QueryContext query;
  query.topics = {"food"};
  query.mentioned_entities = {"Lisbon"};
  query.sentiment = -1.0f;
  const auto out = rerank_by_context({{memory(1.0, 50), episode}}, query, 50);
  // t = 1/2, e = 1, s = 0: c = 0.25 + 0.25 + 0.
  EXPECT_DOUBLE_EQ(out[0].score, (1 + 0.3 * 0.5) * 1.2);

  // Sentiments more than 2 apart push the context factor below 1.
  episode = {};
  episode.sentiment = 3.0f;
  query = {};
  query.sentiment = -3.0f;
  const auto low = rerank_by_context({{memory(1.0, 50), episode}}, query, 50);
  EXPECT_LT(low[0].score, 1.2);
}

// The lower score stays first, so the function rescales without sorting.
TEST(Rerank, KeepsOrderAndOtherFields) {
  ScoredMemory first = memory(0.1, 0);
  first.node = NodeRef::semantic(NodeId(4));
  first.content = "first";
  ScoredMemory second = memory(0.9, 0);
  second.node = NodeRef::episode(EpisodeId(9));
  second.role = Role::Assistant;
  const auto out = rerank_by_context({{first, {}}, {second, {}}}, {}, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].node, first.node);
  EXPECT_EQ(out[0].content, "first");
  EXPECT_EQ(out[1].role, Role::Assistant);
  EXPECT_LT(out[0].score, out[1].score);
}

}  // namespace
}  // namespace kovra

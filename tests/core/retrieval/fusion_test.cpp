/*
 * Tests the two ways ranked lists of nodes are fused: reciprocal-rank fusion, which scores by
 * position, and score fusion, which sums the lists' own scores. Both take per-list weights, count
 * any list beyond the weights at 1.0, and return nodes best first.
 */
#include "retrieval/fusion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovra {
namespace {

// Node refs compare by kind as well as id, so A and B stay separate entries.
const NodeRef A = NodeRef::episode(EpisodeId(1));
const NodeRef B = NodeRef::semantic(NodeId(1));  // same id, another kind: a distinct node
const NodeRef C = NodeRef::preference(7);

TEST(RrfMerge, OneListUnweighted) {
  // With k = 60, a node at 0-based rank r gets 1/(k + r + 1): 1/61 for the first and 1/62 for the
  // second. The input scores play no part.
  const RankedList fused = rrf_merge_weighted({{{A, 0.9}, {B, 0.1}}}, 60, std::nullopt);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].first, A);
  EXPECT_DOUBLE_EQ(fused[0].second, 1.0 / 61);
  EXPECT_EQ(fused[1].first, B);
  EXPECT_DOUBLE_EQ(fused[1].second, 1.0 / 62);
}

TEST(RrfMerge, WeightedListsSumPerNode) {
  const RankedList fused =
      rrf_merge_weighted({{{A, 0.0}, {B, 0.0}}, {{B, 0.0}, {C, 0.0}}}, 60, std::vector<float>{2.0f, 1.0f});
  ASSERT_EQ(fused.size(), 3u);
  // B is second in the weight-2 list and first in the weight-1 list: 2/62 + 1/61 ≈ 0.048652, above
  // A's 2/61 ≈ 0.032787.
  EXPECT_EQ(fused[0].first, B);
  EXPECT_NEAR(fused[0].second, 0.048652, 1e-6);
  EXPECT_DOUBLE_EQ(fused[0].second, 2.0 / 62 + 1.0 / 61);
  EXPECT_EQ(fused[1].first, A);
  EXPECT_DOUBLE_EQ(fused[1].second, 2.0 / 61);
  EXPECT_EQ(fused[2].first, C);
  EXPECT_DOUBLE_EQ(fused[2].second, 1.0 / 62);
}

TEST(RrfMerge, MissingWeightsCountAsOneAndScoresAreIgnored) {
  // The second list has no weight: C at rank 0 gets 1/61, beating A at 0.5/61.
  const RankedList fused = rrf_merge_weighted({{{A, 100.0}}, {{C, 0.0}}}, 60, std::vector<float>{0.5f});
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].first, C);
  EXPECT_DOUBLE_EQ(fused[0].second, 1.0 / 61);
  EXPECT_DOUBLE_EQ(fused[1].second, 0.5 / 61);
  // A node listed twice in one list gets both contributions.
  const RankedList twice = rrf_merge_weighted({{{A, 0.0}, {A, 0.0}}}, 0, std::nullopt);
  ASSERT_EQ(twice.size(), 1u);
  // With k = 0, the two positions give 1/1 and 1/2.
  EXPECT_DOUBLE_EQ(twice[0].second, 1.0 + 0.5);
}

TEST(RrfMerge, NoListsGiveNothing) {
  EXPECT_TRUE(rrf_merge_weighted({}, 60, std::nullopt).empty());
  EXPECT_TRUE(rrf_merge_weighted({{}, {}}, 60, std::vector<float>{1, 1}).empty());
}

// Unlike RRF, each node's own scores are multiplied by its list's weight and summed. Within one
// list only its highest score counts, equal sums keep first-seen order, and a NaN total goes last.
TEST(ScoreMerge, SumsWeightedScoresPerNode) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<RankedList> lists;
    std::vector<float> weights;
    RankedList expected;
  };
  const std::vector<Case> cases = {
      {"a node in two lists sums its scores",
       {{{A, 1.0}, {B, 0.5}}, {{B, 0.75}, {C, 0.25}}},
       {1.0f, 1.0f},
       {{B, 1.25}, {A, 1.0}, {C, 0.25}}},
      {"weights scale each list; a list beyond them weighs 1.0",
       {{{A, 1.0}}, {{B, 0.5}}, {{C, 0.75}}},
       {0.25f, 2.0f},
       {{B, 1.0}, {C, 0.75}, {A, 0.25}}},
      {"the scores decide, not the positions",
       {{{A, 0.125}, {B, 0.5}}},
       {1.0f},
       {{B, 0.5}, {A, 0.125}}},
      {"a node listed twice in one list counts its higher score once",
       {{{A, 0.25}, {A, 0.75}}, {{A, 0.5}}},
       {1.0f, 1.0f},
       {{A, 1.25}}},
      {"equal sums keep the order first met",
       {{{C, 0.5}, {A, 0.5}}, {{B, 0.5}}},
       {1.0f, 1.0f},
       {{C, 0.5}, {A, 0.5}, {B, 0.5}}},
      {"a NaN sum sorts last",
       {{{A, nan}, {B, 0.0}}},
       {1.0f},
       {{B, 0.0}, {A, nan}}},
      {"no lists, or empty ones, give nothing", {{}, {}}, {}, {}},
  };
  for (const Case& c : cases) {
    const RankedList fused = score_merge_weighted(c.lists, c.weights);
    ASSERT_EQ(fused.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < fused.size(); ++i) {
      EXPECT_EQ(fused[i].first, c.expected[i].first) << c.name << " at " << i;
      if (std::isnan(c.expected[i].second)) {
        EXPECT_TRUE(std::isnan(fused[i].second)) << c.name << " at " << i;
      } else {
        EXPECT_DOUBLE_EQ(fused[i].second, c.expected[i].second) << c.name << " at " << i;
      }
    }
  }
  EXPECT_TRUE(score_merge_weighted({}, {}).empty());
}

}  // namespace
}  // namespace kovra

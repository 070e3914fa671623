#include "retrieval/fusion.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

const NodeRef A = NodeRef::episode(EpisodeId(1));
const NodeRef B = NodeRef::semantic(NodeId(1));  // same id, another kind: a distinct node
const NodeRef C = NodeRef::preference(7);

TEST(RrfMerge, OneListUnweighted) {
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
  EXPECT_DOUBLE_EQ(twice[0].second, 1.0 + 0.5);
}

TEST(RrfMerge, NoListsGiveNothing) {
  EXPECT_TRUE(rrf_merge_weighted({}, 60, std::nullopt).empty());
  EXPECT_TRUE(rrf_merge_weighted({{}, {}}, 60, std::vector<float>{1, 1}).empty());
}

}  // namespace
}  // namespace kovra

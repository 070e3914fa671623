#include "graph/activation.h"

#include <gtest/gtest.h>

#include <vector>

#include "db.h"
#include "store/links.h"
#include "memory_db.h"

namespace kovra {
namespace {

NodeRef ep(int64_t id) { return NodeRef::episode(EpisodeId(id)); }
NodeRef sem(int64_t id) { return NodeRef::semantic(NodeId(id)); }

class ActivationTest : public MemoryDbTest {
 protected:
  // A link whose forward weight is stored exactly as given.
  void link(const NodeRef& from, const NodeRef& to, float weight, LinkType type = LinkType::Temporal) {
    ASSERT_TRUE(create_link(conn(), from, to, weight, type).ok());
  }

  ActivationMap spread(std::vector<NodeRef> seeds, uint32_t depth, float threshold, float decay) {
    auto result = spread_activation(conn(), seeds, depth, threshold, decay);
    EXPECT_TRUE(result.ok()) << result.error().message();
    return result.ok() ? *result : ActivationMap{};
  }
};

TEST_F(ActivationTest, DepthZeroReturnsSeedsCountedPerListing) {
  link(ep(1), ep(2), 1.0f);
  auto map = spread({ep(1), sem(5), sem(5)}, 0, 0.1f, 0.6f);
  EXPECT_EQ(map, (ActivationMap{{ep(1), 1.0f}, {sem(5), 2.0f}}));

  // No cap on seeding, and seeds below the threshold are pruned too.
  map = spread({ep(1), sem(5), sem(5), sem(5)}, 0, 1.5f, 0.6f);
  EXPECT_EQ(map, (ActivationMap{{sem(5), 3.0f}}));

  EXPECT_TRUE(spread({}, 3, 0.1f, 0.6f).empty());
}

TEST_F(ActivationTest, SeedWithoutOutgoingLinksReturnsOnlyItself) {
  link(ep(2), ep(1), 1.0f);  // only incoming
  EXPECT_EQ(spread({ep(1)}, 3, 0.1f, 0.6f), (ActivationMap{{ep(1), 1.0f}}));
}

TEST_F(ActivationTest, OnePassSpreadsProportionallyAndPrunesWeakTargets) {
  link(ep(1), ep(2), 0.5f);
  link(ep(1), ep(3), 0.1f, LinkType::Causal);
  auto map = spread({ep(1)}, 1, 0.1f, 0.6f);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(ep(1)), 1.0f);
  EXPECT_FLOAT_EQ(map.at(ep(2)), 0.3f);  // 0.06 for ep(3) is below the threshold
}

TEST_F(ActivationTest, TargetReachedFromTwoSeedsSumsTheirShares) {
  link(ep(1), sem(9), 0.5f);
  link(ep(2), sem(9), 0.5f);
  auto map = spread({ep(1), ep(2)}, 1, 0.1f, 0.6f);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_FLOAT_EQ(map.at(sem(9)), 0.6f);
}

TEST_F(ActivationTest, ChainAtDepthTwoRespreadsEarlierNodesEachPass) {
  link(ep(1), ep(2), 1.0f);
  link(ep(2), ep(3), 1.0f);
  auto one = spread({ep(1)}, 1, 0.05f, 0.6f);
  EXPECT_EQ(one.size(), 2u);
  EXPECT_FLOAT_EQ(one.at(ep(2)), 0.6f);
  EXPECT_FALSE(one.contains(ep(3)));  // reached nodes spread only from the next pass

  auto two = spread({ep(1)}, 2, 0.05f, 0.6f);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two.at(ep(1)), 1.0f);
  EXPECT_FLOAT_EQ(two.at(ep(2)), 1.2f);
  EXPECT_FLOAT_EQ(two.at(ep(3)), 0.36f);
}

TEST_F(ActivationTest, NodesBelowThresholdAccumulateWithoutSpreading) {
  // ep(2) gets 0.06 per pass: too little to spread in pass 2, enough (0.12) in pass 3.
  link(ep(1), ep(2), 0.1f);
  link(ep(2), ep(3), 1.0f);
  auto two = spread({ep(1)}, 2, 0.1f, 0.6f);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FLOAT_EQ(two.at(ep(2)), 0.12f);

  auto three = spread({ep(1)}, 3, 0.1f, 0.6f);
  ASSERT_EQ(three.size(), 2u);  // ep(3) got 0.072 in pass 3, then pruned
  EXPECT_FLOAT_EQ(three.at(ep(2)), 0.18f);

  auto four = spread({ep(1)}, 4, 0.1f, 0.6f);
  ASSERT_EQ(four.size(), 3u);
  EXPECT_FLOAT_EQ(four.at(ep(3)), 0.072f + 0.108f);
}

TEST_F(ActivationTest, MergedActivationIsCappedAtTwo) {
  // A seed listed twice (2.0) sends 1.5 over a link of weight 1.0 with decay 0.75.
  link(ep(1), ep(2), 1.0f);
  auto once = spread({ep(1), ep(1)}, 1, 0.1f, 0.75f);
  EXPECT_FLOAT_EQ(once.at(ep(2)), 1.5f);
  auto twice = spread({ep(1), ep(1)}, 2, 0.1f, 0.75f);
  EXPECT_EQ(twice.at(ep(2)), kMaxActivation);

  // Within one pass as well: two seeds each sending 1.5.
  link(ep(3), ep(2), 1.0f);
  auto both = spread({ep(1), ep(1), ep(3), ep(3)}, 1, 0.1f, 0.75f);
  EXPECT_EQ(both.at(ep(2)), kMaxActivation);
}

TEST_F(ActivationTest, ZeroWeightLinksCarryNothing) {
  link(ep(1), ep(2), 0.0f);
  link(ep(1), ep(3), 0.0f, LinkType::Causal);
  EXPECT_EQ(spread({ep(1)}, 2, 0.0f, 0.6f), (ActivationMap{{ep(1), 1.0f}}));

  link(ep(4), ep(5), 0.0f);
  link(ep(4), ep(6), 0.5f);
  auto map = spread({ep(4)}, 1, 0.1f, 0.6f);
  EXPECT_FALSE(map.contains(ep(5)));
  EXPECT_FLOAT_EQ(map.at(ep(6)), 0.3f);
}

TEST_F(ActivationTest, CyclesStayBounded) {
  link(ep(1), ep(2), 1.0f);
  link(ep(2), ep(1), 1.0f);
  auto map = spread({ep(1)}, 20, 0.05f, 0.9f);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_LE(map.at(ep(1)), kMaxActivation);
  EXPECT_LE(map.at(ep(2)), kMaxActivation);
}

TEST_F(ActivationTest, LinkReadFailureIsReturned) {
  ASSERT_TRUE(conn().execute_batch("DROP TABLE links").ok());
  auto failed = spread_activation(conn(), std::vector<NodeRef>{ep(1)}, 1, 0.1f, 0.6f);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  // Without a pass nothing is read.
  EXPECT_TRUE(spread_activation(conn(), std::vector<NodeRef>{ep(1)}, 0, 0.1f, 0.6f).ok());
}

TEST_F(ActivationTest, PassesStopOnceTheySettleWithTheResultsOfEveryPass) {
  // A cycle with a tail: levels climb to the cap within a few dozen passes.
  link(ep(1), ep(2), 0.9f);
  link(ep(2), ep(3), 0.8f);
  link(ep(3), ep(1), 0.7f);
  link(ep(3), sem(4), 0.2f);
  const ActivationMap settled = spread({ep(1)}, 200, 0.05f, 0.6f);
  for (uint32_t depth : {300u, 4294967295u}) {
    int checks = 0;
    conn().set_interrupt_check([&] { return ++checks > 1000; });  // a runaway loop would be stopped here
    EXPECT_EQ(spread({ep(1)}, depth, 0.05f, 0.6f), settled) << depth;
    EXPECT_LT(checks, 200) << depth;
  }
}

TEST_F(ActivationTest, AnInterruptEndsTheSpreadWithThatError) {
  link(ep(1), ep(2), 0.9f);
  link(ep(2), ep(1), 0.9f);
  conn().set_interrupt_check([] { return true; });
  auto result = spread_activation(conn(), std::vector<NodeRef>{ep(1)}, 10, 0.05f, 0.6f);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Interrupted);
}

}  // namespace
}  // namespace kovra

/*
 * Tests the graph manager's neighbor search and strongest-link lookup over links created directly
 * with create_link, checking order, scores, cut-offs and that database errors pass through.
 */
#include "managers/graph.h"

#include <gtest/gtest.h>

#include "memory_store.h"
#include "store/links.h"

namespace kovra {
namespace {

NodeRef ep(int64_t id) { return NodeRef::episode(EpisodeId(id)); }

class GraphManagerTest : public MemoryStoreTest {
 protected:
  // Always a temporal link; only the weight varies between calls.
  void link(const NodeRef& from, const NodeRef& to, float weight) {
    ASSERT_TRUE(create_link(store().connection(), from, to, weight, LinkType::Temporal).ok());
  }
};

TEST_F(GraphManagerTest, NeighborsAreSortedAndExcludeTheNode) {
  link(ep(1), ep(2), 1.0f);
  link(ep(2), ep(3), 1.0f);
  link(ep(1), ep(4), 0.5f);
  link(ep(3), ep(1), 1.0f);  // leads back to the start node

  // At depth 2, ep(3) is reached through ep(2). The start node is left out although ep(3) links
  // back to it, and results come highest score first.
  auto near = store().graph().neighbors(ep(1), 2);
  ASSERT_TRUE(near.ok()) << near.error().message();
  ASSERT_EQ(near->size(), 3u);
  EXPECT_EQ((*near)[0].first, ep(2));
  EXPECT_FLOAT_EQ((*near)[0].second, 1.2f);
  EXPECT_EQ((*near)[1].first, ep(4));
  EXPECT_FLOAT_EQ((*near)[1].second, 0.6f);
  EXPECT_EQ((*near)[2].first, ep(3));
  EXPECT_FLOAT_EQ((*near)[2].second, 0.36f);
}

TEST_F(GraphManagerTest, NeighborsDropWeakTargetsAndDepthZero) {
  link(ep(1), ep(2), 0.05f);  // 0.03 reaches the spread but not the threshold
  auto weak = store().graph().neighbors(ep(1), 1);
  ASSERT_TRUE(weak.ok());
  EXPECT_TRUE(weak->empty());

  link(ep(1), ep(3), 1.0f);
  // Depth 0 gives nothing, even with a strong direct link.
  auto none = store().graph().neighbors(ep(1), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(GraphManagerTest, StrongestLinkAndErrorsPassThrough) {
  // With no links the result is ok and holds no value, rather than being an error.
  auto empty = store().graph().strongest_link();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  link(ep(1), ep(2), 0.25f);
  link(ep(2), ep(3), 0.75f);
  auto best = store().graph().strongest_link();
  ASSERT_TRUE(best.ok());
  ASSERT_TRUE(best->has_value());
  // The tuple holds source, target and weight of the heaviest link.
  EXPECT_EQ(**best, std::make_tuple(ep(2), ep(3), 0.75f));

  ASSERT_TRUE(store().connection().execute_batch("DROP TABLE links").ok());
  EXPECT_EQ(store().graph().strongest_link().error().kind(), ErrorKind::Database);
  EXPECT_EQ(store().graph().neighbors(ep(1), 1).error().kind(), ErrorKind::Database);
}

}  // namespace
}  // namespace kovra

// A long random sequence of everything that moves or removes category members
// (assignment, node deletion, dissolution, forgetting, and transformation with
// its deduplication, discovery, merging and splitting), checking after every
// step that each category's member_count is the number of nodes naming it and
// that nothing is left naming a node, category or parent that is gone.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lifecycle/decay.h"
#include "lifecycle/lifecycle_fixture.h"
#include "lifecycle/transformation.h"
#include "store/categories.h"
#include "store/deletion.h"

namespace kovra {
namespace {

using testing::LifecycleTest;
using testing::unit_at;

// Counts categories whose stored member_count differs from the number of semantic nodes naming
// them; the count is zero while the invariant holds.
constexpr const char* kMiscountedSql =
    "SELECT count(*) FROM categories c WHERE c.member_count !="
    " (SELECT count(*) FROM semantic_nodes n WHERE n.category_id = c.id)";

// Sums four counts of references to removed rows: category prototypes, semantic or category link
// ends, semantic embeddings and semantic strength records.
constexpr const char* kDanglingSql =
    "SELECT (SELECT count(*) FROM categories WHERE prototype_node_id NOT IN (SELECT id FROM semantic_nodes))"
    "     + (SELECT count(*) FROM links WHERE (source_type = 'semantic' AND source_id NOT IN"
    "          (SELECT id FROM semantic_nodes)) OR (target_type = 'semantic' AND target_id NOT IN"
    "          (SELECT id FROM semantic_nodes)) OR (source_type = 'category' AND source_id NOT IN"
    "          (SELECT id FROM categories)) OR (target_type = 'category' AND target_id NOT IN"
    "          (SELECT id FROM categories)))"
    "     + (SELECT count(*) FROM embeddings WHERE node_type = 'semantic' AND node_id NOT IN"
    "          (SELECT id FROM semantic_nodes))"
    "     + (SELECT count(*) FROM node_strengths WHERE node_type = 'semantic' AND node_id NOT IN"
    "          (SELECT id FROM semantic_nodes))";

class MemberCountInvariantTest : public LifecycleTest {
 protected:
  // Collects column 0 of every row, stopping at the end or at the first step error.
  std::vector<int64_t> ids(const std::string& sql) {
    std::vector<int64_t> out;
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt.ok());
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      out.push_back(stmt->column_int64(0));
    }
    return out;
  }
};

TEST_F(MemberCountInvariantTest, HoldsAfterEveryStepOfARandomSequence) {
  // With a fixed seed, the same standard library reruns the same sequence, so a failing step
  // recurs at the same place.
  std::mt19937 random(20261213);
  // It is only called on non-empty lists: outside the add branch nodes has at least four entries,
  // and categories is checked before each pick.
  auto pick = [&](const std::vector<int64_t>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  // Directions in a few tight families, so that discovery, merging, splitting
  // and deduplication all find work.
  auto direction = [&] {
    // There are four families, each the plane of axes family and (family + 1) mod 4, and seven
    // spreads from 0 to 24 degrees in steps of 4. For example, family 3 with spread 8 gives a
    // vector 8 degrees from axis 3 towards axis 0.
    const size_t family = std::uniform_int_distribution<size_t>(0, 3)(random);
    const double spread = std::uniform_int_distribution<int>(0, 6)(random) * 4.0;
    return unit_at(spread, 4, family, (family + 1) % 4);
  };

  int transformations = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::vector<int64_t> nodes = ids("SELECT id FROM semantic_nodes");
    const std::vector<int64_t> categories = ids("SELECT id FROM categories");
    const int action = std::uniform_int_distribution<int>(0, 9)(random);
    // Fewer than four nodes always means adding one, whatever the action. About 85 percent of new
    // nodes get an embedding, with corroboration counts from 1 to 4.
    if (action <= 2 || nodes.size() < 4) {
      add_node("node " + std::to_string(step), chance(85) ? std::optional<Embedding>(direction()) : std::nullopt,
               std::uniform_int_distribution<int>(1, 4)(random));
    } else if (action == 3) {
      const NodeId node(pick(nodes));
      // With no category yet, the picked node becomes the prototype of a new one and is then
      // assigned to it.
      auto category = categories.empty() ? store_category(conn(), "c", node, direction(), std::nullopt)
                                         : Result<CategoryId>(pick(categories));
      ASSERT_TRUE(category.ok());
      ASSERT_TRUE(assign_node_to_category(conn(), node, *category).ok());
    } else if (action == 4) {
      // This picks one or two nodes, possibly the same node twice.
      std::vector<NodeId> doomed = {NodeId(pick(nodes))};
      if (chance(50)) doomed.push_back(NodeId(pick(nodes)));
      auto deleted = transact(conn(), [&](Connection& c) { return delete_nodes(c, doomed); });
      ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    } else if (action == 5 && !categories.empty()) {
      auto dissolved = transact(conn(), [&](Connection& c) { return dissolve_category(c, pick(categories)); });
      ASSERT_TRUE(dissolved.ok()) << dissolved.error().message();
    } else if (action == 6) {
      // Some nodes (prototypes included) become weak enough to be forgotten.
      exec("UPDATE node_strengths SET storage_strength = 0.05, retrieval_strength = 0.04 WHERE node_id = " +
           std::to_string(pick(nodes)));
      auto forgotten = transact(conn(), [](Connection& c) { return forget_weak_nodes(c); });
      ASSERT_TRUE(forgotten.ok()) << forgotten.error().message();
    } else {
      auto transformed = transact(conn(), [](Connection& c) { return transform(c); });
      ASSERT_TRUE(transformed.ok()) << transformed.error().message();
      ++transformations;
    }
    // The invariants are checked after every step, so a failure is tagged with its step by
    // SCOPED_TRACE.
    ASSERT_EQ(query(kMiscountedSql), 0);
    ASSERT_EQ(query(kDanglingSql), 0);
    expect_foreign_keys_hold();
  }
  // Actions 7 to 9, and action 5 without categories, transform; more than 50 of 400 steps shows
  // that branch ran often.
  EXPECT_GT(transformations, 50);
  // The sequence did exercise categories.
  EXPECT_GT(query("SELECT count(*) FROM tombstones"), 20);
}

}  // namespace
}  // namespace kovra

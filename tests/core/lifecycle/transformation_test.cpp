#include "lifecycle/transformation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/links.h"
#include "lifecycle/lifecycle_fixture.h"

namespace kovra {
namespace {

using testing::angle_for;
using testing::LifecycleTest;
using testing::unit_at;

class TransformationTest : public LifecycleTest {
 protected:
  TransformationReport run() {
    auto report = transact(conn(), [](Connection& c) { return transform(c); });
    EXPECT_TRUE(report.ok()) << report.error().message();
    return report.ok() ? *report : TransformationReport{};
  }

  bool node_exists(NodeId id) {
    return query("SELECT count(*) FROM semantic_nodes WHERE id = " + std::to_string(id.value)) == 1;
  }

  int64_t corroboration(NodeId id) {
    return query("SELECT corroboration_count FROM semantic_nodes WHERE id = " + std::to_string(id.value));
  }

  void link(NodeRef from, NodeRef to, float weight, LinkType type) {
    ASSERT_TRUE(create_link(conn(), from, to, weight, type).ok());
  }

  // (forward, backward) of the link, or (-1, -1) when there is none.
  std::pair<double, double> weights(NodeRef from, NodeRef to, LinkType type) {
    auto stmt = conn().prepare(
        "SELECT forward_weight, backward_weight FROM links WHERE source_type = ?1 AND source_id = ?2 AND "
        "target_type = ?3 AND target_id = ?4 AND link_type = ?5");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(from.type_str(), from.id, to.type_str(), to.id, to_str(type)).ok());
    auto row = stmt->step();
    if (!row.ok() || !*row) return {-1, -1};
    return {stmt->column_double(0), stmt->column_double(1)};
  }
};

// A stored weight after one decay, as the database computes it.
double decayed(float weight) { return static_cast<double>(weight) * static_cast<double>(kLinkDecayFactor); }

TEST_F(TransformationTest, EmptyStoreReportsNothing) { EXPECT_EQ(run(), TransformationReport{}); }

TEST_F(TransformationTest, IdenticalNodesFoldIntoTheEarliest) {
  const NodeId a = add_node("a", Embedding{1.0f, 2.0f, 3.0f});
  const NodeId b = add_node("b", Embedding{1.0f, 2.0f, 3.0f});
  const NodeId c = add_node("c", Embedding{2.0f, 4.0f, 6.0f});
  const int64_t before = now_unix();

  EXPECT_EQ(run().duplicates_merged, 2u);

  EXPECT_TRUE(node_exists(a));
  EXPECT_EQ(corroboration(a), 3);
  for (NodeId gone : {b, c}) {
    const std::string id = std::to_string(gone.value);
    EXPECT_FALSE(node_exists(gone));
    EXPECT_EQ(query("SELECT count(*) FROM embeddings WHERE node_type = 'semantic' AND node_id = " + id), 0);
    EXPECT_EQ(query("SELECT count(*) FROM node_strengths WHERE node_type = 'semantic' AND node_id = " + id), 0);
    EXPECT_EQ(query("SELECT count(*) FROM tombstones WHERE node_type = 'semantic' AND node_id = " + id +
                    " AND reason = 'dedup/transform' AND deleted_at >= " + std::to_string(before)),
              1);
  }
}

TEST_F(TransformationTest, DuplicateThresholdAndIncomparableVectors) {
  struct Case {
    const char* name;
    Embedding first;
    Embedding second;
    uint32_t merged;
  };
  const Case cases[] = {
      {"exactly 0.95", unit_at(0), unit_at(angle_for(0.95)), 1},
      {"0.9499", unit_at(0), unit_at(angle_for(0.9499)), 0},
      {"different lengths", Embedding{1.0f, 0.0f}, Embedding{1.0f, 0.0f, 0.0f}, 0},
      {"zero vector", Embedding{0.0f, 0.0f}, Embedding{0.0f, 0.0f}, 0},
      {"empty vectors", Embedding{}, Embedding{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    add_node("x", c.first);
    add_node("y", c.second);
    EXPECT_EQ(run().duplicates_merged, c.merged);
    EXPECT_EQ(query("SELECT count(*) FROM semantic_nodes"), 2 - c.merged);
  }
  EXPECT_EQ(cosine_similarity(unit_at(0), unit_at(angle_for(0.95))), kDuplicateSimilarity);
}

TEST_F(TransformationTest, DuplicateLinksMoveToTheSurvivorWhoseOwnLinksWin) {
  const NodeId survivor = add_node("s", Embedding{1.0f, 0.0f});
  const NodeId duplicate = add_node("d", Embedding{1.0f, 0.0f});
  const NodeRef s = NodeRef::semantic(survivor), d = NodeRef::semantic(duplicate);
  const NodeRef x = NodeRef::episode(EpisodeId(7)), y = NodeRef::episode(EpisodeId(8));
  link(d, x, 0.6f, LinkType::Topical);  // the survivor has none: moves
  link(s, y, 0.9f, LinkType::Topical);  // the survivor's own ...
  link(d, y, 0.4f, LinkType::Topical);  // ... wins over the duplicate's
  link(x, d, 0.7f, LinkType::Causal);   // incoming links move too
  link(s, d, 0.8f, LinkType::Entity);   // becomes a link from the survivor to itself

  EXPECT_EQ(run().duplicates_merged, 1u);

  EXPECT_EQ(weights(s, x, LinkType::Topical), std::make_pair(decayed(0.6f), decayed(0.3f)));
  EXPECT_EQ(weights(s, y, LinkType::Topical), std::make_pair(decayed(0.9f), decayed(0.45f)));
  EXPECT_EQ(weights(x, s, LinkType::Causal), std::make_pair(decayed(0.7f), decayed(0.35f)));
  EXPECT_EQ(weights(s, s, LinkType::Entity), std::make_pair(decayed(0.8f), decayed(0.4f)));
  EXPECT_EQ(query("SELECT count(*) FROM links WHERE (source_type = 'semantic' AND source_id = " +
                  std::to_string(duplicate.value) + ") OR (target_type = 'semantic' AND target_id = " +
                  std::to_string(duplicate.value) + ")"),
            0);
  EXPECT_EQ(query("SELECT count(*) FROM links"), 4);
}

TEST_F(TransformationTest, RowsNamingADuplicateAreHandedOn) {
  const Embedding e{0.0f, 1.0f, 1.0f};
  const NodeId survivor = add_node("survivor", e);
  const NodeId duplicate = add_node("duplicate", e);
  const NodeId older = add_node("superseded by the duplicate", std::nullopt);
  const NodeId member = add_node("member", std::nullopt);
  const NodeId lone = add_node("lone duplicate", e);
  // Led by the duplicate with another member: the member takes the lead.
  const CategoryId led = add_category("led by the duplicate", {duplicate, member}, e, 0.5);
  // Led by a duplicate that is its only member: nothing is left, it dissolves.
  const CategoryId alone = add_category("only the duplicate", {lone}, e, 0.5);
  // A superseded twin of the survivor takes no part: an old version never absorbs its replacement.
  const NodeId stale_twin = add_node("stale twin", e);
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(duplicate.value) + " WHERE id = " +
       std::to_string(older.value));
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(survivor.value) + " WHERE id = " +
       std::to_string(stale_twin.value));

  const TransformationReport report = run();
  EXPECT_EQ(report.duplicates_merged, 2u);
  EXPECT_EQ(report.categories_dissolved, 1u);

  EXPECT_FALSE(node_exists(duplicate));
  EXPECT_EQ(category(led).prototype_node, member);
  EXPECT_EQ(category(led).member_count, 1u);
  EXPECT_FALSE(category_exists(alone));
  EXPECT_EQ(query("SELECT superseded_by FROM semantic_nodes WHERE id = " + std::to_string(older.value)),
            survivor.value);
  EXPECT_EQ(query("SELECT superseded_by IS NULL FROM semantic_nodes WHERE id = " + std::to_string(survivor.value)), 1);
  EXPECT_TRUE(node_exists(stale_twin));
  expect_foreign_keys_hold();
}

TEST_F(TransformationTest, DecayAndPruningOfLinksPreferencesAndImpressions) {
  const NodeRef a = NodeRef::episode(EpisodeId(1)), b = NodeRef::episode(EpisodeId(2));
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
       "link_type, created_at, last_activated) VALUES "
       "('episode', 1, 'episode', 2, 0.5, 0.25, 'temporal', 0, 0), "
       "('episode', 1, 'episode', 3, 0.02, 0.0, 'temporal', 0, 0), "
       "('episode', 1, 'episode', 4, 0.01, 0.01, 'temporal', 0, 0)");
  const int64_t now = now_unix();
  const int64_t day = 86400;
  auto preference = [&](const char* text, double confidence, int64_t age) {
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO preferences (domain, preference, confidence, evidence_count, "
                             "first_observed, last_reinforced) VALUES ('d', ?1, ?2, 1, ?3, ?3)",
                             text, confidence, now - age)
                    .ok());
  };
  preference("stale", 0.5, 31 * day);
  preference("recent", 0.5, 30 * day - 60);
  preference("stale and weak", 0.052, 31 * day);
  preference("fresh but weak", 0.04, 0);
  auto impression = [&](const char* text, int64_t age) {
    ASSERT_TRUE(conn()
                    .execute("INSERT INTO impressions (domain, observation, valence, timestamp) VALUES ('d', ?1, 0.0, ?2)",
                             text, now - age)
                    .ok());
  };
  impression("old", 90 * day + 60);
  impression("young", 90 * day - 60);

  const TransformationReport report = run();
  EXPECT_EQ(report.links_decayed, 2u);
  EXPECT_EQ(report.links_pruned, 2u);
  EXPECT_EQ(report.preferences_decayed, 4u);
  EXPECT_EQ(report.impressions_pruned, 1u);

  const auto [forward, backward] = weights(a, b, LinkType::Temporal);
  EXPECT_EQ(static_cast<float>(forward), 0.475f);
  EXPECT_EQ(static_cast<float>(backward), 0.2375f);
  EXPECT_EQ(query("SELECT count(*) FROM links"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM preferences"), 2);
  EXPECT_EQ(query("SELECT count(*) FROM preferences WHERE preference = 'stale' AND abs(confidence - 0.475) < 1e-12"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM preferences WHERE preference = 'recent' AND confidence = 0.5"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM impressions WHERE observation = 'young'"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM impressions"), 1);
}

TEST_F(TransformationTest, CategoryStepsRunAfterDeduplication) {
  // Three similar nodes and a duplicate of the first: the duplicate is folded
  // away first, then the remaining three form a category that maintenance
  // reinforces at once.
  const std::vector<Embedding> v = {{2, 1, 0, 0}, {2, 0, 1, 0}, {2, 0, 0, 1}};
  const NodeId first = add_node("first node here", v[0]);
  add_node("second", v[1]);
  add_node("third", v[2]);
  add_node("copy of the first", v[0]);

  const TransformationReport report = run();
  EXPECT_EQ(report.duplicates_merged, 1u);
  EXPECT_EQ(report.categories_discovered, 1u);
  EXPECT_EQ(report.categories_merged, 0u);
  EXPECT_EQ(report.categories_dissolved, 0u);
  EXPECT_EQ(report.categories_split, 0u);
  const Category cat = category(category_of(first).value_or(0));
  EXPECT_EQ(cat.member_count, 3u);
  EXPECT_EQ(cat.stability, 0.1f);
  EXPECT_EQ(cat.label, "first node here");
}

TEST_F(TransformationTest, AFailingStepUndoesTheWholeStage) {
  const NodeId a = add_node("a", Embedding{1.0f, 1.0f});
  const NodeId b = add_node("b", Embedding{1.0f, 1.0f});
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
       "link_type, created_at, last_activated) VALUES ('episode', 1, 'episode', 2, 0.5, 0.25, 'temporal', 0, 0)");
  exec("DROP TABLE impressions");

  auto report = transact(conn(), [](Connection& c) { return transform(c); });
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(node_exists(a));
  EXPECT_TRUE(node_exists(b));
  EXPECT_EQ(corroboration(b), 1);
  EXPECT_EQ(query("SELECT count(*) FROM links WHERE forward_weight = 0.5"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM tombstones"), 0);
}

// Several transformations over a store that keeps changing between them, with
// the situations that could leave a foreign key dangling: a duplicate that
// leads a category, a split that empties its category, the merge of a
// category that has subcategories.
TEST_F(TransformationTest, RepeatedRunsOnAnEvolvingStoreStayGreen) {
  constexpr size_t kDims = 20;
  // Weight 2 on axis `base` and 1 on axis `own`: two such vectors sharing a
  // base have similarity 0.8 (linked, but not duplicates).
  auto spoke = [](size_t base, size_t own) {
    Embedding v(kDims, 0.0f);
    v[base] = 2.0f;
    v[own] = 1.0f;
    return v;
  };
  auto axes = [](std::initializer_list<std::pair<size_t, float>> entries) {
    Embedding v(kDims, 0.0f);
    for (auto [axis, value] : entries) v[axis] = value;
    return v;
  };

  // Run 1: a duplicate of a category's prototype (the prototype is the later
  // node, so it is the one folded away), and a large incoherent category of
  // two groups that splits and is left empty.
  const Embedding e15 = axes({{15, 1.0f}});
  const NodeId original = add_node("original", e15);
  const NodeId led = add_node("prototype copy", e15);
  const CategoryId small = add_category("small", {led}, e15, 0.5);
  std::vector<NodeId> members;
  for (size_t k = 1; k <= 5; ++k) members.push_back(add_node("east " + std::to_string(k), spoke(0, k)));
  for (size_t k = 7; k <= 11; ++k) members.push_back(add_node("north " + std::to_string(k), spoke(6, k)));
  const CategoryId big = add_category("big", members, axes({{12, 1.0f}}), 0.5);

  const TransformationReport r1 = run();
  EXPECT_EQ(r1.duplicates_merged, 1u);
  EXPECT_EQ(r1.categories_split, 1u);
  // The copy was the category's only member: the category goes with it.
  EXPECT_FALSE(category_exists(small));
  EXPECT_TRUE(node_exists(original));
  EXPECT_EQ(category(big).member_count, 0u);
  EXPECT_EQ(get_subcategories(conn(), big)->size(), 2u);
  expect_foreign_keys_hold();

  // Run 2: the emptied parent is dissolved and its subcategories become
  // top-level; a new triangle of nodes is discovered.
  for (size_t own : {14, 16, 17}) add_node("triangle", spoke(13, own));
  const TransformationReport r2 = run();
  EXPECT_EQ(r2.categories_discovered, 1u);
  EXPECT_EQ(r2.categories_dissolved, 1u);
  EXPECT_FALSE(category_exists(big));
  EXPECT_EQ(query("SELECT count(*) FROM categories WHERE parent_id IS NOT NULL"), 0);
  expect_foreign_keys_hold();

  // Run 3: two categories converge and the absorbed one has a subcategory;
  // another copy of a prototype arrives.
  const Embedding both = axes({{18, 1.0f}, {19, 1.0f}});
  const NodeId p = add_node("p", both);
  const NodeId q = add_node("q", axes({{18, 1.0f}, {19, 2.5f}}));
  const CategoryId strong = add_category("strong", {p}, both, 0.9);
  const CategoryId weak = add_category("weak", {q}, both, 0.8);
  const Embedding apart = axes({{18, -1.0f}, {19, 1.0f}});
  const NodeId child_member = add_node("child", apart);
  auto child = store_category(conn(), "child", child_member, apart, weak);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(assign_node_to_category(conn(), child_member, *child).ok());
  add_node("another copy", e15);
  const TransformationReport r3 = run();
  EXPECT_EQ(r3.duplicates_merged, 1u);
  EXPECT_EQ(r3.categories_merged, 1u);
  EXPECT_FALSE(category_exists(weak));
  EXPECT_EQ(category(*child).parent_id, strong);
  EXPECT_EQ(category_of(q), strong);
  expect_foreign_keys_hold();

  // Runs 4 and 5: nothing new; everything settles without failing.
  run();
  run();
  expect_foreign_keys_hold();
  EXPECT_EQ(category(strong).member_count, 2u);
  EXPECT_EQ(category(*child).parent_id, strong);
}

}  // namespace
}  // namespace kovra

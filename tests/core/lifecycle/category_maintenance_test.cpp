/*
 * Tests maintain_categories, which reinforces, merges and dissolves categories and reports how
 * many it merged and dissolved, and split_large_categories, which turns an incoherent category
 * into subcategories. Each run reinforces stability s to s + 0.1*(1 - s). Merging folds a category
 * whose centroid is similar enough into the more stable one, along with its members, links and
 * subcategories, and recomputes the centroid. Empty categories and those whose stability stays low
 * are dissolved, and their subcategories are detached. Splitting leaves the parent empty under its
 * old label and moves its members into new subcategories.
 */
#include "lifecycle/category_maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lifecycle/category_discovery.h"
#include "lifecycle/lifecycle_fixture.h"

namespace kovra {
namespace {

using testing::angle_for;
using testing::LifecycleTest;
using testing::unit_at;

class MaintenanceTest : public LifecycleTest {
 protected:
  MaintenanceCounts maintain() {
    auto counts = maintain_categories(conn());
    EXPECT_TRUE(counts.ok()) << counts.error().message();
    // The 99s make a failed call also fail any comparison of its counts.
    return counts.ok() ? *counts : MaintenanceCounts{99, 99};
  }

  uint32_t split() {
    auto count = split_large_categories(conn());
    EXPECT_TRUE(count.ok()) << count.error().message();
    return count.ok() ? *count : 99;
  }

  // `n` nodes with embeddings close to `direction` (a few degrees apart).
  std::vector<NodeId> nodes_near(size_t n, size_t x, size_t y, const std::string& content = "member") {
    // The nodes share `content`, which becomes a subcategory's label when one of them is its
    // prototype.
    std::vector<NodeId> out;
    for (size_t k = 0; k < n; ++k) out.push_back(add_node(content, unit_at(2.0 * k, 3, x, y)));
    return out;
  }

  std::vector<Category> children(CategoryId parent) {
    auto subs = get_subcategories(conn(), parent);
    EXPECT_TRUE(subs.ok());
    return subs.ok() ? *subs : std::vector<Category>{};
  }
};

TEST_F(MaintenanceTest, CategoriesWithMembersAreReinforcedOncePerRun) {
  const CategoryId id = add_category("kept", {add_node("m", unit_at(0))}, unit_at(0));
  // An old timestamp makes the update by the run visible against now_unix().
  exec("UPDATE categories SET last_updated = 5");
  const int64_t before = now_unix();

  EXPECT_EQ(maintain(), (MaintenanceCounts{0, 0}));
  // Stability goes from 0 to 0 + 0.1*1 = 0.1 and then to 0.1 + 0.1*0.9 = 0.19, one step per run.
  EXPECT_EQ(category(id).stability, 0.1f);
  EXPECT_GE(category(id).last_updated, before);
  EXPECT_EQ(maintain(), (MaintenanceCounts{0, 0}));
  EXPECT_EQ(category(id).stability, static_cast<float>(0.19));
}

TEST_F(MaintenanceTest, EmptyCategoriesAreDissolvedAndTheirSubcategoriesDetached) {
  // The parent has no members, yet a node still carries its category_id. Dissolving it must clear
  // that id and detach the child, whose foreign keys would otherwise point at nothing.
  const CategoryId parent = add_category("parent", {}, unit_at(0));
  const NodeId stray = add_node("still names the parent", unit_at(0));
  exec("UPDATE semantic_nodes SET category_id = " + std::to_string(parent) + " WHERE id = " +
       std::to_string(stray.value));
  const NodeId member = add_node("child member", unit_at(90));
  auto child = store_category(conn(), "child", member, unit_at(90), parent);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(assign_node_to_category(conn(), member, *child).ok());

  EXPECT_EQ(maintain(), (MaintenanceCounts{0, 1}));
  EXPECT_FALSE(category_exists(parent));
  EXPECT_FALSE(category_of(stray).has_value());
  ASSERT_TRUE(category_exists(*child));
  EXPECT_FALSE(category(*child).parent_id.has_value());
  // The detached child survives and is reinforced from 0 to 0.1 in the same run.
  EXPECT_EQ(category(*child).stability, 0.1f);
  expect_foreign_keys_hold();
}

TEST_F(MaintenanceTest, SimilarCategoriesMergeIntoTheMoreStable) {
  const NodeId a1 = add_node("a1", Embedding{1.0f, 0.0f, 0.0f});
  const NodeId a2 = add_node("a2", Embedding{3.0f, 0.0f, 0.0f});
  const NodeId b1 = add_node("b1", Embedding{1.0f, 2.0f, 0.0f});
  const NodeId b2 = add_node("b2", Embedding{3.0f, 2.0f, 0.0f});
  const NodeId bare = add_node("b3 without embedding", std::nullopt);
  // Both stored centroids are unit_at(0), so their similarity is 1, and stability 0.5 beats 0.3
  // for the survivor.
  const CategoryId kept = add_category("kept", {a1, a2}, unit_at(0), 0.5);
  const CategoryId removed = add_category("removed", {b1, b2, bare}, unit_at(0), 0.3);
  // A subcategory of the removed category, far from both.
  const NodeId c1 = add_node("c1", Embedding{0.0f, 0.0f, 1.0f});
  auto sub = store_category(conn(), "sub", c1, Embedding{0.0f, 0.0f, 1.0f}, removed);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(assign_node_to_category(conn(), c1, *sub).ok());

  EXPECT_EQ(maintain(), (MaintenanceCounts{1, 0}));

  EXPECT_FALSE(category_exists(removed));
  const Category k = category(kept);
  EXPECT_EQ(k.label, "kept");
  EXPECT_EQ(k.prototype_node, a1);
  // The survivor gets only the usual reinforcement, 0.5 + 0.1*0.5; a merge adds nothing to it.
  EXPECT_EQ(k.stability, static_cast<float>(0.5 + 0.1 * 0.5));
  EXPECT_EQ(k.member_count, 5u);
  // The mean of the four members' embeddings; the member without one adds nothing.
  EXPECT_EQ(k.centroid_embedding, (Embedding{2.0f, 1.0f, 0.0f}));
  for (NodeId n : {a1, a2, b1, b2, bare}) EXPECT_EQ(category_of(n), kept);
  // Five members, each linked both ways, make 10.
  EXPECT_EQ(member_of_links(kept), 10);
  // The removed category's subcategory is re-parented to the survivor, not dissolved.
  EXPECT_EQ(category(*sub).parent_id, kept);
  expect_foreign_keys_hold();
}

TEST_F(MaintenanceTest, MergeNeedsSimilarityAboveTheThreshold) {
  struct Case {
    double similarity;
    uint32_t merged;
  };
  for (const Case c : {Case{0.85, 0}, Case{0.86, 1}}) {
    SCOPED_TRACE(c.similarity);
    reset_store();
    const Embedding other = unit_at(angle_for(c.similarity));
    // The exact equality guards the case boundary, so the float similarity really is 0.85 or 0.86.
    ASSERT_EQ(cosine_similarity(unit_at(0), other), static_cast<float>(c.similarity));
    add_category("first", {add_node("x", unit_at(0))}, unit_at(0), 0.5);
    add_category("second", {add_node("y", other)}, other, 0.2);
    // 0.85 does not merge and 0.86 does, so the threshold lies between them.
    EXPECT_EQ(maintain().merged, c.merged);
    EXPECT_EQ(query("SELECT count(*) FROM categories"), 2 - c.merged);
  }
}

TEST_F(MaintenanceTest, FirstCategoryAbsorbsEverySimilarOneAndCentroidlessOnesStay) {
  // a is the most stable and is compared first, so it absorbs both b and c before b could take c.
  // Categories without a centroid are never compared, so they stay.
  const CategoryId a = add_category("a", {add_node("a", unit_at(0))}, unit_at(0), 0.9);
  const CategoryId b = add_category("b", {add_node("b", unit_at(5))}, unit_at(5), 0.8);
  const CategoryId c = add_category("c", {add_node("c", unit_at(10))}, unit_at(10), 0.7);
  const CategoryId none1 = add_category("no centroid", {add_node("d", unit_at(0))}, std::nullopt, 0.6);
  const CategoryId none2 = add_category("no centroid either", {add_node("e", unit_at(0))}, std::nullopt, 0.5);

  EXPECT_EQ(maintain(), (MaintenanceCounts{2, 0}));
  EXPECT_TRUE(category_exists(a));
  EXPECT_FALSE(category_exists(b));
  EXPECT_FALSE(category_exists(c));
  EXPECT_EQ(category(a).member_count, 3u);
  EXPECT_TRUE(category_exists(none1));
  EXPECT_TRUE(category_exists(none2));
}

TEST_F(MaintenanceTest, LowStabilityBandIsDissolvedAfterReinforcement) {
  struct Case {
    double stored;
    bool survives;
  };
  // Stored -0.05 reinforces to 0.055 and is dissolved, while 0.0 reaching 0.1 and 0.05 reaching
  // 0.145 survive.
  for (const Case c : {Case{-0.05, false}, Case{0.05, true}, Case{0.0, true}}) {
    SCOPED_TRACE(c.stored);
    reset_store();
    const NodeId m = add_node("m", unit_at(0));
    const CategoryId id = add_category("c", {m}, unit_at(0), c.stored);
    EXPECT_EQ(maintain().dissolved, c.survives ? 0u : 1u);
    EXPECT_EQ(category_exists(id), c.survives);
    if (c.survives) {
      EXPECT_EQ(category(id).stability, static_cast<float>(c.stored + 0.1 * (1.0 - c.stored)));
    } else {
      EXPECT_FALSE(category_of(m).has_value());
    }
  }
}

TEST_F(MaintenanceTest, IncoherentCategoryOfTwoTightGroupsSplitsInTwo) {
  // Two tight groups of five, far from each other and from the centroid.
  std::vector<NodeId> first = nodes_near(5, 0, 1, "first group");
  // The category's centroid lies on the third axis, away from both groups, which is what makes it
  // incoherent.
  std::vector<NodeId> second = nodes_near(5, 1, 0, "second group");
  std::vector<NodeId> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const CategoryId big = add_category("big", all, Embedding{0.0f, 0.0f, 1.0f}, 0.5);

  EXPECT_EQ(split(), 1u);

  const Category after = category(big);
  // The parent keeps its label and its stability of 0.5, since splitting does not reinforce, but
  // it loses every member and member_of link.
  EXPECT_EQ(after.member_count, 0u);
  EXPECT_EQ(after.label, "big");
  EXPECT_EQ(after.stability, 0.5f);
  const std::vector<Category> subs = children(big);
  ASSERT_EQ(subs.size(), 2u);
  for (const Category& sub : subs) {
    EXPECT_EQ(sub.member_count, 5u);
    // New subcategories start at stability 0, with the group's first node as prototype and that
    // node's content as label.
    EXPECT_EQ(sub.stability, 0.0f);
    const bool is_first = sub.prototype_node == first.front();
    EXPECT_TRUE(is_first || sub.prototype_node == second.front());
    EXPECT_EQ(sub.label, is_first ? "first group" : "second group");
    for (NodeId n : is_first ? first : second) EXPECT_EQ(category_of(n), sub.id);
    // The mean of the group's five vectors.
    std::vector<Embedding> vectors;
    for (size_t k = 0; k < 5; ++k) vectors.push_back(unit_at(2.0 * k, 3, is_first ? 0 : 1, is_first ? 1 : 0));
    std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
    EXPECT_EQ(sub.centroid_embedding, mean_vector(views));
    // Five members, each linked both ways, make 10.
    EXPECT_EQ(member_of_links(sub.id), 10);
  }
  EXPECT_EQ(member_of_links(big), 0);
}

TEST_F(MaintenanceTest, CategoriesThatStayWhole) {
  const Embedding far{0.0f, 0.0f, 1.0f};
  struct Case {
    const char* name;
    size_t first;              // members near axis 0
    size_t second;             // members near axis 1
    size_t without_embedding;  // further members without an embedding
    Embedding centroid;
    bool has_centroid;
  };
  // The cases that stay whole: seven members, or ten of which only seven have embeddings, are too
  // few; a centroid at 45 degrees sits near both groups; a single group cannot split in two; and a
  // category without a centroid is left as it is.
  const Case cases[] = {
      {"seven members", 4, 3, 0, far, true},
      {"ten members, seven with embeddings", 4, 3, 3, far, true},
      {"coherent although two groups", 5, 5, 0, unit_at(45), true},
      {"one group", 10, 0, 0, far, true},
      {"no centroid", 5, 5, 0, far, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    std::vector<NodeId> members = nodes_near(c.first, 0, 1);
    for (NodeId n : nodes_near(c.second, 1, 0)) members.push_back(n);
    for (size_t k = 0; k < c.without_embedding; ++k) members.push_back(add_node("bare", std::nullopt));
    const CategoryId id =
        add_category("whole", members, c.has_centroid ? std::optional<Embedding>(c.centroid) : std::nullopt);

    EXPECT_EQ(split(), 0u);
    EXPECT_EQ(category(id).member_count, members.size());
    EXPECT_EQ(query("SELECT count(*) FROM categories"), 1);
  }
}

TEST_F(MaintenanceTest, LoneMemberBecomesASubcategoryOfItsOwn) {
  // Nine members near one axis plus one lying apart: the lone node becomes a subcategory of its
  // own, and the nine-member group is listed first.
  std::vector<NodeId> members = nodes_near(9, 0, 1);
  const NodeId lone = add_node("lone", Embedding{0.0f, 1.0f, 0.0f});
  members.push_back(lone);
  const CategoryId big = add_category("big", members, Embedding{0.0f, 0.0f, 1.0f});

  EXPECT_EQ(split(), 1u);
  std::vector<Category> subs = children(big);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].member_count, 9u);
  EXPECT_EQ(subs[1].member_count, 1u);
  EXPECT_EQ(subs[1].prototype_node, lone);
  EXPECT_EQ(category_of(lone), subs[1].id);
}

TEST_F(MaintenanceTest, SubcategoryLabelsAreCutToFortyBytesOnACharacterBoundary) {
  const std::string thirty(30, 'a');
  const std::string hundred(100, 'b');
  // A two-byte character at bytes 40 and 41.
  const std::string straddling = std::string(39, 'c') + "\u00e9" + std::string(10, 'c');
  // Cases: 30 bytes are kept whole, 100 bytes are cut to 40, a two-byte character over the cut
  // shortens the label to 39 bytes, and a blob that is not text gives "sub-category".
  struct Case {
    std::string content;
    bool unreadable;
    std::string label;
  };
  const Case cases[] = {
      {thirty, false, thirty},
      {hundred, false, hundred.substr(0, 40)},
      {straddling, false, straddling.substr(0, 39)},
      {"", true, "sub-category"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_store();
    std::vector<NodeId> members = nodes_near(5, 0, 1);
    for (NodeId n : nodes_near(5, 1, 0)) members.push_back(n);
    // members[0] is the first node of its group and so becomes that subcategory's prototype, whose
    // content sets the label.
    exec("UPDATE semantic_nodes SET content = '" + c.content + "' WHERE id = " + std::to_string(members[0].value));
    if (c.unreadable) {
      exec("UPDATE semantic_nodes SET content = x'00ff' WHERE id = " + std::to_string(members[0].value));
    }
    const CategoryId big = add_category("big", members, Embedding{0.0f, 0.0f, 1.0f});

    EXPECT_EQ(split(), 1u);
    bool found = false;
    for (const Category& sub : children(big)) {
      if (sub.prototype_node != members[0]) continue;
      found = true;
      EXPECT_EQ(sub.label, c.label);
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace kovra

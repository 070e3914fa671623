/*
 * Tests the category store against an in-memory database: storing and reading categories, listing
 * and filtering them, assigning semantic nodes, reinforcing stability and dissolving a category.
 * The fixture inserts semantic node rows directly and edits category columns by raw SQL, so tests
 * can set stability, member counts and timestamps the store functions would not produce
 * themselves. A category needs an existing prototype node, so most tests first create node 12, the
 * default prototype. Membership is checked both through the node's category_id column and through
 * member_of links in both directions.
 */
#include "store/categories.h"

#include <gtest/gtest.h>

#include <string>

#include "db.h"
#include "store/deletion.h"
#include "store/links.h"
#include "memory_db.h"

namespace kovra {
namespace {

// Forward and backward weights of one links row, read back as doubles.
struct LinkWeights {
  double forward = 0;
  double backward = 0;
};

class CategoriesTest : public MemoryDbTest {
 protected:
  // Semantic node rows with the given ids.
  void nodes(std::initializer_list<int64_t> ids) {
    // Only the ids vary; the other columns get fixed placeholder values that satisfy the table's
    // required columns.
    for (int64_t id : ids) {
      ASSERT_TRUE(conn().execute("INSERT INTO semantic_nodes (id, content, node_type, created_at, last_corroborated) "
                                 "VALUES (?1, 'n', 'fact', 0, 0)", id).ok());
    }
  }

  // Defaults to prototype 12, so callers must have inserted node 12, or the store rejects it.
  // Returns 0 on failure after the expectation has already failed.
  CategoryId category(const std::string& label = "topic", int64_t prototype = 12,
                      std::optional<CategoryId> parent = std::nullopt) {
    auto id = store_category(conn(), label, NodeId(prototype), std::nullopt, parent);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  // On failure returns a default Category, so the test can carry on and report the later
  // mismatches too.
  Category get(CategoryId id) {
    auto c = get_category(conn(), id);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : Category{};
  }

  // Reads the raw column rather than going through get_node_category, so a NULL category_id comes
  // back as nullopt.
  std::optional<int64_t> category_of(int64_t node) {
    auto stmt = conn().prepare("SELECT category_id FROM semantic_nodes WHERE id = ?1");
    EXPECT_TRUE(stmt.ok() && stmt->bind_all(node).ok() && *stmt->step());
    return stmt->read_int64(0);
  }

  // Matches on both typed endpoints, so the two directions of a membership are separate rows;
  // nullopt when no such row exists.
  std::optional<LinkWeights> member_link(const NodeRef& from, const NodeRef& to) {
    auto stmt = conn().prepare(
        "SELECT forward_weight, backward_weight FROM links WHERE link_type = 'member_of' "
        "AND source_type = ?1 AND source_id = ?2 AND target_type = ?3 AND target_id = ?4");
    EXPECT_TRUE(stmt.ok() && stmt->bind_all(from.type_str(), from.id, to.type_str(), to.id).ok());
    if (!*stmt->step()) return std::nullopt;
    return LinkWeights{stmt->column_double(0), stmt->column_double(1)};
  }

  // Bypasses the store to set exact values; last_updated defaults to 5 so later checks can tell
  // whether a store call touched the timestamp.
  void set_category(CategoryId id, double stability, int64_t members, int64_t last_updated = 5) {
    ASSERT_TRUE(conn().execute("UPDATE categories SET stability = ?2, member_count = ?3, last_updated = ?4 "
                               "WHERE id = ?1", id, stability, members, last_updated).ok());
  }

  // A membership is whole only when the column and both member_of links agree. The weights are
  // compared exactly, so any change to the stored default weight or its float rounding fails here.
  void expect_member(int64_t node, CategoryId cat) {
    EXPECT_EQ(category_of(node), cat);
    auto up = member_link(NodeRef::semantic(NodeId(node)), NodeRef::category(cat));
    auto down = member_link(NodeRef::category(cat), NodeRef::semantic(NodeId(node)));
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->forward, 0.30000001192092896);
    EXPECT_EQ(up->backward, 0.15000000596046448);
    EXPECT_EQ(down->forward, 0.30000001192092896);
    EXPECT_EQ(down->backward, 0.15000000596046448);
  }

  void expect_no_member_links(int64_t node, CategoryId cat) {
    EXPECT_FALSE(member_link(NodeRef::semantic(NodeId(node)), NodeRef::category(cat)));
    EXPECT_FALSE(member_link(NodeRef::category(cat), NodeRef::semantic(NodeId(node))));
  }
};

TEST_F(CategoriesTest, StoreAndGet) {
  nodes({12});
  // Taken before the store so that created_at can be checked as not older than the call.
  const int64_t before = now_unix();
  const CategoryId id = category("cooking");
  // The first category in a fresh database gets id 1.
  EXPECT_EQ(id, 1);
  const Category c = get(id);
  EXPECT_EQ(c.id, 1);
  EXPECT_EQ(c.label, "cooking");
  EXPECT_EQ(c.prototype_node, NodeId(12));
  EXPECT_EQ(c.member_count, 0u);
  EXPECT_EQ(c.stability, 0.0f);
  EXPECT_FALSE(c.centroid_embedding);
  EXPECT_FALSE(c.parent_id);
  EXPECT_EQ(c.created_at, c.last_updated);
  EXPECT_GE(c.created_at, before);
  // SQL typeof confirms that an absent centroid and parent are stored as NULL, not as an empty
  // blob or 0.
  auto raw = conn().prepare("SELECT typeof(centroid_embedding), typeof(parent_id) FROM categories");
  ASSERT_TRUE(raw.ok() && *raw->step());
  EXPECT_EQ(raw->column_text(0), "null");
  EXPECT_EQ(raw->column_text(1), "null");

  const CategoryId child = category("baking", 12, id);
  EXPECT_EQ(get(child).parent_id, id);

  auto missing = get_category(conn(), 99);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: category 99");
}

// The missing prototype comes back as a Database error, not NotFound. Node 12 is inserted only
// after this call, so the second call fails on the missing parent 7 alone.
TEST_F(CategoriesTest, StoreRejectsMissingPrototypeOrParent) {
  auto no_node = store_category(conn(), "x", NodeId(12), std::nullopt, std::nullopt);
  ASSERT_FALSE(no_node.ok());
  EXPECT_EQ(no_node.error().kind(), ErrorKind::Database);
  nodes({12});
  EXPECT_FALSE(store_category(conn(), "x", NodeId(12), std::nullopt, CategoryId(7)).ok());
  // Neither failed store left a row behind.
  EXPECT_EQ(*count_categories(conn()), 0u);
}

// The centroid is stored as consecutive little-endian floats, four bytes each; the expected bytes
// below fix that layout for three values.
TEST_F(CategoriesTest, CentroidRoundTripsThroughLittleEndianBlob) {
  nodes({12});
  const Embedding centroid = {0.25f, -1.0f, 3.5f};
  auto id = store_category(conn(), "c", NodeId(12), centroid, std::nullopt);
  ASSERT_TRUE(id.ok());
  auto blob = conn().prepare("SELECT centroid_embedding FROM categories WHERE id = ?1");
  ASSERT_TRUE(blob.ok() && blob->bind_all(*id).ok() && *blob->step());
  const std::vector<unsigned char> expected = {0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x80, 0xbf,
                                               0x00, 0x00, 0x60, 0x40};
  EXPECT_EQ(blob->read_blob(0), expected);
  EXPECT_EQ(get(*id).centroid_embedding, centroid);

  // Trailing bytes short of a whole float are ignored.
  std::vector<unsigned char> odd = expected;
  // Thirteen bytes hold three whole floats plus one byte, so the read still yields the same three
  // values.
  odd.push_back(0x7f);
  ASSERT_TRUE(conn().execute("UPDATE categories SET centroid_embedding = ?1", odd).ok());
  EXPECT_EQ(get(*id).centroid_embedding, centroid);

  // update_centroid replaces it (the empty vector is an empty blob, not NULL).
  ASSERT_TRUE(conn().execute("UPDATE categories SET last_updated = 5").ok());
  // Sets last_updated to 5 first, so the later check shows that update_centroid refreshed it.
  ASSERT_TRUE(update_centroid(conn(), *id, Embedding{}).ok());
  const Category updated = get(*id);
  ASSERT_TRUE(updated.centroid_embedding);
  EXPECT_TRUE(updated.centroid_embedding->empty());
  EXPECT_GT(updated.last_updated, 5);
  // An unknown category id is not an error: the update simply touches no row.
  EXPECT_TRUE(update_centroid(conn(), 99, centroid).ok());
}

// Rows sort by stability descending, then member count descending. stable (0.8) comes first, then
// edge (0.5), then big and small, which tie at 0.19 and are ordered 9 members before 2.
TEST_F(CategoriesTest, ListOrdersByStabilityThenSizeAndFilters) {
  EXPECT_TRUE(list_categories(conn(), std::nullopt)->empty());
  nodes({12});
  const CategoryId small = category("small");
  const CategoryId big = category("big");
  const CategoryId stable = category("stable");
  const CategoryId edge = category("edge");
  const CategoryId broken = category("broken");
  set_category(small, 0.19, 2);
  set_category(big, 0.19, 9);
  set_category(stable, 0.8, 1);
  ASSERT_TRUE(conn().execute("UPDATE categories SET stability = ?1 WHERE id = ?2", 0.5f, edge).ok());
  // A negative member count cannot be read into the unsigned field, so list_categories skips this
  // row while get_category reports it as a Database error.
  ASSERT_TRUE(conn().execute("UPDATE categories SET member_count = -4 WHERE id = ?1", broken).ok());

  auto all = list_categories(conn(), std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);  // the unreadable row is skipped
  EXPECT_EQ((*all)[0].id, stable);
  EXPECT_EQ((*all)[1].id, edge);
  EXPECT_EQ((*all)[2].id, big);
  EXPECT_EQ((*all)[3].id, small);

  // The filter is inclusive: edge, at exactly 0.5, is kept.
  auto stable_only = list_categories(conn(), 0.5f);
  ASSERT_TRUE(stable_only.ok());
  ASSERT_EQ(stable_only->size(), 2u);
  EXPECT_EQ((*stable_only)[0].id, stable);
  EXPECT_EQ((*stable_only)[1].id, edge);
  EXPECT_EQ((*stable_only)[1].stability, 0.5f);

  auto broken_read = get_category(conn(), broken);
  ASSERT_FALSE(broken_read.ok());
  EXPECT_EQ(broken_read.error().kind(), ErrorKind::Database);
}

// Only direct children are returned, ordered by member count descending, so b with 3 precedes a
// with 1; the grandchild under a is not listed.
TEST_F(CategoriesTest, SubcategoriesAreDirectChildrenLargestFirst) {
  nodes({12});
  const CategoryId root = category("root");
  const CategoryId a = category("a", 12, root);
  const CategoryId b = category("b", 12, root);
  const CategoryId grandchild = category("g", 12, a);
  set_category(a, 0, 1);
  set_category(b, 0, 3);
  auto children = get_subcategories(conn(), root);
  ASSERT_TRUE(children.ok());
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].id, b);
  EXPECT_EQ((*children)[1].id, a);
  EXPECT_TRUE(get_subcategories(conn(), grandchild)->empty());
}

TEST_F(CategoriesTest, NodeCategory) {
  nodes({1, 2});
  const CategoryId cat = category("c", 1);
  // A node without a category and a node that does not exist both give ok with an empty result.
  auto none = get_node_category(conn(), NodeId(1));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto missing = get_node_category(conn(), NodeId(77));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(2), cat).ok());
  auto found = get_node_category(conn(), NodeId(2));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, cat);
  EXPECT_EQ((*found)->member_count, 1u);

  // A dangling category id reports the missing category.
  ASSERT_TRUE(conn().execute_batch("PRAGMA foreign_keys = OFF; UPDATE semantic_nodes SET category_id = 50 "
                                   "WHERE id = 1; PRAGMA foreign_keys = ON;").ok());
  auto dangling = get_node_category(conn(), NodeId(1));
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message(), "not found: category 50");
}

TEST_F(CategoriesTest, AssignJoinsAndMovingLeavesThePreviousCategory) {
  nodes({12, 20, 21});
  category("one");
  category("two");
  const CategoryId three = category("three");
  const CategoryId four = category("four");
  ASSERT_EQ(three, 3);

  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(20), three).ok());
  expect_member(20, three);
  EXPECT_EQ(get(three).member_count, 1u);
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(21), three).ok());
  EXPECT_EQ(get(three).member_count, 2u);
  // Each membership adds two links, one each way, so two members give four.
  EXPECT_EQ(*count_links(conn()), 4);

  // Sets three's count and timestamp by hand, so the move can be seen to decrement the count
  // without refreshing last_updated.
  set_category(three, 0, 2, 5);
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(20), four).ok());
  expect_no_member_links(20, three);
  expect_member(20, four);
  expect_member(21, three);
  const Category left = get(three);
  EXPECT_EQ(left.member_count, 1u);
  EXPECT_EQ(left.last_updated, 5);  // leaving does not touch it
  EXPECT_EQ(get(four).member_count, 1u);
  // The move removes the old pair of links and adds a new pair, so the total stays at four.
  EXPECT_EQ(*count_links(conn()), 4);

  // A count already at 0 stays at 0 when a node leaves.
  set_category(four, 0, 0);
  // Leaving decrements with a floor at zero, so the count never goes negative.
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(20), three).ok());
  EXPECT_EQ(get(four).member_count, 0u);
  EXPECT_EQ(get(three).member_count, 2u);
}

// Assigning a node to the category it is already in adds no links, does not change the count and
// does not refresh the timestamp.
TEST_F(CategoriesTest, ReassigningToTheSameCategoryChangesNothing) {
  nodes({12, 20});
  const CategoryId cat = category();
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(20), cat).ok());
  set_category(cat, 0, 1, 5);
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(20), cat).ok());
  const Category c = get(cat);
  EXPECT_EQ(c.member_count, 1u);
  EXPECT_EQ(c.last_updated, 5);
  expect_member(20, cat);
  EXPECT_EQ(*count_links(conn()), 2);
}

TEST_F(CategoriesTest, AssignRejectsMissingNodeOrCategory) {
  nodes({12});
  const CategoryId cat = category();
  // A missing node is reported as not found, and neither the count nor the links change.
  auto no_node = assign_node_to_category(conn(), NodeId(99), cat);
  ASSERT_FALSE(no_node.ok());
  EXPECT_EQ(no_node.error().message(), "not found: semantic node 99");
  EXPECT_EQ(get(cat).member_count, 0u);
  EXPECT_EQ(*count_links(conn()), 0);

  // A missing category fails at the database, and the node's category_id stays NULL.
  auto no_category = assign_node_to_category(conn(), NodeId(12), 42);
  ASSERT_FALSE(no_category.ok());
  EXPECT_EQ(no_category.error().kind(), ErrorKind::Database);
  EXPECT_EQ(category_of(12), std::nullopt);
}

// A member_of link that already exists keeps its weight of 0.8; only the missing reverse link is
// created with the default weight.
TEST_F(CategoriesTest, ExistingMemberLinksAreKeptAsTheyAre) {
  nodes({12});
  const CategoryId cat = category();
  ASSERT_TRUE(create_link(conn(), NodeRef::semantic(NodeId(12)), NodeRef::category(cat), 0.8f, LinkType::MemberOf)
                  .ok());
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(12), cat).ok());
  EXPECT_EQ(member_link(NodeRef::semantic(NodeId(12)), NodeRef::category(cat))->forward,
            static_cast<double>(0.8f));
  EXPECT_EQ(member_link(NodeRef::category(cat), NodeRef::semantic(NodeId(12)))->forward, 0.30000001192092896);
}

TEST_F(CategoriesTest, UncategorizedNodeIdsAscending) {
  // Inserted out of order, yet listed ascending; 9 is left out because it has a category.
  nodes({5, 3, 9, 12});
  const CategoryId cat = category();
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(9), cat).ok());
  auto ids = get_uncategorized_node_ids(conn());
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<NodeId>{NodeId(3), NodeId(5), NodeId(12)}));
}

// Each call adds a tenth of the distance to 1: 0 + 0.1 = 0.1, then 0.1 + 0.09 = 0.19, then 0.19 +
// 0.081 = 0.271.
TEST_F(CategoriesTest, ReinforceClosesTenPercentOfTheGap) {
  nodes({12});
  const CategoryId cat = category();
  set_category(cat, 0, 0, 5);
  const double expected[] = {0.1, 0.19, 0.271};
  for (double stability : expected) {
    ASSERT_TRUE(reinforce_category(conn(), cat).ok());
    auto stmt = conn().prepare("SELECT stability FROM categories WHERE id = ?1");
    ASSERT_TRUE(stmt.ok() && stmt->bind_all(cat).ok() && *stmt->step());
    EXPECT_NEAR(stmt->column_double(0), stability, 1e-15);
  }
  const Category c = get(cat);
  // The stored double 0.271 reads back as the float 0.271.
  EXPECT_EQ(c.stability, 0.271f);
  EXPECT_GT(c.last_updated, 5);
  // Four hundred more steps approach 1 but must not pass it.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(reinforce_category(conn(), cat).ok());
  EXPECT_LE(get(cat).stability, 1.0f);
}

TEST_F(CategoriesTest, DissolveReleasesMembersLinksAndChildren) {
  nodes({12, 20, 21, 22});
  const CategoryId doomed = category("doomed");
  const CategoryId kept = category("kept");
  const CategoryId child = category("child", 12, doomed);
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(20), doomed).ok());
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(21), doomed).ok());
  ASSERT_TRUE(assign_node_to_category(conn(), NodeId(22), kept).ok());
  ASSERT_TRUE(create_link(conn(), NodeRef::category(doomed), NodeRef::category(kept), 0.5f, LinkType::Topical).ok());
  ASSERT_TRUE(create_link(conn(), NodeRef::category(kept), NodeRef::category(doomed), 0.5f, LinkType::Topical).ok());

  // Six links go: two member_of links for each of nodes 20 and 21, plus the two topical links
  // between doomed and kept.
  auto dissolved = transact(conn(), [&](Connection& c) { return dissolve_category(c, doomed); });
  ASSERT_TRUE(dissolved.ok()) << dissolved.error().message();
  EXPECT_EQ(dissolved->categories, 1);
  EXPECT_EQ(dissolved->links, 6);  // four member_of links and the two topical ones
  EXPECT_EQ(get_category(conn(), doomed).error().kind(), ErrorKind::NotFound);
  // The child category survives but loses its parent; members 20 and 21 become uncategorized
  // alongside 12, which was never assigned.
  EXPECT_EQ(get(child).parent_id, std::nullopt);
  EXPECT_EQ(*count_categories(conn()), 2u);
  EXPECT_EQ(*get_uncategorized_node_ids(conn()), (std::vector<NodeId>{NodeId(12), NodeId(20), NodeId(21)}));
  expect_no_member_links(20, doomed);
  expect_no_member_links(21, doomed);
  expect_member(22, kept);
  EXPECT_EQ(*count_links(conn()), 2);  // kept's two member links

  // Dissolving an unknown id succeeds and reports zero deleted rows.
  auto missing = dissolve_category(conn(), 99);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, DeletedRows{});
}

TEST_F(CategoriesTest, DatabaseFailuresAreReturned) {
  // With the categories table gone, every store function returns its database error instead of a
  // result.
  ASSERT_TRUE(conn().execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE categories;").ok());
  EXPECT_FALSE(store_category(conn(), "x", NodeId(1), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(get_category(conn(), 1).error().kind(), ErrorKind::Database);
  EXPECT_FALSE(list_categories(conn(), std::nullopt).ok());
  EXPECT_FALSE(list_categories(conn(), 0.5f).ok());
  EXPECT_FALSE(update_centroid(conn(), 1, Embedding{1.0f}).ok());
  EXPECT_FALSE(count_categories(conn()).ok());
  EXPECT_FALSE(get_subcategories(conn(), 1).ok());
  EXPECT_FALSE(reinforce_category(conn(), 1).ok());
  EXPECT_FALSE(dissolve_category(conn(), 1).ok());
}

}  // namespace
}  // namespace kovra

/*
 * Tests discover_categories, which clusters uncategorized semantic nodes that have embeddings by
 * single linkage and stores each group of at least three as a new category, together with its
 * helpers first_words, single_linkage_groups and mean_vector. Each test plants nodes through the
 * LifecycleTest fixture, runs discovery, then reads back the stored categories, each node's
 * category and the member_of links. The cases fix how the label, the prototype, the centroid, the
 * starting stability and the links of a new category are chosen. They also show which nodes are
 * never candidates: those without an embedding, those already in a category, and those whose
 * embedding has another length.
 */
#include "lifecycle/category_discovery.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lifecycle/lifecycle_fixture.h"

namespace kovra {
namespace {

using testing::angle_for;
using testing::LifecycleTest;
using testing::unit_at;

// Vectors of `dims` dimensions with pairwise similarity 0.8: a shared
// component of 2 on axis `base` plus 1 on an axis of their own.
std::vector<Embedding> triangle(size_t dims, size_t base) {
  // Each vector has norm sqrt(5), and any two share only the component on `base`, so their cosine
  // is 2*2/5 = 0.8. Axes base+1 to base+3 must lie below `dims`.
  std::vector<Embedding> out;
  for (size_t k = 1; k <= 3; ++k) {
    Embedding v(dims, 0.0f);
    v[base] = 2.0f;
    v[base + k] = 1.0f;
    out.push_back(v);
  }
  return out;
}

class DiscoveryTest : public LifecycleTest {};

TEST_F(DiscoveryTest, ThreeSimilarNodesMakeOneCategory) {
  const auto vectors = triangle(4, 0);
  // The double space and the words after the third are dropped, so the label here is the first
  // three words joined by single spaces.
  const NodeId a = add_node("alpha  beta gamma delta epsilon", vectors[0]);
  const NodeId b = add_node("second", vectors[1]);
  const NodeId c = add_node("third", vectors[2]);

  auto created = discover_categories(conn());
  ASSERT_TRUE(created.ok()) << created.error().message();
  // The result is the number of categories created, not the number of nodes placed.
  EXPECT_EQ(*created, 1u);

  ASSERT_EQ(query("SELECT count(*) FROM categories"), 1);
  const CategoryId id = query("SELECT id FROM categories");
  for (NodeId n : {a, b, c}) EXPECT_EQ(category_of(n), id);
  const Category cat = category(id);
  EXPECT_EQ(cat.label, "alpha beta gamma");
  EXPECT_EQ(cat.prototype_node, a);
  EXPECT_EQ(cat.member_count, 3u);
  EXPECT_EQ(cat.stability, 0.0f);
  EXPECT_FALSE(cat.parent_id.has_value());
  // All three vectors have 2 on axis 0, and each other axis has 1 in only one of them, so it
  // averages to 1/3.
  const float third = (1.0f + 0.0f + 0.0f) / 3.0f;
  EXPECT_EQ(cat.centroid_embedding, (Embedding{2.0f, third, third, third}));
  // Each member is tied to the category both ways.
  EXPECT_EQ(member_of_links(id), 6);
  // 0.30000001192092896 is the exact double value of the float 0.3f, so every member_of weight is
  // stored from a float 0.3.
  EXPECT_EQ(query("SELECT count(*) FROM links WHERE link_type = 'member_of' AND forward_weight = 0.30000001192092896"),
            6);
}

TEST_F(DiscoveryTest, TooFewCandidatesCreateNothing) {
  struct Case {
    const char* name;
    int with_embedding;
    int without_embedding;
    bool already_categorized;
  };
  // Two nodes are too few for a group, nodes without an embedding are not candidates, and nodes
  // already in a category are not considered again.
  const Case cases[] = {
      {"two nodes", 2, 0, false},
      {"four nodes, two with embeddings", 2, 2, false},
      {"three similar nodes already in a category", 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    const auto vectors = triangle(4, 0);
    std::vector<NodeId> planted;
    for (int k = 0; k < c.with_embedding; ++k) planted.push_back(add_node("n", vectors[k]));
    for (int k = 0; k < c.without_embedding; ++k) add_node("bare", std::nullopt);
    // add_category gives the planted nodes a category, so they stop being candidates even though
    // they are similar.
    if (c.already_categorized) add_category("existing", planted, vectors[0]);
    const int64_t before = query("SELECT count(*) FROM categories");

    auto created = discover_categories(conn());
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(*created, 0u);
    EXPECT_EQ(query("SELECT count(*) FROM categories"), before);
  }
}

TEST_F(DiscoveryTest, SingleLinkageFollowsChainsAtTheThreshold) {
  // A, B, C in a plane: A–B and B–C at the given similarity, A–C far lower.
  struct Case {
    double similarity;
    uint32_t categories;
  };
  // A–C stays below 0.7, yet at 0.75 B's two links chain all three into one group. At 0.69 no
  // category forms, so the link threshold lies between the two.
  for (const Case c : {Case{0.75, 1}, Case{0.69, 0}}) {
    SCOPED_TRACE(c.similarity);
    reset_store();
    const double step = angle_for(c.similarity);
    const NodeId a = add_node("a", unit_at(0));
    const NodeId b = add_node("b", unit_at(step));
    const NodeId cc = add_node("c", unit_at(2 * step));
    ASSERT_LT(cosine_similarity(unit_at(0), unit_at(2 * step)), 0.7f);

    auto created = discover_categories(conn());
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(*created, c.categories);
    if (c.categories == 1) {
      EXPECT_TRUE(category_of(a).has_value());
      EXPECT_EQ(category_of(a), category_of(b));
      EXPECT_EQ(category_of(a), category_of(cc));
    } else {
      EXPECT_FALSE(category_of(a) || category_of(b) || category_of(cc));
    }
  }
}

TEST_F(DiscoveryTest, SeparateClustersMakeSeparateCategoriesWithFallbackLabels) {
  const auto first = triangle(8, 0);
  const auto second = triangle(8, 4);
  std::vector<NodeId> nodes;
  // Empty and whitespace-only contents yield no words, so the labels fall back to "cluster-" plus
  // an index. Which cluster gets which index is not checked.
  for (int k = 0; k < 3; ++k) nodes.push_back(add_node("", first[k]));
  for (int k = 0; k < 3; ++k) nodes.push_back(add_node(" \t ", second[k]));
  // A vector of another length never links, so it stays uncategorized.
  const NodeId odd = add_node("odd one", Embedding{2.0f, 1.0f, 0.0f});

  auto created = discover_categories(conn());
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(*created, 2u);

  std::set<std::string> labels;
  // An uncategorized node maps to id 0, and looking that id up fails the test.
  for (CategoryId id : {category_of(nodes[0]).value_or(0), category_of(nodes[3]).value_or(0)}) {
    labels.insert(category(id).label);
    EXPECT_EQ(category(id).member_count, 3u);
  }
  EXPECT_EQ(labels, (std::set<std::string>{"cluster-0", "cluster-1"}));
  EXPECT_EQ(category_of(nodes[1]), category_of(nodes[0]));
  EXPECT_EQ(category_of(nodes[2]), category_of(nodes[0]));
  EXPECT_EQ(category_of(nodes[4]), category_of(nodes[3]));
  EXPECT_EQ(category_of(nodes[5]), category_of(nodes[3]));
  EXPECT_NE(category_of(nodes[0]), category_of(nodes[3]));
  EXPECT_FALSE(category_of(odd).has_value());
}

TEST_F(DiscoveryTest, PrototypeIsTheFirstMemberWithTheHighestCorroboration) {
  struct Case {
    std::vector<int64_t> counts;
    size_t prototype;
  };
  // With equal counts the earliest member wins, as in {1, 3, 3} giving 1 and {1, 1, 1} giving 0,
  // while {2, 1, 5} picks the highest count.
  const Case cases[] = {{{1, 3, 3}, 1}, {{1, 1, 1}, 0}, {{0, 0, 0}, 0}, {{2, 1, 5}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype);
    reset_store();
    const auto vectors = triangle(4, 0);
    std::vector<NodeId> nodes;
    for (int k = 0; k < 3; ++k) nodes.push_back(add_node("node " + std::to_string(k), vectors[k], c.counts[k]));

    auto created = discover_categories(conn());
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_EQ(*created, 1u);
    const Category cat = category(category_of(nodes[0]).value_or(0));
    EXPECT_EQ(cat.prototype_node, nodes[c.prototype]);
    // The label is taken from the prototype's content, not from the first member's.
    EXPECT_EQ(cat.label, "node " + std::to_string(c.prototype));
  }
}

TEST(FirstWords, SplitsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    const char* words;
  };
  // Splitting is on Unicode white space (no-break space, ideographic space, line separator) as
  // well as ASCII white space, and multi-byte letters stay inside their words.
  const Case cases[] = {
      {"the quick brown fox jumps", "the quick brown"},
      {"  \tthe\t\tquick \n brown  ", "the quick brown"},
      {"single", "single"},
      {"two words", "two words"},
      {"", ""},
      {" \t\n ", ""},
      {"no\u00a0break\u3000ideographic\u2028line sep", "no break ideographic"},
      {"caf\u00e9 cr\u00e8me br\u00fbl\u00e9e extra", "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_words(c.text, 3), c.words) << c.text;
}

TEST(SingleLinkageGroups, GroupsInOrderOfFirstPosition) {
  // 0 and 3 are linked, 1 and 2 are linked through 4, an empty vector and a
  // zero vector stay alone.
  const std::vector<Embedding> vectors = {
      unit_at(0), unit_at(90), unit_at(150), unit_at(10), unit_at(120), {}, Embedding{0.0f, 0.0f, 0.0f},
  };
  // Groups are ordered by their lowest index, with members in ascending order. The empty vector
  // and the zero vector have no defined cosine, so they link to nothing but still come back as
  // singleton groups.
  EXPECT_EQ(single_linkage_groups(vectors, kClusterLinkThreshold),
            (std::vector<std::vector<size_t>>{{0, 3}, {1, 2, 4}, {5}, {6}}));
  EXPECT_TRUE(single_linkage_groups({}, kClusterLinkThreshold).empty());
}

TEST(MeanVector, SkipsVectorsOfAnotherLength) {
  const Embedding a{1.0f, 2.0f}, b{3.0f, 4.0f}, longer{9.0f, 9.0f, 9.0f}, shorter{9.0f};
  const std::vector<std::span<const float>> views = {a, longer, b, shorter};
  // The first vector fixes the length, so `longer` and `shorter` are skipped and the mean of a and
  // b is (2, 3). Empty input gives an empty vector.
  EXPECT_EQ(mean_vector(views), (Embedding{2.0f, 3.0f}));
  EXPECT_TRUE(mean_vector({}).empty());
}

}  // namespace
}  // namespace kovra

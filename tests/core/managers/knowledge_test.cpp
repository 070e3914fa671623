/*
 * Tests the knowledge manager's filtered listing of semantic nodes and its per-type breakdown.
 * Rows are written straight into semantic_nodes and categories by SQL helpers, so each test sets
 * type, confidence, category and superseded state exactly. Tests then read ids back through filter
 * and compare their order.
 */
#include "managers/knowledge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kovra.h"
#include "memory_store.h"

namespace kovra {
namespace {

class KnowledgeListingTest : public MemoryStoreTest {
 protected:
  // Inserts a raw node with fixed timestamps and returns its rowid, which tests compare against
  // listed ids.
  int64_t node(SemanticType type, float confidence, const std::string& content = "node") {
    EXPECT_TRUE(conn()
                    .execute("INSERT INTO semantic_nodes (content, node_type, confidence, created_at, "
                             "last_corroborated) VALUES (?1, ?2, ?3, 1, 1)",
                             content, to_str(type), confidence)
                    .ok());
    return conn().last_insert_rowid();
  }

  // The first member becomes the category's prototype, so members must not be empty (at throws);
  // every member then gets its category_id set.
  int64_t category(const std::string& label, const std::vector<int64_t>& members) {
    EXPECT_TRUE(conn()
                    .execute("INSERT INTO categories (label, prototype_node_id, created_at, last_updated) "
                             "VALUES (?1, ?2, 1, 1)",
                             label, members.at(0))
                    .ok());
    const int64_t id = conn().last_insert_rowid();
    for (int64_t member : members) {
      EXPECT_TRUE(conn().execute("UPDATE semantic_nodes SET category_id = ?1 WHERE id = ?2", id, member).ok());
    }
    return id;
  }

  // On error this records a failure and returns an empty list, so id comparisons fail rather than
  // the test stopping.
  std::vector<SemanticNode> filter(const std::optional<KnowledgeFilter>& f) {
    auto nodes = store().knowledge().filter(f);
    EXPECT_TRUE(nodes.ok()) << nodes.error().message();
    return nodes.ok() ? *nodes : std::vector<SemanticNode>{};
  }

  static std::vector<int64_t> ids(const std::vector<SemanticNode>& nodes) {
    std::vector<int64_t> out;
    for (const auto& n : nodes) out.push_back(n.id.value);
    return out;
  }

  // Ties are allowed; only a rise in confidence counts as unsorted.
  static bool sorted_by_confidence(const std::vector<SemanticNode>& nodes) {
    for (size_t i = 1; i < nodes.size(); ++i) {
      if (nodes[i - 1].confidence < nodes[i].confidence) return false;
    }
    return true;
  }
};

TEST_F(KnowledgeListingTest, UnfilteredListsUpToAHundredOfEachType) {
  // There are 150 facts and 10 events, and the unfiltered list holds 110, so the cap of 100
  // applies to each type, not to the merged list.
  for (int i = 0; i < 150; ++i) node(SemanticType::Fact, static_cast<float>(i % 97) / 100.0f);
  for (int i = 0; i < 10; ++i) node(SemanticType::Event, 0.5f + static_cast<float>(i) / 100.0f);
  const auto all = filter(std::nullopt);
  EXPECT_EQ(all.size(), 110u);
  EXPECT_TRUE(sorted_by_confidence(all));
  // A default-constructed filter lists the same as no filter.
  EXPECT_EQ(filter(KnowledgeFilter{}).size(), 110u);
}

TEST_F(KnowledgeListingTest, LimitCutsEachTypeAndTheMergedList) {
  const int64_t f1 = node(SemanticType::Fact, 0.9f);
  node(SemanticType::Fact, 0.2f);
  const int64_t c1 = node(SemanticType::Concept, 0.95f);
  const int64_t r1 = node(SemanticType::Relationship, 0.7f);
  const int64_t e1 = node(SemanticType::Event, 0.7f);
  KnowledgeFilter f;
  f.limit = 3;
  // Equal confidences keep the type order: relationship before event.
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{c1, f1, r1}));
  f.limit = 4;
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{c1, f1, r1, e1}));
  // A limit of 0 gives an empty list, not an unlimited one.
  f.limit = 0;
  EXPECT_TRUE(filter(f).empty());
}

TEST_F(KnowledgeListingTest, MinimumConfidenceIsInclusive) {
  const int64_t exact = node(SemanticType::Fact, 0.8f);
  const int64_t above = node(SemanticType::Concept, 0.81f);
  node(SemanticType::Fact, 0.79f);
  KnowledgeFilter f;
  f.min_confidence = 0.8f;
  // 0.8 is kept and 0.79 dropped, and the kept nodes are ordered by confidence, not by id.
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{above, exact}));
}

TEST_F(KnowledgeListingTest, CategoryLabelMatchesExactly) {
  const int64_t a = node(SemanticType::Fact, 0.6f);
  const int64_t b = node(SemanticType::Event, 0.9f);
  node(SemanticType::Fact, 0.99f);  // uncategorized
  const int64_t c = node(SemanticType::Fact, 0.7f);
  category("food", {a, b});
  category("Food", {c});
  KnowledgeFilter f;
  f.category = "food";
  // Matching is case-sensitive: the Food category and the uncategorized node are left out, and an
  // unknown label gives an empty list rather than an error.
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{b, a}));
  f.category = "travel";
  EXPECT_TRUE(filter(f).empty());
}

TEST_F(KnowledgeListingTest, TypedFilterAppliesTheOtherCriteriaToo) {
  const int64_t low = node(SemanticType::Fact, 0.3f);
  const int64_t high = node(SemanticType::Fact, 0.9f);
  const int64_t mid = node(SemanticType::Fact, 0.6f);
  node(SemanticType::Event, 0.95f);
  category("work", {low, high});
  KnowledgeFilter f;
  f.node_type = SemanticType::Fact;
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{high, mid, low}));
  f.min_confidence = 0.5f;
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{high, mid}));
  f.category = "work";
  // Type, minimum confidence, category and limit combine, each added criterion narrowing the
  // previous result.
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{high}));
  f.min_confidence.reset();
  f.limit = 1;
  EXPECT_EQ(ids(filter(f)), (std::vector<int64_t>{high}));
}

TEST_F(KnowledgeListingTest, SupersededNodesAreNeitherListedNorCounted) {
  const int64_t old_fact = node(SemanticType::Fact, 0.9f);
  const int64_t new_fact = node(SemanticType::Fact, 0.5f);
  node(SemanticType::Concept, 0.5f);
  node(SemanticType::Concept, 0.4f);
  ASSERT_TRUE(conn().execute("UPDATE semantic_nodes SET superseded_by = ?1 WHERE id = ?2", new_fact, old_fact).ok());
  // The superseded node drops out of the list and out of the Fact count.
  EXPECT_EQ(ids(filter(std::nullopt)).size(), 3u);

  auto counts = store().knowledge().breakdown();
  ASSERT_TRUE(counts.ok());
  // The breakdown has no keys for types without nodes, such as Event and Relationship here.
  EXPECT_EQ(*counts, (std::map<SemanticType, uint64_t>{{SemanticType::Fact, 1}, {SemanticType::Concept, 2}}));
}

TEST_F(KnowledgeListingTest, EmptyStoreHasAnEmptyBreakdown) {
  auto counts = store().knowledge().breakdown();
  ASSERT_TRUE(counts.ok());
  EXPECT_TRUE(counts->empty());
  EXPECT_TRUE(filter(std::nullopt).empty());
}

}  // namespace
}  // namespace kovra

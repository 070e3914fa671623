/*
 * Tests the per-node rows in node_strengths, keyed by node kind text and id. init_strength creates
 * a starting row, on_access_all updates rows on retrieval, suppress_sessions_retrieval scales
 * retrieval for a session's episodes, and find_archivable lists nodes under both thresholds. The
 * fixture reads rows back as doubles and writes them with put. Because put binds floats, the
 * expected values are float values widened to double.
 */
#include "store/strengths.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "db.h"
#include "memory_db.h"
#include "store/episodic.h"

namespace kovra {
namespace {

// The same numeric id under two kinds, used to show that the kind is part of the key.
const NodeRef kEpisode = NodeRef::episode(EpisodeId(1));
const NodeRef kSemantic = NodeRef::semantic(NodeId(1));

struct StrengthRow {
  double storage = 0;
  double retrieval = 0;
  int64_t access_count = 0;
  int64_t last_accessed = 0;
};

class StrengthsTest : public MemoryDbTest {
 protected:
  // Returns nullopt when there is no row for the node's kind and id, or when the step fails.
  std::optional<StrengthRow> row(const NodeRef& node) {
    auto stmt = conn().prepare("SELECT storage_strength, retrieval_strength, access_count, last_accessed "
                               "FROM node_strengths WHERE node_type = ?1 AND node_id = ?2");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(node.type_str(), node.id).ok());
    auto has = stmt->step();
    EXPECT_TRUE(has.ok());
    if (!has.ok() || !*has) return std::nullopt;
    return StrengthRow{stmt->column_double(0), stmt->column_double(1), stmt->column_int64(2), stmt->column_int64(3)};
  }

  // Sets a row directly; strengths bound as 32-bit floats like every writer does.
  void put(std::string_view type, int64_t id, float storage, float retrieval, int64_t count = 1,
           int64_t last = 100) {
    // The strengths bind as 32-bit floats, so writing 0.7f reads back as static_cast<double>(0.7f)
    // and not 0.7.
    auto status = conn().execute(
        "INSERT OR REPLACE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
        "access_count, last_accessed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        type, id, storage, retrieval, count, last);
    ASSERT_TRUE(status.ok()) << status.error().message();
  }

  int64_t row_count() {
    auto n = conn().query_int64("SELECT count(*) FROM node_strengths");
    // Returns -1 on a query error, so any count check fails visibly.
    return n.ok() ? *n : -1;
  }

  // One retrieval of one node, through the batch write a query makes.
  Status retrieve(const NodeRef& node) { return on_access_all(conn(), std::span<const NodeRef>(&node, 1)); }
};

// A new node starts at storage 0.5, retrieval 1.0, one access and the current time. A second call
// leaves an existing row untouched.
TEST_F(StrengthsTest, InitCreatesStartingRowOnceAndNeverOverwrites) {
  const int64_t before = now_unix();
  ASSERT_TRUE(init_strength(conn(), kEpisode).ok());
  auto first = row(kEpisode);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->storage, 0.5);
  EXPECT_EQ(first->retrieval, 1.0);
  EXPECT_EQ(first->access_count, 1);
  EXPECT_GE(first->last_accessed, before);
  EXPECT_LE(first->last_accessed, now_unix());

  put("episode", 1, 0.7f, 0.2f, 4, 123);
  ASSERT_TRUE(init_strength(conn(), kEpisode).ok());
  auto again = row(kEpisode);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->storage, static_cast<double>(0.7f));
  EXPECT_EQ(again->retrieval, static_cast<double>(0.2f));
  EXPECT_EQ(again->access_count, 4);
  EXPECT_EQ(again->last_accessed, 123);

  // Same id, other kind: a separate node.
  ASSERT_TRUE(init_strength(conn(), kSemantic).ok());
  EXPECT_EQ(row_count(), 2);
}

// Each access moves storage 5% of the remaining way to 1, puts retrieval back to 1.0 and adds one
// to the count. Exact equality means the stored value must match this double formula bit for bit.
TEST_F(StrengthsTest, AccessGrowsStorageResetsRetrievalAndCounts) {
  put("episode", 1, 0.5f, 0.3f, 1, 100);
  const int64_t before = now_unix();
  double expected = 0.5;
  for (int access = 1; access <= 3; ++access) {
    ASSERT_TRUE(retrieve(kEpisode).ok());
    expected = expected + 0.05 * (1.0 - expected);  // 0.525, 0.54875, 0.5713125
    auto r = row(kEpisode);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->storage, expected) << access;
    EXPECT_EQ(r->retrieval, 1.0);
    EXPECT_EQ(r->access_count, 1 + access);
    EXPECT_GE(r->last_accessed, before);
  }
  EXPECT_DOUBLE_EQ(expected, 0.5713125);
}

// With no row, a first access creates one at storage 0.6 rather than init_strength's 0.5, with one
// access.
TEST_F(StrengthsTest, AccessWithoutRowStartsAtPointSix) {
  ASSERT_TRUE(retrieve(kSemantic).ok());
  auto r = row(kSemantic);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->storage, 0.6);
  EXPECT_EQ(r->retrieval, 1.0);
  EXPECT_EQ(r->access_count, 1);
}

// Storage at 1.0 stays exactly 1.0, and a float just under 1 never rounds past 1 after repeated
// growth.
TEST_F(StrengthsTest, AccessNeverLiftsStorageAboveOne) {
  put("episode", 1, 1.0f, 0.5f);
  put("episode", 2, 0.9999999f, 0.5f);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(retrieve(kEpisode).ok());
    ASSERT_TRUE(retrieve(NodeRef::episode(EpisodeId(2))).ok());
  }
  EXPECT_EQ(row(kEpisode)->storage, 1.0);
  EXPECT_LE(row(NodeRef::episode(EpisodeId(2)))->storage, 1.0);
}

// Suppression multiplies retrieval by the factor and leaves storage, count and time alone. The
// session's episode without a row gets none created.
TEST_F(StrengthsTest, SuppressMultipliesRetrievalOnly) {
  // Episode 1 has a row, episode 2 of the same session none.
  for (int k = 0; k < 2; ++k) {
    NewEpisode e;
    e.content = "turn";
    e.session_id = "s";
    e.timestamp = 1000 + k;
    ASSERT_TRUE(store_episode(conn(), e).ok());
  }
  put("episode", 1, 0.5f, 1.0f, 3, 77);
  const std::vector<std::string_view> sessions = {"s"};
  ASSERT_TRUE(suppress_sessions_retrieval(conn(), sessions, {}, 0.9f).ok());
  auto r = row(kEpisode);
  ASSERT_TRUE(r);
  // Retrieval 1.0 times 0.9f gives 0.9f widened to double.
  EXPECT_EQ(r->retrieval, 0.8999999761581421);
  EXPECT_EQ(r->storage, 0.5);
  EXPECT_EQ(r->access_count, 3);
  EXPECT_EQ(r->last_accessed, 77);
  EXPECT_FALSE(row(NodeRef::episode(EpisodeId(2))));
  EXPECT_EQ(row_count(), 1);
}

// Both bounds are strict, so a value equal to a threshold is not archivable. Rows whose kind text
// names no node kind, or whose id is not an integer, are skipped rather than causing an error.
TEST_F(StrengthsTest, ArchivableNeedsBothStrengthsStrictlyBelow) {
  put("episode", 1, 0.09f, 0.04f);     // both below
  put("episode", 2, 0.1f, 0.04f);      // storage at the threshold
  put("episode", 3, 0.09f, 0.05f);     // retrieval at the threshold
  put("semantic", 4, 0.0f, 0.0f);      // both below
  put("preference", 5, 0.5f, 0.0f);    // storage too high
  put("widget", 6, 0.0f, 0.0f);        // names no node kind
  // A text id, written raw because put binds an integer.
  ASSERT_TRUE(conn().execute_batch("INSERT INTO node_strengths (node_type, node_id, storage_strength, "
                                   "retrieval_strength, access_count, last_accessed) "
                                   "VALUES ('category', 'seven', 0.0, 0.0, 1, 0)").ok());
  auto found = find_archivable(conn(), 0.1f, 0.05f);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<NodeRef>{kEpisode, NodeRef::semantic(NodeId(4))}));
}

}  // namespace
}  // namespace kovra

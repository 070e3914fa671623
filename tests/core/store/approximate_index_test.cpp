// The approximate index against the scan of the table (search_by_vector, the
// reference): on stores small enough for the graph to find every true
// neighbour, it answers with the same hits, in the same order, with the same
// similarities (up to the rounding of the graph's normalised copy of each
// vector); and it still does after the connection's own writes,
// another connection's, reopening, a stored graph the log has to bring up to
// date or that cannot be used, a transaction, and the switch back to the scan.
#include "store/approximate_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "schema.h"
#include "store/embeddings.h"

namespace kovra {
namespace {

constexpr size_t kDims = 16;

class ApproximateIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kovra-approximate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    a_.emplace(open_or_fail());
    b_.emplace(open_or_fail());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    std::filesystem::remove_all(dir_);
  }

  Connection open_or_fail() {
    auto opened = open_db((dir_ / "store.db").string());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return std::move(opened).value();
  }

  Embedding random_vector() {
    std::normal_distribution<double> normal(0.0, 1.0);
    Embedding v(kDims);
    for (float& x : v) x = static_cast<float>(normal(rng_));
    return v;
  }

  void store(Connection& c, int64_t id, const Embedding& v) {
    auto status = store_embedding(c, "episode", id, v, "");
    ASSERT_TRUE(status.ok()) << status.error().message();
  }

  void exec(Connection& c, const std::string& sql) {
    auto status = c.execute_batch(sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.error().message();
  }

  int64_t int_of(Connection& c, const std::string& sql) {
    auto value = c.query_int64(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }

  // Clustered rows with ids [first, first + count).
  void plant(Connection& c, int64_t first, size_t count) {
    Embedding centre = random_vector();
    for (size_t k = 0; k < count; ++k) {
      if (k % 20 == 0) centre = random_vector();
      Embedding v = random_vector();
      for (size_t e = 0; e < kDims; ++e) v[e] = 0.4f * v[e] + centre[e];
      store(c, first + static_cast<int64_t>(k), v);
    }
  }

  static VectorIndexChoice hnsw() {
    VectorIndexChoice choice;
    choice.approximate = true;
    choice.params = {16, 200, 1000};  // ef above the row count: every true neighbour is found
    choice.exact_below = 0;
    return choice;
  }

  // The index answers every query itself, as the scan does.
  void expect_same_as_scan(ApproximateIndex& index, Connection& c, const char* when) {
    for (int q = 0; q < 12; ++q) {
      const Embedding query = random_vector();
      for (size_t limit : {size_t{1}, size_t{10}, size_t{30}}) {
        auto answer = index.search(c, query, limit);
        ASSERT_TRUE(answer.ok()) << when << ": " << answer.error().message();
        ASSERT_TRUE(answer->has_value()) << when << ": the scan answered";
        auto scan = search_by_vector(c, query, std::nullopt, limit);
        ASSERT_TRUE(scan.ok());
        const std::vector<VectorHit>& found = **answer;
        ASSERT_EQ(found.size(), scan->size()) << when << ", query " << q << ", limit " << limit;
        for (size_t i = 0; i < found.size(); ++i) {
          EXPECT_EQ(found[i].node, (*scan)[i].node) << when << ", query " << q << ", limit " << limit << ", hit " << i;
          EXPECT_NEAR(found[i].similarity, (*scan)[i].similarity, 1e-6) << when << ", query " << q << ", hit " << i;
        }
      }
    }
  }

  std::filesystem::path dir_;
  std::optional<Connection> a_;
  std::optional<Connection> b_;
  std::mt19937 rng_{7};
};

TEST_F(ApproximateIndexTest, FollowsEveryWriterAndReopening) {
  plant(*a_, 1, 400);
  ApproximateIndex index;
  ASSERT_TRUE(index.choose(*a_, hnsw()).ok());
  EXPECT_EQ(index.graph_rows(), 400u);
  EXPECT_GT(int_of(*a_, "SELECT count(*) FROM vector_index_chunks"), 0);
  expect_same_as_scan(index, *a_, "after building");

  // The connection's own writes: new rows, a replaced vector, deletions.
  plant(*a_, 401, 50);
  store(*a_, 7, random_vector());
  exec(*a_, "DELETE FROM embeddings WHERE node_id BETWEEN 20 AND 60");
  expect_same_as_scan(index, *a_, "after the connection's writes");
  EXPECT_EQ(index.graph_rows(), 409u);
  // A removal stores the graph again at once, so that no removed vector stays in the file.
  EXPECT_EQ(int_of(*a_, "SELECT saved_through FROM vector_index"),
            int_of(*a_, "SELECT seq FROM sqlite_sequence WHERE name = 'vector_index_changes'"));
  EXPECT_EQ(int_of(*a_, "SELECT count(*) FROM vector_index_changes"), 0);

  // Another connection's writes (another process, to the index), one of
  // them a row moved to another node in place: the graph's map follows it.
  plant(*b_, 500, 30);
  store(*b_, 100, random_vector());
  exec(*b_, "DELETE FROM embeddings WHERE node_id BETWEEN 300 AND 310");
  exec(*b_, "UPDATE embeddings SET node_id = 9000 WHERE node_id = 5");
  expect_same_as_scan(index, *a_, "after another connection's writes");

  // A process that opens the file later loads the stored graph and takes in
  // what the log holds since (a node moved in place among it).
  plant(*b_, 600, 5);
  exec(*b_, "UPDATE embeddings SET node_id = 9001 WHERE node_id = 6");
  ApproximateIndex later;
  expect_same_as_scan(later, *b_, "loaded by another connection");
  EXPECT_EQ(later.graph_rows(), index.graph_rows() + 5);

  a_.reset();
  a_.emplace(open_or_fail());
  ApproximateIndex reopened;
  expect_same_as_scan(reopened, *a_, "after reopening");
}

TEST_F(ApproximateIndexTest, AStoredGraphThatCannotBeUsedIsBuiltAgain) {
  plant(*a_, 1, 300);
  ApproximateIndex index;
  ASSERT_TRUE(index.choose(*a_, hnsw()).ok());
  // Cases: the log lost changes the stored graph lacks; the stored graph's
  // bytes are damaged, cut short, gone.
  const std::vector<std::string> damage = {
      "DELETE FROM vector_index_changes",
      "UPDATE vector_index_chunks SET data = randomblob(length(data)) WHERE chunk = 0",
      "UPDATE vector_index_chunks SET data = substr(data, 1, length(data) - 100)",
      "DELETE FROM vector_index_chunks",
  };
  int64_t next = 1000;
  for (const std::string& sql : damage) {
    plant(*b_, next, 20);  // changes the stored graph lacks
    exec(*b_, "DELETE FROM embeddings WHERE node_id = " + std::to_string(next));
    exec(*b_, sql);
    next += 100;
    ApproximateIndex fresh;
    expect_same_as_scan(fresh, *b_, sql.c_str());
    EXPECT_EQ(fresh.graph_rows(), static_cast<size_t>(int_of(*b_, "SELECT count(*) FROM embeddings"))) << sql;
    // And the graph it built is stored for the next one.
    EXPECT_EQ(int_of(*b_, "SELECT saved_through FROM vector_index"),
              int_of(*b_, "SELECT seq FROM sqlite_sequence WHERE name = 'vector_index_changes'"))
        << sql;
  }
  expect_same_as_scan(index, *a_, "the first index, after everything");
}

// A log long beside the table (an import, a purge) is taken in by building
// the graph again, which keeps no slots of removed rows; a shorter one row by
// row. Either way the answers are the scan's.
TEST_F(ApproximateIndexTest, ALongLogIsTakenInByBuildingTheGraphAgain) {
  plant(*a_, 1, 600);
  ApproximateIndex index;
  VectorIndexChoice choice = hnsw();
  choice.params.ef = 4000;  // above the row count: every true neighbour is found
  ASSERT_TRUE(index.choose(*a_, choice).ok());

  // A short log: 40 removals stay as slots of the graph.
  exec(*b_, "DELETE FROM embeddings WHERE node_id <= 40");
  expect_same_as_scan(index, *a_, "after a short purge");
  EXPECT_EQ(index.graph_rows(), 560u);
  EXPECT_EQ(index.graph_slots(), 600u);

  struct Case {
    const char* what;
    std::string sql;  // run by the other connection; empty: an import
  };
  const std::vector<Case> cases = {
      {"an import", ""},
      {"a purge", "DELETE FROM embeddings WHERE node_id BETWEEN 100 AND 1700"},
  };
  for (const Case& c : cases) {
    if (c.sql.empty()) {
      plant(*b_, 1000, 1200);
    } else {
      exec(*b_, c.sql);
    }
    expect_same_as_scan(index, *a_, c.what);
    const auto rows = static_cast<size_t>(int_of(*a_, "SELECT count(*) FROM embeddings"));
    EXPECT_EQ(index.graph_rows(), rows) << c.what;
    EXPECT_EQ(index.graph_slots(), rows) << c.what << ": built again, without the removed rows";
    // The new graph is stored, and the log it made unnecessary pruned.
    EXPECT_EQ(int_of(*a_, "SELECT count(*) FROM vector_index_changes"), 0) << c.what;
    ApproximateIndex later;
    expect_same_as_scan(later, *b_, c.what);
  }
}

TEST_F(ApproximateIndexTest, LeavesToTheScanWhatItCannotAnswer) {
  plant(*a_, 1, 100);
  ApproximateIndex index;
  ASSERT_TRUE(index.choose(*a_, hnsw()).ok());
  expect_same_as_scan(index, *a_, "before");

  // Changes of an open transaction may be rolled back: the scan answers.
  exec(*a_, "BEGIN");
  plant(*a_, 200, 3);
  auto inside = index.search(*a_, random_vector(), 10);
  ASSERT_TRUE(inside.ok());
  EXPECT_FALSE(inside->has_value());
  exec(*a_, "ROLLBACK");
  expect_same_as_scan(index, *a_, "after the rollback");
  EXPECT_EQ(index.graph_rows(), 100u);

  ApproximateIndex other;
  expect_same_as_scan(other, *b_, "another connection");

  // A query of another length, and a store below the threshold.
  auto other_length = index.search(*a_, Embedding(kDims + 1, 1.0f), 10);
  ASSERT_TRUE(other_length.ok());
  EXPECT_FALSE(other_length->has_value());
  VectorIndexChoice larger = hnsw();
  larger.exact_below = 101;
  ASSERT_TRUE(index.choose(*a_, larger).ok());
  auto below = index.search(*a_, random_vector(), 10);
  ASSERT_TRUE(below.ok());
  EXPECT_FALSE(below->has_value());

  // Back to the exact scan, for every process.
  VectorIndexChoice exact;
  ASSERT_TRUE(index.choose(*a_, exact).ok());
  EXPECT_EQ(int_of(*a_, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'vector_index%'"), 0);
  plant(*a_, 300, 3);  // no trigger left to log it
  for (auto* pair : {&index, &other}) {
    Connection& c = pair == &index ? *a_ : *b_;
    auto answer = pair->search(c, random_vector(), 10);
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(answer->has_value());
    auto choice = pair->current(c);
    ASSERT_TRUE(choice.ok());
    EXPECT_FALSE(choice->approximate);
  }
}

}  // namespace
}  // namespace kovra

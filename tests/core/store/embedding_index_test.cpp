// The in-memory vector copy against the scan of the table it replaces
// (search_by_vector, the reference): same hits in the same order, ties and
// odd vectors included, and still the same after every kind of write: the
// connection's own (inserts, replacements, deletes, a purge of the table,
// rolled-back transactions and savepoints) and another connection's; with
// the copy screened on the calling thread alone and in three parts at once,
// and for many queries at once.
#include "store/embedding_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "db.h"
#include "schema.h"
#include "vectors/dot.h"

namespace kovra {
namespace {

constexpr size_t kDims = 24;

// The parameter: how many parts a copy of any size is screened in.
class EmbeddingIndexTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test_name.begin(), test_name.end(), '/', '-');
    dir_ = std::filesystem::temp_directory_path() / ("kovra-vector-index-" + std::to_string(::getpid()) + "-" + test_name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    conn_.emplace(open_or_fail());
    attach(*conn_, index_);
  }
  void TearDown() override {
    detach(*conn_);
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }

  Connection open_or_fail() {
    auto opened = open_db((dir_ / "store.db").string());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return std::move(opened).value();
  }

  Connection& conn() { return *conn_; }

  void store(Connection& c, std::string_view type, int64_t id, const Embedding& v) {
    auto status = store_embedding(c, type, id, v, "");
    ASSERT_TRUE(status.ok()) << status.error().message();
  }

  void exec(Connection& c, const std::string& sql) {
    auto status = c.execute_batch(sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.error().message();
  }

  Embedding random_vector(size_t dims, double spread = 1.0) {
    std::normal_distribution<double> normal(0.0, spread);
    Embedding v(dims);
    for (float& x : v) x = static_cast<float>(normal(rng_));
    return v;
  }

  // Rows with clustered vectors, exact copies (ties), and odd ones; with
  // `one_length`, no row of another length than kDims.
  void plant(Connection& c, int64_t first_id, size_t count, bool one_length = false) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Embedding centre = random_vector(kDims);
    for (size_t k = 0; k < count; ++k) {
      const int64_t id = first_id + static_cast<int64_t>(k);
      const char* type = k % 3 == 0 ? "semantic" : "episode";
      const double draw = unit(rng_);
      Embedding v;
      if (k % 10 == 0) centre = random_vector(kDims);
      if (draw < 0.1 && !planted_.empty()) {
        // A tie: a copy, or a copy scaled by a factor that rounds its elements,
        // whose similarity still narrows to the same value while the screened
        // one does not.
        v = planted_[static_cast<size_t>(unit(rng_) * static_cast<double>(planted_.size()))];
        const float scale = static_cast<float>(0.5 + 3.0 * unit(rng_));
        if (draw < 0.05) for (float& x : v) x *= scale;
      } else if (draw < 0.13) {
        switch (static_cast<int>(draw * 1000) % (one_length ? 5 : 6)) {
          case 0: v = Embedding(kDims, 0.0f); break;
          case 1: v = one_length ? Embedding(kDims, 1.0f) : Embedding(kDims / 2, 1.0f); break;
          case 2: v = random_vector(kDims); v[3] = std::numeric_limits<float>::quiet_NaN(); break;
          case 3: v = random_vector(kDims, 1e-25); break;
          case 4: v = random_vector(kDims, 1e25); break;
          default: v = Embedding{}; break;
        }
      } else {
        v = random_vector(kDims, 0.6);
        for (size_t e = 0; e < kDims; ++e) v[e] += centre[e];
      }
      planted_.push_back(v);
      store(c, type, id, v);
    }
  }

  // Queries near the planted vectors, exact copies of some, and odd ones.
  std::vector<Embedding> queries() {
    std::vector<Embedding> out;
    for (size_t k = 0; k < 12 && k < planted_.size(); ++k) out.push_back(planted_[(k * 37) % planted_.size()]);
    for (int k = 0; k < 6; ++k) out.push_back(random_vector(kDims));
    out.push_back(Embedding(kDims, 0.0f));
    out.push_back(random_vector(kDims, 1e30));
    out.push_back(random_vector(kDims, 1e-30));
    out.push_back(random_vector(kDims / 2));
    out.push_back(Embedding{});
    return out;
  }

  // Every query, at several limits, answers as the scan does (through
  // `searched` on `c`, the fixture's own index and connection by default).
  void expect_same_as_scan(const char* when, EmbeddingIndex* searched = nullptr, Connection* c = nullptr) {
    EmbeddingIndex& index = searched != nullptr ? *searched : index_;
    Connection& conn = c != nullptr ? *c : this->conn();
    for (const Embedding& q : queries()) {
      for (size_t limit : {size_t{1}, size_t{7}, size_t{30}, std::numeric_limits<size_t>::max()}) {
        auto expected = search_by_vector(conn, q, std::nullopt, limit);
        auto found = index.search(conn, q, limit);
        ASSERT_TRUE(expected.ok() && found.ok());
        ASSERT_EQ(*found, *expected) << when << ", limit " << limit;
      }
    }
    // All of them at once, each at every limit and asked several times (so
    // that the rows are screened in more than one block), answer alike.
    const std::vector<Embedding> asked = queries();
    const size_t limits[] = {1, 7, 30, std::numeric_limits<size_t>::max()};
    std::vector<std::span<const float>> batch;
    std::vector<size_t> batch_limits;
    for (int round = 0; round < 10; ++round) {
      for (const Embedding& q : asked) {
        for (size_t limit : limits) {
          batch.emplace_back(q);
          batch_limits.push_back(limit);
        }
      }
    }
    auto many = index.search_many(conn, batch, batch_limits);
    ASSERT_TRUE(many.ok()) << many.error().message();
    ASSERT_EQ(many->size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      auto expected = search_by_vector(conn, batch[i], std::nullopt, batch_limits[i]);
      ASSERT_TRUE(expected.ok());
      ASSERT_EQ((*many)[i], *expected) << when << ", all at once, item " << i;
    }
  }

  std::filesystem::path dir_;
  std::optional<Connection> conn_;
  EmbeddingIndex index_{/*parallel_from_floats=*/0, /*threads=*/GetParam()};
  std::mt19937_64 rng_{11};
  std::vector<Embedding> planted_;
};

TEST_P(EmbeddingIndexTest, SameHitsAsTheScan) {
  plant(conn(), 1, 400);
  expect_same_as_scan("first search");
  EXPECT_EQ(index_.rows(), 400u);
  // The copy holds the floats and little else.
  EXPECT_LE(index_.memory_bytes(), index_.vector_bytes() * 13 / 10 + 64 * 1024);
}

TEST_P(EmbeddingIndexTest, FollowsTheConnectionsOwnWrites) {
  plant(conn(), 1, 200);
  expect_same_as_scan("loaded");
  plant(conn(), 1000, 50);
  expect_same_as_scan("after inserts");
  for (int64_t id : {3, 4, 5, 6}) store(conn(), id % 3 == 0 ? "semantic" : "episode", id, random_vector(kDims));
  expect_same_as_scan("after replacing vectors");
  exec(conn(), "DELETE FROM embeddings WHERE node_id % 7 = 0");
  expect_same_as_scan("after deletes");
  exec(conn(), "UPDATE embeddings SET node_id = node_id + 5000 WHERE node_id % 11 = 1");
  expect_same_as_scan("after an update in place");
  exec(conn(), "DELETE FROM embeddings");
  expect_same_as_scan("after emptying the table");
  EXPECT_EQ(index_.rows(), 0u);
  plant(conn(), 1, 30);
  expect_same_as_scan("after filling it again");
}

TEST_P(EmbeddingIndexTest, FollowsTransactionsAndRollbacks) {
  plant(conn(), 1, 100);
  expect_same_as_scan("loaded");
  exec(conn(), "BEGIN");
  plant(conn(), 500, 10);
  store(conn(), "episode", 2, random_vector(kDims));
  expect_same_as_scan("inside a transaction");
  exec(conn(), "SAVEPOINT inner");
  plant(conn(), 600, 10);
  store(conn(), "episode", 5, random_vector(kDims));
  exec(conn(), "DELETE FROM embeddings WHERE node_id = 8");
  expect_same_as_scan("inside a savepoint");
  exec(conn(), "ROLLBACK TO inner");
  expect_same_as_scan("after rolling back to the savepoint");
  exec(conn(), "RELEASE inner");
  exec(conn(), "ROLLBACK");
  expect_same_as_scan("after the rollback");
  exec(conn(), "BEGIN");
  plant(conn(), 700, 300);  // enough to read everything again inside the transaction
  expect_same_as_scan("after many writes in a transaction");
  exec(conn(), "ROLLBACK");
  expect_same_as_scan("after rolling those back");
  exec(conn(), "BEGIN");
  plant(conn(), 800, 5);
  exec(conn(), "COMMIT");
  expect_same_as_scan("after a commit");
}

TEST_P(EmbeddingIndexTest, FollowsAnotherConnectionsWrites) {
  plant(conn(), 1, 100);
  expect_same_as_scan("loaded");
  Connection other = open_or_fail();
  plant(other, 2000, 20);
  exec(other, "DELETE FROM embeddings WHERE node_id < 10");
  store(other, "semantic", 30, random_vector(kDims));
  expect_same_as_scan("after another connection's writes");
}

// Rows of one length are screened through their positions alone; removed
// rows must still be passed over there.
TEST_P(EmbeddingIndexTest, SameHitsWhenEveryRowHasOneLength) {
  plant(conn(), 1, 300, /*one_length=*/true);
  expect_same_as_scan("loaded");
  exec(conn(), "DELETE FROM embeddings WHERE node_id % 5 = 2");
  expect_same_as_scan("after deletes");
  plant(conn(), 1000, 40, /*one_length=*/true);
  store(conn(), "episode", 7, Embedding(kDims / 2, 1.0f));
  expect_same_as_scan("after a row of another length");
}

// A second process's view: its own connection and index, keeping the saved
// copy beside the store as a store opened from a file does.
struct OtherProcess {
  Connection conn;
  EmbeddingIndex index;
  OtherProcess(Connection c, const std::filesystem::path& saved, size_t threads)
      : conn(std::move(c)), index(/*parallel_from_floats=*/0, threads) {
    index.keep_saved_copy_at(saved.string(), /*min_floats=*/0);
    attach(conn, index);
  }
  ~OtherProcess() { detach(conn); }
};

TEST_P(EmbeddingIndexTest, SavedCopyAnswersAsTheTableAndFollowsWrites) {
  const std::filesystem::path saved = dir_ / "store.db-vectors";
  index_.keep_saved_copy_at(saved.string(), /*min_floats=*/0);
  plant(conn(), 1, 300);  // odd vectors and rows of other lengths included
  expect_same_as_scan("read from the table");
  ASSERT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  OtherProcess next(open_or_fail(), saved, GetParam());
  expect_same_as_scan("loaded from the saved copy", &next.index, &next.conn);
  EXPECT_EQ(next.index.saved_copy_loads(), 1u);
  // The loaded copy takes every kind of write as one read from the table.
  plant(next.conn, 1000, 40);
  expect_same_as_scan("after inserts", &next.index, &next.conn);
  // A commit that changed the vectors removes the saved copy at once.
  EXPECT_FALSE(std::filesystem::exists(saved));
  for (int64_t id : {3, 4, 5}) store(next.conn, id % 3 == 0 ? "semantic" : "episode", id, random_vector(kDims));
  exec(next.conn, "UPDATE embeddings SET node_id = node_id + 5000 WHERE node_id % 11 = 1");
  exec(next.conn, "DELETE FROM embeddings WHERE node_id % 2 = 0");  // enough to compact
  expect_same_as_scan("after replacements, updates and deletes", &next.index, &next.conn);
  // Saved again when the store closes, and loaded by the next one.
  next.index.save_copy(next.conn);
  ASSERT_TRUE(std::filesystem::exists(saved));
  OtherProcess third(open_or_fail(), saved, GetParam());
  expect_same_as_scan("loaded after the writes", &third.index, &third.conn);
  EXPECT_EQ(third.index.saved_copy_loads(), 1u);
}

TEST_P(EmbeddingIndexTest, SavedCopyIsUsedOnlyWhenItMatchesTheStore) {
  const std::filesystem::path saved = dir_ / "store.db-vectors";
  const auto flip_byte = [&](std::streamoff from_end) {
    std::fstream file(saved, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(-from_end, std::ios::end);
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(-from_end, std::ios::end);
    byte = static_cast<char>(byte ^ 0x10);
    file.write(&byte, 1);
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      // Writers that know nothing of the saved copy: the triggers in the
      // file move the generation all the same.
      {"another writer inserted", [&] { exec(conn(), "INSERT INTO embeddings (node_type, node_id, embedding, model, created_at) "
                                                     "VALUES ('episode', 90000, zeroblob(96), '', 0)"); }},
      {"another writer updated", [&] { exec(conn(), "UPDATE embeddings SET embedding = zeroblob(96) WHERE node_id = 2"); }},
      {"another writer deleted", [&] { exec(conn(), "DELETE FROM embeddings WHERE node_id = 2"); }},
      {"a float damaged", [&] { flip_byte(9); }},
      {"cut short", [&] { std::filesystem::resize_file(saved, std::filesystem::file_size(saved) - 4); }},
      {"another store's copy", [&] {
         const std::filesystem::path other_dir = dir_ / "other";
         std::filesystem::create_directories(other_dir);
         Connection other = std::move(open_db((other_dir / "store.db").string())).value();
         EmbeddingIndex other_index(0, 1);
         other_index.keep_saved_copy_at((other_dir / "store.db-vectors").string(), 0);
         attach(other, other_index);
         store(other, "episode", 2, random_vector(kDims));
         ASSERT_TRUE(other_index.search(other, random_vector(kDims), 3).ok());
         detach(other);
         std::filesystem::copy_file(other_dir / "store.db-vectors", saved,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
  };
  plant(conn(), 1, 120);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      OtherProcess writer(open_or_fail(), saved, GetParam());
      ASSERT_TRUE(writer.index.search(writer.conn, random_vector(kDims), 3).ok());
      ASSERT_TRUE(std::filesystem::exists(saved));
    }
    detach(conn());  // the fixture's connection stands for a writer without hooks
    c.spoil();
    attach(conn(), index_);
    OtherProcess reader(open_or_fail(), saved, GetParam());
    expect_same_as_scan(c.name, &reader.index, &reader.conn);
    EXPECT_EQ(reader.index.saved_copy_loads(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(ScreeningParts, EmbeddingIndexTest, ::testing::Values(size_t{1}, size_t{3}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 1 ? std::string("OneThread") : std::string("ThreeParts");
                         });

TEST(DotProduct, MatchesTheSumWithinItsBound) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (size_t n : {0, 1, 7, 8, 31, 33, 384, 1000}) {
    std::vector<float> a(n), b(n);
    double exact = 0, magnitude = 0;
    for (size_t e = 0; e < n; ++e) {
      a[e] = static_cast<float>(normal(rng));
      b[e] = static_cast<float>(normal(rng));
      exact += static_cast<double>(a[e]) * b[e];
      magnitude += std::abs(static_cast<double>(a[e]) * b[e]);
    }
    const double bound = static_cast<double>(n) * std::ldexp(1.0, -24) * magnitude;
    EXPECT_NEAR(dot_f32(a.data(), b.data(), n), exact, bound + 1e-30) << n << " with " << dot_f32_kernel();
  }
}

}  // namespace
}  // namespace kovra

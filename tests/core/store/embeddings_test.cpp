/*
 * Tests the embedding store: the byte encoding of float vectors, cosine similarity, and the store,
 * get, count and search functions against an in-memory database. The encoding and similarity tests
 * need no database. The store tests use the MemoryDbTest connection and write through
 * store_embedding, then check either the raw embeddings table or what get_embedding and
 * search_by_vector return. Malformed rows are inserted with raw SQL, because the API cannot
 * produce them.
 */
#include "store/embeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "db.h"
#include "memory_db.h"

namespace kovra {
namespace {

class EmbeddingStoreTest : public MemoryDbTest {
 protected:
  // Always passes an empty model string. The ASSERT only ends this helper, not the calling test,
  // so later checks in a test still run after a failed store.
  void store(std::string_view type, int64_t id, const std::vector<float>& v) {
    auto status = store_embedding(conn(), type, id, v, "");
    ASSERT_TRUE(status.ok()) << status.error().message();
  }

  // Returns column 0 of the first row only. A query that yields no row is recorded as a failure,
  // and the column is still read.
  std::string text_of(const std::string& sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return stmt->column_text(0);
  }

  // On failure this records a non-fatal error and returns an empty list, so callers can compare
  // the result directly. Leaving type empty searches every node kind.
  std::vector<VectorHit> search(const std::vector<float>& query, std::optional<std::string_view> type = {},
                                size_t limit = 10) {
    auto hits = search_by_vector(conn(), query, type, limit);
    EXPECT_TRUE(hits.ok()) << hits.error().message();
    return hits.ok() ? *hits : std::vector<VectorHit>{};
  }
};

// No test here decodes the expected bytes by hand; each one either compares the encoder's output
// with a fixed blob or round-trips the encoder and decoder.
TEST(EmbeddingEncoding, LittleEndianSinglesAndTrailingBytesIgnored) {
  const std::vector<float> v = {1.0f, 2.0f};
  const std::vector<unsigned char> blob = encode_embedding(v);
  EXPECT_EQ(blob, (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}));

  // A ninth byte is not a whole float: nine bytes decode to two values and the extra byte is
  // dropped, while three bytes decode to nothing at all.
  std::vector<unsigned char> nine = blob;
  nine.push_back(0xFF);
  EXPECT_EQ(decode_embedding(nine), v);
  EXPECT_TRUE(decode_embedding(std::vector<unsigned char>{0x01, 0x02, 0x03}).empty());
  EXPECT_TRUE(encode_embedding({}).empty());

  // Bit patterns survive a round trip, including -0 and infinities.
  const std::vector<float> odd = {-0.0f, std::numeric_limits<float>::infinity(), 1e-45f, -3.5f};
  const Embedding back = decode_embedding(encode_embedding(odd));
  ASSERT_EQ(back.size(), odd.size());
  for (size_t i = 0; i < odd.size(); ++i) {
    // Comparing bit patterns matters because -0.0f == 0.0f as floats, so a value comparison would
    // miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(odd[i])) << i;
  }
}

TEST(CosineSimilarity, Cases) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> a, b;
    float expected;
  };
  // Length mismatch, empty input and a zero norm all give 0 instead of NaN. For the general case
  // the dot product is 1*4+2*5+3*6 = 32 and the norms are sqrt(14) and sqrt(77), so the result is
  // about 0.9746.
  const std::vector<Case> cases = {
      {"identical", {1, 0}, {1, 0}, 1.0f},
      {"orthogonal", {1, 0}, {0, 1}, 0.0f},
      {"opposite", {1, 0}, {-1, 0}, -1.0f},
      {"length mismatch", {1, 0}, {1, 0, 0}, 0.0f},
      {"both empty", {}, {}, 0.0f},
      {"zero norm", {0, 0}, {1, 1}, 0.0f},
      {"general", {1, 2, 3}, {4, 5, 6}, static_cast<float>(32.0 / (std::sqrt(77.0) * std::sqrt(14.0)))},
      // Squares of 1e20 overflow a 32-bit float; the 64-bit sums do not.
      {"large components", {1e20f, 1e20f}, {1e20f, 1e20f}, 1.0f},
      {"tiny components", {1e-30f, 0}, {2e-30f, 0}, 1.0f},
  };
  // Checking both argument orders shows the result is symmetric. EXPECT_EQ on floats is exact, so
  // each expected value must match the function's own rounding.
  for (const Case& c : cases) {
    EXPECT_EQ(cosine_similarity(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(cosine_similarity(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
  // An infinite component makes both the dot product and a norm infinite, and inf/inf is NaN, so
  // NaN is expected here and is not mapped to 0.
  EXPECT_TRUE(std::isnan(cosine_similarity(std::vector<float>{inf, 1}, std::vector<float>{1, 1})));
}

TEST_F(EmbeddingStoreTest, StoreWritesBlobAndReplaceGivesNewRow) {
  // Captured before the store, so created_at can be bounded on both sides.
  const int64_t before = now_unix();
  store("episode", 7, {1.0f, 2.0f});
  EXPECT_EQ(text_of("SELECT hex(embedding) FROM embeddings"), "0000803F00000040");
  EXPECT_EQ(text_of("SELECT model FROM embeddings"), "");
  const int64_t first_id = int_of("SELECT id FROM embeddings");
  EXPECT_GE(int_of("SELECT created_at FROM embeddings"), before);
  EXPECT_LE(int_of("SELECT created_at FROM embeddings"), now_unix());

  // Storing the same (type, id) again leaves one row whose id is larger, so the old row is
  // replaced rather than updated in place.
  store("episode", 7, {3.0f});
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 1);
  EXPECT_GT(int_of("SELECT id FROM embeddings"), first_id);
  auto got = get_embedding(conn(), "episode", 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<Embedding>(Embedding{3.0f}));

  // The same id under another kind is another node.
  store("semantic", 7, {5.0f});
  // Two rows remain: episode 7 and semantic 7.
  auto count = count_embeddings(conn());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
}

// Nothing checks the values: a NaN goes in and comes back out as NaN.
TEST_F(EmbeddingStoreTest, StoresValuesUncheckedAndEmptyVectorAsEmptyBlob) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  store("episode", 1, {nan, 1.0f});
  auto got = get_embedding(conn(), "episode", 1);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(std::isnan((**got)[0]));

  // An empty vector with an empty model is stored as a zero-length blob with a text model, not as
  // NULLs, and reads back as a present but empty embedding.
  ASSERT_TRUE(store_embedding(conn(), "episode", 2, {}, std::string_view{}).ok());
  EXPECT_EQ(text_of("SELECT typeof(embedding) || ':' || length(embedding) || ':' || typeof(model) "
                    "FROM embeddings WHERE node_id = 2"),
            "blob:0:text");
  got = get_embedding(conn(), "episode", 2);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->empty());
}

TEST_F(EmbeddingStoreTest, GetMissingIsNothingAndNonBlobIsError) {
  // A missing row is a success holding an empty optional, not a NotFound error.
  auto missing = get_embedding(conn(), "episode", 99);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Text in the embedding column cannot be read as a blob, so the read fails as a Database error
  // instead of being treated as a miss.
  ASSERT_TRUE(conn().execute_batch("INSERT INTO embeddings (node_type, node_id, embedding, created_at) "
                                   "VALUES ('episode', 5, 'not a blob', 0)").ok());
  auto bad = get_embedding(conn(), "episode", 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
}

// Against the query {1, 0}, only node 1 scores above zero. Nodes 2 (0) and 3 (-1) are not
// positive, node 4 has another dimension, and node 5's NaN score is not kept.
TEST_F(EmbeddingStoreTest, SearchKeepsOnlyPositiveSameDimensionMatches) {
  store("episode", 1, {1, 0});
  store("episode", 2, {0, 1});
  store("episode", 3, {-1, 0});
  store("episode", 4, {1, 0, 0});
  store("episode", 5, {std::numeric_limits<float>::quiet_NaN(), 1});
  EXPECT_EQ(search({1, 0}), (std::vector<VectorHit>{{NodeRef::episode(EpisodeId(1)), 1.0f}}));
  // A zero query has zero norm, so every score is 0 and nothing qualifies; an empty query matches
  // no stored dimension.
  EXPECT_TRUE(search({0, 0}).empty());
  EXPECT_TRUE(search({}).empty());
}

TEST_F(EmbeddingStoreTest, SearchOrdersStablyAndTruncates) {
  store("episode", 1, {1, 1});     // 0.7071
  store("semantic", 2, {2, 0});    // 1.0
  store("episode", 3, {3, 3});     // 0.7071, read after id 1
  store("semantic", 4, {1, 3});    // 0.3162
  // Results come highest score first, and the tie between ids 1 and 3 keeps the order in which the
  // rows were read.
  const auto hits = search({1, 0});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].node, NodeRef::semantic(NodeId(2)));
  EXPECT_EQ(hits[1].node, NodeRef::episode(EpisodeId(1)));
  EXPECT_EQ(hits[2].node, NodeRef::episode(EpisodeId(3)));
  EXPECT_EQ(hits[1].similarity, hits[2].similarity);
  EXPECT_EQ(hits[3].node, NodeRef::semantic(NodeId(4)));

  // A limit of 1 keeps only the top hit; a limit of 0 returns nothing.
  EXPECT_EQ(search({1, 0}, {}, 1), (std::vector<VectorHit>{{NodeRef::semantic(NodeId(2)), 1.0f}}));
  EXPECT_TRUE(search({1, 0}, {}, 0).empty());

  // The type filter keeps semantic nodes 2 and 4 in score order.
  const auto semantic_only = search({1, 0}, "semantic");
  ASSERT_EQ(semantic_only.size(), 2u);
  EXPECT_EQ(semantic_only[0].node, NodeRef::semantic(NodeId(2)));
  EXPECT_EQ(semantic_only[1].node, NodeRef::semantic(NodeId(4)));
}

// Three rows cannot be turned into hits: the one whose kind names no node, the one with a text
// embedding, and the one with a text node id. They are skipped while the readable row is still
// returned.
TEST_F(EmbeddingStoreTest, SearchSkipsRowsItCannotRead) {
  store("episode", 1, {1, 0});
  store("widget", 2, {1, 0});  // names no node kind
  ASSERT_TRUE(conn().execute_batch("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES "
                                   "('episode', 3, 'text, not a blob', 0), "
                                   "('episode', 'x', x'0000803F00000000', 0)").ok());
  EXPECT_EQ(search({1, 0}), (std::vector<VectorHit>{{NodeRef::episode(EpisodeId(1)), 1.0f}}));
  // Filtering on the unknown kind still finds nothing, because those rows are dropped when they
  // are mapped, not by the filter.
  EXPECT_TRUE(search({1, 0}, "widget").empty());
}

}  // namespace
}  // namespace kovra

#include "store/portable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../memory_db.h"
#include "store/embeddings.h"

namespace kovra {
namespace {

// One row in every memory table, with the references between them: a node in
// a category whose prototype it is, a subcategory, a superseded node, a
// vector holding a NaN, a link, a strength row. Reals are widened 32-bit
// floats, as the stores write them.
constexpr const char* kSeedSql = R"sql(
INSERT INTO episodes (id, content, role, session_id, timestamp, context_json)
    VALUES (5, 'I like tea', 'user', 's1', 100, '{"metadata":{"user":"maya"}}');
INSERT INTO semantic_nodes (id, content, node_type, confidence, source_episodes_json, created_at,
                            last_corroborated, corroboration_count)
    VALUES (7, 'Likes tea', 'fact', 0.8999999761581421, '[5]', 110, 120, 2),
           (8, 'Likes tea a lot', 'fact', 0.5, '[5]', 111, 111, 1);
INSERT INTO categories (id, label, prototype_node_id, member_count, centroid_embedding, created_at, last_updated,
                        stability, parent_id)
    VALUES (3, 'drinks', 7, 1, NULL, 130, 131, 0.30000001192092896, NULL),
           (4, 'tea', 7, 0, NULL, 132, 132, 0.0, 3);
UPDATE semantic_nodes SET category_id = 3 WHERE id = 7;
UPDATE semantic_nodes SET superseded_by = 7 WHERE id = 8;
INSERT INTO impressions (id, domain, observation, valence, timestamp) VALUES (2, 'drinks', 'tea', -0.5, 140);
INSERT INTO preferences (id, domain, preference, confidence, evidence_count, first_observed, last_reinforced)
    VALUES (9, 'drinks', 'tea', 0.25, 5, 150, 151);
INSERT INTO links (id, source_type, source_id, target_type, target_id, forward_weight, backward_weight, link_type,
                   created_at, last_activated, activation_count)
    VALUES (11, 'semantic', 7, 'episode', 5, 0.699999988079071, 0.3499999940395355, 'causal', 160, 161, 3);
INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, last_accessed)
    VALUES ('episode', 5, 0.5, 0.8999999761581421, 4, 170);
)sql";

class PortableTest : public MemoryDbTest {
 protected:
  void seed() {
    exec(kSeedSql);
    const float vector[] = {0.1f, std::nanf(""), -2.5f};
    ASSERT_TRUE(store_embedding(conn(), "semantic", 7, vector, "m").ok());
    ASSERT_TRUE(conn().execute("UPDATE categories SET centroid_embedding = ?1 WHERE id = 3",
                               encode_embedding(vector)).ok());
  }

  std::vector<std::string> export_lines(bool embeddings) {
    std::vector<std::string> lines;
    auto counts = export_rows(conn(), embeddings, [&](std::string_view line) -> Status {
      lines.emplace_back(line);
      return {};
    });
    EXPECT_TRUE(counts.ok());
    return lines;
  }

  Result<PortableCounts> import_lines(const std::vector<std::string>& lines) {
    size_t next = 0;
    return transact(conn(), [&](Connection& c) {
      return import_rows(c, [&]() -> Result<std::optional<std::string>> {
        if (next == lines.size()) return std::optional<std::string>();
        return std::optional<std::string>(lines[next++]);
      });
    });
  }
};

TEST_F(PortableTest, RoundTripRestoresEveryRowBitForBit) {
  seed();
  const std::vector<std::string> lines = export_lines(true);
  ASSERT_EQ(lines.size(), 1u + 1 + 2 + 2 + 1 + 1 + 1 + 1 + 1);
  EXPECT_EQ(lines[0], R"({"format":"kovra-export","version":1,"schema_version":6,"embeddings":true})");
  EXPECT_EQ(lines[1],
            R"({"record":"episode","id":5,"content":"I like tea","role":"user","session_id":"s1","timestamp":100,)"
            R"("context_json":"{\"metadata\":{\"user\":\"maya\"}}"})");

  reopen();
  EXPECT_TRUE(*memory_tables_empty(conn()));
  auto counts = import_lines(lines);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->records.episode_count, 1u);
  EXPECT_EQ(counts->records.semantic_node_count, 2u);
  EXPECT_EQ(counts->records.category_count, 2u);
  EXPECT_EQ(counts->records.embedding_count, 1u);
  EXPECT_EQ(counts->strengths, 1u);
  EXPECT_FALSE(*memory_tables_empty(conn()));
  EXPECT_EQ(export_lines(true), lines);  // the same rows, ids and references
  auto vector = get_embedding(conn(), "semantic", 7);
  ASSERT_TRUE(vector.ok() && vector->has_value());
  EXPECT_EQ((**vector)[0], 0.1f);
  EXPECT_TRUE(std::isnan((**vector)[1]));
  // New rows continue after the imported ids.
  exec("INSERT INTO episodes (content, role, session_id, timestamp) VALUES ('x', 'user', 's', 1)");
  EXPECT_EQ(conn().last_insert_rowid(), 6);
}

TEST_F(PortableTest, WithoutEmbeddingsVectorsAreLeftOut) {
  seed();
  const std::vector<std::string> lines = export_lines(false);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("\"record\":\"embedding\""), std::string::npos) << line;
    if (line.find("\"record\":\"category\"") != std::string::npos) {
      EXPECT_NE(line.find("\"centroid_embedding\":null"), std::string::npos) << line;
    }
  }
  reopen();
  ASSERT_TRUE(import_lines(lines).ok());
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 2);
}

TEST_F(PortableTest, AReferenceToAMissingRowFailsAtCommitAndStoresNothing) {
  seed();
  std::vector<std::string> lines = export_lines(true);
  std::vector<std::string> without_node_7;
  for (const std::string& line : lines) {
    if (line.find("\"record\":\"semantic_node\",\"id\":7") == std::string::npos) without_node_7.push_back(line);
  }
  reopen();
  auto counts = import_lines(without_node_7);
  ASSERT_FALSE(counts.ok());
  EXPECT_NE(counts.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_TRUE(*memory_tables_empty(conn()));
}

TEST_F(PortableTest, StopsWhenTheSinkFails) {
  seed();
  int calls = 0;
  auto counts = export_rows(conn(), true, [&](std::string_view) -> Status {
    if (++calls == 3) return KovraError::invalid_input("disk full");
    return {};
  });
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().message(), "invalid input: disk full");
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(conn().in_transaction());  // the read snapshot is closed
}

}  // namespace
}  // namespace kovra

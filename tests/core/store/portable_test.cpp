/*
 * Tests exporting a whole memory store as JSON lines and importing them back. `seed` fills every
 * memory table, `export_lines` gathers the lines the export hands to its sink, and `import_lines`
 * feeds them back one at a time inside a transaction. Between export and import, `reopen` gives an
 * empty store. The damage cases change or drop one exported line and expect the import to be
 * refused with an error that names the line, leaving every memory table empty. Further tests cover
 * version 1 files, deeply nested JSON and a sink that fails partway through.
 */
#include "store/portable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../memory_db.h"
#include "store/embeddings.h"

namespace kovra {
namespace {

// One row in every memory table, with the references between them: a node in
// a category whose prototype it is, a subcategory, a superseded node, a
// vector, a link, a strength row, a tombstone, a consolidated episode and
// id counters above the ids in use. Reals are widened 32-bit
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
INSERT INTO tombstones (node_type, node_id, deleted_at, reason) VALUES ('episode', 6, 180, 'delete');
INSERT INTO consolidated_episodes (episode_id, consolidated_at) VALUES (5, 190);
UPDATE sqlite_sequence SET seq = 6 WHERE name = 'episodes';
UPDATE sqlite_sequence SET seq = 12 WHERE name = 'semantic_nodes';
)sql";

class PortableTest : public MemoryDbTest {
 protected:
  void seed() {
    exec(kSeedSql);
    // 0.1f has no exact decimal form and 1e-30f is far below 1, so both check that reals survive
    // export and import bit for bit, not only approximately.
    const float vector[] = {0.1f, 1e-30f, -2.5f};
    ASSERT_TRUE(store_embedding(conn(), "semantic", 7, vector, "m").ok());
    // The category centroid uses the same vector, so the export also carries an embedding inside a
    // category row.
    ASSERT_TRUE(conn().execute("UPDATE categories SET centroid_embedding = ?1 WHERE id = 3",
                               encode_embedding(vector)).ok());
  }

  std::vector<std::string> export_lines(bool embeddings) {
    std::vector<std::string> lines;
    // The sink is called once per line, in order, and returning an empty Status lets the export go
    // on.
    auto counts = export_rows(conn(), embeddings, [&](std::string_view line) -> Status {
      lines.emplace_back(line);
      return {};
    });
    EXPECT_TRUE(counts.ok());
    return lines;
  }

  Result<PortableCounts> import_lines(const std::vector<std::string>& lines, ImportOptions options = {}) {
    size_t next = 0;
    // The import runs inside `transact`, so a failure on any line rolls back the rows already
    // written. The empty-table check after each damaged import relies on this.
    return transact(conn(), [&](Connection& c) {
      return import_rows(c, [&]() -> Result<std::optional<std::string>> {
        // An empty optional tells `import_rows` that the input has ended, which is where the
        // end-record and count checks take place.
        if (next == lines.size()) return std::optional<std::string>();
        return std::optional<std::string>(lines[next++]);
      }, options);
    });
  }

  // The error of importing the seeded export with one line changed
  // (`edit` gets each line and returns its replacement, or "" to drop it).
  std::string import_error(const std::function<std::string(const std::string&)>& edit) {
    seed();
    std::vector<std::string> lines;
    for (const std::string& line : export_lines(true)) {
      std::string edited = edit(line);
      if (!edited.empty()) lines.push_back(std::move(edited));
    }
    // Exporting happens on the seeded store, while importing happens on the fresh, empty one that
    // `reopen` leaves.
    reopen();
    auto counts = import_lines(lines);
    // This holds whatever the outcome, so any edited line that still imported would fail here as
    // well.
    EXPECT_TRUE(*memory_tables_empty(conn()));
    // The "imported" result never starts with the expected error prefix, so an accepted edit shows
    // up as a readable mismatch.
    return counts.ok() ? std::string("imported") : counts.error().message();
  }
};

TEST_F(PortableTest, RoundTripRestoresEveryRowBitForBit) {
  seed();
  const std::vector<std::string> lines = export_lines(true);
  // There is one header, one line per row in each table and one end record: 1 + 1 + 2 + 2 + 7
  // single rows + 8 id counters + 1 = 22 lines, matching the counts listed in the end record.
  ASSERT_EQ(lines.size(), 1u + 1 + 2 + 2 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 8 + 1);
  // The header line comes first and gives the format, its version, the schema version and whether
  // vectors are included.
  EXPECT_EQ(lines[0], R"({"format":"kovra-export","version":2,"schema_version":6,"embeddings":true})");
  EXPECT_EQ(lines.back(),
            R"({"record":"end","counts":{"episode":1,"semantic_node":2,"category":2,"impression":1,"preference":1,)"
            R"("embedding":1,"link":1,"strength":1,"tombstone":1,"consolidated_episode":1,"id_counter":8}})");
  // The episode's context is kept as a JSON string inside the record, so its inner quotes are
  // escaped.
  EXPECT_EQ(lines[1],
            R"({"record":"episode","id":5,"content":"I like tea","role":"user","session_id":"s1","timestamp":100,)"
            R"("context_json":"{\"metadata\":{\"user\":\"maya\"}}"})");

  reopen();
  // Importing needs a store with no memory rows, and the fresh connection starts that way.
  EXPECT_TRUE(*memory_tables_empty(conn()));
  auto counts = import_lines(lines);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->records.episode_count, 1u);
  EXPECT_EQ(counts->records.semantic_node_count, 2u);
  EXPECT_EQ(counts->records.category_count, 2u);
  EXPECT_EQ(counts->records.embedding_count, 1u);
  EXPECT_EQ(counts->strengths, 1u);
  EXPECT_FALSE(*memory_tables_empty(conn()));
  // A second export that equals the first shows that ids, references between rows, reals and
  // counters all came back unchanged.
  EXPECT_EQ(export_lines(true), lines);  // the same rows, ids and references
  auto vector = get_embedding(conn(), "semantic", 7);
  ASSERT_TRUE(vector.ok() && vector->has_value());
  // Exact float equality holds only if the stored bytes match the ones the seed wrote.
  EXPECT_EQ((**vector)[0], 0.1f);
  EXPECT_EQ((**vector)[1], 1e-30f);
  // New rows continue after the ids the exported store gave out, deleted
  // ones included.
  exec("INSERT INTO episodes (content, role, session_id, timestamp) VALUES ('x', 'user', 's', 1)");
  // The seed set the episodes counter to 6, above the highest live id of 5 (id 6 exists only as a
  // tombstone), so the next episode gets 7.
  EXPECT_EQ(conn().last_insert_rowid(), 7);
  // The counter stays at 12 even though the highest semantic node id is 8.
  EXPECT_EQ(int_of("SELECT seq FROM sqlite_sequence WHERE name = 'semantic_nodes'"), 12);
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
  // With vectors left out there are no embedding records, yet the nodes that had vectors still
  // arrive.
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 2);
}

// One line of the seeded export edited, and the error that names it.
struct DamagedLine {
  // This is matched as a substring, so an id such as 7 is enough to pick one of several rows of
  // the same kind.
  const char* record;   // the line of this record ("record":"..." and its id)
  const char* from;     // replaced in it...
  const char* to;       // ...by this ("" drops the line)
  const char* message;  // the start of the error
};

class PortableDamageTest : public PortableTest, public ::testing::WithParamInterface<DamagedLine> {};

TEST_P(PortableDamageTest, IsRefusedNamingTheLineAndStoresNothing) {
  const DamagedLine& damage = GetParam();
  const std::string message = import_error([&](const std::string& line) -> std::string {
    // Lines without the record marker pass through unchanged.
    if (line.find(damage.record) == std::string::npos) return line;
    // When both strings are empty the matched line is dropped, and the callback returns "", which
    // `import_error` skips.
    if (*damage.to == '\0' && *damage.from == '\0') return "";
    std::string edited = line;
    const size_t at = edited.find(damage.from);
    // If the text to replace is missing, the test fails instead of importing an unchanged line and
    // passing by chance.
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) edited.replace(at, std::string_view(damage.from).size(), damage.to);
    return edited;
  });
  // `rfind(prefix, 0) == 0` works as a starts-with test, and the store prefixes every message with
  // "invalid input: ".
  EXPECT_EQ(message.rfind(std::string("invalid input: ") + damage.message, 0), 0u) << message;
}

const DamagedLine kDamages[] = {
        DamagedLine{R"("record":"episode")", R"("role":"user")", R"("role":"pirate")",
                    R"(line 2: episode column "role" is not a role: "pirate")"},
        DamagedLine{R"("record":"episode")", R"("content":"I like tea")", R"("content":" ")",
                    "line 2: episode content must not be empty"},
        DamagedLine{R"("record":"episode")", R"("session_id":"s1")", R"("session_id":"")",
                    R"(line 2: episode column "session_id" must not be empty)"},
        DamagedLine{R"("record":"episode")", R"({\"metadata\":{\"user\":\"maya\"}})", R"([1])",
                    R"(line 2: episode column "context_json" is not a readable episode context)"},
        DamagedLine{R"("record":"semantic_node","id":7)", R"("node_type":"fact")", R"("node_type":"opinion")",
                    R"(line 3: semantic_node column "node_type" is not a node type: "opinion")"},
        DamagedLine{R"("record":"semantic_node","id":7)", R"("source_episodes_json":"[5]")",
                    R"("source_episodes_json":"[\"5\"]")",
                    R"(line 3: semantic_node column "source_episodes_json" is not a JSON array of episode ids)"},
        DamagedLine{R"("record":"semantic_node","id":7)", R"("confidence":0.8999999761581421)", R"("confidence":1.5)",
                    R"(line 3: semantic_node column "confidence" must be between 0.0 and 1.0)"},
        DamagedLine{R"("record":"semantic_node","id":7)", R"("category_id":3)", R"("category_id":30)",
                    R"(line 3: semantic_node column "category_id" names category 30, which the export does not hold)"},
        DamagedLine{R"("record":"category","id":3)", R"("prototype_node_id":7)", R"("prototype_node_id":70)",
                    R"(line 5: category column "prototype_node_id" names semantic 70)"},
        DamagedLine{R"("record":"category","id":4)", R"("parent_id":3)", R"("parent_id":99)",
                    R"(line 6: category column "parent_id" names category 99)"},
        DamagedLine{R"("record":"embedding")", R"(-2.5])", R"(null])",
                    R"(line 9: embedding column "embedding" must be an array of finite numbers)"},
        DamagedLine{R"("record":"embedding")", R"(-2.5])", R"(-2.5,1.0])",
                    R"(line 9: embedding column "embedding" cannot be stored: embedding has 4 dimensions)"},
        DamagedLine{R"("record":"embedding")", R"(-2.5])", R"(1e300])",
                    R"(line 9: embedding column "embedding" cannot be stored:)"},
        DamagedLine{R"("record":"embedding")", R"("node_id":7)", R"("node_id":70)",
                    R"(line 9: embedding column "node_id" names semantic 70)"},
        DamagedLine{R"("record":"link")", R"("source_type":"semantic")", R"("source_type":"planet")",
                    R"(line 10: link column "source_type" is not a node kind: "planet")"},
        DamagedLine{R"("record":"link")", R"("link_type":"causal")", R"("link_type":"magic")",
                    R"(line 10: link column "link_type" is not a link type: "magic")"},
        DamagedLine{R"("record":"link")", R"("target_id":5)", R"("target_id":3)",
                    R"(line 10: link column "target_id" names episode 3)"},
        DamagedLine{R"("record":"strength")", R"("node_type":"episode")", R"("node_type":"ghost")",
                    R"(line 11: strength column "node_type" is not a node kind)"},
        DamagedLine{R"("record":"consolidated_episode")", R"("episode_id":5)", R"("episode_id":8)",
                    R"(line 13: consolidated_episode column "episode_id" names episode 8)"},
        DamagedLine{R"("record":"id_counter","name":"episodes")", R"("name":"episodes")", R"("name":"conflicts")",
                    R"(line 16: id_counter column "name" names no table)"},
        DamagedLine{R"("record":"link")", "", "", "export is incomplete: expected 1 links, read 0"},
        DamagedLine{R"("record":"end")", "", "", "export is incomplete: the end record is missing after line 21"},
        DamagedLine{R"("record":"end")", R"("link":1)", R"("link":0)",
                    "export does not match its end record: expected 0 links, read 1"},
        DamagedLine{R"("record":"end")", R"("link":1,)", "", "line 22: the end record has no count of links"},
        DamagedLine{R"("format")", R"("version":2)", R"("version":1)",
                    "line 1: export format version 1 has no end record"}};

// Each entry runs as its own instance of the damage test, each starting from a fresh seed.
INSTANTIATE_TEST_SUITE_P(Damages, PortableDamageTest, ::testing::ValuesIn(kDamages));

TEST_F(PortableTest, AVersionOneFileImportsWhenAccepted) {
  seed();
  std::vector<std::string> lines;
  for (const std::string& line : export_lines(true)) {
    // What an earlier release wrote: no end record and no bookkeeping.
    if (line.find(R"("record":"end")") != std::string::npos || line.find(R"("record":"id_counter")") != std::string::npos) continue;
    lines.push_back(line);
  }
  // 11 is the length of `"version":2`, which becomes `"version":1` of the same length.
  lines[0].replace(lines[0].find(R"("version":2)"), 11, R"("version":1)");
  reopen();
  // By default a version 1 file is refused, because it cannot be checked against an end record.
  EXPECT_FALSE(import_lines(lines).ok());
  auto counts = import_lines(lines, ImportOptions{.accept_version_1 = true});
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  // Once accepted, the data rows still import, as the link count shows.
  EXPECT_EQ(counts->records.link_count, 1u);
}

TEST_F(PortableTest, ADeepValueIsRefusedWithoutExhaustingTheStack) {
  // This is 100,000 levels of nesting, far beyond the limit of 64. The parser must stop at the
  // limit instead of descending through every level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto counts = import_lines({R"({"format":"kovra-export","version":2})",
                              R"({"record":"episode","id":1,"content":)" + deep + "}"});
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().message(), "invalid input: line 2: JSON nested deeper than 64 levels");
}

TEST_F(PortableTest, StopsWhenTheSinkFails) {
  seed();
  int calls = 0;
  auto counts = export_rows(conn(), true, [&](std::string_view) -> Status {
    // The third call is for the first semantic node line, after the header and the episode line
    // were accepted.
    if (++calls == 3) return KovraError::invalid_input("disk full");
    return {};
  });
  ASSERT_FALSE(counts.ok());
  // The sink's own error is returned unchanged as the export's error.
  EXPECT_EQ(counts.error().message(), "invalid input: disk full");
  // After the failing call the export writes nothing more.
  EXPECT_EQ(calls, 3);
  // The export reads from a transaction, which must be closed even when it ends early.
  EXPECT_FALSE(conn().in_transaction());  // the read snapshot is closed
}

}  // namespace
}  // namespace kovra

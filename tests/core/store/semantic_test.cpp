/*
 * Exercises the semantic node store against an in-memory database fixture. Nodes go in through
 * store_semantic_node (via add) or as raw rows from insert_raw. They come back through
 * get_semantic_node, get_semantic_nodes, find_by_type, the count functions and delete_node. Raw
 * rows reach states the store does not write, such as unknown type texts, bad JSON, wrong column
 * storage types and out-of-range counts, to pin down which are read leniently and which fail.
 * Supersession is set by direct UPDATE, and the tests check which readers still see superseded
 * nodes.
 */
#include "store/semantic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "db.h"
#include "store/deletion.h"
#include "store/embeddings.h"
#include "memory_db.h"

namespace kovra {
namespace {

// Adds helpers that build nodes with defaults and read listings by type, all through the fixture's
// connection conn().
class SemanticStoreTest : public MemoryDbTest {
 protected:
  // Stores one node with the given fields. On failure it records a non-fatal expectation and
  // returns NodeId(-1), so the test keeps running and its later checks fail instead.
  NodeId add(const std::string& content, SemanticType type = SemanticType::Fact, float confidence = 0.5f,
             std::optional<Embedding> embedding = std::nullopt) {
    NewSemanticNode n;
    n.content = content;
    n.node_type = type;
    n.confidence = confidence;
    n.embedding = std::move(embedding);
    auto id = store_semantic_node(conn(), n);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : NodeId(-1);
  }

  // Inserts a raw row to reach states the store never writes.
  int64_t insert_raw(const std::string& values) {
    // The values text must give SQL literals for content, node_type, confidence,
    // source_episodes_json, created_at, last_corroborated and corroboration_count, in that order.
    // The returned row id means something only when the insert succeeded.
    auto status = conn().execute_batch(
        "INSERT INTO semantic_nodes (content, node_type, confidence, source_episodes_json, created_at, "
        "last_corroborated, corroboration_count) VALUES (" + values + ")");
    EXPECT_TRUE(status.ok()) << values << ": " << (status.ok() ? "" : status.error().message());
    return conn().last_insert_rowid();
  }

  // Keeps find_by_type's order so tests can compare ordering directly. An error gives an empty
  // vector plus a failed expectation.
  std::vector<std::string> contents_of_type(SemanticType type, uint32_t limit) {
    auto nodes = find_by_type(conn(), type, limit);
    EXPECT_TRUE(nodes.ok());
    std::vector<std::string> out;
    if (nodes.ok()) {
      for (const SemanticNode& n : *nodes) out.push_back(n.content);
    }
    return out;
  }
};

// Checks the stored column forms in SQL before reading back through the API: the type as
// lower-case text, source episodes as a JSON array, created_at equal to last_corroborated, a count
// starting at 1, and no embedding or strength row when none is given.
TEST_F(SemanticStoreTest, StoreWritesRowAndReadsBack) {
  NewSemanticNode n;
  n.content = "Paris is in France";
  n.node_type = SemanticType::Relationship;
  n.confidence = 0.3f;
  n.source_episodes = {EpisodeId(3), EpisodeId(7)};
  const int64_t before = now_unix();
  auto id = store_semantic_node(conn(), n);
  ASSERT_TRUE(id.ok()) << id.error().message();

  auto stmt = conn().prepare(
      "SELECT node_type, confidence, source_episodes_json, created_at, last_corroborated, corroboration_count, "
      "category_id IS NULL AND superseded_by IS NULL FROM semantic_nodes WHERE id = ?1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_all(id->value).ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "relationship");
  // Confidence is a 32-bit float widened to double, so 0.3f reads back as 0.30000001192092896 and
  // not 0.3.
  EXPECT_EQ(stmt->column_double(1), 0.30000001192092896);
  EXPECT_EQ(stmt->column_text(2), "[3,7]");
  EXPECT_GE(stmt->column_int64(3), before);
  EXPECT_EQ(stmt->column_int64(3), stmt->column_int64(4));
  EXPECT_EQ(stmt->column_int64(5), 1);
  // Column 6 is a boolean expression: 1 only when both category_id and superseded_by are NULL.
  EXPECT_EQ(stmt->column_int64(6), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths"), 0);

  auto got = get_semantic_node(conn(), *id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->id, *id);
  EXPECT_EQ(got->content, n.content);
  EXPECT_EQ(got->node_type, SemanticType::Relationship);
  EXPECT_EQ(got->confidence, 0.3f);
  EXPECT_EQ(got->source_episodes, n.source_episodes);
  EXPECT_EQ(got->created_at, got->last_corroborated);
  EXPECT_EQ(got->corroboration_count, 1u);
}

// An embedding passed with the node lands as exactly one row keyed by kind 'semantic' and the node
// id, with an empty model text. get_embedding returns the same floats.
TEST_F(SemanticStoreTest, StoreWithEmbeddingWritesOneSemanticRow) {
  const NodeId id = add("with vector", SemanticType::Concept, 0.5f, Embedding{1.0f, 2.0f});
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings WHERE node_type = 'semantic' AND node_id = " +
                   std::to_string(id.value) + " AND model = ''"),
            1);
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 1);
  auto vector = get_embedding(conn(), "semantic", id.value);
  ASSERT_TRUE(vector.ok());
  EXPECT_EQ(*vector, std::optional<Embedding>(Embedding{1.0f, 2.0f}));
}

// A missing id is NotFound with the id in the message, but a superseded node is still returned by
// a single read.
TEST_F(SemanticStoreTest, GetMissingIsNotFoundAndSupersededIsFound) {
  auto missing = get_semantic_node(conn(), NodeId(42));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: semantic node 42");

  const NodeId old_node = add("old");
  const NodeId new_node = add("new");
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(new_node.value) +
       " WHERE id = " + std::to_string(old_node.value));
  auto got = get_semantic_node(conn(), old_node);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->content, "old");

  // Read together: every node named, superseded or not; a missing id and an
  // unreadable row are left out, as the query's loading needs.
  const int64_t unreadable = insert_raw("'text confidence', 'fact', 'high', '[]', 1, 1, 1");
  // The list holds a duplicate, a missing id and an unreadable row. After sorting, the result
  // holds only "new" and "old", so the duplicate yields one node and the other two are dropped
  // without an error.
  const std::vector<int64_t> ids = {new_node.value, 42, unreadable, old_node.value, new_node.value};
  auto many = get_semantic_nodes(conn(), ids);
  ASSERT_TRUE(many.ok());
  std::vector<std::string> contents;
  for (const SemanticNode& node : *many) contents.push_back(node.content);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"new", "old"}));
  // An empty id list gives an empty result, not an error.
  auto none = get_semantic_nodes(conn(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Texts are parsed leniently: bad JSON becomes no source episodes, an unknown type text becomes
// Fact, and an integer confidence is accepted. Wrong storage types and counts outside uint32 make
// a single read fail with a Database error.
TEST_F(SemanticStoreTest, LenientTextsAndStrictColumnTypes) {
  const int64_t bad_json = insert_raw("'bad json', 'fact', 0.5, 'not json', 1, 2, 3");
  const int64_t unknown_type = insert_raw("'unknown type', 'Opinion', 0.6, '[1]', 1, 1, 1");
  const int64_t int_confidence = insert_raw("'int confidence', 'fact', 1, '[]', 1, 1, 1");
  auto node = get_semantic_node(conn(), NodeId(bad_json));
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->source_episodes.empty());
  EXPECT_EQ(node->last_corroborated, 2);
  EXPECT_EQ(node->corroboration_count, 3u);
  node = get_semantic_node(conn(), NodeId(unknown_type));
  ASSERT_TRUE(node.ok());
  // 'Opinion' matches no exact lower-case type text, so the read falls back to Fact.
  EXPECT_EQ(node->node_type, SemanticType::Fact);
  node = get_semantic_node(conn(), NodeId(int_confidence));
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->confidence, 1.0f);
  EXPECT_EQ(node->corroboration_count, 1u);
  // Beyond the float range narrows to infinity, not to an undefined value.
  node = get_semantic_node(conn(), NodeId(insert_raw("'huge', 'concept', 1e300, '[]', 1, 1, 1")));
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->confidence, std::numeric_limits<float>::infinity());

  // Rows that do not convert: an error when read alone, skipped in the listing.
  const std::vector<std::string> unreadable = {
      "'blob content', 'fact', 0.5, '[]', 1, 1, 1",  // content replaced below
      "'text confidence', 'fact', 'high', '[]', 1, 1, 1",
      "'text created', 'fact', 0.5, '[]', 'monday', 1, 1",
      "'count too big', 'fact', 0.5, '[]', 1, 1, 4294967296",
      "'negative count', 'fact', 0.5, '[]', 1, 1, -1",
  };
  std::vector<int64_t> bad_ids;
  for (const std::string& values : unreadable) bad_ids.push_back(insert_raw(values));
  // The content is changed to a blob afterwards because insert_raw's literal is quoted as text.
  exec("UPDATE semantic_nodes SET content = x'00' WHERE id = " + std::to_string(bad_ids[0]));
  for (int64_t id : bad_ids) {
    auto bad = get_semantic_node(conn(), NodeId(id));
    ASSERT_FALSE(bad.ok()) << id;
    EXPECT_EQ(bad.error().kind(), ErrorKind::Database) << id;
  }
  // The five unreadable fact rows are skipped, not reported, and the remaining two come in
  // confidence order, 1 before 0.5.
  EXPECT_EQ(contents_of_type(SemanticType::Fact, 100),
            (std::vector<std::string>{"int confidence", "bad json"}));

  // The largest count that fits reads back whole.
  const int64_t max_count = insert_raw("'max count', 'event', 0.5, '[]', 1, 1, 4294967295");
  node = get_semantic_node(conn(), NodeId(max_count));
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->corroboration_count, 4294967295u);
}

// Expects the highest confidence first and the limit honoured, with 0 giving nothing and a type
// without rows giving nothing. Superseded nodes are left out.
TEST_F(SemanticStoreTest, FindByTypeOrdersByConfidenceAndSkipsSuperseded) {
  add("fact 0.9", SemanticType::Fact, 0.9f);
  add("fact 0.5", SemanticType::Fact, 0.5f);
  const NodeId mid = add("fact 0.7", SemanticType::Fact, 0.7f);
  add("event 0.95", SemanticType::Event, 0.95f);
  EXPECT_EQ(contents_of_type(SemanticType::Fact, 2), (std::vector<std::string>{"fact 0.9", "fact 0.7"}));
  EXPECT_TRUE(contents_of_type(SemanticType::Fact, 0).empty());
  EXPECT_TRUE(contents_of_type(SemanticType::Concept, 10).empty());

  // The replacement is itself a current fact, so it joins the list last because of its low
  // confidence.
  const NodeId replacement = add("fact 0.1", SemanticType::Fact, 0.1f);
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(replacement.value) +
       " WHERE id = " + std::to_string(mid.value));
  EXPECT_EQ(contents_of_type(SemanticType::Fact, 10),
            (std::vector<std::string>{"fact 0.9", "fact 0.5", "fact 0.1"}));
}

// The grouped count covers only current rows with a known type text, while count_nodes covers
// every current row.
TEST_F(SemanticStoreTest, CountsSeeOnlyCurrentNodes) {
  auto empty = count_nodes_by_type(conn());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  add("f1");
  const NodeId f2 = add("f2");
  add("e1", SemanticType::Event);
  const NodeId c1 = add("c1", SemanticType::Concept);
  // 'Fact' with a capital is not a known type text, so it is missing from by_type but counted in
  // the total.
  insert_raw("'odd', 'Fact', 0.5, '[]', 1, 1, 1");
  // Superseding the only concept drops Concept from the map entirely instead of leaving a zero.
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(f2.value) +
       " WHERE id = " + std::to_string(c1.value));

  auto by_type = count_nodes_by_type(conn());
  ASSERT_TRUE(by_type.ok()) << by_type.error().message();
  EXPECT_EQ(*by_type, (std::map<SemanticType, int64_t>{{SemanticType::Fact, 2}, {SemanticType::Event, 1}}));
  auto total = count_nodes(conn());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 4);  // the unknown type counts as a current node

  // A blob in node_type makes the grouped count fail instead of skipping the row.
  exec("UPDATE semantic_nodes SET node_type = x'66616374' WHERE content = 'odd'");
  EXPECT_FALSE(count_nodes_by_type(conn()).ok());
}

// delete_node should remove the node and every links, embeddings and node_strengths row naming
// ('semantic', id) at either end. Rows with the same id under another kind stay, and one tombstone
// with reason 'dedup/transform' is written.
TEST_F(SemanticStoreTest, DeleteRemovesEverythingHangingOnTheNode) {
  const NodeId doomed = add("doomed", SemanticType::Fact, 0.5f, Embedding{1.0f});
  const NodeId other = add("other", SemanticType::Fact, 0.5f, Embedding{2.0f});
  const std::string d = std::to_string(doomed.value);
  const std::string o = std::to_string(other.value);
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
       "VALUES ('semantic', " + d + ", 'semantic', " + o + ", 'topical', 0, 0), "
       "('episode', 1, 'semantic', " + d + ", 'causal', 0, 0), "
       "('semantic', " + o + ", 'episode', 1, 'causal', 0, 0), "
       // Same id under another kind is another node.
       "('episode', " + d + ", 'episode', 2, 'temporal', 0, 0)");
  exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('episode', " + d + ", x'', 0)");
  exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('semantic', " + d +
       ", 0), ('semantic', " + o + ", 0), ('episode', " + d + ", 0)");

  auto status = delete_node(conn(), doomed);
  ASSERT_TRUE(status.ok()) << status.error().message();
  // Two links go: doomed to other, and episode 1 to doomed. The link from other to an episode and
  // the episode-keyed link sharing doomed's number stay.
  EXPECT_EQ(*status, (DeletedRows{.nodes = 1, .links = 2, .embeddings = 1, .strengths = 1}));
  EXPECT_EQ(get_semantic_node(conn(), doomed).error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(get_semantic_node(conn(), other).ok());
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings WHERE node_type = 'semantic' AND node_id = " + d), 0);
  // The two left are other's semantic vector and the episode row that uses doomed's number.
  EXPECT_EQ(int_of("SELECT count(*) FROM embeddings"), 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM links WHERE source_type = 'semantic' AND source_id = " + d +
                   " OR target_type = 'semantic' AND target_id = " + d),
            0);
  EXPECT_EQ(int_of("SELECT count(*) FROM links"), 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths"), 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM tombstones WHERE node_type = 'semantic' AND node_id = " + d +
                   " AND reason = 'dedup/transform'"),
            1);

  // A node that never existed still leaves a tombstone.
  ASSERT_TRUE(delete_node(conn(), NodeId(999)).ok());
  // One tombstone for doomed and one for 999, so deleting an absent id succeeds and is still
  // recorded.
  EXPECT_EQ(int_of("SELECT count(*) FROM tombstones"), 2);
}

}  // namespace
}  // namespace kovra

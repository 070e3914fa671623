// The set-based writes of being retrieved against plain one-row-at-a-time
// versions of them written here: on two copies of the same memory, both leave
// the same strengths and links (ids and order of new links included); and the
// work of each does not grow with the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "db.h"
#include "schema.h"
#include "store/episodic.h"
#include "store/links.h"
#include "store/strengths.h"
#include "tuning.h"

namespace kovra {
namespace {

// One retrieval of one node: storage closes kStorageGrowthRate of its gap to
// 1.0, retrieval becomes 1.0, one access more; a node without a row starts at
// kFirstAccessStorageStrength.
Status access_one(Connection& conn, const NodeRef& node) {
  return conn.execute(
      "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, "
      "last_accessed) VALUES (?1, ?2, ?4, 1.0, 1, ?3)\n"
      "    ON CONFLICT(node_type, node_id) DO UPDATE SET\n"
      "        storage_strength = MIN(1.0, storage_strength + ?5 * (1.0 - storage_strength)),\n"
      "        retrieval_strength = 1.0, access_count = access_count + 1, last_accessed = ?3",
      node.type_str(), node.id, now_unix(), kFirstAccessStorageStrength, kStorageGrowthRate);
}

// One pair retrieved together: the co_retrieval link source → target closes
// kCoRetrievalLearningRate of its forward weight's gap to 1.0, or is created.
Status co_retrieve_one(Connection& conn, const NodeRef& source, const NodeRef& target) {
  KOVRA_TRY(conn.execute(
      "UPDATE links SET forward_weight = forward_weight + ?6 * (1.0 - forward_weight), last_activated = ?5,\n"
      "        activation_count = activation_count + 1\n"
      "    WHERE source_type = ?1 AND source_id = ?2 AND target_type = ?3 AND target_id = ?4\n"
      "      AND link_type = 'co_retrieval'",
      source.type_str(), source.id, target.type_str(), target.id, now_unix(), kCoRetrievalLearningRate));
  if (conn.changes() > 0) return {};
  KOVRA_TRY(create_link(conn, source, target, kCoRetrievalInitialWeight, LinkType::CoRetrieval));
  return {};
}

// One episode's retrieval strength multiplied by `factor`; an episode
// without a row keeps none.
Status suppress_one(Connection& conn, EpisodeId episode, float factor) {
  return conn.execute(
      "UPDATE node_strengths SET retrieval_strength = retrieval_strength * ?2\n"
      "         WHERE node_type = 'episode' AND node_id = ?1",
      episode.value, factor);
}

Connection seeded() {
  auto opened = open_memory_db();
  EXPECT_TRUE(opened.ok());
  Connection conn = std::move(opened).value();
  for (int k = 0; k < 12; ++k) {
    NewEpisode e;
    e.content = "turn " + std::to_string(k);
    e.session_id = k < 8 ? "first" : "second";
    e.timestamp = 1000 + k;
    auto id = store_episode(conn, e);
    EXPECT_TRUE(id.ok());
    // Every third episode has no strengths row yet.
    if (k % 3 != 0) {
      EXPECT_TRUE(init_strength(conn, NodeRef::episode(*id)).ok());
    }
  }
  EXPECT_TRUE(conn.execute_batch(
      "UPDATE node_strengths SET storage_strength = 0.3 + node_id * 0.05, retrieval_strength = 0.2 + node_id * 0.03;"
      "INSERT INTO node_strengths VALUES ('semantic', 4, 0.4, 0.5, 3, 5);").ok());
  // Existing co-retrieval links, one of them in the reverse direction only.
  EXPECT_TRUE(create_link(conn, NodeRef::episode(EpisodeId(2)), NodeRef::episode(EpisodeId(5)), 0.4f,
                          LinkType::CoRetrieval).ok());
  EXPECT_TRUE(create_link(conn, NodeRef::episode(EpisodeId(9)), NodeRef::episode(EpisodeId(2)), 0.7f,
                          LinkType::CoRetrieval).ok());
  EXPECT_TRUE(create_link(conn, NodeRef::episode(EpisodeId(2)), NodeRef::episode(EpisodeId(9)), 0.5f,
                          LinkType::Temporal).ok());
  return conn;
}

// Every row of both tables, times left out (the clock may tick in between).
std::vector<std::string> rows_of(Connection& conn) {
  std::vector<std::string> rows;
  for (const char* sql :
       {"SELECT node_type, node_id, storage_strength, retrieval_strength, access_count FROM node_strengths "
        "ORDER BY node_type, node_id",
        "SELECT id, source_type, source_id, target_type, target_id, forward_weight, backward_weight, link_type, "
        "activation_count FROM links ORDER BY id"}) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.ok());
    while (*stmt->step()) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt->raw()); ++c) row += stmt->column_text(c) + "|";
      rows.push_back(row);
    }
  }
  return rows;
}

TEST(RetrievalWrites, SetBasedWritesLeaveWhatTheRowByRowWritesLeave) {
  const std::vector<NodeRef> results = {NodeRef::episode(EpisodeId(2)), NodeRef::episode(EpisodeId(9)),
                                        NodeRef::semantic(NodeId(4)), NodeRef::episode(EpisodeId(3)),
                                        NodeRef::episode(EpisodeId(5)), NodeRef::preference(7)};
  std::vector<std::pair<NodeRef, NodeRef>> pairs;
  for (size_t i = 0; i < results.size(); ++i) {
    for (size_t j = i + 1; j < results.size(); ++j) pairs.emplace_back(results[i], results[j]);
  }
  const std::vector<int64_t> spared = {2, 9, 3, 5};
  constexpr float kFactor = 0.9f;

  Connection one_by_one = seeded();
  for (const NodeRef& node : results) ASSERT_TRUE(access_one(one_by_one, node).ok());
  for (const auto& [source, target] : pairs) ASSERT_TRUE(co_retrieve_one(one_by_one, source, target).ok());
  for (const char* session : {"first", "second"}) {
    auto episodes = get_episodes_by_session(one_by_one, session);
    ASSERT_TRUE(episodes.ok());
    for (const Episode& e : *episodes) {
      if (std::find(spared.begin(), spared.end(), e.id.value) == spared.end()) {
        ASSERT_TRUE(suppress_one(one_by_one, e.id, kFactor).ok());
      }
    }
  }

  Connection set_based = seeded();
  ASSERT_TRUE(on_access_all(set_based, results).ok());
  ASSERT_TRUE(on_co_retrieval_all(set_based, pairs).ok());
  // Each session named once, and once more: it is still suppressed once.
  const std::vector<std::string_view> sessions = {"first", "second", "first"};
  ASSERT_TRUE(suppress_sessions_retrieval(set_based, sessions, spared, kFactor).ok());

  EXPECT_EQ(rows_of(set_based), rows_of(one_by_one));
  EXPECT_EQ(rows_of(set_based).size(), 10u + 17u);
}

// Virtual machine steps (in tens) that `work` takes on the connection.
long long steps_of(Connection& conn, const std::function<void()>& work) {
  long long steps = 0;
  sqlite3_progress_handler(conn.raw(), 10, [](void* count) { return ++*static_cast<long long*>(count), 0; }, &steps);
  work();
  sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
  return steps;
}

// A query's writes run once per query, so a statement among them that read
// a whole table would make every query slower as the memory grows.
TEST(RetrievalWrites, WorkDoesNotGrowWithTheStore) {
  const std::vector<NodeRef> results = {NodeRef::episode(EpisodeId(2)), NodeRef::episode(EpisodeId(9)),
                                        NodeRef::semantic(NodeId(4)), NodeRef::episode(EpisodeId(5))};
  std::vector<std::pair<NodeRef, NodeRef>> pairs;
  for (size_t i = 0; i < results.size(); ++i) {
    for (size_t j = i + 1; j < results.size(); ++j) pairs.emplace_back(results[i], results[j]);
  }
  const std::vector<int64_t> spared = {2, 9, 5};
  const std::vector<std::string_view> sessions = {"first", "second"};
  const std::pair<const char*, std::function<Status(Connection&)>> writes[] = {
      {"on_access_all", [&](Connection& c) { return on_access_all(c, results); }},
      {"on_co_retrieval_all", [&](Connection& c) { return on_co_retrieval_all(c, pairs); }},
      {"suppress_sessions_retrieval",
       [&](Connection& c) { return suppress_sessions_retrieval(c, sessions, spared, 0.9f); }},
  };

  Connection small = seeded();
  Connection large = seeded();
  // 20,000 more episodes in other sessions, with their strengths, and as many links among them.
  ASSERT_TRUE(large.execute_batch(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)\n"
      "INSERT INTO episodes (content, role, session_id, timestamp) SELECT 'more', 'user', 'other ' || (x / 50), x FROM n;"
      "INSERT INTO node_strengths (node_type, node_id, last_accessed) SELECT 'episode', id, 0 FROM episodes WHERE id > 12;"
      "INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated)\n"
      "    SELECT 'episode', id, 'episode', id + 1, 'co_retrieval', 0, 0 FROM episodes WHERE id > 12;").ok());
  for (const auto& [name, write] : writes) {
    Status on_small, on_large;
    const long long small_steps = steps_of(small, [&] { on_small = write(small); });
    const long long large_steps = steps_of(large, [&] { on_large = write(large); });
    ASSERT_TRUE(on_small.ok() && on_large.ok()) << name;
    EXPECT_LE(large_steps, 2 * small_steps + 20) << name << ": " << small_steps << " against " << large_steps;
  }
}

}  // namespace
}  // namespace kovra

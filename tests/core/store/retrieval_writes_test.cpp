// The set-based writes of being retrieved against the one-row-at-a-time
// functions they replace in queries: on two copies of the same memory, both
// leave the same strengths and links (ids and order of new links included).
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "db.h"
#include "store/episodic.h"
#include "store/links.h"
#include "store/strengths.h"

namespace kovra {
namespace {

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
  for (const NodeRef& node : results) ASSERT_TRUE(on_access(one_by_one, node).ok());
  for (const auto& [source, target] : pairs) ASSERT_TRUE(on_co_retrieval(one_by_one, source, target).ok());
  for (const char* session : {"first", "second"}) {
    auto episodes = get_episodes_by_session(one_by_one, session);
    ASSERT_TRUE(episodes.ok());
    for (const Episode& e : *episodes) {
      if (std::find(spared.begin(), spared.end(), e.id.value) == spared.end()) {
        ASSERT_TRUE(suppress_retrieval(one_by_one, NodeRef::episode(e.id), kFactor).ok());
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

}  // namespace
}  // namespace kovra

/*
 * Tests contradiction judging and resolution. A provider that calls every pair a contradiction
 * records which pairs judge_contradictions asks about, and the recorded pairs are checked against
 * the candidate limit and superseded nodes. The second test stores the batch with process_node
 * before resolve_contradictions. It then checks the supersede chain ordered by the timestamps of
 * cited episodes, the conflict rows, the supersedes links and the node count.
 */
#include "lifecycle/contradictions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle/consolidation.h"
#include "lifecycle/fakes.h"
#include "memory_db.h"
#include "store/episodic.h"
#include "store/semantic.h"

namespace kovra {
namespace {

using testing::planted_node;

// Judges every pair it is asked about as contradicting, and records them.
class EverythingContradicts final : public ConsolidationProvider {
 public:
  // Every (existing, new) content pair in the order the provider was asked.
  std::vector<std::pair<std::string, std::string>> asked;
  Result<std::vector<NewSemanticNode>> extract_knowledge(const std::vector<Episode>&) override {
    return std::vector<NewSemanticNode>{};
  }
  Result<std::vector<NewImpression>> extract_impressions(const Interaction&) override {
    return std::vector<NewImpression>{};
  }
  Result<bool> detect_contradiction(const SemanticNode& a, const SemanticNode& b) override {
    asked.emplace_back(a.content, b.content);
    return true;
  }
};

class ContradictionsTest : public MemoryDbTest {
 protected:
  EpisodeId said_at(int64_t timestamp) {
    NewEpisode e;
    e.content = "turn";
    e.session_id = "s";
    e.timestamp = timestamp;
    // Dereferences the result without checking it.
    return *store_episode(conn(), e);
  }

  NodeId stored(const std::string& content, std::vector<EpisodeId> sources, Embedding vector) {
    ConsolidationReport report;
    // The report is discarded; only the new node's id is returned.
    return *process_node(conn(), planted_node(content, std::move(sources), vector), report);
  }
};

TEST_F(ContradictionsTest, AtMostFiveCurrentCandidatesPerNewNodePlusItsBatch) {
  // Twelve stored nodes all alike in words and vectors; two of them superseded.
  std::vector<NodeId> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(stored("user lives in town " + std::to_string(i), {}, {1.0f, 0.0f}));
  // Town 0 and town 2 become superseded, so neither may be offered as a candidate.
  ASSERT_TRUE(supersede_node(conn(), ids[0], ids[1]).ok());
  ASSERT_TRUE(supersede_node(conn(), ids[2], ids[1]).ok());

  EverythingContradicts provider;
  const std::vector<NewSemanticNode> batch = {planted_node("user lives in Porto", {}, Embedding{1.0f, 0.0f}),
                                              planted_node("user lives in Braga", {}, Embedding{1.0f, 0.0f})};
  auto judged = judge_contradictions(conn(), provider, batch);
  ASSERT_TRUE(judged.ok()) << judged.error().message();
  // Five stored candidates each, and the second new node against the first.
  EXPECT_EQ(judged->questions, 11u);
  EXPECT_EQ(provider.asked.size(), 11u);
  for (const auto& [existing, _] : provider.asked) {
    EXPECT_NE(existing, "user lives in town 0");
    EXPECT_NE(existing, "user lives in town 2");
  }
  // The in-batch pair is asked last, with the earlier batch node in the first position.
  EXPECT_EQ(provider.asked.back(), std::make_pair(std::string("user lives in Porto"), std::string("user lives in Braga")));
}

TEST_F(ContradictionsTest, OlderEvidenceLosesAndLosersFormAChain) {
  const EpisodeId early = said_at(100);
  const EpisodeId middle = said_at(200);
  const EpisodeId late = said_at(300);
  // Lisbon cites the 200 episode, placing it between Faro (100) and Porto (300).
  const NodeId old_home = stored("user lives in Lisbon", {middle}, {1.0f, 0.0f});

  EverythingContradicts provider;
  // Said earliest of all though consolidated now, then said last.
  const std::vector<NewSemanticNode> batch = {planted_node("user lives in Faro", {early}, Embedding{1.0f, 0.0f}),
                                              planted_node("user lives in Porto", {late}, Embedding{1.0f, 0.0f})};
  // Judging runs before the new nodes are stored; the judgement and the stored ids are matched by
  // batch order.
  auto judged = judge_contradictions(conn(), provider, batch);
  ASSERT_TRUE(judged.ok());
  ConsolidationReport report;
  const NodeId faro = *process_node(conn(), batch[0], report);
  const NodeId porto = *process_node(conn(), batch[1], report);
  const std::vector<NodeId> ids = {faro, porto};
  auto resolved = resolve_contradictions(conn(), *judged, ids);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(*resolved, 2u);

  // Faro (100) < Lisbon (200) < Porto (300): each replaced by the next.
  EXPECT_EQ(get_semantic_node(conn(), faro)->superseded_by, old_home);
  EXPECT_EQ(get_semantic_node(conn(), old_home)->superseded_by, porto);
  EXPECT_FALSE(get_semantic_node(conn(), porto)->superseded_by.has_value());
  EXPECT_EQ(get_semantic_node(conn(), porto)->observed_at, 300);
  // Three pairs were judged as contradicting (Faro–Lisbon, Porto–Lisbon, Porto–Faro), and each
  // ends resolved.
  EXPECT_EQ(*conn().query_int64("SELECT count(*) FROM conflicts WHERE status = 'resolved'"), 3);
  EXPECT_EQ(*conn().query_int64("SELECT count(*) FROM links WHERE link_type = 'supersedes'"), 2);
  // Only Porto, the end of the chain, is counted.
  EXPECT_EQ(*count_nodes(conn()), 1);
}

}  // namespace
}  // namespace kovra

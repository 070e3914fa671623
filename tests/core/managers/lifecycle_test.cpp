/*
 * Tests the lifecycle manager's stages (consolidation, perfuming, transformation and forgetting)
 * and the dream cycle that runs them in order. Most tests use an in-memory store; some use two
 * handles sharing one database file. Faults come from planted or scripted providers, or from SQL
 * triggers that abort every update of a table. Each test then checks which stage's writes survived
 * and that no transaction was left open. Progress is read straight from the tables: a planted link
 * weight that is no longer 0.5, or retrieval strengths below 1.0, show that transformation or
 * forgetting ran. The last tests re-enter consolidation from inside a provider call to check how
 * batches of episodes are claimed, released and asked for again.
 */
#include "managers/lifecycle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra.h"
#include "lifecycle/fakes.h"
#include "memory_store.h"
#include "store/links.h"

namespace kovra {
namespace {

using testing::PlantedProvider;
using testing::planted_node;

class LifecycleManagerTest : public MemoryStoreTest {
 protected:
  // Stores count episodes in one session with timestamps 100, 101 and so on, so batches can be
  // told apart by the timestamp of their first episode. A failed store records EpisodeId(-1), so
  // the returned ids keep their positions.
  std::vector<EpisodeId> episodes(int count) {
    std::vector<EpisodeId> ids;
    for (int i = 0; i < count; ++i) {
      NewEpisode e;
      e.content = "turn " + std::to_string(i);
      e.session_id = "s";
      e.timestamp = 100 + i;
      auto id = store().episodes().store(e);
      EXPECT_TRUE(id.ok()) << id.error().message();
      ids.push_back(id.ok() ? *id : EpisodeId(-1));
    }
    return ids;
  }

  // Used to plant and drop triggers. An ASSERT inside a helper returns only from this helper, so
  // the calling test goes on after a failure.
  void exec(const std::string& sql) {
    auto status = conn().execute_batch(sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.error().message();
  }

  // Returns the single integer the query yields, or -1 when it fails, so a failed count can never
  // pass as an expected count of zero.
  int64_t int_of(const std::string& sql) {
    auto value = conn().query_int64(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }
};

// A provider error must come back unchanged and leave no semantic node behind. The second run,
// with one node citing two episodes, commits.
TEST_F(LifecycleManagerTest, ConsolidateKeepsNothingOfAFailureAndCommitsASuccess) {
  const auto e = episodes(3);
  PlantedProvider failing;
  failing.knowledge_error = KovraError::provider("extract_knowledge failed: boom");
  auto failed = store().lifecycle().consolidate(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), KovraError::provider("extract_knowledge failed: boom"));
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 0);
  // Checked after each call, so a failure path cannot leave the store's connection inside a
  // transaction.
  EXPECT_FALSE(conn().in_transaction());

  PlantedProvider provider;
  provider.nodes = {planted_node("a fact", {e[0], e[1]})};
  auto report = store().lifecycle().consolidate(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Three episodes read and one node stored; the third field matches the node's two cited
  // episodes, and it is three when the node cites three, as in the dream test.
  EXPECT_EQ(*report, (ConsolidationReport{3, 1, 2, 0}));
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 1);
}

// The trigger aborts every update of node_strengths, so forget fails partway. Both episodes must
// still have strength 1.0, showing that its decay was rolled back as one unit. Once the trigger is
// dropped, the same call decays both.
TEST_F(LifecycleManagerTest, ForgetKeepsNothingOfAFailureAndCommitsASuccess) {
  episodes(2);
  exec("CREATE TRIGGER frozen BEFORE UPDATE ON node_strengths BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  auto failed = store().lifecycle().forget();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths WHERE retrieval_strength = 1.0"), 2);

  exec("DROP TRIGGER frozen");
  auto report = store().lifecycle().forget();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (ForgettingReport{2, 0}));
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths WHERE retrieval_strength = 1.0"), 0);
}

TEST_F(LifecycleManagerTest, WithoutAProviderEveryStageStillSucceeds) {
  episodes(3);
  NoOpProvider provider;
  auto consolidated = store().lifecycle().consolidate(provider);
  ASSERT_TRUE(consolidated.ok()) << consolidated.error().message();
  // Three episodes read, but nothing extracted and no links made.
  EXPECT_EQ(*consolidated, (ConsolidationReport{3, 0, 0, 0}));
  // Without a provider the episodes are only counted: one installed later still gets them.
  EXPECT_EQ(*store().connection().query_int64("SELECT count(*) FROM consolidated_episodes"), 0);
  auto forgotten = store().lifecycle().forget();
  ASSERT_TRUE(forgotten.ok()) << forgotten.error().message();
  // Forgetting does not depend on the provider: it still sees the three episodes' strengths.
  EXPECT_EQ(*forgotten, (ForgettingReport{3, 0}));
}

// ------------------------------------------------------------------ dream

class DreamTest : public LifecycleManagerTest {
 protected:
  // Three episodes, the first two joined by a temporal link of weight 0.5.
  void SetUp() override {
    // The base SetUp must run first, because it opens the store that episodes() and create_link
    // write to.
    LifecycleManagerTest::SetUp();
    e_ = episodes(3);
    // A weight of exactly 0.5 is the marker transformation_ran() looks for; once the link is
    // decayed it no longer matches.
    auto link = create_link(conn(), NodeRef::episode(e_[0]), NodeRef::episode(e_[1]), 0.5f, LinkType::Temporal);
    ASSERT_TRUE(link.ok());
    interaction_.text = "I'd love some ramen";
    interaction_.session_id = "s";
    // The node cites all three episodes, and the single impression gives perfuming one item to
    // store.
    provider_.nodes = {planted_node("likes ramen", {e_[0], e_[1], e_[2]})};
    provider_.impressions = {{"food", "asked for ramen", 0.7f}};
  }

  // Transformation ran when the planted link was decayed.
  bool transformation_ran() {
    // True once no temporal link keeps forward weight exactly 0.5, that is, once the planted link
    // was updated.
    return int_of("SELECT count(*) FROM links WHERE link_type = 'temporal' AND forward_weight = 0.5") == 0;
  }
  // Forgetting ran when the episodes' retrieval strengths were decayed.
  bool forgetting_ran() {
    // New episodes start at retrieval strength 1.0, as the forget tests show, so none left at 1.0
    // means forgetting decayed every episode.
    return int_of("SELECT count(*) FROM node_strengths WHERE node_type = 'episode' AND retrieval_strength = 1.0") ==
           0;
  }
  int64_t semantic_nodes() { return int_of("SELECT count(*) FROM semantic_nodes"); }
  int64_t impressions() { return int_of("SELECT count(*) FROM impressions"); }

  std::vector<EpisodeId> e_;
  Interaction interaction_;
  PlantedProvider provider_;
};

// The counts show that each stage sees what the earlier ones wrote. Transformation decays the
// planted link plus the three links consolidation made, and forgetting sees four strengths.
TEST_F(DreamTest, RunsEveryStageInOrderAndCommitsThem) {
  auto report = store().lifecycle().dream(provider_, interaction_);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->consolidation, (ConsolidationReport{3, 1, 3, 0}));
  EXPECT_EQ(report->perfuming, (PerfumingReport{1, 0, 0}));
  EXPECT_EQ(report->transformation.links_decayed, 4u);  // the temporal link and the three causal ones
  // Forgetting sees the strengths of the three episodes and of the new node.
  EXPECT_EQ(report->forgetting, (ForgettingReport{4, 0}));
  EXPECT_TRUE(transformation_ran());
  EXPECT_TRUE(forgetting_ran());

  EXPECT_FALSE(conn().in_transaction());
  // Perfuming asks the provider exactly once, with the interaction passed to dream.
  ASSERT_EQ(provider_.impression_calls.size(), 1u);
  EXPECT_EQ(provider_.impression_calls[0].text, "I'd love some ramen");
}

// With no interaction, the perfuming report is empty rather than zeroed, and the provider is never
// asked for impressions.
TEST_F(DreamTest, WithoutAnInteractionPerfumingIsSkipped) {
  auto report = store().lifecycle().dream(provider_, std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_FALSE(report->perfuming);
  EXPECT_TRUE(provider_.impression_calls.empty());
  EXPECT_EQ(impressions(), 0);
}

// With no episodes and no links, every sub-report equals its default value.
TEST_F(LifecycleManagerTest, DreamOnAnEmptyStoreGivesZeroReports) {
  NoOpProvider provider;
  auto report = store().lifecycle().dream(provider, std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (DreamReport{}));
  EXPECT_FALSE(conn().in_transaction());
}

// Consolidation fails first, so nothing after it runs. Only the planted link exists, no
// impressions are asked for, and neither decay happens.
TEST_F(DreamTest, AFailingProviderStopsTheCycleBeforeAnythingIsKept) {
  provider_.knowledge_error = KovraError::provider("extract_knowledge failed: boom");
  auto report = store().lifecycle().dream(provider_, interaction_);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), KovraError::provider("extract_knowledge failed: boom"));
  EXPECT_EQ(semantic_nodes(), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM links"), 1);
  EXPECT_TRUE(provider_.impression_calls.empty());
  EXPECT_FALSE(transformation_ran());
  EXPECT_FALSE(forgetting_ran());
}

// Each stage commits on its own: the consolidated node survives perfuming's failure, while the
// stages after perfuming never start.
TEST_F(DreamTest, AFailingPerfumingKeepsTheConsolidationAndStopsTheRest) {
  provider_.impressions_error = KovraError::provider("extract_impressions failed: boom");
  auto report = store().lifecycle().dream(provider_, interaction_);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), KovraError::provider("extract_impressions failed: boom"));
  EXPECT_EQ(semantic_nodes(), 1);
  EXPECT_FALSE(transformation_ran());
  EXPECT_FALSE(forgetting_ran());
}

// Transformation fails after consolidation and perfuming have committed, and forgetting, which
// comes after it, never runs.
TEST_F(DreamTest, AFailingTransformationKeepsConsolidationAndPerfumingAndSkipsForgetting) {
  // Consolidation only inserts links; transformation's decay updates them.
  exec("CREATE TRIGGER frozen_links BEFORE UPDATE ON links BEGIN SELECT RAISE(ABORT, 'links are frozen'); END");
  auto report = store().lifecycle().dream(provider_, interaction_);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Database);
  // The trigger's abort message passes through into the returned Database error.
  EXPECT_NE(report.error().message().find("links are frozen"), std::string::npos);
  EXPECT_EQ(semantic_nodes(), 1);
  EXPECT_EQ(impressions(), 1);
  EXPECT_FALSE(transformation_ran());
  EXPECT_FALSE(forgetting_ran());
}

// Only forgetting fails here, so all three earlier stages stay committed, including
// transformation's link decay.
TEST_F(DreamTest, AFailingForgettingKeepsTheEarlierStages) {
  exec("CREATE TRIGGER frozen_strengths BEFORE UPDATE ON node_strengths BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  auto report = store().lifecycle().dream(provider_, interaction_);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Database);
  EXPECT_EQ(semantic_nodes(), 1);
  EXPECT_EQ(impressions(), 1);
  EXPECT_TRUE(transformation_ran());
  EXPECT_FALSE(forgetting_ran());
}

// Outside dream no consolidation has run, so only the planted link is there to decay. A failing
// run must still end its transaction.
TEST_F(DreamTest, TransformAloneRunsInItsOwnTransaction) {
  auto report = store().lifecycle().transform();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->links_decayed, 1u);
  EXPECT_TRUE(transformation_ran());
  EXPECT_FALSE(conn().in_transaction());

  exec("CREATE TRIGGER frozen_links BEFORE UPDATE ON links BEGIN SELECT RAISE(ABORT, 'links are frozen'); END");
  auto failed = store().lifecycle().transform();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(conn().in_transaction());
}


// Two connections to one file, for what happens while a provider is asked.
class SharedFileTest : public ::testing::Test {
 protected:
  // The file name joins the process id and the test name, so each test, and each test binary
  // running at the same time, gets its own database. Leftover files are removed before use.
  void SetUp() override {
    file_ = (std::filesystem::temp_directory_path() /
             ("kovra-lifecycle-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                .string();
    remove_files();
  }
  void TearDown() override { remove_files(); }
  void remove_files() {
    // Removes the database together with SQLite's -wal and -shm side files;
    // std::filesystem::remove just returns false for a file that is not there.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_ + suffix);
  }
  Kovra open() {
    auto opened = Kovra::open(file_);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return std::move(opened).value();
  }
  // Static so that it can write through either handle. Its ASSERT ends only this helper.
  static void store(Kovra& store, int64_t timestamp) {
    NewEpisode e;
    e.content = "turn " + std::to_string(timestamp);
    e.session_id = "s";
    e.timestamp = timestamp;
    ASSERT_TRUE(store.episodes().store(e).ok());
  }

  std::string file_;
};

// Runs `meanwhile` during each call, then answers with nothing.
class MeanwhileProvider final : public ConsolidationProvider {
 public:
  // Called with the 1-based number of the current extract_knowledge call.
  std::function<void(int call)> meanwhile;
  // Each batch the provider was asked about, in call order.
  std::vector<std::vector<Episode>> calls;
  Result<std::vector<NewSemanticNode>> extract_knowledge(const std::vector<Episode>& episodes) override {
    calls.push_back(episodes);
    if (meanwhile) meanwhile(static_cast<int>(calls.size()));
    return std::vector<NewSemanticNode>{};
  }
  Result<std::vector<NewImpression>> extract_impressions(const Interaction&) override {
    return std::vector<NewImpression>{};
  }
  Result<bool> detect_contradiction(const SemanticNode&, const SemanticNode&) override { return false; }
};

// Thirteen episodes with batches of ten. While a's provider handles the oldest ten, b adds a
// fourteenth and consolidates those same ten. a must drop its stale answer and ask again with the
// four still waiting (timestamps 11 to 14), so all fourteen end up consolidated once.
TEST_F(SharedFileTest, TheProviderIsAskedWithoutTheWriteLockAndAStaleBatchIsAskedForAgain) {
  Kovra a = open();
  Kovra b = open();
  for (int64_t t = 1; t <= 13; ++t) store(a, t);
  MeanwhileProvider provider;
  provider.meanwhile = [&](int call) {
    // Checked on every call: a holds no transaction while its provider works.
    EXPECT_FALSE(a.connection().in_transaction());
    if (call != 1) return;
    // Another connection writes while the provider runs (with the lock held
    // this would fail after the busy timeout), and consolidates the same
    // oldest ten first.
    store(b, 14);
    PlantedProvider other;
    auto taken = b.lifecycle().consolidate(other);
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    // b takes the same oldest ten that a is waiting on.
    EXPECT_EQ(taken->episodes_processed, 10u);
  };
  auto report = a.lifecycle().consolidate(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // The first answer was for episodes no longer waiting: dropped, and the
  // stage went on with the four that are.
  EXPECT_EQ(report->episodes_processed, 4u);
  ASSERT_EQ(provider.calls.size(), 2u);
  EXPECT_EQ(provider.calls[1].front().timestamp, 11);
  EXPECT_EQ(*a.connection().query_int64("SELECT count(*) FROM consolidated_episodes"), 14);
}

// The interrupt check answers true on its third call. The stage then fails as Interrupted, and the
// node already stored is rolled back, leaving zero nodes. Clearing the check lets the same
// provider run to completion with both nodes.
TEST_F(SharedFileTest, AnInterruptStopsTheCallAndRollsItsWorkBack) {
  Kovra a = open();
  for (int64_t t = 1; t <= 3; ++t) store(a, t);
  PlantedProvider provider;
  provider.nodes = {planted_node("one", {}), planted_node("two", {})};
  int checks = 0;
  a.set_interrupt_check([&] { return ++checks >= 3; });  // after the first node is stored
  auto report = a.lifecycle().consolidate(provider);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Interrupted);
  EXPECT_FALSE(a.connection().in_transaction());
  EXPECT_EQ(*a.connection().query_int64("SELECT count(*) FROM semantic_nodes"), 0);
  // An empty function clears the check.
  a.set_interrupt_check({});
  ASSERT_TRUE(a.lifecycle().consolidate(provider).ok());
  EXPECT_EQ(*a.connection().query_int64("SELECT count(*) FROM semantic_nodes"), 2);
}

// Asked about a batch, first runs `meanwhile` (another consolidation on the
// same handle, as another thread would run one while this model call is in
// progress), then answers with one node citing the batch, or with `error` on
// the first call when one is set.
class NestingProvider final : public ConsolidationProvider {
 public:
  // Run before answering, with the 1-based call number. The tests use it to start a nested
  // consolidation on the same store.
  std::function<void(int call)> meanwhile;
  std::optional<KovraError> first_error;
  std::vector<std::vector<Episode>> calls;

  Result<std::vector<NewSemanticNode>> extract_knowledge(const std::vector<Episode>& episodes) override {
    calls.push_back(episodes);
    const int call = static_cast<int>(calls.size());
    if (meanwhile) meanwhile(call);
    // The batch is recorded and meanwhile has already run before the error returns, so nested work
    // happens even when this call fails.
    if (call == 1 && first_error) return *first_error;
    std::vector<EpisodeId> ids;
    for (const Episode& episode : episodes) ids.push_back(episode.id);
    // One node per call, named after the call number and citing every episode in the batch.
    return std::vector<NewSemanticNode>{planted_node("batch " + std::to_string(call), ids)};
  }
  Result<std::vector<NewImpression>> extract_impressions(const Interaction&) override {
    return std::vector<NewImpression>{};
  }
  Result<bool> detect_contradiction(const SemanticNode&, const SemanticNode&) override { return false; }
};

// A consolidation started while another on the handle waits for its model
// takes the next unclaimed batch; with fewer than three unclaimed left it
// asks nothing.
TEST_F(LifecycleManagerTest, AConsolidationInFlightClaimsItsBatchFromTheNextOne) {
  // Trace with 22 episodes. The outer call claims 100 to 109, and its provider starts a nested
  // call that claims 110 to 119. That call's provider starts a third, which finds only 120 and 121
  // unclaimed, asks nothing and reports 0. Unwinding gives nested {0, 10}, 10 for the outer call,
  // two provider calls and 20 consolidated episodes.
  episodes(22);
  NestingProvider provider;
  std::vector<uint32_t> nested;
  provider.meanwhile = [&](int) {
    auto report = store().lifecycle().consolidate(provider);
    ASSERT_TRUE(report.ok()) << report.error().message();
    nested.push_back(report->episodes_processed);
  };
  auto report = store().lifecycle().consolidate(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->episodes_processed, 10u);
  EXPECT_EQ(nested, (std::vector<uint32_t>{0, 10}));  // innermost first: two unclaimed left
  ASSERT_EQ(provider.calls.size(), 2u);
  EXPECT_EQ(provider.calls[0].front().timestamp, 100);
  EXPECT_EQ(provider.calls[1].front().timestamp, 110);
  EXPECT_EQ(provider.calls[1].size(), 10u);
  EXPECT_EQ(int_of("SELECT count(*) FROM consolidated_episodes"), 20);
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 2);
}

// A failed consolidation gives its claim up, and the batch stored past it
// does not move the handle's cursor beyond the episodes it left waiting.
TEST_F(LifecycleManagerTest, AFailedConsolidationReleasesItsBatchForTheNextCall) {
  // The outer call claims 100 to 109. During its first provider call, a nested consolidation takes
  // 110 to 119 and succeeds, and then the outer call returns the planted error. The retry must
  // start at 100 again, not past 119, and ends with all 20 consolidated.
  episodes(20);
  NestingProvider provider;
  provider.first_error = KovraError::provider("extract_knowledge failed: down");
  provider.meanwhile = [&](int call) {
    if (call != 1) return;
    auto report = store().lifecycle().consolidate(provider);
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(report->episodes_processed, 10u);
  };
  ASSERT_FALSE(store().lifecycle().consolidate(provider).ok());
  ASSERT_EQ(provider.calls.size(), 2u);
  EXPECT_EQ(provider.calls[1].front().timestamp, 110);

  auto retried = store().lifecycle().consolidate(provider);
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_EQ(retried->episodes_processed, 10u);
  ASSERT_EQ(provider.calls.size(), 3u);
  EXPECT_EQ(provider.calls[2].front().timestamp, 100);
  EXPECT_EQ(int_of("SELECT count(*) FROM consolidated_episodes"), 20);
}

}  // namespace
}  // namespace kovra

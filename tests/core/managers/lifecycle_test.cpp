#include "managers/lifecycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra.h"
#include "lifecycle/fakes.h"

namespace kovra {
namespace {

using testing::HookLog;
using testing::PlantedProvider;
using testing::RecordingHooks;
using testing::planted_node;

class LifecycleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Kovra::open_in_memory();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_.emplace(std::move(opened).value());
  }

  Kovra& store() { return *store_; }
  Connection& conn() { return store().connection(); }

  // Installs the recording observer; notifications before this are not seen.
  void watch() { store().set_hooks(std::make_unique<RecordingHooks>(log_, &conn())); }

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

  void exec(const std::string& sql) {
    auto status = conn().execute_batch(sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.error().message();
  }

  int64_t int_of(const std::string& sql) {
    auto value = conn().query_int64(sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }

  std::shared_ptr<HookLog> log_ = std::make_shared<HookLog>();

 private:
  std::optional<Kovra> store_;
};

TEST_F(LifecycleManagerTest, ConsolidateNotifiesTheObserverOnlyAfterACommit) {
  const auto e = episodes(3);
  watch();
  PlantedProvider failing;
  failing.knowledge_error = KovraError::provider("extract_knowledge failed: boom");
  auto failed = store().lifecycle().consolidate(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), KovraError::provider("extract_knowledge failed: boom"));
  EXPECT_TRUE(log_->events.empty());
  EXPECT_FALSE(conn().in_transaction());

  PlantedProvider provider;
  provider.nodes = {planted_node("a fact", {e[0], e[1]})};
  auto report = store().lifecycle().consolidate(provider);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (ConsolidationReport{3, 1, 2, 0}));
  EXPECT_EQ(log_->events, (std::vector<std::string>{"consolidated"}));
  EXPECT_EQ(log_->consolidated, (std::vector<ConsolidationReport>{*report}));
  EXPECT_EQ(log_->inside_transaction, (std::vector<bool>{false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM semantic_nodes"), 1);
}

TEST_F(LifecycleManagerTest, ForgetNotifiesTheObserverOnlyAfterACommit) {
  episodes(2);
  watch();
  exec("CREATE TRIGGER frozen BEFORE UPDATE ON node_strengths BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  auto failed = store().lifecycle().forget();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(log_->events.empty());

  exec("DROP TRIGGER frozen");
  auto report = store().lifecycle().forget();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (ForgettingReport{2, 0}));
  EXPECT_EQ(log_->events, (std::vector<std::string>{"forgotten"}));
  EXPECT_EQ(log_->forgotten, (std::vector<ForgettingReport>{*report}));
  EXPECT_EQ(log_->inside_transaction, (std::vector<bool>{false}));
}

TEST_F(LifecycleManagerTest, WithoutAnObserverEveryStageStillSucceeds) {
  episodes(3);
  NoOpProvider provider;
  auto consolidated = store().lifecycle().consolidate(provider);
  ASSERT_TRUE(consolidated.ok()) << consolidated.error().message();
  EXPECT_EQ(*consolidated, (ConsolidationReport{3, 0, 0, 0}));
  auto forgotten = store().lifecycle().forget();
  ASSERT_TRUE(forgotten.ok()) << forgotten.error().message();
  EXPECT_EQ(*forgotten, (ForgettingReport{3, 0}));
}

}  // namespace
}  // namespace kovra

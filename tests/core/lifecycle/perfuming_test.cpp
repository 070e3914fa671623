/*
 * Tests perfume, which asks the provider for impressions of one interaction and stores them. Once
 * a domain's impression count is high enough it crystallizes a preference, and it reinforces the
 * domain's existing preferences. The report counts impressions stored, preferences crystallized
 * and preferences reinforced. Each run goes through transact with a PlantedProvider, so a provider
 * error or a failing insert can be checked to leave the store as it was.
 */
#include "lifecycle/perfuming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "lifecycle/fakes.h"
#include "store/implicit.h"
#include "memory_db.h"

namespace kovra {
namespace {

using testing::PlantedProvider;

class PerfumingTest : public MemoryDbTest {
 protected:
  // The base SetUp runs first so the connection exists; the interaction is the same for every run.
  void SetUp() override {
    MemoryDbTest::SetUp();
    interaction_.text = "what should I cook tonight?";
    interaction_.session_id = "s1";
  }

  // Impressions stored by earlier runs, dated a minute back so that the ones
  // a run stores are the newest.
  void plant_impressions(const std::string& domain, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(store_impression(conn(), {domain, domain + " earlier " + std::to_string(i), 0.5f}).ok());
    }
    exec("UPDATE impressions SET timestamp = timestamp - 60 WHERE domain = '" + domain + "'");
  }

  // Plants the provider's answer and runs perfume in a transaction, while the provider records
  // each call.
  Result<PerfumingReport> run(const std::vector<NewImpression>& impressions) {
    provider_.impressions = impressions;
    return transact(conn(), [&](Connection& c) { return perfume(c, interaction_, provider_); });
  }

  std::vector<Preference> preferences(const std::string& domain) {
    auto list = get_preferences(conn(), domain);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<Preference>{};
  }

  // Reads the stored column directly, so the assertions compare the exact value the database
  // holds.
  double stored_confidence(PreferenceId id) {
    auto stmt = conn().prepare("SELECT confidence FROM preferences WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(id).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    return stmt->column_double(0);
  }

  PlantedProvider provider_;
  Interaction interaction_;
};

TEST_F(PerfumingTest, NoImpressionsGiveAZeroReport) {
  auto report = run({});
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(*report, (PerfumingReport{0, 0, 0}));
  ASSERT_EQ(provider_.impression_calls.size(), 1u);
  EXPECT_EQ(provider_.impression_calls[0].text, "what should I cook tonight?");
  EXPECT_EQ(int_of("SELECT count(*) FROM impressions"), 0);
}

TEST_F(PerfumingTest, FifthImpressionCrystallizesThenLaterRunsReinforceOncePerRun) {
  plant_impressions("food", 4);

  // Four earlier impressions plus this one make five. That crystallizes likes ramen at confidence
  // 0.25, with one piece of evidence and a fresh strength record.
  auto first = run({{"food", "likes ramen", 0.9f}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, (PerfumingReport{1, 1, 0}));
  auto prefs = preferences("food");
  ASSERT_EQ(prefs.size(), 1u);
  const Preference crystal = prefs[0];
  EXPECT_EQ(crystal.preference, "likes ramen");
  EXPECT_EQ(stored_confidence(crystal.id), 0.25);
  EXPECT_EQ(crystal.evidence_count, 1u);
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths WHERE node_type = 'preference' AND node_id = " +
                   std::to_string(crystal.id) +
                   " AND storage_strength = 0.5 AND retrieval_strength = 1.0 AND access_count = 1"),
            1);

  // A preference now exists, so this run reinforces it whatever the impression's sign: confidence
  // rises by 0.1 and evidence goes to 2.
  auto second = run({{"food", "likes udon", -0.2f}});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, (PerfumingReport{1, 0, 1}));
  EXPECT_EQ(stored_confidence(crystal.id), 0.25 + 0.1);
  EXPECT_EQ(preferences("food")[0].evidence_count, 2u);

  // Two impressions of one domain in one run still reinforce once.
  auto third = run({{"food", "likes soba", 0.1f}, {"food", "dislikes okra", -0.8f}});
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(*third, (PerfumingReport{2, 0, 1}));
  prefs = preferences("food");
  ASSERT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs[0].evidence_count, 3u);
  // The count is four planted plus one, one and two from the runs. Reinforcing adds no strength
  // record, so only the crystallized one exists.
  EXPECT_EQ(int_of("SELECT count(*) FROM impressions WHERE domain = 'food'"), 8);
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths"), 1);
}

TEST_F(PerfumingTest, EveryPreferenceOfTheDomainIsReinforced) {
  plant_impressions("tone", 4);
  for (const char* text : {"formal", "brief", "warm"}) {
    ASSERT_TRUE(store_preference(conn(), "tone", text, 0.5f).ok());
  }
  ASSERT_TRUE(store_preference(conn(), "food", "spicy", 0.5f).ok());

  auto report = run({{"tone", "prefers bullet points", 0.3f}});
  ASSERT_TRUE(report.ok()) << report.error().message();
  // All three tone preferences gain one piece of evidence and the food preference is untouched,
  // because reinforcement stays within the impression's domain.
  EXPECT_EQ(*report, (PerfumingReport{1, 0, 3}));
  EXPECT_EQ(int_of("SELECT count(*) FROM preferences WHERE domain = 'tone' AND evidence_count = 2"), 3);
  EXPECT_EQ(int_of("SELECT evidence_count FROM preferences WHERE domain = 'food'"), 1);
}

TEST_F(PerfumingTest, EachDomainIsJudgedOnItsOwnCount) {
  struct Case {
    std::string domain;
    int earlier;
    std::optional<double> confidence;  // of the crystallized preference; none: still collecting
  };
  // Totals after this run's impression: a has 5 and gets 0.25, b has 10 and gets 0.5, c with 18
  // and d with 40 get the same stored value, and e with 4 crystallizes nothing.
  const std::vector<Case> cases = {
      {"a", 4, 0.25},
      {"b", 9, 0.5},
      {"c", 17, static_cast<double>(0.9f)},
      {"d", 39, 0.8999999761581421},
      {"e", 3, std::nullopt},
  };
  std::vector<NewImpression> fresh;
  for (const Case& c : cases) {
    plant_impressions(c.domain, c.earlier);
    fresh.push_back({c.domain, c.domain + " newest", 0.0f});
  }

  auto report = run(fresh);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Five impressions are stored and four domains crystallize.
  EXPECT_EQ(*report, (PerfumingReport{5, 4, 0}));
  for (const Case& c : cases) {
    auto prefs = preferences(c.domain);
    if (!c.confidence) {
      EXPECT_TRUE(prefs.empty()) << c.domain;
      continue;
    }
    ASSERT_EQ(prefs.size(), 1u) << c.domain;
    EXPECT_EQ(prefs[0].preference, c.domain + " newest");
    EXPECT_EQ(stored_confidence(prefs[0].id), *c.confidence) << c.domain;
  }
}

TEST_F(PerfumingTest, AProviderErrorIsReturnedUnchangedAndStoresNothing) {
  plant_impressions("food", 4);
  // The provider's error comes back equal to the planted one, and the four planted impressions are
  // the only ones left.
  provider_.impressions_error = KovraError::provider("extract_impressions failed: boom");
  auto report = run({{"food", "never stored", 0.0f}});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), KovraError::provider("extract_impressions failed: boom"));
  EXPECT_EQ(int_of("SELECT count(*) FROM impressions"), 4);
  EXPECT_EQ(int_of("SELECT count(*) FROM preferences"), 0);
}

TEST_F(PerfumingTest, ALateFailureLeavesNoImpressionPreferenceOrStrength) {
  plant_impressions("food", 4);
  // The trigger refuses the strength record of the crystallized preference. The error also undoes
  // the impression and preference inserts of the same run.
  exec("CREATE TRIGGER no_strengths BEFORE INSERT ON node_strengths BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto report = run({{"food", "likes ramen", 0.9f}});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Database);
  EXPECT_EQ(int_of("SELECT count(*) FROM impressions"), 4);
  EXPECT_EQ(int_of("SELECT count(*) FROM preferences"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM node_strengths"), 0);
}

}  // namespace
}  // namespace kovra

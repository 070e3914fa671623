/*
 * Tests the implicit-preference store: impressions (observations with a valence per domain) and
 * preferences (text with a confidence that is reinforced, decayed and pruned). The fixture reads
 * preference rows raw and can set confidence and last_reinforced directly, so a test can place
 * rows exactly on the time and confidence boundaries that decay_preferences,
 * prune_weak_preferences and prune_old_impressions compare against. Stored confidences are doubles
 * while the API takes floats, so several expectations are float values widened to double.
 */
#include "store/implicit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "db.h"
#include "memory_db.h"

namespace kovra {
namespace {

// 30 * 86400 and 90 * 86400 seconds.
constexpr int64_t kThirtyDays = 2592000;
constexpr int64_t kNinetyDays = 7776000;

// One preference row as stored, with confidence read as the database's double.
struct PreferenceRow {
  std::string domain;
  std::string preference;
  double confidence = 0;
  int64_t evidence = 0;
  int64_t first_observed = 0;
  int64_t last_reinforced = 0;
};

class ImplicitTest : public MemoryDbTest {
 protected:
  // Returns nullopt when no row has the id, which is how deletion is checked.
  std::optional<PreferenceRow> preference_row(PreferenceId id) {
    auto stmt = conn().prepare(
        "SELECT domain, preference, confidence, evidence_count, first_observed, last_reinforced "
        "FROM preferences WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(id).ok());
    if (!*stmt->step()) return std::nullopt;
    return PreferenceRow{stmt->column_text(0),  stmt->column_text(1),  stmt->column_double(2),
                         stmt->column_int64(3), stmt->column_int64(4), stmt->column_int64(5)};
  }

  // Returns 0 on failure, so a failed store shows up in later checks.
  PreferenceId preference(const std::string& domain, float confidence, const std::string& text = "p") {
    auto id = store_preference(conn(), domain, text, confidence);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }

  // Writes confidence and last_reinforced directly, to reach idle and low-confidence states
  // without waiting.
  void set_preference(PreferenceId id, double confidence, int64_t last_reinforced) {
    ASSERT_TRUE(conn().execute("UPDATE preferences SET confidence = ?2, last_reinforced = ?3 WHERE id = ?1", id,
                               confidence, last_reinforced).ok());
  }

  // Inserts with a caller-chosen timestamp, which store_impression does not take.
  void raw_impression(const std::string& domain, int64_t timestamp, const std::string& observation = "o") {
    ASSERT_TRUE(conn().execute("INSERT INTO impressions (domain, observation, valence, timestamp) "
                               "VALUES (?1, ?2, 0.5, ?3)", domain, observation, timestamp).ok());
  }
};

TEST_F(ImplicitTest, StoreImpressionStampsNowAndKeepsSingleValence) {
  const int64_t before = now_unix();
  auto id = store_impression(conn(), NewImpression{"food", "ordered curry", -0.3f});
  ASSERT_TRUE(id.ok());
  auto list = get_impressions_by_domain(conn(), "food", 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const Impression& imp = (*list)[0];
  EXPECT_EQ(imp.id, *id);
  EXPECT_EQ(imp.domain, "food");
  EXPECT_EQ(imp.observation, "ordered curry");
  EXPECT_EQ(imp.valence, -0.3f);
  EXPECT_GE(imp.timestamp, before);
  EXPECT_LE(imp.timestamp, now_unix());
  auto stored = conn().prepare("SELECT valence FROM impressions");
  ASSERT_TRUE(stored.ok() && *stored->step());
  // The float valence is stored widened to double, so reading it back as a float gives exactly
  // -0.3f.
  EXPECT_EQ(stored->column_double(0), static_cast<double>(-0.3f));
}

TEST_F(ImplicitTest, StoreAndReinforcePreference) {
  const PreferenceId id = preference("food", 0.6f, "likes spicy food");
  auto row = preference_row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->domain, "food");
  EXPECT_EQ(row->preference, "likes spicy food");
  // 0.6f widened to double is 0.6000000238418579.
  EXPECT_EQ(row->confidence, 0.6000000238418579);
  EXPECT_EQ(row->evidence, 1);
  EXPECT_EQ(row->first_observed, row->last_reinforced);

  ASSERT_TRUE(reinforce_preference(conn(), id, 1, 1234).ok());
  row = preference_row(id);
  // One unit of evidence adds 0.1 in double arithmetic. It also raises the evidence count by one
  // and sets last_reinforced, while first_observed stays as it was.
  EXPECT_EQ(row->confidence, 0.6000000238418579 + 0.1);
  EXPECT_DOUBLE_EQ(row->confidence, 0.7000000238418579);
  EXPECT_EQ(row->evidence, 2);
  EXPECT_EQ(row->last_reinforced, 1234);
  EXPECT_NE(row->first_observed, 1234);

  // Three more units push confidence past one, so it is capped at 1.0, and the evidence count
  // becomes 2 + 3 = 5.
  ASSERT_TRUE(reinforce_preference(conn(), id, 3, 1300).ok());
  row = preference_row(id);
  EXPECT_EQ(row->confidence, 1.0);
  EXPECT_EQ(row->evidence, 5);

  // Same text again is a separate preference.
  EXPECT_NE(preference("food", 0.6f, "likes spicy food"), id);
  EXPECT_EQ(*count_preferences(conn()), 2);
}

TEST_F(ImplicitTest, ReinforcementCapsConfidenceAtOne) {
  const PreferenceId id = preference("tone", 0.95f);
  // 0.95 + 0.1 exceeds one and is capped; a second reinforcement stays at 1.0 but still counts as
  // evidence.
  ASSERT_TRUE(reinforce_preference(conn(), id, 1, 10).ok());
  EXPECT_EQ(preference_row(id)->confidence, 1.0);
  ASSERT_TRUE(reinforce_preference(conn(), id, 1, 20).ok());
  EXPECT_EQ(preference_row(id)->confidence, 1.0);
  EXPECT_EQ(preference_row(id)->evidence, 3);

  // A missing id is no error.
  EXPECT_TRUE(reinforce_preference(conn(), id + 100, 1, 30).ok());
}

TEST_F(ImplicitTest, GetPreference) {
  const PreferenceId id = preference("food", 0.6f, "likes spicy food");
  ASSERT_TRUE(reinforce_preference(conn(), id, 1, 77).ok());
  auto pref = get_preference(conn(), id);
  ASSERT_TRUE(pref.ok()) << pref.error().message();
  EXPECT_EQ(pref->id, id);
  EXPECT_EQ(pref->domain, "food");
  EXPECT_EQ(pref->preference, "likes spicy food");
  // The stored double is narrowed back to float on read.
  EXPECT_EQ(pref->confidence, static_cast<float>(0.6000000238418579 + 0.1));
  EXPECT_EQ(pref->evidence_count, 2u);
  EXPECT_EQ(pref->last_reinforced, 77);

  auto missing = get_preference(conn(), 42);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: preference 42");

  // An unreadable single row is a database error, not a miss.
  ASSERT_TRUE(conn().execute("UPDATE preferences SET evidence_count = -1 WHERE id = ?1", id).ok());
  auto bad = get_preference(conn(), id);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
}

// With no domain, every readable preference is listed by falling confidence. A domain filter is
// exact and case-sensitive, so "Food" is excluded from the food listing.
TEST_F(ImplicitTest, GetPreferencesByDomainExactlyByFallingConfidence) {
  auto empty = get_preferences(conn(), std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  const PreferenceId low = preference("food", 0.2f);
  const PreferenceId high = preference("food", 0.9f);
  const PreferenceId other = preference("Food", 0.5f);
  const PreferenceId bad = preference("food", 0.7f);
  // A text first_observed makes this row unreadable, so listings skip it.
  ASSERT_TRUE(conn().execute("UPDATE preferences SET first_observed = 'then' WHERE id = ?1", bad).ok());

  auto all = get_preferences(conn(), std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);  // the unreadable row is skipped
  EXPECT_EQ((*all)[0].id, high);
  EXPECT_EQ((*all)[1].id, other);
  EXPECT_EQ((*all)[2].id, low);

  auto food = get_preferences(conn(), "food");
  ASSERT_TRUE(food.ok());
  ASSERT_EQ(food->size(), 2u);
  EXPECT_EQ((*food)[0].id, high);
  EXPECT_EQ((*food)[1].id, low);
}

TEST_F(ImplicitTest, ImpressionsByDomainNewestFirstUpToLimit) {
  // 25 food impressions with timestamps 1000 to 1024, plus two more whose domain is not exactly
  // "food".
  for (int i = 0; i < 25; ++i) raw_impression("food", 1000 + i, "meal " + std::to_string(i));
  raw_impression("tone", 5000);
  raw_impression("Food", 6000);

  auto newest = get_impressions_by_domain(conn(), "food", 20);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 20u);
  for (size_t i = 0; i < newest->size(); ++i) {
    // Newest first: entry i has timestamp 1024 - i, so the 20 returned run from 1024 down to 1005.
    EXPECT_EQ((*newest)[i].timestamp, 1024 - static_cast<int64_t>(i));
    EXPECT_EQ((*newest)[i].domain, "food");
  }
  EXPECT_EQ(*count_impressions_by_domain(conn(), "food"), 25);
  EXPECT_EQ(*count_impressions_by_domain(conn(), "drink"), 0);
  // 25 food rows plus "tone" and "Food" make 27 in total.
  EXPECT_EQ(*count_impressions(conn()), 27);
  EXPECT_TRUE(get_impressions_by_domain(conn(), "food", 0)->empty());
}

// Only preferences idle for more than the window are decayed, by a factor of 0.95. One exactly at
// the window stays. One at 0.01 is old but already negligible and is left alone, so the changed
// count is 1.
TEST_F(ImplicitTest, DecayOnlyIdleAndNonNegligiblePreferences) {
  const int64_t now = 10'000'000;
  const PreferenceId idle = preference("a", 0.5f);
  const PreferenceId boundary = preference("a", 0.5f);
  const PreferenceId floor = preference("a", 0.5f);
  set_preference(idle, 0.5, now - kThirtyDays - 1);
  set_preference(boundary, 0.5, now - kThirtyDays);
  set_preference(floor, 0.01, 0);

  auto changed = decay_preferences(conn(), now, kThirtyDays);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(preference_row(idle)->confidence, 0.5 * 0.95);
  EXPECT_EQ(preference_row(boundary)->confidence, 0.5);
  EXPECT_EQ(preference_row(floor)->confidence, 0.01);
}

TEST_F(ImplicitTest, PruneWeakPreferencesKeepsThoseAtThreshold) {
  const PreferenceId weak = preference("a", 0.04f);
  const PreferenceId at = preference("a", 0.05f);
  const PreferenceId strong = preference("a", 0.5f);
  // The 0.05f threshold and the stored 0.05f widen to the same double, so that row is kept; only
  // 0.04 falls below and is deleted.
  auto deleted = prune_weak_preferences(conn(), 0.05f);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1);
  EXPECT_FALSE(preference_row(weak));
  EXPECT_EQ(preference_row(at)->confidence, 0.05000000074505806);
  EXPECT_TRUE(preference_row(strong));
}

TEST_F(ImplicitTest, PruneOldImpressionsKeepsThoseExactlyAtMaxAge) {
  // The clock may tick between the fixture and the prune: repeat until it did not.
  int64_t deleted = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(conn().execute_batch("DELETE FROM impressions").ok());
    const int64_t now = now_unix();
    raw_impression("old", now - kNinetyDays - 1);
    raw_impression("edge", now - kNinetyDays);
    raw_impression("new", now);
    auto result = prune_old_impressions(conn(), kNinetyDays);
    ASSERT_TRUE(result.ok());
    deleted = *result;
    // If the second did not change during the attempt, the cutoff the prune used matches the one
    // the rows were placed around.
    if (now_unix() == now) break;
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(*count_impressions_by_domain(conn(), "old"), 0);
  EXPECT_EQ(*count_impressions_by_domain(conn(), "edge"), 1);
  EXPECT_EQ(*count_impressions_by_domain(conn(), "new"), 1);

  // Extreme ages saturate instead of overflowing.
  EXPECT_EQ(*prune_old_impressions(conn(), std::numeric_limits<int64_t>::max()), 0);
  EXPECT_EQ(*prune_old_impressions(conn(), std::numeric_limits<int64_t>::min()), 2);
}

TEST_F(ImplicitTest, DatabaseFailuresAreReturned) {
  // With both tables gone, every read, write and maintenance call must return an error instead of
  // an empty or zero result.
  ASSERT_TRUE(conn().execute_batch("DROP TABLE preferences; DROP TABLE impressions").ok());
  EXPECT_EQ(store_impression(conn(), NewImpression{"a", "b", 0.0f}).error().kind(), ErrorKind::Database);
  EXPECT_EQ(store_preference(conn(), "a", "b", 0.5f).error().kind(), ErrorKind::Database);
  EXPECT_FALSE(reinforce_preference(conn(), 1, 1, 0).ok());
  EXPECT_EQ(get_preference(conn(), 1).error().kind(), ErrorKind::Database);
  EXPECT_FALSE(get_preferences(conn(), std::nullopt).ok());
  EXPECT_FALSE(get_impressions_by_domain(conn(), "a", 1).ok());
  EXPECT_FALSE(count_impressions(conn()).ok());
  EXPECT_FALSE(count_preferences(conn()).ok());
  EXPECT_FALSE(decay_preferences(conn(), 0, 0).ok());
  EXPECT_FALSE(prune_weak_preferences(conn(), 0.05f).ok());
  EXPECT_FALSE(prune_old_impressions(conn(), 0).ok());
}

}  // namespace
}  // namespace kovra

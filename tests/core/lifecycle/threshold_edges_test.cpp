// Every threshold of the lifecycle and the stores at its exact value: a
// comparison that flips between "at least" and "above" (or "below" and "at
// most") changes one of these outcomes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/category_discovery.h"
#include "lifecycle/category_maintenance.h"
#include "lifecycle/lifecycle_fixture.h"
#include "store/implicit.h"
#include "store/links.h"
#include "store/strengths.h"
#include "tuning.h"

namespace kovra {
namespace {

using testing::angle_for;
using testing::LifecycleTest;
using testing::unit_at;

// The largest 32-bit float below `value`.
float just_below(float value) { return std::nextafter(value, -1.0f); }

// An angle (degrees) at which unit_at(0) and unit_at(angle) have a similarity
// of exactly `target`, and unit_at(angle) and unit_at(2 × angle) too; searched
// in tiny steps around the angle whose cosine is `target`.
std::optional<double> angle_at_exactly(float target) {
  const double start = angle_for(target);
  for (int k = 0; k < 200000; ++k) {
    for (double sign : {1.0, -1.0}) {
      const double angle = start + sign * k * 1e-7;
      if (cosine_similarity(unit_at(0), unit_at(angle)) == target &&
          cosine_similarity(unit_at(angle), unit_at(2 * angle)) == target) {
        return angle;
      }
    }
  }
  return std::nullopt;
}

class ThresholdEdgeTest : public LifecycleTest {};

TEST_F(ThresholdEdgeTest, ClusterLinksStartAtTheThresholdItself) {
  const std::optional<double> step = angle_at_exactly(kClusterLinkThreshold);
  ASSERT_TRUE(step);
  const std::optional<double> below = angle_at_exactly(just_below(kClusterLinkThreshold));
  ASSERT_TRUE(below);
  struct Case {
    const char* name;
    double step;
    uint32_t created;
  };
  for (const Case& c : {Case{"exactly at", *step, 1}, Case{"just below", *below, 0}}) {
    SCOPED_TRACE(c.name);
    reset_store();
    // A chain: each neighbour at the similarity under test, the ends further apart.
    for (int k = 0; k < 3; ++k) add_node("node " + std::to_string(k), unit_at(k * c.step));
    auto created = discover_categories(conn());
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(*created, c.created);

    const std::vector<Embedding> vectors = {unit_at(0), unit_at(c.step), unit_at(2 * c.step)};
    EXPECT_EQ(single_linkage_groups(vectors, kClusterLinkThreshold).size(), c.created == 1 ? 1u : 3u);
  }
}

TEST_F(ThresholdEdgeTest, ACategoryExactlyAsCoherentAsTheThresholdStaysWhole) {
  // Similarities to the centroid (1, 0, 0) that are exact: 0.6 for (3, ±4, 0),
  // 0.8 for (4, -3, 0), 0 for (0, 0, 1); the members fall into several groups.
  const Embedding six_up{3.0f, 4.0f, 0.0f}, six_down{3.0f, -4.0f, 0.0f}, eight{4.0f, -3.0f, 0.0f},
      zero{0.0f, 0.0f, 1.0f};
  struct Case {
    const char* name;
    std::vector<Embedding> members;  // in id order, the order of the coherence sum
    uint32_t split;
  };
  const Case cases[] = {
      // 4 × 0.6 + 3 × 0.8 + 0, summed in 32 bits and divided by 8: exactly 0.6f.
      {"exactly at", {six_up, six_up, six_up, six_up, eight, eight, eight, zero}, 0},
      // 8 × 0.6 summed in 32 bits and divided by 8: the float just below 0.6f.
      {"just below", {six_up, six_up, six_up, six_up, six_down, six_down, six_down, six_down}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    float sum = -0.0f;
    for (const Embedding& v : c.members) sum += cosine_similarity(v, Embedding{1.0f, 0.0f, 0.0f});
    const float mean = sum / static_cast<float>(c.members.size());
    ASSERT_EQ(mean, c.split ? just_below(kCoherenceThreshold) : kCoherenceThreshold);

    std::vector<NodeId> members;
    for (const Embedding& v : c.members) members.push_back(add_node("m", v));
    add_category("c", members, Embedding{1.0f, 0.0f, 0.0f}, 0.5);
    auto split = split_large_categories(conn());
    ASSERT_TRUE(split.ok()) << split.error().message();
    EXPECT_EQ(*split, c.split);
  }
}

TEST_F(ThresholdEdgeTest, PruningKeepsWhatSitsExactlyOnItsThreshold) {
  ASSERT_TRUE(create_link(conn(), NodeRef::episode(EpisodeId(1)), NodeRef::episode(EpisodeId(2)), 1.0f,
                          LinkType::Temporal)
                  .ok());
  ASSERT_TRUE(create_link(conn(), NodeRef::episode(EpisodeId(2)), NodeRef::episode(EpisodeId(3)), 1.0f,
                          LinkType::Temporal)
                  .ok());
  // Both weights exactly at the threshold, and both just below it.
  ASSERT_TRUE(conn().execute("UPDATE links SET forward_weight = ?1, backward_weight = ?1 WHERE source_id = 1",
                             kLinkPruneThreshold).ok());
  ASSERT_TRUE(conn().execute("UPDATE links SET forward_weight = ?1, backward_weight = ?1 WHERE source_id = 2",
                             just_below(kLinkPruneThreshold)).ok());
  EXPECT_EQ(*prune_links(conn(), kLinkPruneThreshold), 1);
  EXPECT_EQ(query("SELECT source_id FROM links"), 1);

  ASSERT_TRUE(store_preference(conn(), "d", "at", kPreferencePruneThreshold).ok());
  ASSERT_TRUE(store_preference(conn(), "d", "below", just_below(kPreferencePruneThreshold)).ok());
  EXPECT_EQ(*prune_weak_preferences(conn(), kPreferencePruneThreshold), 1);
  EXPECT_EQ(query("SELECT count(*) FROM preferences WHERE preference = 'at'"), 1);
}

TEST_F(ThresholdEdgeTest, ArchivingNeedsBothStrengthsStrictlyBelowTheirThresholds) {
  struct Case {
    const char* name;
    float storage;
    float retrieval;
    bool archivable;
  };
  const float storage_below = just_below(kArchiveStorageThreshold);
  const float retrieval_below = just_below(kArchiveRetrievalThreshold);
  const Case cases[] = {
      {"both just below", storage_below, retrieval_below, true},
      {"storage exactly at", kArchiveStorageThreshold, retrieval_below, false},
      {"retrieval exactly at", storage_below, kArchiveRetrievalThreshold, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    ASSERT_TRUE(conn().execute("INSERT INTO node_strengths (node_type, node_id, storage_strength, "
                               "retrieval_strength, last_accessed) VALUES ('episode', 1, ?1, ?2, 0)",
                               c.storage, c.retrieval).ok());
    auto found = find_archivable(conn(), kArchiveStorageThreshold, kArchiveRetrievalThreshold);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->size(), c.archivable ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kovra

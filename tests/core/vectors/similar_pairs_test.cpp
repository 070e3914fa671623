// The blocked all-pairs search against the pairwise loops it replaces, kept
// here as the reference: same pairs, same fold, same groups, on planted data
// with similarities exactly on the thresholds, one step either side of them,
// ties, and vectors the product cannot represent well.
#include "vectors/similar_pairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lifecycle/category_discovery.h"
#include "lifecycle/category_maintenance.h"
#include "lifecycle/transformation.h"
#include "store/embeddings.h"

namespace kovra {
namespace {

using Pairs = std::vector<std::pair<size_t, size_t>>;

bool reference_passes(float similarity, float threshold, SimilarityBound bound) {
  return bound == SimilarityBound::AtLeast ? similarity >= threshold : similarity > threshold;
}

// The pairwise loop: every i < j of the same non-empty length.
Pairs reference_pairs(const std::vector<Embedding>& vectors, float threshold, SimilarityBound bound) {
  Pairs pairs;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty()) continue;
    for (size_t j = i + 1; j < vectors.size(); ++j) {
      if (vectors[j].size() != vectors[i].size()) continue;
      if (reference_passes(cosine_similarity(vectors[i], vectors[j]), threshold, bound)) pairs.emplace_back(i, j);
    }
  }
  return pairs;
}

// The greedy fold as deduplication and category merging ran it.
Pairs reference_fold(const std::vector<Embedding>& vectors, float threshold, SimilarityBound bound) {
  std::set<size_t> folded;
  Pairs pairs;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (folded.contains(i) || vectors[i].empty()) continue;
    for (size_t j = i + 1; j < vectors.size(); ++j) {
      if (folded.contains(j) || vectors[j].size() != vectors[i].size()) continue;
      if (!reference_passes(cosine_similarity(vectors[i], vectors[j]), threshold, bound)) continue;
      folded.insert(j);
      pairs.emplace_back(i, j);
    }
  }
  return pairs;
}

// Connected components by repeated flooding, ordered by first position.
std::vector<std::vector<size_t>> reference_groups(const std::vector<Embedding>& vectors, float threshold) {
  const Pairs pairs = reference_pairs(vectors, threshold, SimilarityBound::AtLeast);
  std::vector<std::vector<size_t>> neighbours(vectors.size());
  for (const auto& [i, j] : pairs) {
    neighbours[i].push_back(j);
    neighbours[j].push_back(i);
  }
  std::vector<int> group_of(vectors.size(), -1);
  std::vector<std::vector<size_t>> groups;
  for (size_t start = 0; start < vectors.size(); ++start) {
    if (group_of[start] >= 0) continue;
    const int g = static_cast<int>(groups.size());
    std::set<size_t> members{start};
    std::vector<size_t> frontier{start};
    group_of[start] = g;
    while (!frontier.empty()) {
      const size_t k = frontier.back();
      frontier.pop_back();
      for (size_t other : neighbours[k]) {
        if (group_of[other] >= 0) continue;
        group_of[other] = g;
        members.insert(other);
        frontier.push_back(other);
      }
    }
    groups.emplace_back(members.begin(), members.end());
  }
  return groups;
}

// Cosine similarity before its narrowing to 32 bits, which moves with every
// nudge of an element.
double wide_similarity(const Embedding& a, const Embedding& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t e = 0; e < a.size(); ++e) {
    dot += static_cast<double>(a[e]) * b[e];
    na += static_cast<double>(a[e]) * a[e];
    nb += static_cast<double>(b[e]) * b[e];
  }
  return dot / (std::sqrt(nb) * std::sqrt(na));
}

// Two dense vectors whose cosine similarity is exactly `target`, or the float
// just below or above it (`step` -1, 0, +1): a random vector, and a mix of it
// with another random vector at about the right angle, then nudged one
// element and one ulp at a time until `cosine_similarity` gives the value
// (starting again from other random vectors when every nudge overshoots).
// Dense, so that the single-precision product rounds in every element.
std::pair<Embedding, Embedding> planted_pair(size_t dims, float target, int step, std::mt19937_64& rng) {
  float wanted = target;
  if (step < 0) wanted = std::nextafter(target, 0.0f);
  if (step > 0) wanted = std::nextafter(target, 2.0f);
  const float up = std::numeric_limits<float>::infinity();
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int attempt = 0; attempt < 256; ++attempt) {
    std::vector<double> u(dims), w(dims);
    for (double& x : u) x = normal(rng);
    for (double& x : w) x = normal(rng);
    // w made orthogonal to u and as long.
    double uu = 0, uw = 0, ww = 0;
    for (size_t e = 0; e < dims; ++e) uu += u[e] * u[e], uw += u[e] * w[e];
    for (size_t e = 0; e < dims; ++e) w[e] -= uw / uu * u[e], ww += w[e] * w[e];
    const double t = target, s = std::sqrt(1.0 - t * t), ratio = std::sqrt(uu / ww);
    Embedding a(dims), b(dims);
    for (size_t e = 0; e < dims; ++e) {
      a[e] = static_cast<float>(u[e]);
      b[e] = static_cast<float>(t * u[e] + s * ratio * w[e]);
    }
    const auto distance = [&] { return std::abs(wide_similarity(a, b) - wanted); };
    size_t unmoved = 0;
    for (size_t k = 0; unmoved < dims; k = (k + 1) % dims) {
      if (cosine_similarity(a, b) == wanted) return {a, b};
      const float original = b[k];
      const double now = distance();
      b[k] = std::nextafter(original, up);
      const double higher = distance();
      b[k] = std::nextafter(original, -up);
      const double lower = distance();
      if (higher < now && higher <= lower) {
        b[k] = std::nextafter(original, up);
      } else if (!(lower < now)) {
        b[k] = original;
        ++unmoved;
        continue;
      }
      unmoved = 0;
      --k;  // the same element again while it helps
    }
  }
  ADD_FAILURE() << "no pair at " << wanted;
  return {};
}

// Clusters around random centres (pairwise similarity near `spread`), pairs
// planted on, just below and just above each threshold at random places,
// exact copies and scaled copies (ties), and odd vectors: zero, empty, of
// another length, not finite, and tiny or huge in magnitude.
std::vector<Embedding> planted_vectors(size_t count, size_t dims, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Embedding> vectors;
  std::vector<double> centre(dims);
  const auto random_vector = [&](double noise) {
    Embedding v(dims);
    for (size_t e = 0; e < dims; ++e) v[e] = static_cast<float>(centre[e] + noise * normal(rng));
    return v;
  };
  while (vectors.size() < count) {
    if (vectors.size() % 9 == 0) {
      for (double& c : centre) c = normal(rng);
    }
    const double draw = unit(rng);
    if (draw < 0.06) {
      for (float threshold : {kDuplicateSimilarity, kClusterLinkThreshold, kCategoryMergeThreshold}) {
        const auto [a, b] = planted_pair(dims, threshold, static_cast<int>(rng() % 3) - 1, rng);
        vectors.push_back(a);
        vectors.push_back(b);
      }
    } else if (draw < 0.10 && !vectors.empty()) {
      // A tie: an exact copy or a copy scaled by a power of two.
      Embedding copy = vectors[static_cast<size_t>(unit(rng) * static_cast<double>(vectors.size()))];
      if (rng() % 2 == 0) {
        for (float& x : copy) x *= 4.0f;
      }
      vectors.push_back(copy);
    } else if (draw < 0.11) {
      switch (rng() % 6) {
        case 0: vectors.emplace_back(dims, 0.0f); break;
        case 1: vectors.emplace_back(); break;
        case 2: vectors.push_back(Embedding(dims / 2 + 1, 1.0f)); break;
        case 3: {
          Embedding v = random_vector(0.4);
          v[0] = std::numeric_limits<float>::quiet_NaN();
          vectors.push_back(v);
          break;
        }
        case 4: {
          Embedding v = random_vector(0.4);
          for (float& x : v) x *= 1e-30f;
          vectors.push_back(v);
          break;
        }
        default: {
          Embedding v = random_vector(0.4);
          for (float& x : v) x *= 1e30f;
          vectors.push_back(v);
          break;
        }
      }
    } else {
      // Noise 0.25 to 0.8: similarities within a cluster around 0.6 to 0.95.
      vectors.push_back(random_vector(0.25 + 0.55 * unit(rng)));
    }
  }
  return vectors;
}

struct Case {
  size_t count;
  size_t dims;
  uint64_t seed;
};

class SimilarPairsTest : public ::testing::TestWithParam<Case> {};

// More vectors than one tile holds, so that pairs cross row and column blocks.
INSTANTIATE_TEST_SUITE_P(Planted, SimilarPairsTest,
                         ::testing::Values(Case{2600, 12, 1}, Case{1300, 48, 2}, Case{300, 384, 3},
                                           Case{40, 5, 4}));

TEST_P(SimilarPairsTest, SamePairsAsThePairwiseLoop) {
  const std::vector<Embedding> vectors = planted_vectors(GetParam().count, GetParam().dims, GetParam().seed);
  for (float threshold : {kDuplicateSimilarity, kClusterLinkThreshold, kCategoryMergeThreshold}) {
    for (SimilarityBound bound : {SimilarityBound::AtLeast, SimilarityBound::Above}) {
      Pairs found;
      for_each_similar_pair(vectors, threshold, bound, [&](size_t i, size_t j) { found.emplace_back(i, j); });
      std::sort(found.begin(), found.end());
      const Pairs expected = reference_pairs(vectors, threshold, bound);
      EXPECT_EQ(found, expected) << "threshold " << threshold;
      EXPECT_FALSE(expected.empty());
    }
  }
}

TEST_P(SimilarPairsTest, SameFoldsAndGroupsAsThePairwiseLoop) {
  const std::vector<Embedding> vectors = planted_vectors(GetParam().count, GetParam().dims, GetParam().seed);
  EXPECT_EQ(greedy_fold_pairs(vectors, kDuplicateSimilarity, SimilarityBound::AtLeast),
            reference_fold(vectors, kDuplicateSimilarity, SimilarityBound::AtLeast));
  EXPECT_EQ(greedy_fold_pairs(vectors, kCategoryMergeThreshold, SimilarityBound::Above),
            reference_fold(vectors, kCategoryMergeThreshold, SimilarityBound::Above));
  EXPECT_EQ(single_linkage_groups(vectors, kClusterLinkThreshold), reference_groups(vectors, kClusterLinkThreshold));
}

// The planted pairs really sit on the thresholds, so the cases above decide
// values exactly on them.
TEST(SimilarPairsPlanting, PairsLandOnAndBesideTheThreshold) {
  std::mt19937_64 rng(9);
  for (float threshold : {kDuplicateSimilarity, kClusterLinkThreshold, kCategoryMergeThreshold}) {
    const auto [a, b] = planted_pair(64, threshold, 0, rng);
    EXPECT_EQ(cosine_similarity(a, b), threshold);
    const auto [c, d] = planted_pair(64, threshold, 1, rng);
    EXPECT_GT(cosine_similarity(c, d), threshold);
  }
}

// A threshold the product cannot screen for falls back to the pairwise loop.
TEST(SimilarPairsFallback, ThresholdAtOrBelowZeroMatchesTheLoop) {
  const std::vector<Embedding> vectors = planted_vectors(60, 6, 5);
  for (float threshold : {0.0f, -0.5f}) {
    Pairs found;
    for_each_similar_pair(vectors, threshold, SimilarityBound::Above, [&](size_t i, size_t j) { found.emplace_back(i, j); });
    EXPECT_EQ(found, reference_pairs(vectors, threshold, SimilarityBound::Above));
  }
}

}  // namespace
}  // namespace kovra

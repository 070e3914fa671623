/*
 * Groups the semantic nodes that have no category into connected components of similar embeddings
 * and stores each large enough component as a new category. `single_linkage_groups` builds a
 * union-find forest over positions, joins the pairs `for_each_similar_pair` reports, then reads
 * the components back by root. `discover_categories` keeps the uncategorized ids that have an
 * embedding in the parallel vectors `ids` and `vectors`, so a group's positions index both. For
 * each group it picks a prototype, centroid and label, stores the category and assigns the
 * members.
 */
#include "lifecycle/category_discovery.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/categories.h"
#include "store/embeddings.h"
#include "store/semantic.h"
#include "vectors/similar_pairs.h"

namespace kovra {

namespace {

// Root of position k, pointing every position on the way straight at it.
size_t find_root(std::vector<size_t>& parents, size_t k) {
  // The first walk only follows parent pointers up to the root.
  size_t root = k;
  while (parents[root] != root) root = parents[root];
  // The second walk compresses the path: for a chain 3→2→1→1, find_root(3) leaves parents[3] and
  // parents[2] both at 1, so later finds take one step.
  while (parents[k] != root) {
    const size_t next = parents[k];
    parents[k] = root;
    k = next;
  }
  return root;
}

// Corroboration count of a node; any failure reads as 0.
int64_t corroboration_or_zero(Connection& conn, NodeId node) {
  auto count = read_corroboration_count(conn, node);
  return count ? *count : 0;
}

// Content of a node; any failure reads as the empty text.
std::string content_or_empty(Connection& conn, NodeId node) {
  auto content = read_node_content(conn, node);
  return content ? std::move(*content) : std::string();
}

}  // namespace

std::vector<std::vector<size_t>> single_linkage_groups(std::span<const Embedding> vectors, float threshold) {
  const size_t n = vectors.size();
  std::vector<size_t> parents(n);
  for (size_t k = 0; k < n; ++k) parents[k] = k;
  // The components do not depend on the order the links are made in.
  for_each_similar_pair(vectors, threshold, SimilarityBound::AtLeast, [&](size_t i, size_t j) {
    const size_t a = find_root(parents, i);
    const size_t b = find_root(parents, j);
    // Only roots are rejoined, and only when they differ, so a pair already in one component
    // changes nothing.
    if (a != b) parents[b] = a;
  });
  // Group by root; the groups come in the order of their first position.
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<size_t, size_t> group_of_root;
  for (size_t k = 0; k < n; ++k) {
    const size_t root = find_root(parents, k);
    // A root gets the next group index only the first time it is seen; later positions with that
    // root append to the same group.
    auto [it, inserted] = group_of_root.try_emplace(root, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  return groups;
}

Result<uint32_t> discover_categories(Connection& conn) {
  KOVRA_ASSIGN(const std::vector<NodeId> uncategorized, get_uncategorized_node_ids(conn));
  // Fewer uncategorized nodes than kMinClusterSize can form no cluster big enough, so no embedding
  // is read.
  if (uncategorized.size() < kMinClusterSize) return 0u;

  std::vector<NodeId> ids;
  std::vector<Embedding> vectors;
  for (NodeId id : uncategorized) {
    KOVRA_ASSIGN(std::optional<Embedding> embedding, get_embedding(conn, "semantic", id.value));
    // A node without an embedding is dropped from both vectors, keeping `ids` and `vectors`
    // aligned by position.
    if (!embedding) continue;
    ids.push_back(id);
    vectors.push_back(std::move(*embedding));
  }
  // Checked again because dropping nodes without an embedding may leave too few.
  if (ids.size() < kMinClusterSize) return 0u;

  uint32_t created = 0;
  for (const std::vector<size_t>& members : single_linkage_groups(vectors, kClusterLinkThreshold)) {
    if (members.size() < kMinClusterSize) continue;

    NodeId prototype = ids[members.front()];
    // Starting from 0 with a strict comparison, a member with count 0 never replaces the first
    // member, and of equal counts the earliest wins: counts 2, 5, 5 pick the second member.
    int64_t best = 0;
    for (size_t m : members) {
      const int64_t count = corroboration_or_zero(conn, ids[m]);
      if (count > best) {
        best = count;
        prototype = ids[m];
      }
    }

    std::vector<std::span<const float>> member_vectors;
    member_vectors.reserve(members.size());
    for (size_t m : members) member_vectors.emplace_back(vectors[m]);
    Embedding centroid = mean_vector(member_vectors);

    std::string label = category_label(content_or_empty(conn, prototype), false);
    // N is `created`, the categories stored so far in this run, so the first wordless label is
    // "cluster-0".
    if (label.empty()) label = "cluster-" + std::to_string(created);

    KOVRA_ASSIGN(const CategoryId category, store_category(conn, label, prototype, centroid, std::nullopt));
    for (size_t m : members) KOVRA_TRY(assign_node_to_category(conn, ids[m], category));
    ++created;
  }
  return created;
}

}  // namespace kovra

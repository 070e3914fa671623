#include "lifecycle/category_maintenance.h"

#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lifecycle/category_discovery.h"
#include "store/categories.h"
#include "store/deletion.h"
#include "store/embeddings.h"
#include "store/links.h"
#include "store/semantic.h"
#include "text.h"
#include "vectors/similar_pairs.h"

namespace kovra {

namespace {

// Dissolves a category; its subcategories become top-level.
Status dissolve(Connection& conn, CategoryId id) {
  KOVRA_ASSIGN(const DeletedRows deleted, dissolve_category(conn, id));
  (void)deleted;
  return {};
}

// Folds category `removed` into category `kept`: members, a true member
// count, a centroid over all members, member_of links and subcategories move
// to `kept`; what is left of `removed` is dissolved.
Status merge_into(Connection& conn, CategoryId kept, CategoryId removed) {
  KOVRA_TRY(move_members(conn, removed, kept));
  KOVRA_TRY(recount_members(conn, kept));

  KOVRA_ASSIGN(const std::vector<Embedding> vectors, member_embeddings(conn, kept));
  if (!vectors.empty()) {
    const std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
    KOVRA_TRY(update_centroid(conn, kept, mean_vector(views)));
  }

  KOVRA_TRY(repoint_links(conn, NodeRef::category(removed), NodeRef::category(kept), LinkType::MemberOf));
  KOVRA_TRY(hand_over_subcategories(conn, kept, removed));
  // What is left of the removed category: links the moves skipped, its row.
  return dissolve(conn, removed);
}

// Label of a subcategory: the prototype's content cut to 40 bytes on a
// character boundary, or "sub-category" when it cannot be read.
std::string subcategory_label(Connection& conn, NodeId prototype) {
  auto content = read_node_content(conn, prototype);
  if (!content) return "sub-category";
  return category_label(*content, true);
}

// Splits one category when its members fit its centroid poorly and fall into
// several groups. Returns whether it was split.
Result<bool> split_one(Connection& conn, const Category& category) {
  KOVRA_ASSIGN(const std::vector<NodeId> members, member_ids(conn, category.id));
  std::vector<NodeId> ids;
  std::vector<Embedding> vectors;
  for (NodeId id : members) {
    KOVRA_ASSIGN(std::optional<Embedding> embedding, get_embedding(conn, "semantic", id.value));
    if (!embedding) continue;
    ids.push_back(id);
    vectors.push_back(std::move(*embedding));
  }
  if (ids.size() < kSplitMinMembers) return false;

  const Embedding& centroid = *category.centroid_embedding;
  float sum = -0.0f;
  for (const Embedding& v : vectors) sum += cosine_similarity(v, centroid);
  const float coherence = sum / static_cast<float>(vectors.size());
  if (coherence >= kCoherenceThreshold) return false;

  const std::vector<std::vector<size_t>> groups = single_linkage_groups(vectors, kClusterLinkThreshold);
  if (groups.size() < 2) return false;

  for (const std::vector<size_t>& group : groups) {
    const NodeId prototype = ids[group.front()];
    const std::string label = subcategory_label(conn, prototype);
    std::vector<std::span<const float>> group_vectors;
    group_vectors.reserve(group.size());
    for (size_t m : group) group_vectors.emplace_back(vectors[m]);
    const Embedding group_centroid = mean_vector(group_vectors);
    KOVRA_ASSIGN(const CategoryId sub, store_category(conn, label, prototype, group_centroid, category.id));
    for (size_t m : group) KOVRA_TRY(assign_node_to_category(conn, ids[m], sub));
  }
  return true;
}

}  // namespace

Result<MaintenanceCounts> maintain_categories(Connection& conn) {
  MaintenanceCounts counts;

  {
    KOVRA_ASSIGN(const std::vector<Category> listing, list_categories(conn, std::nullopt));
    for (const Category& c : listing) {
      if (c.member_count != 0) KOVRA_TRY(reinforce_category(conn, c.id));
    }
  }

  {
    KOVRA_ASSIGN(const std::vector<Category> listing, list_categories(conn, std::nullopt));
    for (const Category& c : listing) {
      if (c.member_count != 0) continue;
      KOVRA_TRY(dissolve(conn, c.id));
      ++counts.dissolved;
    }
  }

  std::unordered_set<CategoryId> merged_away;
  {
    // The kept category keeps comparing with the centroid it had in the
    // listing; a category without a centroid takes no part.
    KOVRA_ASSIGN(const std::vector<Category> listing, list_categories(conn, std::nullopt));
    std::vector<Embedding> centroids;
    centroids.reserve(listing.size());
    for (const Category& c : listing) centroids.push_back(c.centroid_embedding.value_or(Embedding{}));
    for (const auto& [kept, other] : greedy_fold_pairs(centroids, kCategoryMergeThreshold, SimilarityBound::Above)) {
      KOVRA_TRY(merge_into(conn, listing[kept].id, listing[other].id));
      merged_away.insert(listing[other].id);
      ++counts.merged;
    }
  }

  {
    KOVRA_ASSIGN(const std::vector<Category> listing, list_categories(conn, std::nullopt));
    for (const Category& c : listing) {
      if (merged_away.contains(c.id)) continue;
      if (!(c.stability > 0.0f && c.stability < kLowStabilityBound)) continue;
      KOVRA_TRY(dissolve(conn, c.id));
      ++counts.dissolved;
    }
  }

  return counts;
}

Result<uint32_t> split_large_categories(Connection& conn) {
  KOVRA_ASSIGN(const std::vector<Category> listing, list_categories(conn, std::nullopt));
  uint32_t split = 0;
  for (const Category& category : listing) {
    if (category.member_count < kSplitMinMembers || !category.centroid_embedding) continue;
    KOVRA_ASSIGN(const bool was_split, split_one(conn, category));
    if (was_split) ++split;
  }
  return split;
}

}  // namespace kovra

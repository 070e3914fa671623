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

// The kept category's members' embeddings, in the order the database returns
// them; unreadable rows are skipped.
Result<std::vector<Embedding>> member_embeddings(Connection& conn, CategoryId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare(
      "SELECT e.embedding FROM embeddings e\n"
      "                               INNER JOIN semantic_nodes sn ON sn.id = e.node_id AND e.node_type = 'semantic'\n"
      "                               WHERE sn.category_id = ?1"));
  KOVRA_TRY(stmt.bind_all(id));
  std::vector<Embedding> vectors;
  while (true) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    std::optional<std::vector<unsigned char>> blob = stmt.read_blob(0);
    if (!blob) continue;
    vectors.push_back(decode_embedding(*blob));
  }
  return vectors;
}

// Folds category `removed` into category `kept`.
Status merge_into(Connection& conn, CategoryId kept, CategoryId removed) {
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET category_id = ?1 WHERE category_id = ?2", kept, removed));

  KOVRA_ASSIGN(const int64_t count,
               conn.query_int64("SELECT COUNT(*) FROM semantic_nodes WHERE category_id = ?1", kept));
  KOVRA_TRY(conn.execute("UPDATE categories SET member_count = ?1 WHERE id = ?2", count, kept));

  KOVRA_ASSIGN(const std::vector<Embedding> vectors, member_embeddings(conn, kept));
  if (!vectors.empty()) {
    const std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
    KOVRA_TRY(update_centroid(conn, kept, mean_vector(views)));
  }

  KOVRA_TRY(conn.execute(
      "UPDATE OR IGNORE links SET target_id = ?1 WHERE target_type = 'category' AND target_id = ?2 AND "
      "link_type = 'member_of'",
      kept, removed));
  KOVRA_TRY(conn.execute(
      "UPDATE OR IGNORE links SET source_id = ?1 WHERE source_type = 'category' AND source_id = ?2 AND "
      "link_type = 'member_of'",
      kept, removed));

  // Subcategories of the removed category move to the kept one. Should the
  // kept category itself be one of them, it takes the removed category's
  // parent instead (never itself).
  KOVRA_TRY(conn.execute(
      "UPDATE categories SET parent_id = (SELECT parent_id FROM categories WHERE id = ?2) "
      "WHERE id = ?1 AND parent_id = ?2",
      kept, removed));
  KOVRA_TRY(conn.execute("UPDATE categories SET parent_id = NULL WHERE id = ?1 AND parent_id = ?1", kept));
  KOVRA_TRY(conn.execute("UPDATE categories SET parent_id = ?1 WHERE parent_id = ?2", kept, removed));

  // What is left of the removed category: links the moves skipped, its row.
  return dissolve(conn, removed);
}

// Member ids of a category; unreadable rows are skipped.
Result<std::vector<NodeId>> member_ids(Connection& conn, CategoryId id) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT id FROM semantic_nodes WHERE category_id = ?1"));
  KOVRA_TRY(stmt.bind_all(id));
  std::vector<NodeId> ids;
  while (true) {
    KOVRA_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    if (auto value = stmt.read_int64(0)) ids.emplace_back(*value);
  }
  return ids;
}

// Label of a subcategory: the prototype's content cut to 40 bytes on a
// character boundary, or "sub-category" when it cannot be read.
std::string subcategory_label(Connection& conn, NodeId prototype) {
  const std::string fallback = "sub-category";
  auto stmt = conn.prepare("SELECT content FROM semantic_nodes WHERE id = ?1");
  if (!stmt || !stmt->bind_all(prototype.value)) return fallback;
  auto row = stmt->step();
  if (!row || !*row) return fallback;
  std::optional<std::string> content = stmt->read_text(0);
  if (!content) return fallback;
  return std::string(utf8_prefix_bytes(*content, kSubcategoryLabelBytes));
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

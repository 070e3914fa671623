#include "lifecycle/transformation.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "store/links.h"
#include "lifecycle/category_discovery.h"
#include "lifecycle/category_maintenance.h"
#include "store/embeddings.h"
#include "store/implicit.h"
#include "store/semantic.h"

namespace kovra {

namespace {

struct NodeVector {
  int64_t id = 0;
  Embedding vector;
};

// Every semantic embedding, in the order read (ascending node id through the
// unique index). Unreadable rows are skipped; a stepping failure ends the list.
Result<std::vector<NodeVector>> read_semantic_embeddings(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT node_id, embedding FROM embeddings WHERE node_type = 'semantic'"));
  std::vector<NodeVector> list;
  while (true) {
    auto row = stmt.step();
    if (!row || !*row) break;
    std::optional<int64_t> id = stmt.read_int64(0);
    std::optional<std::vector<unsigned char>> blob = stmt.read_blob(1);
    if (!id || !blob) continue;
    list.push_back({*id, decode_embedding(*blob)});
  }
  return list;
}

// Folds node `duplicate` into node `survivor`, then deletes the duplicate.
Status merge_duplicate(Connection& conn, int64_t survivor, int64_t duplicate) {
  KOVRA_TRY(conn.execute("UPDATE OR IGNORE links SET source_id = ?1 WHERE source_type = 'semantic' AND source_id = ?2",
                         survivor, duplicate));
  KOVRA_TRY(conn.execute("UPDATE OR IGNORE links SET target_id = ?1 WHERE target_type = 'semantic' AND target_id = ?2",
                         survivor, duplicate));
  KOVRA_TRY(conn.execute("DELETE FROM links WHERE source_type = 'semantic' AND source_id = ?1", duplicate));
  KOVRA_TRY(conn.execute("DELETE FROM links WHERE target_type = 'semantic' AND target_id = ?1", duplicate));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET corroboration_count = corroboration_count + 1 WHERE id = ?1",
                         survivor));

  // Rows that still name the duplicate would block its deletion: categories
  // it is the prototype of, and nodes it supersedes, now name the survivor.
  // The survivor itself, if the duplicate superseded it, becomes current.
  KOVRA_TRY(conn.execute("UPDATE categories SET prototype_node_id = ?1 WHERE prototype_node_id = ?2", survivor,
                         duplicate));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET superseded_by = NULL WHERE id = ?1 AND superseded_by = ?2",
                         survivor, duplicate));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET superseded_by = ?1 WHERE superseded_by = ?2", survivor,
                         duplicate));

  return delete_node(conn, NodeId(duplicate));
}

Result<uint32_t> deduplicate(Connection& conn) {
  KOVRA_ASSIGN(const std::vector<NodeVector> list, read_semantic_embeddings(conn));
  std::unordered_set<int64_t> merged_away;
  uint32_t merged = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    KOVRA_TRY(conn.check_interrupt());  // all pairs: long on a large store
    if (merged_away.contains(list[i].id)) continue;
    const Embedding& survivor = list[i].vector;
    if (survivor.empty()) continue;
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (merged_away.contains(list[j].id)) continue;
      if (list[j].vector.size() != survivor.size()) continue;
      if (!(cosine_similarity(survivor, list[j].vector) >= kDuplicateSimilarity)) continue;
      KOVRA_TRY(merge_duplicate(conn, list[i].id, list[j].id));
      merged_away.insert(list[j].id);
      ++merged;
    }
  }
  return merged;
}

uint32_t low32(int64_t count) { return static_cast<uint32_t>(static_cast<uint64_t>(count)); }

}  // namespace

Result<TransformationReport> transform(Connection& conn) {
  TransformationReport report;

  KOVRA_ASSIGN(report.duplicates_merged, deduplicate(conn));
  KOVRA_TRY(conn.check_interrupt());

  KOVRA_ASSIGN(const int64_t decayed_links, decay_links(conn, kLinkDecayFactor));
  report.links_decayed = low32(decayed_links);
  KOVRA_ASSIGN(const int64_t pruned_links, prune_links(conn, kLinkPruneThreshold));
  report.links_pruned = low32(pruned_links);

  KOVRA_ASSIGN(const int64_t decayed_prefs, decay_preferences(conn, now_unix(), kPreferenceStalenessSeconds));
  KOVRA_ASSIGN(const int64_t pruned_prefs, prune_weak_preferences(conn, kPreferencePruneThreshold));
  report.preferences_decayed = low32(decayed_prefs + pruned_prefs);
  KOVRA_ASSIGN(const int64_t pruned_impressions, prune_old_impressions(conn, kImpressionMaxAgeSeconds));
  report.impressions_pruned = low32(pruned_impressions);

  KOVRA_TRY(conn.check_interrupt());
  KOVRA_ASSIGN(report.categories_discovered, discover_categories(conn));
  KOVRA_TRY(conn.check_interrupt());
  KOVRA_ASSIGN(const MaintenanceCounts counts, maintain_categories(conn));
  report.categories_merged = counts.merged;
  report.categories_dissolved = counts.dissolved;
  KOVRA_ASSIGN(report.categories_split, split_large_categories(conn));

  return report;
}

}  // namespace kovra

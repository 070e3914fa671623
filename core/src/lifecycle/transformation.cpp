#include "lifecycle/transformation.h"

#include <utility>
#include <vector>

#include "store/links.h"
#include "lifecycle/category_discovery.h"
#include "lifecycle/category_maintenance.h"
#include "store/embeddings.h"
#include "store/implicit.h"
#include "store/deletion.h"
#include "store/semantic.h"
#include "vectors/similar_pairs.h"

namespace kovra {

namespace {

// Every semantic embedding, in the order read (ascending node id through the
// unique index). Unreadable rows are skipped; a stepping failure ends the list.
struct SemanticVectors {
  std::vector<int64_t> ids;
  std::vector<Embedding> vectors;
};

Result<SemanticVectors> read_semantic_embeddings(Connection& conn) {
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT node_id, embedding FROM embeddings WHERE node_type = 'semantic'"));
  SemanticVectors list;
  while (true) {
    auto row = stmt.step();
    if (!row || !*row) break;
    std::optional<int64_t> id = stmt.read_int64(0);
    std::optional<std::vector<unsigned char>> blob = stmt.read_blob(1);
    if (!id || !blob) continue;
    list.ids.push_back(*id);
    list.vectors.push_back(decode_embedding(*blob));
  }
  return list;
}

// Folds node `duplicate` into node `survivor`, then deletes the duplicate;
// returns what the deletion removed.
Result<DeletedRows> merge_duplicate(Connection& conn, int64_t survivor, int64_t duplicate) {
  KOVRA_TRY(conn.execute("UPDATE OR IGNORE links SET source_id = ?1 WHERE source_type = 'semantic' AND source_id = ?2",
                         survivor, duplicate));
  KOVRA_TRY(conn.execute("UPDATE OR IGNORE links SET target_id = ?1 WHERE target_type = 'semantic' AND target_id = ?2",
                         survivor, duplicate));
  KOVRA_TRY(conn.execute("DELETE FROM links WHERE source_type = 'semantic' AND source_id = ?1", duplicate));
  KOVRA_TRY(conn.execute("DELETE FROM links WHERE target_type = 'semantic' AND target_id = ?1", duplicate));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET corroboration_count = corroboration_count + 1 WHERE id = ?1",
                         survivor));

  // Nodes the duplicate supersedes are now superseded by the survivor; the
  // survivor itself, if the duplicate superseded it, becomes current. The
  // deletion hands the duplicate's category membership and prototype role on.
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET superseded_by = NULL WHERE id = ?1 AND superseded_by = ?2",
                         survivor, duplicate));
  KOVRA_TRY(conn.execute("UPDATE semantic_nodes SET superseded_by = ?1 WHERE superseded_by = ?2", survivor,
                         duplicate));

  return delete_node(conn, NodeId(duplicate), kTransformTombstoneReason);
}

struct DedupCounts {
  uint32_t merged = 0;
  uint32_t categories_dissolved = 0;  // left without a prototype or any member
};

// Each node, in the order read, absorbs the later nodes at least 0.95 similar
// to it that no earlier node has absorbed; the merges run in that order.
Result<DedupCounts> deduplicate(Connection& conn) {
  KOVRA_ASSIGN(const SemanticVectors list, read_semantic_embeddings(conn));
  DedupCounts counts;
  for (const auto& [survivor, duplicate] :
       greedy_fold_pairs(list.vectors, kDuplicateSimilarity, SimilarityBound::AtLeast)) {
    KOVRA_ASSIGN(const DeletedRows deleted, merge_duplicate(conn, list.ids[survivor], list.ids[duplicate]));
    ++counts.merged;
    counts.categories_dissolved += static_cast<uint32_t>(deleted.categories);
  }
  return counts;
}

uint32_t low32(int64_t count) { return static_cast<uint32_t>(static_cast<uint64_t>(count)); }

}  // namespace

Result<TransformationReport> transform(Connection& conn) {
  TransformationReport report;

  KOVRA_ASSIGN(const DedupCounts dedup, deduplicate(conn));
  report.duplicates_merged = dedup.merged;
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
  report.categories_dissolved = dedup.categories_dissolved + counts.dissolved;
  KOVRA_ASSIGN(report.categories_split, split_large_categories(conn));

  return report;
}

}  // namespace kovra

#include "lifecycle/transformation.h"

#include <utility>
#include <vector>

#include "store/links.h"
#include "lifecycle/category_discovery.h"
#include "lifecycle/category_maintenance.h"
#include "store/embeddings.h"
#include "store/implicit.h"
#include "store/deletion.h"
#include "store/knowledge_scopes.h"
#include "store/semantic.h"
#include "vectors/similar_pairs.h"

namespace kovra {

namespace {

// Folds node `duplicate` into node `survivor`, then deletes the duplicate;
// returns what the deletion removed. Every link of the duplicate moves to the
// survivor (the survivor's own link wins a collision, and a link between the
// two becomes a link from the survivor to itself). The survivor keeps only
// the scope pairs both share: the merged knowledge holds for whoever both
// held for. The deletion hands the duplicate's category membership and
// prototype role on.
Result<DeletedRows> merge_duplicate(Connection& conn, NodeId survivor, NodeId duplicate) {
  KOVRA_TRY(repoint_links(conn, NodeRef::semantic(duplicate), NodeRef::semantic(survivor), std::nullopt));
  KOVRA_TRY(absorb_duplicate(conn, survivor, duplicate));
  KOVRA_TRY(keep_shared_scope(conn, survivor, duplicate));
  return delete_node(conn, duplicate, kTransformTombstoneReason);
}

struct DedupCounts {
  uint32_t merged = 0;
  uint32_t categories_dissolved = 0;  // left without a prototype or any member
};

// Each node, in the order read, absorbs the later nodes at least 0.95 similar
// to it that no earlier node has absorbed; the merges run in that order.
Result<DedupCounts> deduplicate(Connection& conn) {
  KOVRA_ASSIGN(const KindEmbeddings list, current_knowledge_embeddings(conn));
  DedupCounts counts;
  for (const auto& [survivor, duplicate] :
       greedy_fold_pairs(list.vectors, kDuplicateSimilarity, SimilarityBound::AtLeast)) {
    KOVRA_ASSIGN(const DeletedRows deleted, merge_duplicate(conn, NodeId(list.ids[survivor]), NodeId(list.ids[duplicate])));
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

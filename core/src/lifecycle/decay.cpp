/*
 * Runs one forgetting pass: decays retrieval strengths with a single multiplicative update, then
 * archives each weak record according to its kind, counting both steps in a ForgettingReport.
 */
#include "lifecycle/decay.h"

#include <algorithm>
#include <limits>

#include "store/deletion.h"
#include "store/strengths.h"

namespace kovra {

namespace {

uint32_t saturate_u32(int64_t n) {
  // Zero or negative row counts give 0, and counts beyond the uint32 range stop at its maximum
  // instead of wrapping.
  if (n <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Result<ForgettingReport> forget_weak_nodes(Connection& conn) {
  ForgettingReport report;
  KOVRA_ASSIGN(const int64_t decayed,
               apply_multiplicative_sql(conn, "node_strengths", "retrieval_strength",
                                        static_cast<double>(kRetrievalDecayFactor)));
  report.nodes_decayed = saturate_u32(decayed);

  KOVRA_ASSIGN(const std::vector<NodeRef> archivable,
               find_archivable(conn, kArchiveStorageThreshold, kArchiveRetrievalThreshold));
  for (const NodeRef& node : archivable) {
    switch (node.kind) {
      case NodeKind::Preference:
      case NodeKind::Category:
        continue;  // never forgotten
      case NodeKind::Episode: {
        const EpisodeId id(node.id);
        KOVRA_TRY(delete_episodes(conn, std::span<const EpisodeId>(&id, 1), kPurgeTombstoneReason));
        break;
      }
      case NodeKind::Semantic:
        KOVRA_TRY(delete_node(conn, NodeId(node.id), kTransformTombstoneReason));
        break;
    }
    // Reached only for episodes and semantic nodes, since the other kinds continue past it; the
    // count saturates at the uint32 maximum.
    if (report.nodes_archived < std::numeric_limits<uint32_t>::max()) ++report.nodes_archived;
  }
  return report;
}

}  // namespace kovra

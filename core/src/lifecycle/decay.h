// Forgetting: retrieval strengths fade by a constant factor on every run, and
// nodes whose storage and retrieval strengths have both fallen below their
// floors are archived (deleted with everything that hangs off them).
//
// Retrieval raises strengths again when nodes are accessed, so what is used
// stays and what is not fades. Storage strength is never lowered here.
#pragma once

#include <cstdint>
#include <string_view>

#include "db.h"
#include "error.h"
#include "store/strengths.h"  // apply_multiplicative_sql, the decay step
#include "types.h"
#include "tuning.h"

namespace kovra {

// One forgetting pass, to be run inside the caller's transaction:
//   1. every retrieval strength above kRetrievalDecayFloor is multiplied by
//      kRetrievalDecayFactor
//      (`nodes_decayed` = rows changed);
//   2. every strength record with storage < kArchiveStorageThreshold and
//      retrieval < kArchiveRetrievalThreshold is
//      archived: an episode is deleted with `delete_episodes` (tombstone
//      "purge"), a semantic node with `delete_node` (tombstone
//      "dedup/transform"); either way its embedding, links and strength record
//      go with it, and a node's category membership and prototype role are
//      handed on. Each counts once in `nodes_archived`, also when the node it
//      names no longer exists. Preferences and categories are never deleted,
//      nor counted.
// The first failure is returned; the caller's rollback then undoes the pass.
Result<ForgettingReport> forget_weak_nodes(Connection& conn);

}  // namespace kovra

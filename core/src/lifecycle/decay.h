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
#include "types.h"

namespace kovra {

// Multiplier of every retrieval strength above the floor: 0.95 as a 32-bit
// float, bound as the double 0.949999988079071.
inline constexpr float kRetrievalDecayFactor = 0.95f;
// A node is archivable only while its storage strength is below this...
inline constexpr float kArchiveStorageThreshold = 0.1f;
// ...and its retrieval strength below this (both after the decay of the run).
inline constexpr float kArchiveRetrievalThreshold = 0.05f;

// Runs "UPDATE <table> SET <column> = <column> * ?1 WHERE <column> > 0.01"
// with ?1 = `factor` and returns the number of rows changed. The names are
// written into the statement as they are, so they must be fixed names of the
// code: anything that is not a plain identifier (ASCII letters, digits and
// underscores, not starting with a digit) is refused with InvalidInput before
// the database is touched.
Result<int64_t> apply_multiplicative_sql(Connection& conn, std::string_view table, std::string_view column,
                                         double factor);

// One forgetting pass, to be run inside the caller's transaction:
//   1. every retrieval strength above 0.01 is multiplied by 0.95
//      (`nodes_decayed` = rows changed);
//   2. every strength record with storage < 0.1 and retrieval < 0.05 is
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

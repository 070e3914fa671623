// Node strengths: per node, a storage strength that grows slowly with every
// retrieval and never falls, and a retrieval strength that is restored to 1.0
// by a retrieval and otherwise only decays. One row of `node_strengths` per
// node; rows are deleted by whoever deletes the node.
//
// Factors and thresholds are bound as 32-bit floats (0.9 is stored as
// 0.8999999761581421); the updates compute in the database's double precision.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"
#include "tuning.h"
#include "types.h"

namespace kovra {

// Gives a new node its starting strengths (kInitialStorageStrength,
// kInitialRetrievalStrength, one access, last accessed now); a node that already has a row is left untouched.
Status init_strength(Connection& conn, const NodeRef& node);

// Records one retrieval of each node, in turn, as one statement per batch of
// nodes: storage closes kStorageGrowthRate of its gap to 1.0 (capped at 1.0),
// retrieval becomes kInitialRetrievalStrength, the access count rises by one,
// last accessed = now. A node without a row gets one at
// kFirstAccessStorageStrength, with that retrieval and one access.
Status on_access_all(Connection& conn, std::span<const NodeRef> nodes);

// Multiplies the retrieval strength of every episode of these sessions (exact,
// case-sensitive match; a session named twice counts once) by `factor`,
// except the episodes in `spared`; in one statement. Episodes without a row
// are not affected.
Status suppress_sessions_retrieval(Connection& conn, std::span<const std::string_view> session_ids,
                                   std::span<const int64_t> spared, float factor);

// The nodes whose storage strength is below `storage_threshold` and whose
// retrieval strength is below `retrieval_threshold` (both strict), in the
// order read. Rows that cannot be read or name no node kind are skipped; any
// other failure, a failing step included, is returned.
Result<std::vector<NodeRef>> find_archivable(Connection& conn, float storage_threshold, float retrieval_threshold);

// Runs "UPDATE <table> SET <column> = <column> * ?1 WHERE <column> > ?2" with
// ?1 = `factor` and ?2 = kRetrievalDecayFloor and returns the number of rows changed. The names are
// written into the statement as they are, so they must be fixed names of the
// code: anything that is not a plain identifier (ASCII letters, digits and
// underscores, not starting with a digit) is refused with InvalidInput before
// the database is touched. Forgetting runs it on node_strengths'
// retrieval_strength.
Result<int64_t> apply_multiplicative_sql(Connection& conn, std::string_view table, std::string_view column,
                                         double factor);

// Deletes the strength rows of the nodes of kind `kind` with these ids;
// returns the number deleted.
Result<int64_t> delete_strengths_of(Connection& conn, NodeKind kind, std::span<const int64_t> ids);

// Deletes every strength row; returns the number deleted.
Result<int64_t> delete_all_strengths(Connection& conn);

}  // namespace kovra

// Transformation: the restructuring stage of the dream cycle.
//
// Nine steps, in this order, the first failure ending the stage:
// 1. fold near-duplicate semantic nodes (embedding cosine similarity at least
//    kDuplicateSimilarity) into the earlier one: the duplicate's links move
//    to the survivor (the survivor's own link wins a collision), the
//    survivor's corroboration count rises by one, and the duplicate is deleted
//    with everything that hangs off it and a tombstone;
// 2. decay every link by kLinkDecayFactor;
// 3. prune links whose both weights are below kLinkPruneThreshold;
// 4. decay preferences not reinforced for longer than
//    kPreferenceStalenessSeconds;
// 5. prune preferences whose confidence is below kPreferencePruneThreshold;
// 6. prune impressions older than kImpressionMaxAgeSeconds;
// 7. category discovery;
// 8. category maintenance;
// 9. splitting of large categories.
//
// A duplicate may still be named by other rows: a category whose prototype it
// is, or a node it supersedes. Those references are pointed at the survivor
// before the duplicate is deleted, so deduplication never trips a foreign key.
#pragma once

#include <cstdint>

#include "db.h"
#include "error.h"
#include "types.h"
#include "tuning.h"

namespace kovra {

// Runs the nine steps and reports what they did. The caller must have begun
// a transaction and commits it on success; on an error it rolls back, so a
// failed run leaves the store as it was.
Result<TransformationReport> transform(Connection& conn);

}  // namespace kovra

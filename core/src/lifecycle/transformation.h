// Transformation: the restructuring stage of the dream cycle.
//
// Nine steps, in this order, the first failure ending the stage:
// 1. fold near-duplicate semantic nodes (embedding cosine similarity at least
//    0.95) into the earlier one: the duplicate's links move to the survivor
//    (the survivor's own link wins a collision), the survivor's corroboration
//    count rises by one, and the duplicate is deleted with a tombstone;
// 2. decay every link by 0.95;
// 3. prune links whose both weights are below 0.02;
// 4. decay preferences not reinforced for more than 30 days by 0.95;
// 5. prune preferences whose confidence is below 0.05;
// 6. prune impressions older than 90 days;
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

namespace kovra {

// Two semantic nodes are duplicates when the cosine similarity of their
// embeddings is at least this.
inline constexpr float kDuplicateSimilarity = 0.95f;
inline constexpr float kLinkDecayFactor = 0.95f;
inline constexpr float kLinkPruneThreshold = 0.02f;
// Preferences not reinforced for longer than this (30 days) decay.
inline constexpr int64_t kPreferenceStalenessSeconds = 2592000;
inline constexpr float kPreferencePruneThreshold = 0.05f;
// Impressions older than this (90 days) are deleted.
inline constexpr int64_t kImpressionMaxAgeSeconds = 7776000;

// Runs the nine steps and reports what they did. The caller must have begun
// a transaction and commits it on success; on an error it rolls back, so a
// failed run leaves the store as it was.
Result<TransformationReport> transform(Connection& conn);

}  // namespace kovra

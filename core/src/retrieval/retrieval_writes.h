// What being retrieved changes in the memory: the writes a query makes after
// it has its results, apart from the reading that found them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "types.h"

namespace kovra {

// Strengthens every result, gives every ordered pair of results (earlier →
// later) its co_retrieval link or strengthens it, and multiplies by
// kSuppressFactor the retrieval strength of the other episodes of the
// returned episodes' sessions (`sessions` maps a returned episode's id to its
// session). The writes are a few set-based statements committed together in
// a short transaction of their own, or under a savepoint inside a caller's
// transaction. They are best-effort: every failure is ignored, a write lock
// held elsewhere is waited for once, briefly (kRetrievalLockWaitMs), and a
// read-only store or an empty result list makes none.
void record_retrieval(Connection& conn, const std::vector<ScoredMemory>& results,
                      const std::unordered_map<int64_t, std::string>& sessions);

}  // namespace kovra

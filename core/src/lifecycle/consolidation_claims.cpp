/*
 * Tracks claimed episode ids in a mutex-guarded multiset: claim adds a batch's ids and returns a
 * Claim that removes those ids once, and claimed copies the set under the lock.
 */
#include "lifecycle/consolidation_claims.h"

namespace kovra {

void ConsolidationClaims::Claim::release() {
  if (claims_ == nullptr) return;
  std::lock_guard<std::mutex> lock(claims_->mutex_);
  for (int64_t id : ids_) {
    auto it = claims_->ids_.find(id);
    // Erasing by iterator drops a single occurrence, so an id in two overlapping batches stays
    // claimed until both end.
    if (it != claims_->ids_.end()) claims_->ids_.erase(it);
  }
  claims_ = nullptr;
}

ConsolidationClaims::Claim ConsolidationClaims::claim(const std::vector<Episode>& batch) {
  std::vector<int64_t> ids;
  ids.reserve(batch.size());
  for (const Episode& episode : batch) ids.push_back(episode.id.value);
  std::lock_guard<std::mutex> lock(mutex_);
  ids_.insert(ids.begin(), ids.end());
  return Claim(*this, std::move(ids));
}

std::unordered_set<int64_t> ConsolidationClaims::claimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::unordered_set<int64_t>(ids_.begin(), ids_.end());
}

}  // namespace kovra

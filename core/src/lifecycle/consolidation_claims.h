// The episodes a handle's consolidations in flight have taken.
//
// A consolidation asks its provider about a batch with the handle free for
// other calls (a model call may take seconds). Without a record of the batch,
// a second consolidation started meanwhile on the same handle would find the
// same oldest episodes, pay for the same model call, and then drop its answer
// at the re-check. Each consolidation instead claims its batch for as long as
// it runs, and the next one passes over claimed episodes to the first
// unclaimed ones.
//
// Claims live in memory and belong to one handle: other connections never see
// them, and for those the re-check before storing still decides.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types.h"

namespace kovra {

class ConsolidationClaims {
 public:
  // Holds the claim on a batch and gives it up when destroyed, however the
  // consolidation ends: stored, dropped at the re-check, failed or stopped.
  class Claim {
   public:
    Claim(ConsolidationClaims& claims, std::vector<int64_t> ids) : claims_(&claims), ids_(std::move(ids)) {}
    ~Claim() { release(); }
    Claim(Claim&& other) noexcept : claims_(other.claims_), ids_(std::move(other.ids_)) { other.claims_ = nullptr; }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    void release();
    ConsolidationClaims* claims_;
    std::vector<int64_t> ids_;
  };

  ConsolidationClaims() = default;
  ConsolidationClaims(const ConsolidationClaims&) = delete;
  ConsolidationClaims& operator=(const ConsolidationClaims&) = delete;

  // Claims the episodes of `batch` until the returned Claim is destroyed.
  [[nodiscard]] Claim claim(const std::vector<Episode>& batch);
  // The ids claimed now (a copy: claims may end while the caller reads it).
  std::unordered_set<int64_t> claimed() const;

 private:
  // Taken by any thread: a claim ends when its consolidation does, which may
  // be while another thread holds the handle.
  mutable std::mutex mutex_;
  std::unordered_multiset<int64_t> ids_;  // a multiset: a repeated claim of an id ends one at a time
};

}  // namespace kovra

// The maintenance stages and the dream cycle.
#pragma once

#include <functional>
#include <optional>

#include "db.h"
#include "lifecycle/consolidation.h"
#include "provider.h"

namespace kovra {

struct ConsolidationOptions {
  // Compare each new node with the current knowledge most like it and let the
  // newer evidence supersede the older (lifecycle/contradictions.h).
  bool resolve_contradictions = false;
};

class Lifecycle {
 public:
  // With an `embedder`, consolidation embeds the nodes a provider proposes
  // without an embedding. With a `cursor` (the handle's, kept between
  // calls), each batch starts where the last one ended (see BatchCursor).
  // With `claims` (the handle's), a consolidation claims its batch while it
  // runs, and one started meanwhile takes the next unclaimed episodes.
  Lifecycle(Connection& conn, EmbeddingProvider* embedder = nullptr, std::optional<BatchCursor>* cursor = nullptr,
            ConsolidationClaims* claims = nullptr)
      : conn_(conn), embedder_(embedder), cursor_(cursor), claims_(claims) {}

  // Episodes to semantic nodes through `provider`, in one transaction.
  Result<ConsolidationReport> consolidate(ConsolidationProvider& provider, ConsolidationOptions options = {});
  // Consolidation batches, each committed on its own, until fewer episodes
  // than a batch needs are waiting, or until `go_on(total)`, asked after each
  // batch with the sum so far, answers false. A provider that extracts
  // nothing runs one batch (its episodes stay waiting). Returns the sum of
  // the batches; the first failure stops the run and is returned, the
  // batches committed before it staying done.
  Result<ConsolidationReport> consolidate_all(ConsolidationProvider& provider, ConsolidationOptions options,
                                              const std::function<bool(const ConsolidationReport&)>& go_on);
  // The number of episodes waiting for consolidation.
  Result<int64_t> backlog();
  // Impressions of one interaction through `provider`, and the preferences
  // they crystallize or reinforce, in one transaction.
  Result<PerfumingReport> perfume(ConsolidationProvider& provider, const Interaction& interaction);
  // Decays retrieval strengths and archives weak nodes, then applies the
  // stored retention policy (lifecycle/retention.h), in one transaction.
  // `provider_installed` says whether a consolidation provider could still
  // read the unconsolidated episodes.
  Result<ForgettingReport> forget(bool provider_installed = true);
  // Deduplication, decay, pruning and the category procedures, in one transaction.
  Result<TransformationReport> transform();
  // Consolidation, perfuming (only with an interaction), transformation and
  // forgetting, each committed on its own; the first failure stops the cycle.
  // Forgetting counts `provider` as installed unless it is a NoOpProvider.
  Result<DreamReport> dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction,
                            ConsolidationOptions options = {});

 private:
  Connection& conn_;
  EmbeddingProvider* embedder_;
  std::optional<BatchCursor>* cursor_;
  ConsolidationClaims* claims_;
};

}  // namespace kovra

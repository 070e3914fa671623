#include "managers/lifecycle.h"

#include <limits>

#include "lifecycle/decay.h"
#include "lifecycle/consolidation.h"
#include "lifecycle/perfuming.h"
#include "lifecycle/retention.h"
#include "lifecycle/transformation.h"
#include "store/episodic.h"
#include "store/retention.h"

namespace kovra {

namespace {

// Fetches a batch, asks the provider about it with no transaction open (a
// model call may take seconds; holding the write lock through it would lock
// every other writer, and every opener, out), then applies the answer in one
// short transaction. That transaction first checks that the batch is still
// unconsolidated: if another connection consolidated or deleted some of it
// meanwhile, the answer is dropped and the stage starts over with a fresh
// batch. Each new start follows another connection's progress, so the loop
// ends.
//
// With a `cursor`, the batch is sought after it, and once the batch is
// stored the cursor moves past it: unless the database changed between the
// search and the transaction (another call ran during the model call), every
// episode up to the batch's last is then consolidated.
//
// With `claims`, the batch passes over the episodes other consolidations on
// this handle are asking about, and is claimed until this attempt ends: calls
// made on other threads during the model call get the next batches instead of
// paying for this one. A batch found past a claim leaves the cursor where it
// was, since the claimed episodes before it may yet stay unconsolidated.
Result<ConsolidationReport> consolidation_stage(Connection& conn, ConsolidationProvider& provider,
                                                EmbeddingProvider* embedder, ConsolidationOptions options,
                                                std::optional<BatchCursor>* cursor, ConsolidationClaims* claims) {
  const std::optional<BatchCursor> no_cursor;
  ConsolidationClaims unshared;
  ConsolidationClaims& in_flight = claims != nullptr ? *claims : unshared;
  for (;;) {
    KOVRA_TRY(check_writable(conn));  // before paying for a model call that could not be stored
    KOVRA_ASSIGN(const BatchCursor searched, database_counters(conn));
    KOVRA_ASSIGN(const UnclaimedBatch found, fetch_unclaimed_batch(conn, kConsolidationBatchSize,
                                                                   cursor != nullptr ? *cursor : no_cursor, in_flight));
    const std::vector<Episode>& batch = found.episodes;
    if (batch.empty()) return ConsolidationReport{};
    if (!provider.extracts_knowledge()) return counted_only(batch);
    const ConsolidationClaims::Claim claim = in_flight.claim(batch);
    KOVRA_ASSIGN(std::vector<NewSemanticNode> nodes, provider.extract_knowledge(batch));
    // The nodes that came without a vector get the embedder's, also before the transaction.
    if (embedder != nullptr) KOVRA_TRY(embed_missing(conn, *embedder, nodes));
    // Judged with no transaction open too: one question per candidate pair.
    std::optional<ContradictionJudgement> judgement;
    if (options.resolve_contradictions) {
      for (const NewSemanticNode& node : nodes) KOVRA_TRY(check_finite(node));
      KOVRA_ASSIGN(judgement, judge_contradictions(conn, provider, nodes));
    }
    KOVRA_TRY(conn.check_interrupt());
    std::vector<EpisodeId> ids;
    ids.reserve(batch.size());
    for (const Episode& episode : batch) ids.push_back(episode.id);
    KOVRA_ASSIGN(const BatchCursor applying, database_counters(conn));
    KOVRA_ASSIGN(const std::optional<ConsolidationReport> report,
                 transact(conn, [&](Connection& c) -> Result<std::optional<ConsolidationReport>> {
                   KOVRA_ASSIGN(const bool unchanged, all_unconsolidated(c, ids));
                   if (!unchanged) return std::optional<ConsolidationReport>();
                   KOVRA_ASSIGN(ConsolidationReport applied, apply_consolidation(c, batch, nodes, judgement ? &*judgement : nullptr));
                   return std::optional<ConsolidationReport>(applied);
                 }));
    if (report && cursor != nullptr) {
      KOVRA_ASSIGN(BatchCursor stored, database_counters(conn));
      const bool unchanged = !found.passed_claimed && applying.total_changes == searched.total_changes &&
                             applying.data_version == searched.data_version &&
                             stored.data_version == searched.data_version;
      if (unchanged) {
        stored.after = EpisodeOrder{batch.back().timestamp, batch.back().id.value};
        *cursor = stored;
      } else {
        cursor->reset();
      }
    }
    if (report) return *report;
  }
}

// Asks the provider with no transaction open, then stores in one.
Result<PerfumingReport> perfuming_stage(Connection& conn, ConsolidationProvider& provider,
                                        const Interaction& interaction) {
  KOVRA_TRY(check_writable(conn));
  KOVRA_ASSIGN(const std::vector<NewImpression> impressions, provider.extract_impressions(interaction));
  KOVRA_TRY(conn.check_interrupt());
  return transact(conn, [&](Connection& c) { return apply_impressions(c, impressions); });
}

Result<ForgettingReport> forgetting_stage(Connection& conn, bool provider_installed) {
  return transact(conn, [&](Connection& c) -> Result<ForgettingReport> {
    KOVRA_ASSIGN(ForgettingReport report, forget_weak_nodes(c));
    KOVRA_ASSIGN(const RetentionPolicy policy, read_retention(c));
    KOVRA_TRY(apply_retention(c, policy, now_unix(), provider_installed, report));
    return report;
  });
}

}  // namespace

Result<ConsolidationReport> Lifecycle::consolidate(ConsolidationProvider& provider, ConsolidationOptions options) {
  return consolidation_stage(conn_, provider, embedder_, options, cursor_, claims_);
}

namespace {

void add_to(uint32_t& total, uint32_t more) {
  total = more > std::numeric_limits<uint32_t>::max() - total ? std::numeric_limits<uint32_t>::max() : total + more;
}

}  // namespace

Result<ConsolidationReport> Lifecycle::consolidate_all(ConsolidationProvider& provider, ConsolidationOptions options,
                                                       const std::function<bool(const ConsolidationReport&)>& go_on) {
  ConsolidationReport total;
  for (;;) {
    KOVRA_ASSIGN(const ConsolidationReport batch, consolidate(provider, options));
    if (batch.episodes_processed == 0) return total;
    add_to(total.episodes_processed, batch.episodes_processed);
    add_to(total.nodes_created, batch.nodes_created);
    add_to(total.links_created, batch.links_created);
    add_to(total.categories_assigned, batch.categories_assigned);
    add_to(total.contradictions_resolved, batch.contradictions_resolved);
    if (!provider.extracts_knowledge() || !go_on(total)) return total;
  }
}

Result<int64_t> Lifecycle::backlog() { return count_unconsolidated_episodes(conn_); }

Result<PerfumingReport> Lifecycle::perfume(ConsolidationProvider& provider, const Interaction& interaction) {
  return perfuming_stage(conn_, provider, interaction);
}

Result<ForgettingReport> Lifecycle::forget(bool provider_installed) {
  return forgetting_stage(conn_, provider_installed);
}

Result<TransformationReport> Lifecycle::transform() {
  return transact(conn_, [](Connection& c) { return kovra::transform(c); });
}

Result<DreamReport> Lifecycle::dream(ConsolidationProvider& provider, const std::optional<Interaction>& interaction,
                                     ConsolidationOptions options) {
  DreamReport report;

  KOVRA_ASSIGN(report.consolidation, consolidation_stage(conn_, provider, embedder_, options, cursor_, claims_));

  if (interaction) {
    KOVRA_ASSIGN(report.perfuming, perfuming_stage(conn_, provider, *interaction));
  }

  KOVRA_ASSIGN(report.transformation, transform());

  const bool provider_installed = dynamic_cast<NoOpProvider*>(&provider) == nullptr;
  KOVRA_ASSIGN(report.forgetting, forgetting_stage(conn_, provider_installed));

  return report;
}

}  // namespace kovra
